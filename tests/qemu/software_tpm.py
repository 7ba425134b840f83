"""A software TPM (1.2 or 2.0) for an emulated boot: its state is provisioned first (the launch-version
index, 0x50000004 or 0x01800004, defined and written through swtpm's own command socket, then swtpm is
stopped; the state persists in its folder), then swtpm serves the same state to the emulator's TIS device
through its control socket. That second start leaves the startup command to the firmware, as a real
platform does.

Everything lives in a private temporary folder (UNIX sockets only, never a network port); every swtpm
process started here is stopped by its own process handle.
"""
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time

NV_INDEX = 0x50000004
TAG_REQUEST = 0x00C1
ORDINAL_NV_DEFINE_SPACE = 0xCC
ORDINAL_NV_WRITE_VALUE = 0xCD
NV_PER_OWNERWRITE = 0x00000002
# TPM 1.2 TPM_RETRY, TPM_DEFEND_LOCK_RUNNING, TPM_NEEDS_SELFTEST; the same numbers are TPM 2.0's
# TPM_RC_RETRY, TPM_RC_YIELDED, TPM_RC_TESTING.
RETRY_CODES = (0x922, 0x908, 0x90A)

TPM2_NV_INDEX = 0x01800004
TPM2_TAG_SESSIONS = 0x8002
TPM2_NV_DEFINE_SPACE = 0x12A
TPM2_NV_WRITE = 0x137
TPM2_NV_READ = 0x14E
TPM2_OWNER = 0x40000001
TPM2_PASSWORD_SESSION = struct.pack(">IIHBH", 9, 0x40000009, 0, 0, 0)  # area size, TPM_RS_PW, empty
TPMA_NV_AUTHWRITE = 0x00000004
TPMA_NV_AUTHREAD = 0x00040000
TPM2_ALG_SHA256 = 0x000B
CONTROL_SHUTDOWN = 3
START_SECONDS = 10


class SwtpmError(Exception):
    pass


def command(ordinal, body):
    return struct.pack(">HII", TAG_REQUEST, 10 + len(body), ordinal) + body


def define_space_command(size):
    # TPM_NV_DATA_PUBLIC: no PCRs for read or write, any locality; writes need owner authorization, so a
    # fresh TPM (no owner, NV not locked) accepts the definition without authorization.
    pcr_info = struct.pack(">H", 3) + b"\0\0\0" + bytes([0x1F]) + b"\0" * 20
    public = (struct.pack(">HI", 0x0018, NV_INDEX) + pcr_info + pcr_info +
              struct.pack(">HI", 0x0017, NV_PER_OWNERWRITE) + b"\0\0\0" + struct.pack(">I", size))
    return command(ORDINAL_NV_DEFINE_SPACE, public + b"\0" * 20)


def write_value_command(data):
    return command(ORDINAL_NV_WRITE_VALUE, struct.pack(">III", NV_INDEX, 0, len(data)) + bytes(data))


def tpm2_command(code, handles, parameters):
    body = b"".join(struct.pack(">I", handle) for handle in handles) + TPM2_PASSWORD_SESSION + parameters
    return struct.pack(">HII", TPM2_TAG_SESSIONS, 10 + len(body), code) + body


def tpm2_define_command(size):
    # Under the owner hierarchy (empty owner password on a fresh TPM); the index authorizes its own reads
    # and writes with an empty value.
    public = struct.pack(">IHIHH", TPM2_NV_INDEX, TPM2_ALG_SHA256, TPMA_NV_AUTHWRITE | TPMA_NV_AUTHREAD, 0, size)
    return tpm2_command(TPM2_NV_DEFINE_SPACE, [TPM2_OWNER], struct.pack(">HH", 0, len(public)) + public)


def tpm2_write_command(data):
    return tpm2_command(TPM2_NV_WRITE, [TPM2_NV_INDEX, TPM2_NV_INDEX],
                        struct.pack(">H", len(data)) + bytes(data) + struct.pack(">H", 0))


def tpm2_read_command(size):
    return tpm2_command(TPM2_NV_READ, [TPM2_NV_INDEX, TPM2_NV_INDEX], struct.pack(">HH", size, 0))


def swtpm_program():
    program = shutil.which("swtpm")
    if program is None:
        raise SwtpmError("swtpm is not installed (Debian packages swtpm and swtpm-tools)")
    return program


def wait_for_socket(path, process, log):
    deadline = time.monotonic() + START_SECONDS
    while not os.path.exists(path):
        if process.poll() is not None or time.monotonic() > deadline:
            stop(process)
            raise SwtpmError(f"swtpm did not open {os.path.basename(path)}: {read_tail(log)}")
        time.sleep(0.01)


def connect_when_listening(path, process, log):
    """A socket connected to path. swtpm creates the socket file before it listens on it, so a connect can be
    refused for a moment after the file appears: it is tried again until the start deadline."""
    deadline = time.monotonic() + START_SECONDS
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(10)
        try:
            sock.connect(path)
            return sock
        except (ConnectionRefusedError, FileNotFoundError):
            sock.close()
            if process.poll() is not None or time.monotonic() > deadline:
                stop(process)
                raise SwtpmError(f"swtpm did not listen on {os.path.basename(path)}: {read_tail(log)}")
            time.sleep(0.01)
        except BaseException:
            sock.close()
            raise


def read_tail(log):
    try:
        with open(log, errors="replace") as f:
            return f.read()[-500:]
    except OSError:
        return "(no log)"


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def exchange(sock, data):
    sock.sendall(data)
    response = b""
    while len(response) < 10 or len(response) < struct.unpack_from(">I", response, 2)[0]:
        chunk = sock.recv(4096)
        if not chunk:
            raise SwtpmError("swtpm closed the command socket")
        response += chunk
    return response


def execute(sock, data):
    for _ in range(100):
        response = exchange(sock, data)
        code = struct.unpack_from(">I", response, 6)[0]
        if code not in RETRY_CODES:
            return code
        time.sleep(0.01)
    return code


class SoftwareTpm:
    """with SoftwareTpm(family, nv_data) as tpm: ... tpm.emulator_options() ... family "tpm12" or "tpm2";
    the index is left undefined when nv_data is None."""

    def __init__(self, family, nv_data):
        self.family = family
        self.nv_data = nv_data
        self.folder = None
        self.process = None

    def __enter__(self):
        self.folder = tempfile.mkdtemp(prefix="qemu-swtpm-")
        try:
            self.state = os.path.join(self.folder, "state")
            os.mkdir(self.state)
            self.provision()
            self.serve()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *_):
        if self.process is not None:
            stop(self.process)
            self.process = None
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None

    def provision(self):
        server = os.path.join(self.folder, "provision.sock")
        control = server + ".ctrl"
        log = os.path.join(self.folder, "provision.log")
        process = subprocess.Popen([swtpm_program(), "socket", *self.family_option(), "--tpmstate", f"dir={self.state}",
                                    "--server", f"type=unixio,path={server}", "--ctrl",
                                    f"type=unixio,path={control}", "--flags", "not-need-init,startup-clear",
                                    "--log", f"file={log}"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if self.nv_data is not None:
                with connect_when_listening(server, process, log) as sock:
                    tpm2 = self.family == "tpm2"
                    code = execute(sock, (tpm2_define_command if tpm2 else define_space_command)(len(self.nv_data)))
                    if code != 0:
                        raise SwtpmError(f"swtpm refused the NV definition: return code 0x{code:X}")
                    code = execute(sock, (tpm2_write_command if tpm2 else write_value_command)(self.nv_data))
                    if code != 0:
                        raise SwtpmError(f"swtpm refused the NV write: return code 0x{code:X}")
                    if tpm2:
                        # The first NV access after a definition answers TPM_RC_RETRY; this one settles it.
                        execute(sock, tpm2_read_command(1))
                    if tpm2:
                        # An orderly TPM2_Shutdown(TPM_SU_CLEAR), as a platform sends before it powers off.
                        execute(sock, struct.pack(">HIIH", 0x8001, 12, 0x145, 0))
            # A clean shutdown through the control socket writes the state out.
            with connect_when_listening(control, process, log) as sock:
                sock.sendall(struct.pack(">I", CONTROL_SHUTDOWN))
                sock.recv(4)
            process.wait(timeout=10)
        finally:
            stop(process)

    def serve(self):
        self.control = os.path.join(self.folder, "emulator.ctrl")
        self.log = os.path.join(self.folder, "emulator.log")
        self.process = subprocess.Popen([swtpm_program(), "socket", *self.family_option(), "--tpmstate",
                                         f"dir={self.state}",
                                         "--ctrl", f"type=unixio,path={self.control}", "--terminate",
                                         "--log", f"file={self.log}"], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_socket(self.control, self.process, self.log)

    def family_option(self):
        return ["--tpm2"] if self.family == "tpm2" else []

    def emulator_options(self):
        return ["-chardev", f"socket,id=chrtpm,path={self.control}", "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-tis,tpmdev=tpm0"]

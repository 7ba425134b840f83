#!/usr/bin/env python3
"""The software TPM harness connects to a socket whose file exists before anything listens on it, as swtpm
leaves it for a moment after it creates the file: the connect is tried again until something listens, and
gives up with the harness's error once the process behind it has ended. Needs no swtpm."""

import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import software_tpm  # noqa: E402


def bound_not_listening(path):
    """A socket whose file exists at path, bound but not yet listening: a connect is refused."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(path)
    return sock


def main():
    with tempfile.TemporaryDirectory(prefix="swtpm-connect-") as folder:
        log = os.path.join(folder, "log")
        pathlib.Path(log).write_text("the fake TPM's log\n")
        sleeper = subprocess.Popen(["sleep", "30"])
        try:
            # Listening 0.2 s after the file appeared: the connect succeeds once it listens.
            path = os.path.join(folder, "late.sock")
            server = bound_not_listening(path)
            threading.Timer(0.2, lambda: server.listen(1)).start()
            started = time.monotonic()
            with software_tpm.connect_when_listening(path, sleeper, log) as sock:
                sock.sendall(b"x")
            if time.monotonic() - started < 0.15:
                sys.exit("connected before the socket listened")
            server.close()
        finally:
            software_tpm.stop(sleeper)

        # The process behind a socket that never listens has ended: the harness's error, with its log.
        path = os.path.join(folder, "never.sock")
        server = bound_not_listening(path)
        ended = subprocess.Popen(["true"])
        ended.wait()
        try:
            software_tpm.connect_when_listening(path, ended, log)
            sys.exit("connected to a socket nothing listens on")
        except software_tpm.SwtpmError as error:
            if "did not listen on never.sock" not in str(error) or "the fake TPM's log" not in str(error):
                sys.exit(f"unexpected error: {error}")
        finally:
            server.close()
    print("ok")


if __name__ == "__main__":
    main()

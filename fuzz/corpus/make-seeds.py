#!/usr/bin/env python3
"""Writes the realistic seeds of the fuzz corpora: the default platform's Setup, real TPM answers (TPM 1.2
and TPM 2.0 NV reads as a TPM gives them, successes and the refusals a TPM really sends), enclave records. Run from anywhere; it rewrites only the files it names."""

import pathlib
import struct
import tomllib

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent


def write(folder, name, data):
    path = HERE / folder / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(bytes(data))


def default_setup():
    platform = tomllib.loads((ROOT / "platforms" / "default.toml").read_text())
    image = bytearray(platform["setup"]["size"])
    for offset, value in platform["setup"]["bytes"].items():
        image[int(offset, 0)] = value
    return bytes(image)


def setup_seeds():
    image = default_setup()
    write("Setup", "default-platform", struct.pack("<H", len(image)) + image)
    # The same choices in a variable cut after the last one that is not zero: the rest reads as zeros.
    last = max(i for i, byte in enumerate(image) if byte) + 1
    write("Setup", "default-platform-short", struct.pack("<H", last) + image[:last])
    # One byte more than the image: unreadable, so all zeros.
    write("Setup", "default-platform-oversize", struct.pack("<H", len(image) + 1) + image + b"\x01")
    # Overclocking on with the settle delay allowed, the rest of the default choices off.
    only = bytearray(len(image))
    for offset in (0x2E4, 0x2E6, 0x954):
        only[offset] = 1
    only[0x2E7] = 0x2A
    write("Setup", "ratio-change", struct.pack("<H", len(only)) + bytes(only))


def tpm12_response(code, data=b"", tag=0x00C4):
    body = struct.pack(">I", len(data)) + data if code == 0 else b""
    return struct.pack(">HII", tag, 10 + len(body), code) + body


def tis_input(response, bursts=(), fault=0, zero_afterwards=False, retries=0):
    head = bytes([len(bursts) | retries << 6]) + b"".join(struct.pack("<H", b) for b in bursts)
    return head + bytes([(1 if zero_afterwards else 0) | fault << 1]) + response


def tis_seeds():
    version = bytes([0x03, 0, 0, 0, 0, 0, 0, 0])
    answer = tpm12_response(0, version)
    write("Tis", "answer", tis_input(answer))
    write("Tis", "burst-one", tis_input(answer, bursts=[1] * 48))
    write("Tis", "zero-then-huge", tis_input(answer, bursts=[0, 0, 0, 0xFFFF]))
    write("Tis", "oversize", tis_input(tpm12_response(0, version + b"\x00")))
    write("Tis", "short-success", tis_input(struct.pack(">HII", 0x00C4, 10, 0)))
    # A success whose data size (2) is larger than the one data byte it carries.
    write("Tis", "data-size-lies", tis_input(struct.pack(">HIII", 0x00C4, 15, 0, 2) + b"\x03"))
    # What a TPM 1.2 answers for an index nobody defined (TPM_BADINDEX), and before it is enabled
    # (TPM_DISABLED_CMD), and for a read it does not allow without authorization (TPM_AUTH_CONFLICT).
    write("Tis", "bad-index", tis_input(tpm12_response(0x02)))
    write("Tis", "disabled", tis_input(tpm12_response(0x07)))
    write("Tis", "auth-conflict", tis_input(tpm12_response(0x3B)))
    write("Tis", "empty-index", tis_input(tpm12_response(0)))
    # The interface's faults: never ready, Expect stuck after the command, no dataAvail after tpmGo.
    write("Tis", "never-ready", tis_input(answer, fault=1))
    write("Tis", "expect-stuck", tis_input(answer, fault=2))
    write("Tis", "no-data-avail", tis_input(answer, fault=3))
    # A TPM that stops taking bytes after the first burst of the command, or after the header of its answer.
    write("Tis", "stops-sending", tis_input(answer, bursts=[8], zero_afterwards=True))
    write("Tis", "stops-after-header", tis_input(answer, bursts=[8, 8, 8, 10], zero_afterwards=True))
    # TPM_RETRY ("busy, send it again") for the first two commands, and for all three tries.
    write("Tis", "retry-twice", tis_input(answer, retries=2))
    write("Tis", "retry-every-try", tis_input(answer, retries=3))


def tpm2_response(code, data=None):
    if code != 0:
        return struct.pack(">HII", 0x8001, 10, code)
    # TPM_ST_SESSIONS, parameter size, TPM2B_MAX_NV_BUFFER, then the password session's answer.
    parameters = struct.pack(">H", len(data)) + data
    session = bytes([0, 0, 1, 0, 0])  # empty nonce, continueSession, empty HMAC
    body = struct.pack(">I", len(parameters)) + parameters + session
    return struct.pack(">HII", 0x8002, 10 + len(body), 0) + body


def tpm2_input(response, status=0, reported=None):
    flag = 1 if reported is not None else 0
    return bytes([status, flag]) + struct.pack("<H", reported or 0) + response


def tpm2_seeds():
    answer = tpm2_response(0, bytes([0x03, 0, 0, 0, 0, 0, 0, 0]))
    write("Tpm2Submit", "answer", tpm2_input(answer))
    write("Tpm2Submit", "length-short", tpm2_input(answer, reported=15))
    write("Tpm2Submit", "length-huge", tpm2_input(answer, reported=0xFFFF))
    write("Tpm2Submit", "error-code", tpm2_input(tpm2_response(0x28B)))
    # The codes a TPM 2.0 gives an NV read of this index: never written, locked, out of range, bad password,
    # and the warning that asks for the command again.
    for name, code in (("nv-uninitialized", 0x14A), ("nv-locked", 0x148), ("nv-range", 0x146),
                       ("auth-fail", 0x98E), ("retry", 0x922)):
        write("Tpm2Submit", name, tpm2_input(tpm2_response(code)))
    write("Tpm2Submit", "ppi-error", tpm2_input(answer, status=0xF0))


def enclave_seeds():
    record = bytes(range(10)) + struct.pack("<IIII", 0x11111111, 0x22222222, 0x33333333, 0x44444444)
    write("Enclave", "variable", bytes([1]) + struct.pack("<H", len(record)) + record)
    write("Enclave", "hob", bytes([2]) + struct.pack("<H", 0) + record)
    write("Enclave", "both", bytes([3]) + struct.pack("<H", len(record)) + record + record[::-1])
    write("Enclave", "short-hob", bytes([2]) + struct.pack("<H", 0) + record[:10])
    write("Enclave", "long-variable-hob", bytes([3]) + struct.pack("<H", 27) + record + b"\x00" + record[::-1])


def time_base_input(dead=False, left_measured=False, left_assumed=False, start=0, tsc_mhz=2400):
    flags = (1 if dead else 0) | (2 if left_measured else 0) | (4 if left_assumed else 0)
    return bytes([flags]) + start.to_bytes(3, "little") + struct.pack("<H", tsc_mhz - 100)


def time_base_seeds():
    write("TimeBase", "default-platform", time_base_input())
    write("TimeBase", "dead-timer", time_base_input(dead=True))
    write("TimeBase", "timer-about-to-wrap", time_base_input(start=0xFFFFF0, tsc_mhz=4900))
    write("TimeBase", "cache-left-measured", time_base_input(left_measured=True))
    write("TimeBase", "cache-left-assumed-dead-timer", time_base_input(dead=True, left_assumed=True))


if __name__ == "__main__":
    setup_seeds()
    tis_seeds()
    tpm2_seeds()
    enclave_seeds()
    time_base_seeds()

#!/usr/bin/env python3
"""Writes variables into the emulator's variable image, the non-volatile store its variable modules read.

The image is a firmware volume whose first 0x48 bytes (the volume header and its block map) stay as they
are. Behind it lies the variable store: a 28-byte header (the authenticated-store signature GUID, the
store size, format 0x5A "formatted", state 0xFE "healthy", reserved words), then the variables one after
the other, each at a 4-byte boundary, then erased bytes (0xFF) up to the end of the store. A variable is
a 60-byte authenticated header (start id 0x55AA, state 0x3F "added", a reserved byte, attributes,
monotonic count, time stamp, public-key index, name size, data size, vendor GUID), the name in UTF-16
with its terminating zero, and the data. The store after it (the fault-tolerant write areas) is left
unchanged.

Only a store with no variable in it is taken as the starting point, so what we write is all it holds.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import uuid

STORE_OFFSET = 0x48
AUTHENTICATED_STORE_GUID = uuid.UUID("AAF32C78-947B-439A-A180-2E144EC37792")
STORE_HEADER = struct.Struct("<16sIBBHI")
STORE_FORMATTED = 0x5A
STORE_HEALTHY = 0xFE
VARIABLE_HEADER = struct.Struct("<HBBIQ16sIII16s")
VARIABLE_START_ID = 0x55AA
VARIABLE_ADDED = 0x3F
HEADER_ALIGNMENT = 4
ERASED = 0xFF
NON_VOLATILE_BOOT_RUNTIME = 0x7

assert STORE_HEADER.size == 28 and VARIABLE_HEADER.size == 60


class StoreError(Exception):
    pass


def store_bounds(image):
    """(start of the first variable, end of the store) of an empty authenticated store in image."""
    if len(image) < STORE_OFFSET + STORE_HEADER.size or image[40:44] != b"_FVH":
        raise StoreError("the variable image does not start with a firmware volume")
    signature, size, store_format, state, _, _ = STORE_HEADER.unpack_from(image, STORE_OFFSET)
    if uuid.UUID(bytes_le=signature) != AUTHENTICATED_STORE_GUID:
        raise StoreError(f"the variable store is not an authenticated store ({uuid.UUID(bytes_le=signature)})")
    if store_format != STORE_FORMATTED or state != STORE_HEALTHY:
        raise StoreError(f"the variable store is not formatted and healthy (format 0x{store_format:02X}, "
                         f"state 0x{state:02X})")
    first = STORE_OFFSET + STORE_HEADER.size
    end = STORE_OFFSET + size
    if end > len(image):
        raise StoreError(f"the store size 0x{size:X} runs past the image's end")
    if any(byte != ERASED for byte in image[first:end]):
        raise StoreError("the variable store already holds data: start from an empty store")
    return first, end


def encode_variable(name, guid, data, attributes=NON_VOLATILE_BOOT_RUNTIME):
    encoded_name = (name + "\0").encode("utf-16-le")
    header = VARIABLE_HEADER.pack(VARIABLE_START_ID, VARIABLE_ADDED, 0, attributes, 0, b"\0" * 16, 0,
                                  len(encoded_name), len(data), guid.bytes_le)
    return header + encoded_name + bytes(data)


def write_variables(image, variables):
    """image with variables ((name, guid, data, attributes), ...) written into its empty store."""
    image = bytearray(image)
    at, end = store_bounds(image)
    names = set()
    for name, guid, data, attributes in variables:
        if (name, guid) in names:
            raise StoreError(f"variable {name} ({guid}) given twice")
        names.add((name, guid))
        at = (at + HEADER_ALIGNMENT - 1) // HEADER_ALIGNMENT * HEADER_ALIGNMENT
        record = encode_variable(name, guid, data, attributes)
        if at + len(record) > end:
            raise StoreError(f"variable {name} does not fit the store")
        image[at : at + len(record)] = record
        at += len(record)
    return bytes(image)


def read_variables(image):
    """The variables of an authenticated store, as (name, guid, data, attributes, state): the reading our
    writer's output must survive."""
    signature, size, _, _, _, _ = STORE_HEADER.unpack_from(image, STORE_OFFSET)
    if uuid.UUID(bytes_le=signature) != AUTHENTICATED_STORE_GUID:
        raise StoreError("not an authenticated store")
    at, end = STORE_OFFSET + STORE_HEADER.size, STORE_OFFSET + size
    found = []
    while at + VARIABLE_HEADER.size <= end:
        start_id, state, _, attributes, _, _, _, name_size, data_size, guid = VARIABLE_HEADER.unpack_from(image, at)
        if start_id != VARIABLE_START_ID:
            break
        name_at = at + VARIABLE_HEADER.size
        name = image[name_at : name_at + name_size].decode("utf-16-le").rstrip("\0")
        data = bytes(image[name_at + name_size : name_at + name_size + data_size])
        found.append((name, uuid.UUID(bytes_le=guid), data, attributes, state))
        at = (name_at + name_size + data_size + HEADER_ALIGNMENT - 1) // HEADER_ALIGNMENT * HEADER_ALIGNMENT
    return found


def validate_with_uefiextract(path, variables, uefiextract=None):
    """Has UEFIExtract parse the store and checks that it lists each variable as a store entry with its
    name, vendor GUID and data size. Returns None when the store is sound, else what is wrong."""
    uefiextract = uefiextract or shutil.which("UEFIExtract")
    if uefiextract is None:
        return "UEFIExtract is not installed (Debian package uefitool-cli)"
    with tempfile.TemporaryDirectory() as work:
        copy = os.path.join(work, "vars.fd")
        shutil.copyfile(path, copy)
        completed = subprocess.run([uefiextract, copy, "report"], capture_output=True, text=True, timeout=60,
                                   cwd=work)
        report_path = copy + ".report.txt"
        if completed.returncode != 0 or not os.path.exists(report_path):
            return f"UEFIExtract failed ({completed.returncode}): {completed.stdout[-500:]}{completed.stderr[-500:]}"
        report = open(report_path, encoding="utf-8", errors="replace").read()
    # Report lines: "type | subtype | offset | size | CRC32 | --- GUID | name", offsets and sizes in hex.
    entries = []
    for line in report.splitlines():
        fields = [field.strip() for field in line.split("|")]
        if len(fields) >= 7 and fields[0].endswith("VSS entry"):
            entries.append((fields[1], fields[5].lstrip("- "), fields[6], int(fields[3], 16)))
    expected = [("Auth", str(guid).upper(), name,
                 VARIABLE_HEADER.size + len((name + "\0").encode("utf-16-le")) + len(data))
                for name, guid, data, _ in variables]
    if entries != expected:
        return f"UEFIExtract lists the store entries {entries}, expected {expected}"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vars", required=True, help="the empty variable image to start from")
    parser.add_argument("--out", required=True)
    parser.add_argument("--variable", action="append", default=[], metavar="NAME:GUID:FILE",
                        help="a variable (attributes non-volatile, boot and run time) whose data is FILE")
    args = parser.parse_args()
    try:
        variables = []
        for spec in args.variable:
            name, guid, data_path = spec.split(":", 2)
            with open(data_path, "rb") as f:
                variables.append((name, uuid.UUID(guid), f.read(), NON_VOLATILE_BOOT_RUNTIME))
        with open(args.vars, "rb") as f:
            image = write_variables(f.read(), variables)
    except (OSError, ValueError, StoreError) as error:
        print(f"variable_store: {error}", file=sys.stderr)
        return 2
    with open(args.out + ".tmp", "wb") as f:
        f.write(image)
    os.replace(args.out + ".tmp", args.out)
    problem = validate_with_uefiextract(args.out, variables)
    if problem:
        print(f"variable_store: {problem}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

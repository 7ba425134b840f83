#!/usr/bin/env python3
"""Builds a test firmware image: the IA32 firmware code image with the policy module and the two test
modules inserted into its PEI volume, listed first in the PEI a-priori file so that they run before
memory, in place.

The code image holds a compact volume whose firmware-volume-image file carries one LZMA-compressed GUIDed
section; inside it are the PEI volume (erase polarity 1, free space at its end) and the DXE volume. The
PEI volume runs at a fixed address, so each module is relocated to the address its PE32 body will have
there (its relocations stay in the image). The volume sizes do not change: only the compressed section,
the outer file's size and its header checksum do.
"""
import argparse
import lzma
import struct
import sys
import uuid

LZMA_SECTION_GUID = uuid.UUID("EE4E5898-3914-4259-9D6E-DC7BD79403CF")
PEI_VOLUME_NAME = uuid.UUID("6938079B-B503-4E3D-9D24-B28337A25806")
APRIORI_FILE_NAME = uuid.UUID("1B45CC0A-156A-428A-AF62-49864DA0E6E6")
PEI_VOLUME_ADDRESS = 0x820000

# Names of the files we add (fixed, so every build is the same).
MODULE_FILE_NAME = uuid.UUID("3B1F0C52-7A64-4E0B-9D1A-5C2E8F40A101")
CREATOR_FILE_NAME = uuid.UUID("3B1F0C52-7A64-4E0B-9D1A-5C2E8F40A102")
READER_FILE_NAME = uuid.UUID("3B1F0C52-7A64-4E0B-9D1A-5C2E8F40A103")

FILE_TYPE_FREEFORM = 0x02
FILE_TYPE_PEIM = 0x06
FILE_TYPE_FV_IMAGE = 0x0B
FILE_TYPE_PAD = 0xF0
SECTION_GUID_DEFINED = 0x02
SECTION_PE32 = 0x10
SECTION_TE = 0x12
SECTION_USER_INTERFACE = 0x15
SECTION_FV_IMAGE = 0x17
SECTION_RAW = 0x19
SECTION_PEI_DEPEX = 0x1B
DEPEX_TRUE_END = bytes([0x06, 0x08])
FILE_ATTRIBUTE_ALIGNMENT_128 = 0x10  # data-alignment field 2
FILE_DATA_ALIGNMENT = 128
PE32_BODY_ALIGNMENT = 32
STATE_VALID = 0xF8  # header construction, header valid, data valid; erase polarity 1 inverts the bits
FILE_CHECKSUM_NONE = 0xAA
POLICY_FLAGS_MARKER = b"POLICYFLAGS="


class FirmwareError(Exception):
    pass


def align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def ffs_file(name, file_type, attributes, data):
    size = 24 + len(data)
    if size >= 0x1000000:
        raise FirmwareError("file too large for a 24-bit size")
    header = bytearray(name.bytes_le + bytes([0, 0, file_type, attributes]) + size.to_bytes(3, "little") + b"\0")
    header[16] = (-sum(header)) & 0xFF  # the header sums to zero with the file checksum and state at zero
    header[17] = FILE_CHECKSUM_NONE
    header[23] = STATE_VALID
    return bytes(header) + data


def section(section_type, body):
    size = 4 + len(body)
    if size >= 0x1000000:
        raise FirmwareError("section too large for a 24-bit size")
    return size.to_bytes(3, "little") + bytes([section_type]) + body


def pad_file(size):
    if size < 24:
        raise FirmwareError("a pad file needs at least 24 bytes")
    return ffs_file(uuid.UUID(bytes=b"\xff" * 16), FILE_TYPE_PAD, 0, b"\xff" * (size - 24))


def sections_of(data):
    offset = 0
    while offset + 4 <= len(data):
        size = int.from_bytes(data[offset : offset + 3], "little")
        header = 4
        if size == 0xFFFFFF:
            size = struct.unpack_from("<I", data, offset + 4)[0]
            header = 8
        if size < header:
            raise FirmwareError(f"malformed section at {offset:#x}")
        yield data[offset + 3], offset, size, header
        offset = align(offset + size, 4)


def volume_files(volume):
    """Yields (name, offset, type, size) of every file, then ('free', offset, None, 0)."""
    header_length, = struct.unpack_from("<H", volume, 48)
    extension, = struct.unpack_from("<H", volume, 52)
    offset = header_length
    if extension:
        offset = extension + struct.unpack_from("<I", volume, extension + 16)[0]
    offset = align(offset, 8)
    while offset + 24 <= len(volume):
        if volume[offset : offset + 24] == b"\xff" * 24:
            yield "free", offset, None, 0
            return
        size = int.from_bytes(volume[offset + 20 : offset + 23], "little")
        if volume[offset + 19] & 0x01:
            raise FirmwareError("large files are not expected in these volumes")
        yield uuid.UUID(bytes_le=bytes(volume[offset : offset + 16])), offset, volume[offset + 18], size
        offset = align(offset + size, 8)
    yield "free", len(volume), None, 0


def volume_name(volume):
    extension, = struct.unpack_from("<H", volume, 52)
    return uuid.UUID(bytes_le=bytes(volume[extension : extension + 16])) if extension else None


def relocate_pe32(image, new_base):
    """Rebases a PE32 image whose sections sit at file offset == RVA, applying its HIGHLOW relocations."""
    image = bytearray(image)
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe : pe + 4] != b"PE\0\0" or struct.unpack_from("<H", image, pe + 24)[0] != 0x10B:
        raise FirmwareError("not a PE32 image")
    optional = pe + 24
    old_base = struct.unpack_from("<I", image, optional + 28)[0]
    section_count = struct.unpack_from("<H", image, pe + 6)[0]
    optional_size = struct.unpack_from("<H", image, pe + 20)[0]
    for index in range(section_count):
        entry = optional + optional_size + 40 * index
        virtual_address, raw_size, raw_pointer = struct.unpack_from("<III", image, entry + 12)
        if raw_size and raw_pointer != virtual_address:
            raise FirmwareError("section file offsets differ from their addresses: the image cannot run in place")
    size_of_image = struct.unpack_from("<I", image, optional + 56)[0]
    if size_of_image > len(image):
        image += b"\0" * (size_of_image - len(image))  # zero-filled tail the image expects to own
    reloc_rva, reloc_size = struct.unpack_from("<II", image, optional + 96 + 5 * 8)
    delta = (new_base - old_base) & 0xFFFFFFFF
    offset = reloc_rva
    while offset < reloc_rva + reloc_size:
        page, block_size = struct.unpack_from("<II", image, offset)
        if block_size < 8:
            break
        for entry in range(offset + 8, offset + block_size, 2):
            value, = struct.unpack_from("<H", image, entry)
            kind, where = value >> 12, page + (value & 0xFFF)
            if kind == 3:
                target, = struct.unpack_from("<I", image, where)
                struct.pack_into("<I", image, where, (target + delta) & 0xFFFFFFFF)
            elif kind != 0:
                raise FirmwareError(f"unsupported relocation type {kind}")
        offset += block_size
    struct.pack_into("<I", image, optional + 28, new_base)
    return bytes(image)


def relocate_te(image, new_base):
    """Rebases a TE image so that its relative address 0 is new_base; a relative address A lies at
    A - (StrippedSize - 40) in the TE image."""
    image = bytearray(image)
    stripped = struct.unpack_from("<H", image, 6)[0] - 40
    old_base = struct.unpack_from("<Q", image, 16)[0]
    reloc_rva, reloc_size = struct.unpack_from("<II", image, 24)
    delta = (new_base - old_base) & 0xFFFFFFFF
    offset = reloc_rva - stripped
    while offset < reloc_rva - stripped + reloc_size:
        page, block_size = struct.unpack_from("<II", image, offset)
        if block_size < 8:
            break
        for entry in range(offset + 8, offset + block_size, 2):
            value, = struct.unpack_from("<H", image, entry)
            kind, where = value >> 12, page + (value & 0xFFF) - stripped
            if kind == 3:
                target, = struct.unpack_from("<I", image, where)
                struct.pack_into("<I", image, where, (target + delta) & 0xFFFFFFFF)
            elif kind != 0:
                raise FirmwareError(f"unsupported relocation type {kind}")
        offset += block_size
    struct.pack_into("<Q", image, 16, new_base)
    return bytes(image)


def peim_file_at(volume_offset, name, image, ui_name, depex=DEPEX_TRUE_END):
    """The PEIM file placed at volume_offset (file data 128-aligned), with its image rebased to where the
    PE32 body lands and `depex` (a dependency section's body, END included) as its dependency expression.
    Returns the bytes to place there, starting with a pad file when one is needed."""
    prefix = b""
    data_offset = volume_offset + 24
    if data_offset % FILE_DATA_ALIGNMENT:
        gap = align(data_offset, FILE_DATA_ALIGNMENT) - data_offset
        while gap < 24:
            gap += FILE_DATA_ALIGNMENT
        prefix = pad_file(gap)
        data_offset += gap
    depex = section(SECTION_PEI_DEPEX, depex)
    depex += b"\0" * (align(len(depex), 4) - len(depex))
    # A raw section fills the room up to the image section header, so that the image's relative address 0
    # is aligned: the PE32 body itself, or a TE body StrippedSize - 40 bytes past it.
    terse = image[:2] == b"VZ"
    before = struct.unpack_from("<H", image, 6)[0] - 40 if terse else 0
    body_offset = align(data_offset + len(depex) + 4 + 4 + 4 - before, PE32_BODY_ALIGNMENT) + before
    pad = section(SECTION_RAW, b"\0" * (body_offset - 4 - (data_offset + len(depex)) - 4))
    if terse:
        pe32 = section(SECTION_TE, relocate_te(image, PEI_VOLUME_ADDRESS + body_offset - before))
    else:
        pe32 = section(SECTION_PE32, relocate_pe32(image, PEI_VOLUME_ADDRESS + body_offset))
    pe32 += b"\0" * (align(len(pe32), 4) - len(pe32))
    ui = section(SECTION_USER_INTERFACE, (ui_name + "\0").encode("utf-16-le"))
    data = depex + pad + pe32 + ui
    assert data_offset + len(depex) + len(pad) + 4 == body_offset
    return prefix + ffs_file(name, FILE_TYPE_PEIM, FILE_ATTRIBUTE_ALIGNMENT_128, data)


def patch_policy_flags(image, flags):
    at = image.find(POLICY_FLAGS_MARKER)
    if at < 0 or image.find(POLICY_FLAGS_MARKER, at + 1) >= 0:
        raise FirmwareError("the creator image has no single policy-flags marker")
    patched = bytearray(image)
    patched[at + len(POLICY_FLAGS_MARKER)] = flags
    return bytes(patched)


def file_data_alignment(file):
    return (1, 16, 128, 512, 1024, 4096, 32768, 65536)[(file[19] >> 3) & 7]


def file_at(volume_offset, file):
    """A file of the volume placed again at volume_offset, its data on the alignment its header asks for:
    the bytes to place there, a pad file first when one is needed."""
    alignment = max(8, file_data_alignment(file))
    gap = (alignment - (volume_offset + 24) % alignment) % alignment
    while gap and gap < 24:
        gap += alignment
    return (pad_file(gap) if gap else b"") + bytes(file)


def rebuild_pei_volume(volume, modules, after_memory=(), added_range=None, behind=()):
    """modules: [(name, image, ui name[, depex])] in dispatch order; they go into the free space and, after
    the a-priori file's existing entries, into the a-priori list, except those named in after_memory, which
    the foundation dispatches after memory is installed, from a copy. behind: names of the volume's own
    files to take from their place (a pad file of the same size stays) and put after the added modules, so
    that a dispatcher walking the volume meets our modules first; only files that the foundation loads into
    memory before it runs them may move (their images are relocated when they are loaded). added_range,
    when given, receives the address range the added files occupy where the volume runs."""
    volume = bytearray(volume)
    files = list(volume_files(volume))
    free = files[-1][1]
    apriori = [f for f in files if f[0] == APRIORI_FILE_NAME]
    entries = []
    if apriori:
        _, offset, _, size = apriori[0]
        for kind, at, length, header in sections_of(bytes(volume[offset + 24 : offset + size])):
            if kind == SECTION_RAW:
                raw = volume[offset + 24 + at + header : offset + 24 + at + length]
                entries += [bytes(raw[i : i + 16]) for i in range(0, len(raw), 16)]
        # The old list becomes a pad file of the same size; the new list goes into the free space.
        volume[offset : offset + size] = pad_file(size)
    entries += [module[0].bytes_le for module in modules if module[0] not in after_memory]
    moved = []
    for name in behind:
        found = [f for f in files if f[0] == name]
        if len(found) != 1:
            raise FirmwareError(f"{len(found)} files named {name} in the PEI volume")
        _, offset, _, size = found[0]
        moved.append(bytes(volume[offset : offset + size]))
        volume[offset : offset + size] = pad_file(size)
    blob = bytearray()
    cursor = free
    placed = ffs_file(APRIORI_FILE_NAME, FILE_TYPE_FREEFORM, 0, section(SECTION_RAW, b"".join(entries)))
    for module in modules:
        blob += placed
        blob += b"\xff" * (align(cursor + len(placed), 8) - (cursor + len(placed)))
        cursor = free + len(blob)
        placed = peim_file_at(cursor, *module)
    for file in moved:
        blob += placed
        blob += b"\xff" * (align(cursor + len(placed), 8) - (cursor + len(placed)))
        cursor = free + len(blob)
        placed = file_at(cursor, file)
    blob += placed
    if free + len(blob) > len(volume):
        raise FirmwareError(f"the PEI volume lacks {free + len(blob) - len(volume):#x} bytes of free space")
    volume[free : free + len(blob)] = blob
    if added_range is not None:
        added_range.append((PEI_VOLUME_ADDRESS + free, PEI_VOLUME_ADDRESS + free + len(blob)))
    return bytes(volume)


def compressed_volumes(code):
    """The compact volume of the code image, the offset and size of its firmware-volume-image file, the
    attributes of that file's LZMA GUIDed section, and the decompressed section (the PEI and DXE volumes)."""
    if code[40:44] != b"_FVH":
        raise FirmwareError("the code image does not start with a firmware volume")
    compact = bytearray(code[: struct.unpack_from("<Q", code, 32)[0]])
    image_files = [f for f in volume_files(compact) if f[2] == FILE_TYPE_FV_IMAGE]
    if len(image_files) != 1:
        raise FirmwareError("expected one firmware-volume-image file in the compact volume")
    _, file_offset, _, file_size = image_files[0]
    outer = bytes(compact[file_offset + 24 : file_offset + file_size])
    kind, at, length, header = next(sections_of(outer))
    if kind != SECTION_GUID_DEFINED or uuid.UUID(bytes_le=outer[at + 4 : at + 20]) != LZMA_SECTION_GUID:
        raise FirmwareError("the volume-image file does not start with the LZMA GUIDed section")
    data_offset, attributes = struct.unpack_from("<HH", outer, at + 20)
    inner = lzma.decompress(outer[at + data_offset : at + length], format=lzma.FORMAT_ALONE)
    return compact, file_offset, file_size, attributes, inner


def pei_volume_files(code):
    """(name, offset, type, size, bytes) of each file of the code image's PEI volume, as the volume holds
    them before anything is added."""
    inner = compressed_volumes(code)[4]
    for kind, at_inner, length_inner, header_inner in sections_of(inner):
        volume = inner[at_inner + header_inner : at_inner + length_inner]
        if kind == SECTION_FV_IMAGE and volume_name(volume) == PEI_VOLUME_NAME:
            return [(name, offset, kind, size, volume[offset : offset + size])
                    for name, offset, kind, size in volume_files(volume) if name != "free"]
    raise FirmwareError("no PEI volume inside the compressed section")


def pe32_fingerprint(file):
    """(size of image, entry point, time stamp) of the PE32 section's image of a PEIM file, or None."""
    for kind, at, length, header in sections_of(file[24:]):
        if kind != SECTION_PE32:
            continue
        image = file[24 + at + header : 24 + at + length]
        pe = struct.unpack_from("<I", image, 0x3C)[0]
        if image[:2] != b"MZ" or image[pe : pe + 4] != b"PE\0\0":
            return None
        return (struct.unpack_from("<I", image, pe + 24 + 56)[0], struct.unpack_from("<I", image, pe + 24 + 16)[0],
                struct.unpack_from("<I", image, pe + 8)[0])
    return None


def build(code, modules, after_memory=(), added_range=None, behind=()):
    code = bytearray(code)
    compact, file_offset, file_size, attributes, inner = compressed_volumes(code)
    compact_length = len(compact)

    rebuilt = None
    for kind, at_inner, length_inner, header_inner in sections_of(inner):
        if kind != SECTION_FV_IMAGE:
            continue
        volume = inner[at_inner + header_inner : at_inner + length_inner]
        if volume_name(volume) == PEI_VOLUME_NAME:
            new_volume = rebuild_pei_volume(volume, modules, after_memory, added_range, behind)
            rebuilt = inner[: at_inner + header_inner] + new_volume + inner[at_inner + length_inner :]
    if rebuilt is None:
        raise FirmwareError("no PEI volume inside the compressed section")

    compressed = bytearray(lzma.compress(rebuilt, format=lzma.FORMAT_ALONE,
                                         filters=[{"id": lzma.FILTER_LZMA1, "preset": 6, "dict_size": 1 << 24}]))
    compressed[5:13] = struct.pack("<Q", len(rebuilt))  # the decompressor sizes its buffer from this field
    guided = section(SECTION_GUID_DEFINED, LZMA_SECTION_GUID.bytes_le + struct.pack("<HH", 24, attributes) + bytes(compressed))
    new_file = ffs_file(uuid.UUID(bytes_le=bytes(compact[file_offset : file_offset + 16])), FILE_TYPE_FV_IMAGE,
                        compact[file_offset + 19], guided)
    old_end = file_offset + file_size
    if file_offset + len(new_file) > compact_length:
        raise FirmwareError("the compressed volumes no longer fit the compact volume")
    compact[file_offset:old_end] = b"\xff" * (old_end - file_offset)
    compact[file_offset : file_offset + len(new_file)] = new_file
    code[:compact_length] = compact
    return bytes(code)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--code", required=True, help="the firmware code image to start from")
    parser.add_argument("--out", required=True)
    parser.add_argument("--module", required=True, help="the policy module's PE32 image, or its TE form")
    parser.add_argument("--creator", required=True)
    parser.add_argument("--reader", required=True)
    parser.add_argument("--policy-flags", type=lambda text: int(text, 0), default=0)
    parser.add_argument("--module-after-memory", action="store_true",
                        help="leave the policy module out of the a-priori list")
    args = parser.parse_args()
    try:
        with open(args.code, "rb") as f:
            code = f.read()
        images = {}
        for key in ("module", "creator", "reader"):
            with open(getattr(args, key), "rb") as f:
                images[key] = f.read()
        images["creator"] = patch_policy_flags(images["creator"], args.policy_flags)
        # Dispatch order: the reader watches the policy first, then the creator installs it, then the module.
        modules = [(READER_FILE_NAME, images["reader"], "PolicyReaderPeim"),
                   (CREATOR_FILE_NAME, images["creator"], "PolicyCreatorPeim"),
                   (MODULE_FILE_NAME, images["module"], "ProcessorPolicyPeim")]
        firmware = build(code, modules, (MODULE_FILE_NAME,) if args.module_after_memory else ())
    except (OSError, FirmwareError, lzma.LZMAError) as error:
        print(f"build_firmware: {error}", file=sys.stderr)
        return 2
    with open(args.out + ".tmp", "wb") as f:
        f.write(firmware)
    import os
    os.replace(args.out + ".tmp", args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())

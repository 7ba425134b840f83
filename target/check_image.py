"""Checks the PEIM image's PE32 headers: what a PEI foundation needs, and nothing a PEIM cannot carry."""
import re
import sys

import pefile

IMAGE_FILE_MACHINE_I386 = 0x14C
EFI_BOOT_SERVICE_DRIVER = 11
ENTRY_SYMBOL = "PolicyModuleEntry"
ALLOWED_SECTIONS = {".text", ".rdata", ".data", ".reloc"}
# Section contents a PEIM executing in place cannot carry: uninitialised data (nothing zeroes it in flash).
FORBIDDEN_CHARACTERISTICS = {0x00000080: "uninitialised data"}


def map_address(map_path, symbol):
    """Relative address of `symbol` in the linker map (address minus the image base), or None. binutils'
    ld writes "0xADDRESS SYMBOL"; lld writes "ADDRESS SIZE ALIGN _SYMBOL" (C names with their underscore),
    with the image base 0."""
    base = 0
    address = None
    with open(map_path, encoding="utf-8", errors="replace") as map_file:
        for line in map_file:
            found = re.match(r"\s+0x([0-9a-f]+)\s+__image_base__ = ", line)
            if found:
                base = int(found.group(1), 16)
            found = re.match(r"\s+0x([0-9a-f]+)\s+" + re.escape(symbol) + r"\s*$", line)
            found = found or re.match(r"([0-9a-f]+) [0-9a-f]+ +0 +_?" + re.escape(symbol) + r"\s*$", line)
            if found:
                address = int(found.group(1), 16)
    return None if address is None else address - base


def linked_libraries(map_path):
    """Libraries among the inputs of the link, as the map lists them (the linker's own "dll stuff" entry is
    no input)."""
    libraries = set()
    with open(map_path, encoding="utf-8", errors="replace") as map_file:
        for line in map_file:
            if line.startswith("LOAD ") and line.strip().endswith((".a", ".lib", ".dll")):
                libraries.add(line.split(None, 1)[1].strip())
            # lld names each input section's file: a library member is "LIBRARY(MEMBER):(SECTION)".
            found = re.match(r"[0-9a-f]+ [0-9a-f]+ +\d+ +(\S+?\.(?:a|lib|dll))\(", line)
            if found:
                libraries.add(found.group(1))
    return sorted(libraries)


def main(path, map_path=None):
    pe = pefile.PE(path)
    problems = []
    if pe.FILE_HEADER.Machine != IMAGE_FILE_MACHINE_I386:
        problems.append(f"machine {pe.FILE_HEADER.Machine:#x}, expected i386")
    if pe.OPTIONAL_HEADER.Magic != 0x10B:
        problems.append("not a PE32 image")
    # A build time in the header would make every build of the same sources differ.
    if pe.FILE_HEADER.TimeDateStamp != 0:
        problems.append(f"time stamp {pe.FILE_HEADER.TimeDateStamp:#x} in the file header, expected 0")
    if pe.OPTIONAL_HEADER.Subsystem != EFI_BOOT_SERVICE_DRIVER:
        problems.append(f"subsystem {pe.OPTIONAL_HEADER.Subsystem}, expected 11")
    directories = pe.OPTIONAL_HEADER.DATA_DIRECTORY
    imports = directories[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]]
    if imports.VirtualAddress != 0 or imports.Size != 0:
        problems.append(f"import directory present ({imports.VirtualAddress:#x}, {imports.Size:#x})")
    relocations = directories[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    if relocations.Size == 0:
        problems.append("no base relocation directory")
    for name in ("IMAGE_DIRECTORY_ENTRY_EXPORT", "IMAGE_DIRECTORY_ENTRY_TLS", "IMAGE_DIRECTORY_ENTRY_RESOURCE"):
        directory = directories[pefile.DIRECTORY_ENTRY[name]]
        if directory.Size != 0:
            problems.append(f"{name} present")
    names = {section.Name.rstrip(b"\0").decode() for section in pe.sections}
    if not names <= ALLOWED_SECTIONS:
        problems.append(f"unexpected sections {sorted(names - ALLOWED_SECTIONS)}")
    for section in pe.sections:
        section_name = section.Name.rstrip(b"\0").decode()
        for flag, what in FORBIDDEN_CHARACTERISTICS.items():
            if section.Characteristics & flag:
                problems.append(f"section {section_name} holds {what}")
        # The image runs where it lies in flash: no loader zero-extends a section beyond its file bytes.
        if section.Misc_VirtualSize > section.SizeOfRawData:
            problems.append(f"section {section_name} is larger in memory than in the file")
    entry = pe.OPTIONAL_HEADER.AddressOfEntryPoint
    text = next((s for s in pe.sections if s.Name.rstrip(b"\0") == b".text"), None)
    if text is None or not (text.VirtualAddress <= entry < text.VirtualAddress + text.Misc_VirtualSize):
        problems.append(f"entry point {entry:#x} is not in .text")
    if map_path is not None:
        # Only the module's own objects go into the image: no runtime, compiler or import library.
        for library in linked_libraries(map_path):
            problems.append(f"the link loaded {library}")
        symbol = map_address(map_path, ENTRY_SYMBOL)
        if symbol is None:
            problems.append(f"{ENTRY_SYMBOL} not found in {map_path}")
        elif symbol != entry:
            problems.append(f"entry point {entry:#x} is not {ENTRY_SYMBOL} ({symbol:#x})")
    if problems:
        for problem in problems:
            print(f"{path}: {problem}")
        return 1
    print(f"{path}: PE32 i386, subsystem 11, entry {entry:#x} = {ENTRY_SYMBOL}, relocations {relocations.Size:#x} "
          f"bytes, sections {sorted(names)}, no imports")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))

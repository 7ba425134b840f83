"""Checks the PEIM image's PE32 headers: what a PEI foundation needs, and nothing a PEIM cannot carry."""
import sys

import pefile

IMAGE_FILE_MACHINE_I386 = 0x14C
EFI_BOOT_SERVICE_DRIVER = 11
ALLOWED_SECTIONS = {".text", ".rdata", ".data", ".reloc"}


def main(path):
    pe = pefile.PE(path)
    problems = []
    if pe.FILE_HEADER.Machine != IMAGE_FILE_MACHINE_I386:
        problems.append(f"machine {pe.FILE_HEADER.Machine:#x}, expected i386")
    if pe.OPTIONAL_HEADER.Magic != 0x10B:
        problems.append("not a PE32 image")
    if pe.OPTIONAL_HEADER.Subsystem != EFI_BOOT_SERVICE_DRIVER:
        problems.append(f"subsystem {pe.OPTIONAL_HEADER.Subsystem}, expected 11")
    directories = pe.OPTIONAL_HEADER.DATA_DIRECTORY
    imports = directories[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]]
    if imports.VirtualAddress != 0 or imports.Size != 0:
        problems.append(f"import directory present ({imports.VirtualAddress:#x}, {imports.Size:#x})")
    relocations = directories[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    if relocations.Size == 0:
        problems.append("no base relocation directory")
    names = {section.Name.rstrip(b"\0").decode() for section in pe.sections}
    if not names <= ALLOWED_SECTIONS:
        problems.append(f"unexpected sections {sorted(names - ALLOWED_SECTIONS)}")
    entry = pe.OPTIONAL_HEADER.AddressOfEntryPoint
    text = next((s for s in pe.sections if s.Name.rstrip(b"\0") == b".text"), None)
    if text is None or not (text.VirtualAddress <= entry < text.VirtualAddress + text.Misc_VirtualSize):
        problems.append(f"entry point {entry:#x} is not in .text")
    if problems:
        for problem in problems:
            print(f"{path}: {problem}")
        return 1
    print(f"{path}: PE32 i386, subsystem 11, entry {entry:#x}, relocations {relocations.Size:#x} bytes, "
          f"sections {sorted(names)}, no imports")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

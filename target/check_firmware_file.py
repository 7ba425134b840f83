"""Checks the PEIM's firmware file with an independent parser: wraps it in a firmware volume, lets UEFIExtract
take the volume apart, and compares what it found with what the file must hold. The image may be the PE32
image or its TE form; the file must then carry a PE32 or a TE section with exactly those bytes."""
import pathlib
import shutil
import subprocess
import sys

# A volume that holds no reset vector has no top file; the parser says so for every such volume.
EXPECTED_MESSAGES = {"parse: not a single Volume Top File is found, the image may be corrupted"}


def info(directory):
    """The key: value lines of a dumped item's info.txt, and its full text."""
    text = (directory / "info.txt").read_text(encoding="utf-8", errors="replace")
    fields = {}
    for line in text.splitlines():
        key, _, value = line.partition(": ")
        fields[key.strip()] = value.strip()  # "Type" comes twice: the item kind, then the type byte
    return fields, text


# What the parser must read in the dependency section of a file built with the default expression,
# "policy AND variable AND pcd": the processor policy, read-only variable and PCD PPIs, all three.
DEFAULT_DEPENDENCY = ("PUSH F8D5438E-26E1-481D-B63C-30D6EFF4A420 PUSH 2AB86EF5-ECB5-4134-B556-3854CA1FE1B4 AND "
                      "PUSH 06E81C58-4AD7-44BC-8390-F10265F72480 AND END").split()


def main(fwfile, firmware_file, image, guid, name, work, depex="default"):
    work = pathlib.Path(work)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    volume = work / "volume.fv"
    subprocess.run([fwfile, "volume", "--output", str(volume), firmware_file], check=True)
    run = subprocess.run(["UEFIExtract", str(volume), "all"], cwd=work, capture_output=True, text=True)
    problems = []
    for line in (run.stdout + run.stderr).splitlines():
        if line.strip() and line.strip() not in EXPECTED_MESSAGES:
            problems.append(f"parser: {line.strip()}")

    files = [d for d in (work / "volume.fv.dump").glob("*/*") if d.is_dir() and (d / "info.txt").exists()]
    ours = [d for d in files if info(d)[0].get("File GUID", "").upper() == guid.upper()]
    if len(ours) != 1:
        problems.append(f"{len(ours)} files named {guid} in the volume")
        return report(problems)
    fields, _ = info(ours[0])
    expected = {"Type": "06h", "Subtype": "PEI module", "Text": name}
    for key, value in expected.items():
        if fields.get(key) != value:
            problems.append(f"file {key} is {fields.get(key)!r}, expected {value!r}")
    for key in ("Header checksum", "Data checksum"):
        if not fields.get(key, "").endswith(", valid"):
            problems.append(f"file {key.lower()}: {fields.get(key)!r}")

    image_bytes = pathlib.Path(image).read_bytes()
    image_section = "TE image" if image_bytes[:2] == b"VZ" else "PE32 image"
    sections = {}
    for section in sorted(d for d in ours[0].iterdir() if d.is_dir()):
        sections.setdefault(info(section)[0].get("Subtype"), []).append(section)
    for subtype in ("PEI dependency", image_section, "UI"):
        if len(sections.get(subtype, [])) != 1:
            problems.append(f"{len(sections.get(subtype, []))} {subtype} sections, expected 1")
    if len(sections.get("PEI dependency", [])) == 1:
        text = info(sections["PEI dependency"][0])[1]
        expression = text.split("Parsed expression:", 1)[1].split() if "Parsed expression:" in text else None
        if depex == "default" and expression != DEFAULT_DEPENDENCY:
            problems.append(f"dependency expression {expression}, expected {' '.join(DEFAULT_DEPENDENCY)}")
        elif not expression or expression[-1] != "END":
            problems.append(f"dependency expression {expression} does not parse to its END")
    if len(sections.get(image_section, [])) == 1:
        body = (sections[image_section][0] / "body.bin").read_bytes()
        if body != image_bytes:
            problems.append(f"the {image_section} section's body differs from the image")
    if len(sections.get("UI", [])) == 1:
        body = (sections["UI"][0] / "body.bin").read_bytes()
        if body != (name + "\0").encode("utf-16-le"):
            problems.append(f"the user-interface section holds {body!r}")
    shown = " ".join(expression or []) if len(sections.get("PEI dependency", [])) == 1 else "?"
    return report(problems, f"{firmware_file}: PEIM {guid} '{name}', checksums valid, {shown}, image identical")


def report(problems, success=""):
    for problem in problems:
        print(problem)
    if not problems:
        print(success)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:8]))

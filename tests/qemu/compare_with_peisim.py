#!/usr/bin/env python3
"""Boots the policy module under the emulator's PEI foundation and compares what it publishes there with
what peisim publishes for the same facts.

1. builds a firmware image with the module and the two test modules (build_firmware.py);
2. boots it (bounded wall time) and parses the reader's debug-port dump;
3. turns the inputs the reader reports into a platform description;
4. boots peisim on that description;
5. requires the same blocks, byte for byte, except the fields that hold addresses.

Exit status: 0 equal, 1 a difference or a failed boot, 2 bad usage, 77 skipped (no emulator or firmware).
"""
import argparse
import fcntl
import hashlib
import json
import random
import re
import os
import shutil
import subprocess
import sys
import time
import tomllib
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import build_firmware  # noqa: E402
import software_tpm  # noqa: E402
import variable_store  # noqa: E402

SKIP = 77
DEFAULT_CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
DEFAULT_VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"
BOOT_SECONDS = 60
EXIT_PUBLISHED = (0x10 << 1) | 1
EXIT_UNPUBLISHED = (0x11 << 1) | 1  # the reader at the end of PEI, when nothing was published

# Fields that hold addresses, by block: (offset, width). Their values differ between any two machines;
# only whether they are null must agree.
ADDRESS_FIELDS = {
    "ProcessorPolicy": [(0x14, 4), (0x18, 4), (0x1C, 4), (0x20, 4)],
    "ProcessorFeatureBlock": [(0x08, 8), (0x10, 8), (0x18, 8)],
    "PowerManagementBlock": [(0x48, 8), (0x50, 8), (0x58, 8), (0x68, 8), (0x70, 8), (0x78, 8), (0xF8, 8)],
    "SecurityBlockPair": [(0x00, 4), (0x04, 4)],
}
EFI_BUFFER_TOO_SMALL = 0x80000005
EFI_NOT_FOUND = 0x8000000E
SETUP_GUID = uuid.UUID("A04A27F4-DF00-4D42-B552-39511302113D")
LAUNCH_VERSION_GUID = uuid.UUID("ACDC5EEE-9014-4DA4-820F-D43B78010EC3")
VARIABLE_GUIDS = {"Setup": str(SETUP_GUID).upper(), "VeskSvnSetup": str(LAUNCH_VERSION_GUID).upper(),
                  "QivSetupVariable": "45B5ACB9-0359-49BE-ADB1-49377BD607F7"}
SETUP_SIZE = 4000
TPM12_INSTANCE = uuid.UUID("8B01E5B6-4F19-46E8-AB93-1C53671B90CC")
TPM2_INSTANCE = uuid.UUID("286BF25A-C2C3-408C-B3B4-25E6758B7317")
TPM_INSTANCE_FILE_NAME = uuid.UUID("3B1F0C52-7A64-4E0B-9D1A-5C2E8F40A104")
# The module's read of the launch-version index, 8 bytes from offset 0, by TPM family.
NV_READ_VALUE = bytes.fromhex("00c1 00000016 000000cf 50000004 00000000 00000008")
TPM2_NV_READ = software_tpm.tpm2_read_command(8)
NV_READ = {"tpm12": NV_READ_VALUE, "tpm2": TPM2_NV_READ}
TPM2_UNDEFINED_CODES = (0x18B, 0x28B)
# Answers that ask for the command again: TPM_RC_RETRY, TPM_RC_YIELDED, TPM_RC_TESTING (TPM 1.2: TPM_RETRY,
# TPM_DEFEND_LOCK_RUNNING, TPM_NEEDS_SELFTEST share the numbers).
TPM_WARNINGS = (0x922, 0x908, 0x90A)  # TPM_RC_HANDLE for the authorization or the index handle
TPM_BADINDEX = 2
# A read past the end of a defined index: TPM 1.2 TPM_NOSPACE, TPM 2.0 TPM_RC_NV_RANGE.
SHORT_INDEX_CODES = {False: 0x11, True: 0x146}

# When the simulated foundation runs notifications (tests/unit/NotificationTimingTest.cpp): "inside" the
# service call, "after" the registering or installing module's entry returned, or "never".
SIMULATED_NOTIFICATION_TIMING = {
    "callback-on-installed": "inside",
    "callback-on-install": "inside",
    "callback-on-reinstall": "inside",
    "dispatch-on-installed": "after",
    "dispatch-on-install": "after",
    "dispatch-on-reinstall": "never",
}


class Failure(Exception):
    pass


class UnknownTable(Exception):
    def __init__(self, table, message):
        super().__init__(message)
        self.table = table


def boot_emulator(qemu, firmware, vars_copy, work, extra=(), published=True):
    log = os.path.join(work, "debugcon.log")
    for stale in (log,):
        if os.path.exists(stale):
            os.remove(stale)
    command = [qemu, "-machine", "q35,smm=on", "-accel", "tcg",
               "-global", "driver=cfi.pflash01,property=secure,value=on", "-m", "256",
               "-nographic", "-display", "none", "-no-reboot", "-monitor", "none",
               "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={firmware}",
               "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}",
               "-debugcon", f"file:{log}", "-global", "isa-debugcon.iobase=0x402",
               "-serial", f"file:{os.path.join(work, 'serial.log')}",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", *extra]
    try:
        completed = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=BOOT_SECONDS)
    except subprocess.TimeoutExpired:
        raise Failure(f"the emulator did not end within {BOOT_SECONDS} s (see {log})")
    text = open(log, encoding="ascii", errors="replace").read() if os.path.exists(log) else ""
    if not published and completed.returncode == EXIT_UNPUBLISHED and "END unpublished" in text:
        return text
    if completed.returncode != EXIT_PUBLISHED or "END published" not in text:
        raise Failure(f"the emulated boot ended with status {completed.returncode} without a published policy:\n"
                      f"{text[-2000:]}{completed.stderr.decode(errors='replace')[-1000:]}")
    return text


def parse_dump(text):
    dump = {"blocks": {}, "msr": {}, "pci": {}, "ppi": {}, "variables": {}, "hobs": [], "pcd8": {}, "pcdptr": {}}
    for line in text.splitlines():
        words = line.split()
        if not words:
            continue
        tag = words[0]
        if tag == "BLOCK":
            dump["blocks"][words[1]] = {"address": int(words[2], 16), "bytes": bytes.fromhex(words[3])}
        elif tag == "CPUID1":
            dump["cpuid1"] = [int(word, 16) for word in words[1:5]]
        elif tag == "MSR":
            dump["msr"][int(words[1], 16)] = int(words[2], 16)
        elif tag == "PORT":
            dump.setdefault("ports", {})[int(words[1], 16)] = int(words[2], 16)
        elif tag == "PCI":
            dump["pci"][(int(words[1], 16), int(words[2], 16), int(words[3], 16))] = bytes.fromhex(words[4])
        elif tag == "BOOTMODE":
            dump["boot_mode"] = int(words[1], 16)
        elif tag == "EFLAGS":
            dump["eflags"] = int(words[1], 16)
        elif tag == "PPI":
            dump["ppi"][words[1]] = words[2] == "1"
        elif tag == "VARIABLE":
            # The size query's status and size, then (when the variable exists) the read's status,
            # the attributes and the data.
            read = {"status": int(words[2], 16), "size": int(words[3], 16)}
            if len(words) >= 6:
                read.update(read_status=int(words[4], 16), attributes=int(words[5], 16),
                            data=bytes.fromhex(words[6]) if len(words) > 6 else b"")
            dump["variables"][words[1]] = read
        elif tag == "VARIABLEPPI":
            dump["variable_ppi"] = tuple(int(word, 16) for word in words[1:4])
        elif tag == "VARIABLEIMAGE":
            dump["variable_image"] = tuple(int(word, 16) for word in words[1:5])
        elif tag == "CREATOR":
            dump["creator"] = words[1:]
        elif tag == "END":
            dump["end"] = words[1]
        elif tag == "HOB":
            dump["hobs"].append((uuid.UUID(bytes_le=bytes.fromhex(words[1])), words[2] if len(words) > 2 else ""))
        elif tag == "PCD8":
            dump["pcd8"][int(words[1], 16)] = int(words[2], 16)
        elif tag == "PCDPTR":
            dump["pcdptr"][int(words[1], 16)] = None if words[3] == "null" else bytes.fromhex(words[3])
        elif tag == "HOBAFTER":
            dump.setdefault("hobs_after", []).append(words[1:])
        elif tag == "CMOS":
            dump.setdefault("cmos", {})[int(words[1], 16)] = int(words[2], 16)
        elif tag == "PMTIMER":
            dump["pm_timer"] = (int(words[1], 16), int(words[2], 16), int(words[3], 16))
        elif tag == "FLASH":
            dump["flash_sample"] = (int(words[1], 16), bytes.fromhex(words[2]))
        elif tag == "PROBE":
            dump.setdefault("probes", {})[words[1]] = words[2]
        elif tag == "SERVICESENTRY":
            dump["services_entry"] = (int(words[1], 16), int(words[2], 16))
        elif tag == "TIS":
            dump["tis"] = (int(words[1], 16), int(words[2], 16))
        elif tag == "TPMNV":
            dump["tpm_nv_response"] = bytes.fromhex(words[1]) if len(words) > 1 else b""
        elif tag == "TPM2SUBMIT":
            dump.setdefault("tpm2_submit", []).append(words[1:])
        elif tag == "TPMINSTANCE":
            dump.setdefault("tpm_instance_front", []).append(words[1:])
        elif tag == "SERVICES":
            dump["services"] = (int(words[1], 16), int(words[2], 16))
    return dump


def toml_bytes(data):
    return "[" + ", ".join(f"0x{byte:02X}" for byte in data) + "]"


def platform_description(dump, policy_flags, setup_path, late_variables=None):
    """The emulated machine as a platform description: exactly what the reader saw, nothing more; and,
    when the reader found no variable service at the publication, `late_variables` (what the case wrote
    into the store) behind a service that comes after the pass."""
    # A TPM 2.0 submit PPI is described only when it is our test module's, sending through the TIS.
    ours = any(words[:2] == ["ours", "installed"] for words in dump.get("tpm2_submit", []))
    unsupported = [name for name in ("watchdog", "reset", "mailbox", "tpm2")
                   if dump["ppi"].get(name) and not (name == "tpm2" and ours)]
    if unsupported:
        raise Failure(f"the emulated machine has PPIs the description cannot carry yet: {unsupported}")
    if dump.get("ports", {}).get(0x66, 0xFF) != 0xFF:
        raise Failure("the emulated machine answers on the embedded-controller port; no EC model to describe it")
    lines = ["# The emulated q35 machine as the reader module saw it during the policy module's pass.",
             "[platform]", 'name = "emulated q35 machine"', "",
             "[cpu]", "cpuid1 = [" + ", ".join(f"0x{word:08X}" for word in dump["cpuid1"]) + "]",
             f"microcode_revision = 0x{dump['msr'][0x8B] >> 32:X}",
             f"interrupts_enabled = {'true' if dump.get('eflags', 0) & 0x200 else 'false'}", "",
             "[msr]  # registers the emulator lacks read 0"]
    lines += [f"0x{index:X} = 0x{value:X}" for index, value in sorted(dump["msr"].items()) if index != 0x8B]
    lines += ["", "[pci]", "ecam_base = 0xE0000000"]
    for (bus, device, function), config in sorted(dump["pci"].items()):
        if config == b"\xff" * len(config):
            continue  # absent, as an unlisted function is
        dwords = [int.from_bytes(config[offset : offset + 4], "little") for offset in range(0, len(config), 4)]
        lines += ["", "[[pci.function]]", f'address = "{bus:x}:{device:x}.{function:x}"',
                  f"vendor_id = 0x{dwords[0] & 0xFFFF:04X}", f"device_id = 0x{dwords[0] >> 16:04X}",
                  "dwords = { " + ", ".join(f"0x{4 * i:02X} = 0x{value:08X}" for i, value in enumerate(dwords)
                                            if i > 0) + " }"]
    lines += ["", "[boot]", f"mode = 0x{dump.get('boot_mode', 0):02X}", "",
              "[policy]", "present = true", f"flags = 0x{policy_flags:02X}", ""]
    if dump["ppi"].get("pcd"):
        pcd8 = dump["pcd8"]
        tpm = dump["pcdptr"].get(11)
        platform_id = dump["pcdptr"].get(0x16)
        lines += ["[pcd]", "present = true", f"ec_board_id_disable = 0x{pcd8[6]:02X}", f"board_id = 0x{pcd8[7]:02X}",
                  f"kind_code = 0x{pcd8[8]:02X}", f"variant_code = 0x{pcd8[9]:02X}",
                  f"family_code = 0x{pcd8[10]:02X}",
                  f'tpm_instance = "{"none" if tpm is None else str(uuid.UUID(bytes_le=tpm)).upper()}"']
        if platform_id is not None:
            lines.append(f"platform_id_bytes = {toml_bytes(platform_id)}")
        lines.append("")
    else:
        lines += ["[pcd]", "present = false", ""]
    variables_present = dump["ppi"].get("variable", False)
    setup = None
    if not variables_present and late_variables:
        # The store holds what the case wrote, but its service came only after the pass had run.
        lines += ["[variable_service]  # the firmware's, installed after the pass", "present = true", "",
                  "[ppis.variable_service]", 'install = "after_pass"', ""]
        for name, guid, data, attributes in late_variables:
            if name == "Setup":
                with open(setup_path, "wb") as f:
                    f.write(data)
                setup = {"size": len(data), "attributes": attributes}
            else:
                lines += ["[[variable]]", f'name = "{name}"', f'guid = "{str(guid).upper()}"',
                          f"data = {toml_bytes(data)}", f"attributes = 0x{attributes:X}", ""]
    else:
        lines += ["[variable_service]", f"present = {'true' if variables_present else 'false'}", ""]
    for name, read in dump["variables"].items():
        if read["status"] not in (EFI_BUFFER_TOO_SMALL, EFI_NOT_FOUND):
            raise Failure(f"the size query of {name} answered 0x{read['status']:08X}")
        if read["status"] == EFI_NOT_FOUND:
            continue
        if read.get("read_status") != 0:
            raise Failure(f"the emulated machine holds {name} ({read['size']} bytes) but its read answered "
                          f"0x{read.get('read_status', 0):08X}")
        if name == "Setup":
            setup = read
        else:
            lines += ["[[variable]]", f'name = "{name}"', f'guid = "{VARIABLE_GUIDS[name]}"',
                      f"data = {toml_bytes(read['data'])}", f"attributes = 0x{read['attributes']:X}", ""]
    if "tpm_nv_response" in dump:
        response = dump["tpm_nv_response"]
        if len(response) < 10:
            raise Failure(f"the reader's own NV read through the TIS failed ({response.hex()})")
        code = int.from_bytes(response[6:10], "big")
        tpm2 = dump["ppi"].get("tpm2", False)
        if code == 0:
            size_at = 14 if tpm2 else 10
            width = 2 if tpm2 else 4
            size = int.from_bytes(response[size_at : size_at + width], "big")
            data = response[size_at + width : size_at + width + size]
            lines += ["[tpm]  # as the reader's own NV read found the launch-version index", "nv_defined = true",
                      f"nv_data = {toml_bytes(data)}", ""]
        elif code == (TPM2_UNDEFINED_CODES[0] if tpm2 else TPM_BADINDEX) or (tpm2 and code in TPM2_UNDEFINED_CODES):
            lines += ["[tpm]", "nv_defined = false  # the launch-version index is not defined", ""]
        elif code == SHORT_INDEX_CODES[tpm2]:
            # Any index shorter than the 8 bytes read gives the module this answer; its own bytes stay unknown.
            lines += ["[tpm]  # the launch-version index is shorter than the 8 bytes the reads ask for",
                      "nv_defined = true", "nv_data = [0]", ""]
        else:
            raise Failure(f"the reader's own NV read answered return code 0x{code:X}")
        if tpm2:
            lines += ["[tpm2_submit]  # our test module's, sending through the emulator's TIS", "present = true", ""]
    if setup is None:
        lines += ["[setup]", "present = false  # no Setup variable with this vendor GUID on the emulated machine", ""]
    else:
        lines += ["[setup]  # as the firmware's variable service gave it (setup.bin beside this file)",
                  "present = true", f"size = {setup['size']}", f'file = "{setup_path}"',
                  f"attributes = 0x{setup['attributes']:X}", ""]
    for name, data in dump["hobs"]:
        lines += ["[[hobs.guid]]", f'name = "{str(name).upper()}"', f'data = "{data}"', ""]
    return "\n".join(lines)


MICROCODE_REGION = (0xFFDA0000, 0xFFE40000)


def device_tables(dump, firmware):
    """Tables of the simulator's board devices and platform modules, as (table, lines). A simulator that
    does not model a device rejects its table as unknown; run_peisim then leaves it out and says so."""
    ppi = dump["ppi"]
    tables = [
        ("ec", ["[ec]", f"present = {'false' if dump.get('ports', {}).get(0x66, 0xFF) == 0xFF else 'true'}"
                        "  # port 0x66 reads 0xFF: no embedded controller"]),
        ("watchdog", ["[watchdog]", f"present = {'true' if ppi.get('watchdog') else 'false'}"]),
        ("platform_reset", ["[platform_reset]", f"present = {'true' if ppi.get('reset') else 'false'}"]),
        ("mailbox", ["[mailbox]", f"present = {'true' if ppi.get('mailbox') else 'false'}"]),
        ("ec_client", ["[ec_client]", "present = false  # no later module calls the EC callback here"]),
    ]
    if "cmos" in dump:
        tables.append(("cmos", ["[cmos]", "bytes = { " + ", ".join(f"0x{index:02X} = 0x{value:02X}"
                                                                  for index, value in dump["cmos"].items()) + " }"]))
    if "pm_timer" in dump:
        _, first, second = dump["pm_timer"]
        if first == second:
            tables.append(("pm_timer", ["[pm_timer]", "dead = true  # the counter does not move here",
                                        f"start = 0x{first & 0xFFFFFF:06X}"]))
    # The flash is mapped so that the code image ends at 4 GiB; the reader's sample checks that.
    flash_base = (1 << 32) - len(firmware)
    sample_address, sample = dump.get("flash_sample", (0, b""))
    offset = sample_address - flash_base
    if sample and firmware[offset : offset + len(sample)] != sample:
        raise Failure(f"the flash at 0x{sample_address:08X} is not the code image mapped below 4 GiB")
    region = firmware[MICROCODE_REGION[0] - flash_base : MICROCODE_REGION[1] - flash_base]
    tables.append(("microcode", ["[[microcode.raw]]  # the emulator's flash over the microcode region",
                                 "offset = 0", f'bytes = "{region.hex()}"']))
    return tables


def run_peisim(peisim, description_path):
    completed = subprocess.run([peisim, "boot", "--platform", description_path, "--json"], capture_output=True,
                               text=True, timeout=60)
    if completed.returncode not in (0, 1):
        match = re.search(r"unknown key '([A-Za-z_]+)", completed.stderr)
        if match:
            raise UnknownTable(match.group(1), completed.stderr.strip())
        raise Failure(f"peisim failed ({completed.returncode}): {completed.stderr.strip()}")
    try:
        result = json.loads(completed.stdout)
    except json.JSONDecodeError as error:
        raise Failure(f"peisim printed no JSON ({error}): {completed.stderr.strip()}")
    blocks = {name: {"address": block["address"], "bytes": bytes.fromhex(block["bytes"])}
              for name, block in result.get("blocks", {}).items()}
    return result, blocks


def masked(name, data):
    data = bytearray(data)
    nullness = []
    for offset, width in ADDRESS_FIELDS.get(name, []):
        if offset + width <= len(data):
            nullness.append(int.from_bytes(data[offset : offset + width], "little") == 0)
            data[offset : offset + width] = b"\0" * width
    return bytes(data), nullness


def compare(emulated, simulated):
    differences = []
    for name in sorted(set(emulated) | set(simulated)):
        if name not in simulated:
            differences.append(f"{name}: published in the emulator only")
            continue
        if name not in emulated:
            differences.append(f"{name}: published by peisim only")
            continue
        real, real_null = masked(name, emulated[name]["bytes"])
        sim, sim_null = masked(name, simulated[name]["bytes"])
        if len(real) != len(sim):
            differences.append(f"{name}: {len(real)} bytes in the emulator, {len(sim)} in peisim")
            continue
        if real_null != sim_null:
            differences.append(f"{name}: address fields null {real_null} in the emulator, {sim_null} in peisim")
        for offset in range(len(real)):
            if real[offset] != sim[offset]:
                differences.append(f"{name}+0x{offset:03X}: emulator 0x{real[offset]:02X}, peisim 0x{sim[offset]:02X}")
    return differences


# Processors the emulator presents across the cases (family, model, stepping); the module's package class
# and domain defaults follow the signature. None is the emulator's own qemu32 (signature 0x663).
PROCESSORS = [None, (6, 94, 3), (6, 142, 9), (6, 158, 10), (6, 60, 3), (6, 69, 1), (6, 78, 3), (6, 61, 4),
              (6, 165, 2), (6, 151, 2), (6, 140, 1), (6, 85, 4)]
RANDOM_SLOTS = 12
DEFAULT_SEED = 0x51A7E000


def processor_of(signature):
    """(family, model, stepping) of a CPUID leaf 1 signature, as the emulator's -cpu options take them."""
    base_family = (signature >> 8) & 0xF
    family = base_family + ((signature >> 20) & 0xFF if base_family == 0xF else 0)
    model = ((signature >> 4) & 0xF) | ((signature >> 12) & 0xF0)
    return family, model, signature & 0xF


def cpu_option(processor):
    if processor is None:
        return []
    family, model, stepping = processor
    return ["-cpu", f"qemu32,family={family},model={model},stepping={stepping}"]


def platform_inputs(description_path):
    """The platform description's own Setup image (its setup.bytes over zeros), PolicyFlags, processor
    and launch-version variable."""
    with open(description_path, "rb") as f:
        description = tomllib.load(f)
    setup = bytearray(SETUP_SIZE)
    for offset, value in description.get("setup", {}).get("bytes", {}).items():
        setup[int(offset, 0)] = value
    signature = description["cpu"]["cpuid1"][0]
    variables = [("Setup", SETUP_GUID, bytes(setup), 7)]
    for variable in description.get("variable", []):
        if variable["name"] == "VeskSvnSetup":
            variables.append(("VeskSvnSetup", LAUNCH_VERSION_GUID, bytes(variable["data"]), 7))
    return {"policy_flags": description["policy"]["flags"], "processor": processor_of(signature),
            "variables": variables}


def random_inputs(seed, with_tpm=True):
    """A seeded random case: a Setup image of random bytes, random PolicyFlags and processor, the
    launch-version variable present with a random byte in most cases, and in two cases of three a TPM 1.2
    or 2.0 whose index holds random bytes (in one of those of four: not defined)."""
    rng = random.Random(seed)
    variables = [("Setup", SETUP_GUID, rng.randbytes(SETUP_SIZE), 7)]
    if rng.random() < 0.75:
        variables.append(("VeskSvnSetup", LAUNCH_VERSION_GUID, rng.randbytes(1), 7))
    case = {"policy_flags": rng.randrange(256), "processor": rng.choice(PROCESSORS), "variables": variables,
            "tpm": None}
    family = rng.choice([None, "tpm12", "tpm2"])
    index = rng.randbytes(8) if rng.random() < 0.75 else None
    if family is not None and with_tpm:
        case["tpm"] = {"family": family, "nv_data": index}
    return case


# Firmware images kept in a cache folder shared by runs (peisim's own cache): the newest this many stay.
FIRMWARE_CACHE_ENTRIES = 8


def firmware_cache_folder(args):
    """args.firmware_cache (peisim's, kept between runs), or a folder beside the work folder that the cases
    of one tree share."""
    cache = getattr(args, "firmware_cache", None) or os.path.join(os.path.dirname(os.path.abspath(args.work)),
                                                                    "firmware-cache")
    os.makedirs(cache, exist_ok=True)
    return cache


def firmware_for(args, images, code, after_memory, depex=build_firmware.DEPEX_TRUE_END, behind=()):
    """The firmware with the three modules, built once per placement and set of images and kept in the
    cache folder; a case's PolicyFlags reach the creator through the emulator's configuration files. The
    key is a digest of the code image, every module image, the module's dependency expression and the
    files moved behind it, so a rebuilt module never meets a stale firmware."""
    cache = firmware_cache_folder(args)
    digest = hashlib.sha256()
    for part in [code] + [images[key] for key in sorted(images)] + [depex + b"".join(n.bytes_le for n in behind)]:
        digest.update(len(part).to_bytes(8, "little") + part)
    key = f"{digest.hexdigest()[:32]}-{'after' if after_memory else 'apriori'}"
    path = os.path.join(cache, key + ".fd")
    placed_path = path + ".placed"
    with open(path + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # one case builds, the others wait for its image
        if not (os.path.exists(path) and os.path.exists(placed_path)):
            placed = []
            firmware = build_firmware.build(code, [
                (build_firmware.READER_FILE_NAME, images["reader"], "PolicyReaderPeim"),
                (build_firmware.CREATOR_FILE_NAME, images["creator"], "PolicyCreatorPeim"),
                (TPM_INSTANCE_FILE_NAME, images["tpm_instance"], "TpmInstancePeim"),
                (build_firmware.MODULE_FILE_NAME, images["module"], "ProcessorPolicyPeim", depex)],
                (build_firmware.MODULE_FILE_NAME,) if after_memory else (), placed, behind)
            for target, data in ((path, firmware), (placed_path, "{:x} {:x}".format(*placed[0]).encode())):
                with open(f"{target}.{os.getpid()}", "wb") as f:
                    f.write(data)
                os.replace(f"{target}.{os.getpid()}", target)
            prune_firmware_cache(cache, keep=path)
        os.utime(path)  # the newest use last to be pruned
        with open(placed_path) as f:
            placed = [tuple(int(word, 16) for word in f.read().split())]
        with open(path, "rb") as f:
            firmware = f.read()
    return path, firmware, placed


def variable_module(args, images, code):
    """The name of the PEI volume's file that provides the firmware's read-only variable service, found
    without knowing the firmware: one boot with our modules at the end of the volume, after memory, where
    the service is there at the publication; the reader writes the fingerprint of the loaded image that
    holds GetVariable, and exactly one PEIM file of the volume must carry an image with it. Cached beside
    the firmware images."""
    cache = firmware_cache_folder(args)
    digest = hashlib.sha256(code + b"".join(images[key] for key in sorted(images))).hexdigest()[:16]
    path = os.path.join(cache, f"{digest}-variable-module.txt")
    with open(path + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(path):
            firmware_path, _, _ = firmware_for(args, images, code, True)
            work = os.path.join(cache, f"{digest}-variable-probe")
            os.makedirs(work, exist_ok=True)
            dump = boot_case(args, firmware_path, {"policy_flags": 0, "processor": None, "variables": []}, work)
            if "variable_image" not in dump:
                raise Failure("the reader found no loaded image around the variable service's GetVariable")
            fingerprint = dump["variable_image"][1:4]
            matches = [name for name, _, kind, _, data in build_firmware.pei_volume_files(code)
                       if kind == build_firmware.FILE_TYPE_PEIM and build_firmware.pe32_fingerprint(data) == fingerprint]
            if len(matches) != 1:
                raise Failure(f"{len(matches)} PEIM files of the PEI volume match the image of the variable "
                              f"service (size, entry, time stamp {fingerprint})")
            with open(f"{path}.{os.getpid()}", "w") as f:
                f.write(str(matches[0]).upper() + "\n")
            os.replace(f"{path}.{os.getpid()}", path)
    with open(path) as f:
        return uuid.UUID(f.read().strip())


def prune_firmware_cache(cache, keep):
    """Removes all but the newest FIRMWARE_CACHE_ENTRIES firmware images (a day old at least, so that no
    run still about to read one loses it)."""
    entries = sorted((os.path.getmtime(os.path.join(cache, name)), os.path.join(cache, name))
                     for name in os.listdir(cache) if name.endswith(".fd"))
    for mtime, path in entries[:-FIRMWARE_CACHE_ENTRIES]:
        if path == keep or time.time() - mtime < 86400:
            continue
        for leftover in (path, path + ".placed", path + ".lock"):
            try:
                os.remove(leftover)
            except OSError:
                pass


def boot_case(args, firmware_path, case, work, strict=True, published=True):
    """Writes the case's variables into the variable image (checked with UEFIExtract when it is
    installed), boots the firmware with the case's processor, PolicyFlags and TPM, and returns the
    reader's dump after the checks that need no peisim: the services pointer, the notification timing and,
    with a TPM, that the module's NV read went through the emulator's TIS and was answered as the reader's
    (strict: the tests; peisim --foundation qemu shows what the module got instead)."""
    flags_path = os.path.join(work, "policy-flags.bin")
    with open(flags_path, "wb") as f:
        f.write(bytes([case["policy_flags"]]))
    vars_path = os.path.join(work, "vars.fd")
    with open(args.vars, "rb") as f:
        vars_image = variable_store.write_variables(f.read(), case["variables"])
    with open(vars_path, "wb") as f:
        f.write(vars_image)
    if case["variables"] and shutil.which("UEFIExtract") is not None:
        problem = variable_store.validate_with_uefiextract(vars_path, case["variables"])
        if problem:
            raise Failure(f"the variable image we wrote does not parse as written: {problem}")

    options = cpu_option(case["processor"]) + ["-fw_cfg", f"name=opt/policy-flags,file={flags_path}"]
    if not published:  # a boot that must end with nothing published: only its end is checked
        return parse_dump(boot_emulator(args.qemu, firmware_path, vars_path, work, options, published=False))
    if case.get("tpm") is None:
        dump = parse_dump(boot_emulator(args.qemu, firmware_path, vars_path, work, options))
    else:
        instance_path = os.path.join(work, "tpm-instance.bin")
        with open(instance_path, "wb") as f:
            f.write((TPM2_INSTANCE if case["tpm"]["family"] == "tpm2" else TPM12_INSTANCE).bytes_le)
        trace_path = os.path.join(work, "tpm-trace.log")
        if os.path.exists(trace_path):
            os.remove(trace_path)
        options += ["-fw_cfg", f"name=opt/tpm-instance,file={instance_path}",
                    "-trace", "tpm_util_show_buffer", "-D", trace_path]
        with software_tpm.SoftwareTpm(case["tpm"]["family"], case["tpm"]["nv_data"]) as tpm:
            dump = parse_dump(boot_emulator(args.qemu, firmware_path, vars_path, work,
                                            options + tpm.emulator_options()))
        if strict:
            check_tpm_traffic(dump, trace_path, case["tpm"]["family"])
    for key, where in (("services_entry", "the entry point's"), ("services", "the callback's")):
        from_idt, argument = dump.get(key, (0, 0))
        if from_idt != argument or from_idt == 0:
            raise Failure(f"services pointer below the IDT 0x{from_idt:08X} differs from {where} "
                          f"0x{argument:08X}")
    timing = dump.get("probes", {})
    if timing != SIMULATED_NOTIFICATION_TIMING:
        raise Failure(f"the real foundation runs notifications {timing}, the simulated one "
                      f"{SIMULATED_NOTIFICATION_TIMING}")
    return dump


def run_case(args, images, code, case, work):
    """Boots one case and compares it with peisim. Returns (blocks compared, seconds by phase)."""
    os.makedirs(work, exist_ok=True)
    times = {}
    started = time.monotonic()
    expect = case.get("expect", "published")
    behind = (variable_module(args, images, code),) if case.get("before_variable") else ()
    firmware_path, firmware, placed = firmware_for(args, images, code, case["after_memory"],
                                                   case.get("depex", build_firmware.DEPEX_TRUE_END), behind)
    times["build"] = time.monotonic() - started
    started = time.monotonic()
    dump = boot_case(args, firmware_path, case, work, published=expect != "not-dispatched")
    times["boot"] = time.monotonic() - started
    if expect == "not-dispatched":
        if dump.get("end") != "unpublished" or "creator" not in dump:
            raise Failure(f"expected the creator's policy never published, the boot ended {dump.get('end')}")
        return 0, times
    if expect == "no-setup":
        if dump["ppi"].get("variable"):
            raise Failure("the variable service was there when the pass published: the module did not run "
                          "ahead of the variable module")
    else:
        check_variables(dump, case["variables"], placed)

    started = time.monotonic()
    description_path = os.path.join(work, "emulated.toml")
    setup_path = os.path.join(work, "setup.bin")
    setup = dump["variables"].get("Setup", {}).get("data")
    if setup is not None:
        with open(setup_path, "wb") as f:
            f.write(setup)
    base = platform_description(dump, case["policy_flags"], setup_path,
                                case["variables"] if expect == "no-setup" else None)
    tables = device_tables(dump, firmware)
    not_modelled = []
    while True:
        with open(description_path, "w") as f:
            f.write(base + "\n" + "\n\n".join("\n".join(lines) for _, lines in tables) + "\n")
        try:
            result, simulated = run_peisim(args.peisim, description_path)
            break
        except UnknownTable as unknown:
            if unknown.table not in [name for name, _ in tables]:
                raise Failure(f"peisim rejects the description: {unknown}")
            not_modelled.append(unknown.table)
            tables = [(name, lines) for name, lines in tables if name != unknown.table]
    times["peisim"] = time.monotonic() - started
    if not_modelled:
        print(f"note: this peisim models no {', '.join(not_modelled)}: those facts are not described")
    if result.get("outcome") != "published":
        raise Failure(f"peisim on {description_path}: outcome {result.get('outcome')}, the emulator published")
    if expect == "no-setup":
        codes = [note.get("code") for note in result.get("notes", [])]
        if "variable_service_absent" not in codes:
            raise Failure(f"peisim's notes {codes} do not say that the pass had no variable service")
    differences = compare(dump["blocks"], simulated)
    if case.get("tpm") is not None:
        differences += compare_tpm_state(dump, result, os.path.join(work, "tpm-trace.log"), case["tpm"]["family"])
    if differences:
        raise Failure(f"{len(differences)} differences between the emulator and peisim (description "
                      f"{description_path}):\n" + "\n".join("  " + line for line in differences[:200]))
    if args.twin_image is not None:
        # The same case with the other build of the module in its place: both must publish the same blocks
        # under the emulator (addresses aside), whatever compiler built them.
        started = time.monotonic()
        twin_work = os.path.join(work, "twin")
        os.makedirs(twin_work, exist_ok=True)
        twin_path, _, _ = firmware_for(args, dict(images, module=args.twin_image), code, case["after_memory"],
                                       case.get("depex", build_firmware.DEPEX_TRUE_END), behind)
        twin = boot_case(args, twin_path, case, twin_work)
        times["twin"] = time.monotonic() - started
        differences = [line.replace("emulator", "module").replace("peisim", "twin")
                       for line in compare(dump["blocks"], twin["blocks"])]
        if differences:
            raise Failure(f"{len(differences)} differences between the module and its twin ({args.twin}) under "
                          f"the emulator:\n" + "\n".join("  " + line for line in differences[:200]))
    return len(simulated), times


def tis_exchanges(trace_path):
    """(command, response) pairs of the emulator's TIS, from its trace of every buffer sent to the TPM and
    received from it."""
    # Each buffer: "tpm_util_show_buffer direction: To TPM len: N", then lines of hex bytes.
    buffers = []
    with open(trace_path, errors="replace") as f:
        for line in f:
            match = re.match(r"\S*tpm_util_show_buffer direction: (To|From) TPM len: (\d+)", line.strip())
            if match:
                buffers.append([match.group(1), int(match.group(2)), b""])
            elif buffers and re.fullmatch(r"([0-9A-Fa-f]{2} ?)+", line.strip()):
                buffers[-1][2] += bytes.fromhex(line)
    buffers = [(kind, data[:size]) for kind, size, data in buffers]
    exchanges = []
    for (kind, data), following in zip(buffers, buffers[1:] + [("", b"")]):
        if kind == "To":
            exchanges.append((data, following[1] if following[0] == "From" else b""))
    return exchanges


def check_tpm_traffic(dump, trace_path, family):
    """The policy module's NV read went through the emulator's TIS: in the trace, a read of the
    launch-version index answered as the reader's own read (the next one) was answered."""
    if [words[0] for words in dump.get("tpm_instance_front", [])] == []:
        raise Failure("the test module did not present the TPM instance at PCD token 11")
    reads = [response for command, response in tis_exchanges(trace_path) if command == NV_READ[family]]
    if len(reads) < 2:
        raise Failure(f"the emulator's TIS carried {len(reads)} reads of the launch-version index, expected "
                      f"the module's and the reader's (trace {trace_path})")
    # The module may have sent its read again after a warning ("busy, send it again"); its last answer
    # must be the one the reader got.
    module, reader = reads[:-1], reads[-1]
    if module[-1] != reader or any(response_code(answer) not in TPM_WARNINGS for answer in module[:-1]):
        raise Failure(f"the module's NV reads were answered {[answer.hex() for answer in module]}, the reader's "
                      f"{reader.hex()}")


def response_code(response):
    return int.from_bytes(response[6:10], "big") if len(response) >= 10 else None


def module_exchanges(trace_path, family):
    """The module's reads of the index as the emulator's TIS carried them, without those the TPM answered
    with a warning (sent again), and the count of those warnings."""
    exchanges = [(command, response) for command, response in tis_exchanges(trace_path)
                 if command == NV_READ[family]][:-1]  # the last one is the reader's own
    answered = [(command, response) for command, response in exchanges if response_code(response) not in TPM_WARNINGS]
    return answered, len(exchanges) - len(answered)


def compare_tpm_state(dump, result, trace_path, family):
    """The TIS and TPM facts both sides report: the module's command and its return code, how many
    commands it sent, and whether the interface was left ready for the next user."""
    differences = []
    exchanges, warnings = module_exchanges(trace_path, family)
    if warnings:
        print(f"note: the emulated TPM answered {warnings} of the module's reads with a warning; it sent them again")
    tpm = result.get("devices", {}).get("tpm", {})
    tis = result.get("devices", {}).get("tis", {})
    peisim_answered = len([code for code in tpm.get("return_codes", []) if int(code, 16) not in TPM_WARNINGS])
    if len(exchanges) != peisim_answered:
        differences.append(f"tpm.commands answered: emulator {len(exchanges)}, peisim {peisim_answered}")
    if exchanges:
        command, response = exchanges[-1]
        if command.hex() != tpm.get("last_command"):
            differences.append(f"tpm.last_command: emulator {command.hex()}, peisim {tpm.get('last_command')}")
        codes = [f"0x{response_code(response):x}" if len(response) >= 10 else "none" for _, response in exchanges]
        peisim_codes = [code for code in tpm.get("return_codes", []) if int(code, 16) not in TPM_WARNINGS]
        if codes != peisim_codes:
            differences.append(f"tpm.return_codes: emulator {codes}, peisim {peisim_codes}")
    ready = bool(dump["tis"][1] & 0x40)
    if family == "tpm12" and ready != (tis.get("state") == "ready"):  # peisim's TPM 2.0 has no TIS
        differences.append(f"tis.state: emulator TPM_STS 0x{dump['tis'][1]:02X}, peisim {tis.get('state')}")
    return differences


def check_variables(dump, written, placed):
    """The module's variable service must be the firmware's: one instance, its GetVariable outside the
    files we added; and what it gave must be what we wrote into the store."""
    if not written:
        return
    instances, ppi, get_variable = dump.get("variable_ppi", (0, 0, 0))
    if instances != 1:
        raise Failure(f"{instances} read-only variable services are installed when the pass runs, expected the "
                      "firmware's one")
    for start, end in placed:
        if start <= get_variable < end or start <= ppi < end:
            raise Failure(f"the variable service at 0x{ppi:08X} lies in our own modules")
    for name, _, data, attributes in written:
        read = dump["variables"].get(name)
        if read is None or read.get("data") != data or read.get("attributes") != attributes:
            raise Failure(f"the firmware's variable service gave {name} as "
                          f"{read and read.get('data', b'')[:16].hex()}..., not the bytes we wrote")


def case_list(args):
    """(folder name, case) for each case this run boots."""
    if args.random_slot is None:
        if args.setup_from_platform:
            case = platform_inputs(args.setup_from_platform)
            case["after_memory"] = True
            if args.tpm:
                # Byte 0 is the launch version the module takes; the rest tells the bytes apart.
                case["tpm"] = {"family": args.tpm,
                               "nv_data": bytes([0x05, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77])
                               if args.index == "written" else None}
        else:
            case = {"policy_flags": args.policy_flags, "processor": None, "variables": [],
                    "after_memory": args.module_after_memory}
        return [("", case)]
    total = int(os.environ.get("QEMU_CASES", RANDOM_SLOTS))
    base = int(os.environ.get("QEMU_SEED", str(DEFAULT_SEED)), 0)
    cases = []
    with_tpm = shutil.which("swtpm") is not None
    if not with_tpm:
        print("note: swtpm is not installed (Debian packages swtpm and swtpm-tools): the random cases boot no TPM")
    for index in range(args.random_slot, total, RANDOM_SLOTS):
        seed = base + index
        case = random_inputs(seed, with_tpm)
        case.update(after_memory=True, seed=seed)
        cases.append((f"case-{index:03d}-seed-{seed:08x}", case))
    return cases


def compiled_depex(args):
    """The dependency section's body of the firmware file fwfile writes for the module with --depex."""
    os.makedirs(args.work, exist_ok=True)
    output = os.path.join(args.work, "module-depex.ffs")
    subprocess.run([args.fwfile, "peim", "--image", args.module, "--guid", str(build_firmware.MODULE_FILE_NAME),
                    "--name", "ProcessorPolicyPeim", "--depex", args.depex, "--output", output], check=True)
    with open(output, "rb") as f:
        data = f.read()[24:]
    kind, at, length, header = next(build_firmware.sections_of(data))
    if kind != build_firmware.SECTION_PEI_DEPEX:
        raise ValueError(f"{output} does not start with a dependency section")
    return data[at + header : at + length]


def describe(case):
    processor = "qemu32" if case["processor"] is None else "family {} model {} stepping {}".format(*case["processor"])
    setup = "Setup from the variable store" if case["variables"] else "no Setup"
    placement = "dispatched after memory" if case["after_memory"] else "dispatched before memory"
    if case.get("before_variable"):
        placement = "placed ahead of the firmware's variable module, out of the a-priori list"
    elif case.get("expect") == "not-dispatched":
        placement = "placed at the end of the volume, out of the a-priori list"
    elif not case["after_memory"] and "depex_text" in case:
        placement = "in the a-priori list (dispatched before memory)"
    if "depex_text" in case:
        placement += f", dependency expression '{case['depex_text']}'"
    if case.get("tpm"):
        setup += (", TPM 2.0 through our submit PPI and the emulator's TIS" if case["tpm"]["family"] == "tpm2"
                  else ", TPM 1.2 through the emulator's TIS") + " with the launch-version index " + (
            "written" if case["tpm"]["nv_data"] else "not defined")
    seed = f"seed 0x{case['seed']:08X}, " if "seed" in case else ""
    return f"{seed}PolicyFlags 0x{case['policy_flags']:02X}, {processor}, {setup}, module {placement}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--peisim", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--creator", required=True)
    parser.add_argument("--reader", required=True)
    parser.add_argument("--tpm-instance", required=True, help="the test module that presents PCD token 11")
    parser.add_argument("--tpm", choices=("tpm12", "tpm2"),
                        help="attach a software TPM of this family (swtpm) to the emulator's TIS; PCD token 11 "
                             "then names its instance, and a TPM 2.0 gets our submit PPI")
    parser.add_argument("--index", choices=("written", "undefined"), default="written",
                        help="the TPM's launch-version index: defined and written, or not defined")
    parser.add_argument("--work", required=True, help="folder for the firmware, logs and the description")
    parser.add_argument("--policy-flags", type=lambda text: int(text, 0), default=0)
    parser.add_argument("--code", default=DEFAULT_CODE)
    parser.add_argument("--vars", default=DEFAULT_VARS)
    parser.add_argument("--qemu", default=shutil.which("qemu-system-i386"))
    parser.add_argument("--module-after-memory", action="store_true",
                        help="leave the policy module out of the a-priori list: it then runs after memory")
    parser.add_argument("--placement", choices=("apriori", "before-variable"),
                        help="apriori: the policy module in the a-priori list; before-variable: out of it, and "
                             "ahead of the firmware's variable module in the PEI volume")
    parser.add_argument("--depex", metavar="EXPRESSION",
                        help="the policy module's dependency expression, compiled by --fwfile (default TRUE)")
    parser.add_argument("--fwfile", help="the fwfile program, for --depex")
    parser.add_argument("--expect", choices=("published", "no-setup", "not-dispatched"), default="published",
                        help="no-setup: the pass must run without the variable service; not-dispatched: the "
                             "module must never run, so nothing publishes the policy")
    parser.add_argument("--setup-from-platform", metavar="DESCRIPTION",
                        help="boot that platform description's own Setup, PolicyFlags and processor")
    parser.add_argument("--random-slot", type=int, choices=range(RANDOM_SLOTS), metavar=f"0..{RANDOM_SLOTS - 1}",
                        help=f"boot the seeded random cases with index = slot modulo {RANDOM_SLOTS}, of "
                             f"QEMU_CASES (default {RANDOM_SLOTS}) cases from the seed QEMU_SEED")
    parser.add_argument("--twin", help="the module built by another toolchain: each case boots it too, and "
                                       "the two emulator runs must publish the same blocks")
    parser.add_argument("--twin-if-cases", metavar="TWIN",
                        help="as --twin, but only when QEMU_CASES is set (more cases than CI's)")
    args = parser.parse_args()
    if args.twin is None and args.twin_if_cases and "QEMU_CASES" in os.environ:
        args.twin = args.twin_if_cases
    args.twin_image = None
    if args.twin is not None:
        with open(args.twin, "rb") as f:
            args.twin_image = f.read()

    if args.qemu is None:
        print("SKIP: qemu-system-i386 is not installed (Debian package qemu-system-x86)")
        return SKIP
    for path in (args.code, args.vars):
        if not os.path.exists(path):
            print(f"SKIP: {path} is missing (Debian package ovmf-ia32)")
            return SKIP
    try:
        cases = case_list(args)
        depex = compiled_depex(args) if args.depex else None
    except (OSError, KeyError, ValueError, subprocess.CalledProcessError) as error:
        print(f"FAIL: bad case inputs: {error}")
        return 2
    for _, case in cases:
        if args.placement is not None:
            case.update(after_memory=args.placement == "before-variable",
                        before_variable=args.placement == "before-variable")
        if depex is not None:
            case.update(depex=depex, depex_text=args.depex)
        case["expect"] = args.expect
    if cases and cases[0][1]["variables"] and shutil.which("UEFIExtract") is None:
        print("SKIP: UEFIExtract is not installed (Debian package uefitool-cli)")
        return SKIP
    if args.tpm and shutil.which("swtpm") is None:
        print("SKIP: swtpm is not installed (Debian packages swtpm and swtpm-tools)")
        return SKIP
    images = {}
    for key in ("module", "creator", "reader", "tpm_instance"):
        with open(getattr(args, key), "rb") as f:
            images[key] = f.read()
    with open(args.code, "rb") as f:
        code = f.read()
    failed = 0
    for folder, case in cases:
        work = os.path.join(args.work, folder) if folder else args.work
        try:
            if "seed" in case:
                os.makedirs(work, exist_ok=True)
                with open(os.path.join(work, "seed.txt"), "w") as f:
                    f.write(f"0x{case['seed']:08X}\n")
                with open(os.path.join(work, "setup-written.bin"), "wb") as f:
                    f.write(case["variables"][0][2])
            count, times = run_case(args, images, code, case, work)
        except (build_firmware.FirmwareError, variable_store.StoreError, Failure, OSError, KeyError,
                ValueError) as error:
            failed += 1
            print(f"FAIL: {describe(case)} (folder {work}): {error}")
            continue
        if case["expect"] == "not-dispatched":
            print(f"OK: not dispatched: {describe(case)}: the creator installed the policy, and nothing had "
                  f"published it by the end of PEI; time build {times['build']:.2f} s, emulator "
                  f"{times['boot']:.2f} s")
            continue
        if case["expect"] == "no-setup":
            print("note: the pass ran without the variable service (peisim: variable_service_absent): the "
                  "policy is that of an all-zero Setup, although the store holds the case's Setup")
        twin = f", and the same under the emulator with {args.twin}" if args.twin else ""
        twin_time = f", twin {times['twin']:.2f} s" if "twin" in times else ""
        print(f"OK: {count} blocks byte-identical (addresses aside){twin}: {describe(case)}; time build "
              f"{times['build']:.2f} s, emulator {times['boot']:.2f} s, peisim {times['peisim']:.2f} s{twin_time}")
        if "seed" in case:
            for bulky in ("vars.fd", "setup-written.bin"):
                os.remove(os.path.join(work, bulky))
    if len(cases) > 1:
        print(f"{len(cases) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

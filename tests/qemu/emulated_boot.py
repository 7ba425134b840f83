#!/usr/bin/env python3
"""One emulated boot for `peisim boot --foundation qemu` and `peisim diff --foundation qemu`: the inputs
peisim hands over (a JSON file: the Setup image, the other variables, PolicyFlags, the processor signature
and, when asked, a TPM 1.2 index for swtpm) go into the emulator; what the module published there comes
back as JSON, with the platform description of the emulated machine as the reader saw it.

Input JSON: {"setup": hex or null, "variables": [{"name", "guid", "data" (hex), "attributes"}],
             "policy_flags": int, "signature": int, "tpm": null or {"family": "tpm12" or "tpm2", "nv_data": hex or null},
             "placement": optional, "apriori" (the module in the a-priori list: its pass runs before the
             firmware's variable service is there) or "after-memory" (the default)}
Output JSON: {"blocks": {name: {"address", "bytes"}}, "description": path, "emulator_seconds": float,
              "tpm": {"commands", "last_command", "return_codes"} (with a TPM)}

Exit status: 0 published, 1 the emulated boot failed, 2 bad input or a missing package (one line on stderr).
"""
import argparse
import json
import os
import shutil
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import build_firmware  # noqa: E402
import compare_with_peisim as harness  # noqa: E402
import software_tpm  # noqa: E402
import variable_store  # noqa: E402

INSTALL = "apt-get install qemu-system-x86 ovmf-ia32"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--inputs", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--modules", required=True, help="folder of the test modules")
    parser.add_argument("--code", default=harness.DEFAULT_CODE)
    parser.add_argument("--vars", default=harness.DEFAULT_VARS)
    parser.add_argument("--qemu", default=shutil.which("qemu-system-i386"))
    parser.add_argument("--firmware-cache", help="folder the built firmware is kept in, by the digest of its images "
                                                 "(default: inside the work folder, for this boot only)")
    args = parser.parse_args()
    if args.qemu is None or not os.path.exists(args.code) or not os.path.exists(args.vars):
        print(f"the emulator or its IA32 firmware is missing: {INSTALL}", file=sys.stderr)
        return 2
    try:
        with open(args.inputs) as f:
            inputs = json.load(f)
        images = {}
        for key, path in (("module", args.module),
                          ("creator", os.path.join(args.modules, "PolicyCreatorPeim.efi")),
                          ("reader", os.path.join(args.modules, "PolicyReaderPeim.efi")),
                          ("tpm_instance", os.path.join(args.modules, "TpmInstancePeim.efi"))):
            with open(path, "rb") as f:
                images[key] = f.read()
        with open(args.code, "rb") as f:
            code = f.read()
        variables = []
        if inputs.get("setup") is not None:
            variables.append(("Setup", harness.SETUP_GUID, bytes.fromhex(inputs["setup"]), 7))
        for variable in inputs.get("variables", []):
            variables.append((variable["name"], uuid.UUID(variable["guid"]), bytes.fromhex(variable["data"]),
                              variable.get("attributes", 7)))
        tpm = inputs.get("tpm")
        case = {"policy_flags": inputs["policy_flags"] & 0xFF, "processor": harness.processor_of(inputs["signature"]),
                "variables": variables, "after_memory": inputs.get("placement", "after-memory") != "apriori",
                "tpm": None if tpm is None else {
                    "family": tpm["family"],
                    "nv_data": None if tpm.get("nv_data") is None else bytes.fromhex(tpm["nv_data"])}}
    except (OSError, KeyError, ValueError, TypeError) as error:
        print(f"bad inputs for the emulated boot: {error}", file=sys.stderr)
        return 2
    if case["tpm"] is not None and shutil.which("swtpm") is None:
        print("--tpm swtpm needs swtpm: apt-get install swtpm swtpm-tools", file=sys.stderr)
        return 2

    # The firmware is built once per set of images (in the cache folder); only the boot and the dump are done
    # here: peisim compares.
    namespace = argparse.Namespace(work=os.path.join(args.work, "boot"), vars=args.vars, qemu=args.qemu,
                                   firmware_cache=args.firmware_cache)
    try:
        dump, description, seconds = boot_only(namespace, images, code, case)
    except (build_firmware.FirmwareError, variable_store.StoreError, software_tpm.SwtpmError, harness.Failure,
            OSError) as error:
        print(f"the emulated boot failed: {error}", file=sys.stderr)
        return 1
    output = {"blocks": {name: {"address": block["address"], "bytes": block["bytes"].hex()}
                         for name, block in dump["blocks"].items()},
              "description": description, "emulator_seconds": round(seconds, 3)}
    if case["tpm"] is not None:
        # Every read the module sent, those the TPM answered with a warning included.
        exchanges = [(command, response) for command, response in
                     harness.tis_exchanges(os.path.join(namespace.work, "tpm-trace.log"))
                     if command == harness.NV_READ[case["tpm"]["family"]]][:-1]
        output["tpm"] = {"commands": len(exchanges),
                         "last_command": exchanges[-1][0].hex() if exchanges else "",
                         "return_codes": [f"0x{harness.response_code(response):x}" for _, response in exchanges]}
    with open(args.out, "w") as f:
        json.dump(output, f)
    return 0


def boot_only(args, images, code, case):
    """Boots the case as the tests do and writes the description of the emulated machine; no peisim."""
    work = args.work
    os.makedirs(work, exist_ok=True)
    firmware_path, firmware, placed = harness.firmware_for(args, images, code, case["after_memory"])
    started = time.monotonic()
    dump = harness.boot_case(args, firmware_path, case, work, strict=False)
    seconds = time.monotonic() - started
    late = None
    if case["after_memory"]:
        harness.check_variables(dump, case["variables"], placed)
    elif dump["ppi"].get("variable"):
        raise harness.Failure("the variable service was there when the pass of the a-priori module published")
    else:
        late = case["variables"]  # in the store, behind a service that comes after the pass
    description_path = os.path.join(work, "emulated.toml")
    setup_path = os.path.join(work, "setup.bin")
    setup = dump["variables"].get("Setup", {}).get("data")
    if setup is not None:
        with open(setup_path, "wb") as f:
            f.write(setup)
    base = harness.platform_description(dump, case["policy_flags"], setup_path, late)
    tables = harness.device_tables(dump, firmware)
    with open(description_path, "w") as f:
        f.write(base + "\n" + "\n\n".join("\n".join(lines) for _, lines in tables) + "\n")
    return dump, description_path, seconds


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Plants module faults one at a time in a scratch worktree, builds the fuzz target made for the input that
reaches each, runs it for a short time from its seed corpus and reports which faults it catches.

    fuzz/plant-faults.py [--scratch DIR] [--seconds N] [--only NAME ...]

The scratch worktree (default: a fresh `git worktree` of HEAD in a temporary folder) and the runs' corpora,
logs and crash files (in the same temporary folder) are removed at the end unless --keep is given. Each
fault is a literal replacement in one source file; a replacement that no longer matches the source is
reported as stale, so the list must follow the code. Exit status 0 when every fault is caught, 1 otherwise."""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent

# name, file, original text, faulty text, target, what the fault does
FAULTS = [
    ("tis-750ms-doubled", "peim/security/Tpm12.cpp",
     "kShortTimeoutMicroseconds = 750'000;", "kShortTimeoutMicroseconds = 1'500'000;", "FuzzTis",
     "the burst-count and Expect waits last 1.5 s instead of 750 ms"),
    ("tis-2s-halved", "peim/security/Tpm12.cpp",
     "kLongTimeoutMicroseconds = 2'000'000;", "kLongTimeoutMicroseconds = 1'000'000;", "FuzzTis",
     "the ready and dataAvail waits give up after 1 s instead of 2 s"),
    ("tpm12-data-size-check", "peim/security/Tpm12.cpp",
     "  if (dataSize > parameterSize - kResponseDataOffset) return EFI_DEVICE_ERROR;\n", "", "FuzzTis",
     "a TPM 1.2 data size larger than the bytes received is copied"),
    ("tpm12-parameter-size-bound", "peim/security/Tpm12.cpp",
     "  if (parameterSize > kResponseCapacity) return EFI_BUFFER_TOO_SMALL;\n", "", "FuzzTis",
     "a TPM 1.2 response longer than its buffer is received into it"),
    ("tpm2-data-size-check", "peim/security/Tpm2.cpp",
     "  if (dataSize > responseLength - kResponseDataOffset) return EFI_DEVICE_ERROR;\n", "", "FuzzTpm2Submit",
     "a TPM 2.0 data size larger than the bytes received is copied"),
    ("tpm2-capacity-check", "peim/security/Tpm2.cpp",
     "  if (dataSize > kTpm2NvDataCapacity) return EFI_BUFFER_TOO_SMALL;\n", "", "FuzzTpm2Submit",
     "a TPM 2.0 data size larger than the pass's buffer is copied into it"),
    ("ec-poll-limit-doubled", "peim/ec/EcPort.h",
     "kEcPollLimit = 0x20000;", "kEcPollLimit = 0x40000;", "FuzzEc",
     "a controller wait polls 0x40000 times instead of 0x20000"),
    ("ec-presence-retest", "peim/ec/EcPort.cpp",
     "  return EcPresent == 1 || IoRead8(kEcCommandPort) != kEcAbsentStatus;",
     "  return EcPresent == 1 || IoRead8(kEcCommandPort) != kEcAbsentStatus || true;", "FuzzEc",
     "an absent controller is waited for instead of refused at once"),
    ("ec-drain-full-after-limit", "peim/ec/EcPort.cpp",
     "    if (dropped == kEcDrainLimit) return EFI_DEVICE_ERROR;\n",
     "    if (dropped == kEcDrainLimit) return EFI_SUCCESS;\n", "FuzzEc",
     "a command goes out with stale bytes still in the output buffer, one taken for the reply"),
    ("timebase-cut-short-cache", "peim/processor/TimeBase.cpp",
     "  if (cutShort) return frequency;\n", "", "FuzzHobList",
     "a walk stopped before the list's end still measures and adds a cache it will never find"),
    ("timebase-rate-trusted", "peim/processor/TimeBase.cpp",
     "  return frequency - kLowestPlausibleTscFrequency <=\n         kHighestPlausibleTscFrequency - kLowestPlausibleTscFrequency;",
     "  return frequency == frequency;", "FuzzHobList",
     "a time-base HOB's rate is taken whatever it says"),
    ("enclave-hob-length-check", "peim/services/PlatformServices.cpp",
     "    if (length - sizeof(EFI_HOB_GUID_TYPE) >= dataSize &&\n", "    if (true &&\n",
     "FuzzEnclave", "a hand-off block shorter than the record is read past its end"),
    ("hob-walk-end-bound", "peim/services/PlatformServices.cpp",
     "length < sizeof(EFI_HOB_GENERIC_HEADER) ||\n        length > limit - at) {",
     "length < sizeof(EFI_HOB_GENERIC_HEADER)) {", "FuzzHobList",
     "a HOB whose length runs past the end of the list is walked over into the free room after it"),
    ("hob-walk-end-off-by-one", "peim/services/PlatformServices.cpp",
     "length < sizeof(EFI_HOB_GENERIC_HEADER) ||\n        length > limit - at) {",
     "length < sizeof(EFI_HOB_GENERIC_HEADER) ||\n        length > limit - at + 1) {", "FuzzHobList",
     "a HOB whose length runs one byte past the end of the list is walked"),
    ("enclave-copy-cap", "peim/security/Enclave.cpp",
     "dataSize < kEnclaveSetupRecordSize ? dataSize : kEnclaveSetupRecordSize;", "dataSize;", "FuzzEnclave",
     "the hand-off block's copy takes the variable's size, past the 26-byte record"),
    ("setup-zeroing", "peim/policy/SetupCopy.cpp",
     "  ZeroBytes(setupImage, kSetupImageSize);\n", "", "FuzzSetup",
     "the Setup image (of the pass and of the late update) is not zeroed before the read"),
    ("setup-read-size", "peim/policy/SetupCopy.cpp",
     "UINTN dataSize = kSetupImageSize;", "UINTN dataSize = kSetupImageSize + 96;", "FuzzSetup",
     "the variable service is offered 96 bytes more than the Setup image holds"),
    ("setup-row-width", "peim/policy/CoreUpdate.cpp",
     "    WordFrom(0x1D0, offsetof(PowerManagementBlock, Word18)),\n",
     "    ByteFrom(0x1D0, offsetof(PowerManagementBlock, Word18), 2),\n", "FuzzSetup",
     "a Setup word copied into a 16-bit field as its low byte alone (the high byte dropped)"),
    ("setup-row-offset", "peim/policy/PowerUpdate.cpp",
     "    WordFrom(0x870, offsetof(PowerManagementBlock, Word0C)),\n",
     "    WordFrom(0x871, offsetof(PowerManagementBlock, Word0C)),\n", "FuzzSetup",
     "a Setup copy row reads its word one byte further on"),
    ("platform-id-clamp", "peim/policy/FlashGuard.cpp",
     "  if (size > kPlatformIdSize) size = kPlatformIdSize;\n", "", "FuzzPlatformId",
     "a platform identifier longer than 16 bytes runs over the fields after it"),
    ("sha256-round-constant", "peim/support/Sha256.cpp",
     "0x428a2f98, 0x71374491,", "0x428a2f99, 0x71374491,", "FuzzPlatformId",
     "the hash's first round constant is off by one: every digest the module writes is wrong"),
    ("time-base-assumed-name", "peim/processor/TimeBase.cpp",
     "MeasureWindow(&frequency) ? &kTscFrequencyHobGuid : &kAssumedTscFrequencyHobGuid;",
     "MeasureWindow(&frequency) ? &kTscFrequencyHobGuid : &kTscFrequencyHobGuid;", "FuzzTimeBase",
     "a rate assumed for a dead timer is cached under the name later stages take for a measurement"),
    ("microcode-extended-room", "peim/processor/Microcode.cpp",
     "const uint32_t entries = count < room ? count : room;", "const uint32_t entries = count;", "FuzzMicrocode",
     "extended-table entries beyond the patch are read"),
    ("microcode-whole-patch", "peim/processor/Microcode.cpp",
     "return bytes >= sizeof(MicrocodePatchHeader) && bytes <= kMicrocodeRegionEnd - candidate;",
     "return bytes >= sizeof(MicrocodePatchHeader);", "FuzzMicrocode",
     "a patch running past the end of the region is copied"),
]


def run(command, cwd, log=None, check=True):
    result = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if log is not None:
        log.write_text(result.stdout)
    if check and result.returncode != 0:
        sys.exit(f"plant-faults: {' '.join(command)} failed in {cwd}:\n{result.stdout[-3000:]}")
    return result


def caught_by(log_text):
    for marker in ("invariant violated:", "ERROR: AddressSanitizer", "runtime error:", "ERROR: libFuzzer"):
        for line in log_text.splitlines():
            if marker in line:
                return line.strip()[:140]
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scratch", type=pathlib.Path, help="worktree to use (created when missing)")
    parser.add_argument("--seconds", type=int, default=60, help="fuzzing time per fault (default 60)")
    parser.add_argument("--jobs", type=int, default=4, help="build jobs (default 4)")
    parser.add_argument("--only", nargs="*", help="fault names to plant (default all)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch worktree, logs and crash files")
    args = parser.parse_args()

    faults = [f for f in FAULTS if not args.only or f[0] in args.only]
    if args.only and len(faults) != len(args.only):
        sys.exit(f"plant-faults: unknown fault among {args.only}; known: {[f[0] for f in FAULTS]}")
    created = args.scratch is None or not args.scratch.exists()
    # Corpora, logs and crash files of the runs, and the scratch tree unless one is given, live here.
    work = pathlib.Path(tempfile.mkdtemp(prefix="plant-faults-"))
    scratch = args.scratch or work / "tree"
    if created:
        run(["git", "worktree", "add", "--detach", str(scratch), "HEAD"], ROOT)
        # Uncommitted fuzz targets and the simulator's changes go along, so that what is tried is what is here.
        for path in run(["git", "diff", "--name-only", "HEAD"], ROOT).stdout.split():
            if (ROOT / path).exists():
                shutil.copy2(ROOT / path, scratch / path)
    print(f"scratch tree: {scratch}", flush=True)
    # A planted fault may well leave a constant unused or a comparison trivial: its build warns, not fails.
    run(["cmake", "--preset", "fuzz", "-DCMAKE_COMPILE_WARNING_AS_ERROR=OFF"], scratch)
    results = []
    try:
        for name, file, original, faulty, target, what in faults:
            source = scratch / file
            text = source.read_text()
            if text.count(original) != 1:
                results.append((name, target, "stale", "the original text is not in the source once"))
                print(f"{name}: stale", flush=True)
                continue
            source.write_text(text.replace(original, faulty))
            try:
                run(["cmake", "--build", "--preset", "fuzz", "-j", str(args.jobs), "--target", target], scratch)
                corpus = work / f"corpus-{name}"
                corpus.mkdir()
                for seed in (ROOT / "fuzz" / "corpus" / target.removeprefix("Fuzz")).iterdir():
                    if seed.is_file() and not seed.name.endswith(".py"):
                        shutil.copy2(seed, corpus)
                log = work / f"{name}.log"
                binary = scratch / "build" / "fuzz" / "fuzz" / target
                run([str(binary), f"-max_total_time={args.seconds}", f"-artifact_prefix={work}/{name}-",
                     str(corpus)], work, log=log, check=False)
                finding = caught_by(log.read_text())
                results.append((name, target, "caught" if finding else "missed", finding or what))
                print(f"{name}: {'caught' if finding else 'MISSED'} by {target}: {finding or what}", flush=True)
                shutil.rmtree(corpus, ignore_errors=True)
            finally:
                source.write_text(text)
    finally:
        if created and not args.keep:
            run(["git", "worktree", "remove", "--force", str(scratch)], ROOT, check=False)
        if args.keep:
            print(f"logs and crash files: {work}", flush=True)
        else:
            shutil.rmtree(work, ignore_errors=True)

    print()
    print("| Fault | Target | Result | Finding |")
    print("|---|---|---|---|")
    for name, target, verdict, detail in results:
        print(f"| {name} | {target} | {verdict} | {detail.replace('|', '/')} |")
    return 0 if all(verdict == "caught" for _, _, verdict, _ in results) else 1


if __name__ == "__main__":
    sys.exit(main())

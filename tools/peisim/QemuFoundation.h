// `--foundation qemu`: the module's PE32 image booted under the emulator's IA32 firmware, its real PEI
// foundation, instead of peisim's simulated one. The inputs the emulator can take go into it (the Setup
// variable and the other variables into the firmware's variable store, PolicyFlags, the processor
// signature, a TPM 1.2 through swtpm); what the module published there comes back as a boot result that
// peisim prints as it prints its own.
#pragma once

#include <CLI/CLI.hpp>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "boot/Boot.h"
#include "machine/Config.h"

namespace peisim {

struct EmulatedBoot {
  sim::BootResult result;               // outcome, blocks and the emulator's facts; no status, time or trace
  std::vector<std::string> notApplied;  // what the description holds that the emulator cannot take
  // The platform description of the emulated machine as the test module saw it during the pass.
  sim::PlatformDescription emulatedDescription;
  std::shared_ptr<void> workFolder;  // holds the files the emulated description names
};

// Adds --foundation (sim or qemu) to a command.
void AddFoundationOption(CLI::App& command, std::string& foundation);

// Boots `description` in the emulator; `progress` gets one line while the emulator runs. Throws
// sim::ConfigError (exit 2) when the emulator, its firmware package or the built image is missing, with
// the install command.
EmulatedBoot BootInEmulator(const sim::PlatformDescription& description, std::ostream& progress);

// peisim boot --foundation qemu: the notes, the not-applied line and the boot as `peisim boot` prints it
// (text), or its JSON document with "foundation": "qemu" and "not_applied" added.
void PrintEmulatedBoot(const EmulatedBoot& boot, bool json, const std::string& notes, std::ostream& out);

// peisim diff --foundation qemu: the emulated boot of `description` against peisim's boot of the
// description the emulated machine yields (the same inputs as the emulator took them, and its own facts
// for the rest), field by field; "before" is peisim, "after" the emulator.
void PrintEmulatedDiff(const sim::PlatformDescription& description, bool json, std::ostream& out);

// The one line naming what was not applied ("not applied in the emulator: ...").
std::string NotAppliedLine(const std::vector<std::string>& notApplied);

// Gives the emulated blocks the simulated boot's addresses where both point at the same block, and where
// both hold a non-null address that is not a block (the microcode copy, the EC callback), so that a field
// by field comparison shows what the module computed differently, not where two machines put things.
void AlignAddresses(const sim::BootResult& simulated, sim::BootResult& emulated);

}  // namespace peisim

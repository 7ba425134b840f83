// Which policy fields each Setup byte drives, found by booting with the byte at several values and
// comparing every boot against the baseline. Derived from the running code, so it stays true.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "boot/Boot.h"
#include "machine/Config.h"

namespace peisim {

// The values every byte is tried at (a value equal to the baseline byte needs no boot).
inline constexpr uint8_t kProbeValues[] = {0x00, 0x01, 0x02, 0x03, 0x80, 0xFF};

struct DrivenField {
  std::string name;           // "Block.Field", or "outcome", "status", "msr 0x1a0 writes"
  std::string baselineValue;  // as printed for the baseline boot
  std::vector<std::pair<uint8_t, std::string>> probes;  // byte value -> field value, for every probe
};

struct OffsetExplanation {
  uint32_t offset = 0;
  uint8_t baselineByte = 0;
  std::vector<DrivenField> driven;  // in the order the comparison reports them
};

// How explain boots the baseline and every probe: the host build (sim::Boot) when empty, or another
// engine (the shipped image in the CPU emulator).
using ExplainBoot = std::function<sim::BootResult(const sim::PlatformDescription&, const sim::BootOptions&)>;

// The Setup byte the baseline boot saw at `offset` (0 when it has no Setup variable that long).
uint8_t BaselineSetupByte(const sim::BootResult& baseline, uint32_t offset);
// Bytes of the Setup variable the baseline boot had (0 when it had none): the offsets explain can try.
uint32_t SetupSize(const sim::BootResult& baseline);

// Throws sim::ConfigError for an offset beyond the baseline's Setup variable.
OffsetExplanation ExplainOffset(const sim::PlatformDescription& description, const sim::BootResult& baseline,
                                uint32_t offset, const ExplainBoot& boot = {});

// Every offset of the baseline's Setup variable; `progress` (if any) gets a carriage-return progress line.
// With jobs > 1 the offsets are shared among that many worker processes (each boot is independent, and a
// process of its own gives each worker its own copy of the module's globals); the map is the same.
std::vector<OffsetExplanation> ExplainAll(const sim::PlatformDescription& description, std::ostream* progress,
                                          unsigned jobs = 1, const ExplainBoot& boot = {});

// "ProcessorFeatureBlock.Flags[8]" -> block "ProcessorFeatureBlock", field "Flags[8]"; boot-wide facts
// (outcome, status, MSR writes) go in the group "boot".
std::pair<std::string, std::string> SplitDrivenName(const std::string& name);

}  // namespace peisim

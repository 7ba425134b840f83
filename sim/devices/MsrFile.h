// The model-specific registers the platform models: every index listed under [msr] in the description,
// plus 0x8B (microcode update signature). Any other index faults the boot.
#pragma once

#include <utility>
#include <vector>

#include "machine/Machine.h"

namespace sim {

class MsrFile final : public Device, public MsrHandler {
 public:
  static constexpr uint32_t kMicrocodeSignature = 0x8B;

  // What the description sets: each register's value by index (sorted), and the revision of the loaded
  // microcode.
  struct Settings {
    std::vector<std::pair<uint32_t, uint64_t>> values;
    uint32_t microcodeRevision = 0;
  };
  static Settings ReadSettings(const ConfigNode& root);
  MsrFile(Machine& machine, const Settings& settings);
  std::string_view Name() const override { return "msr"; }
  uint64_t MsrRead(uint32_t index) override;
  void MsrWrite(uint32_t index, uint64_t value) override;
  void Report(nlohmann::json& out) const override;

  // CPUID leaf 1 puts the loaded revision into the high half of MSR 0x8B.
  void LatchMicrocodeRevision();
  uint64_t Value(uint32_t index) const;
  struct Write {
    uint32_t index;
    uint64_t value;
    uint64_t timeNs;
  };
  const std::vector<Write>& Writes() const { return writes_; }

 private:
  Machine& machine_;
  uint64_t& Slot(uint32_t index);
  std::vector<std::pair<uint32_t, uint64_t>> values_;  // sorted by index: only the described ones exist
  uint32_t microcodeRevision_ = 0;
  std::vector<Write> writes_;
};

}  // namespace sim

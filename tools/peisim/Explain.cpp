#include "Explain.h"

#include <fmt/format.h>

#include <cstring>
#include <ostream>

#include "Compare.h"
#include "frame/Guids.h"
#include "modules/VariableStore.h"

namespace peisim {

namespace {

// Only what the module made of the byte: the devices' reports and the virtual time are left out.
constexpr CompareOptions kExplainCompare{.deviceReports = false, .virtualTime = false};

// The description of the probes: the baseline's, changed in place one byte at a time. Changing one copy
// (and never a shared one) keeps each probe from copying the whole description.
class ProbeDescription {
 public:
  explicit ProbeDescription(const sim::PlatformDescription& baseline) : description_(baseline) {}
  sim::BootResult BootWithByte(uint32_t offset, uint8_t value) {
    description_.DefineNumbered("setup.bytes", offset, value);
    return sim::Boot(description_, sim::BootOptions{.trace = false, .reports = false});
  }
  // Back to the baseline's Setup: the byte the baseline had, from its file, bytes table or zeros.
  void Restore(uint32_t offset, const sim::PlatformDescription& baseline) {
    description_.RemoveNumbered("setup.bytes", offset);
    const sim::ConfigNode bytes = baseline.Root().Table("setup").Table("bytes");
    for (const std::string& key : bytes.Keys()) {
      if (bytes.KeyNumber(key, UINT32_MAX) == offset) {
        description_.DefineNumbered("setup.bytes", offset, bytes.Unsigned(key, 0, 0xFF));
      }
    }
  }

 private:
  sim::PlatformDescription description_;
};

OffsetExplanation Explain(ProbeDescription& probes, const sim::PlatformDescription& description,
                          const sim::BootResult& baseline, uint32_t offset);

}  // namespace

const sim::VariableStore::Variable* SetupVariable(const sim::BootResult& baseline) {
  const auto* store = baseline.machine->Find<sim::VariableStore>();
  if (store == nullptr) return nullptr;
  std::array<uint8_t, 16> guid{};
  std::memcpy(guid.data(), &kSetupVariableGuid, guid.size());
  return store->Find(u"Setup", guid);
}

uint8_t BaselineSetupByte(const sim::BootResult& baseline, uint32_t offset) {
  const auto* setup = SetupVariable(baseline);
  return setup != nullptr && offset < setup->data.size() ? setup->data[offset] : 0;
}

uint32_t SetupSize(const sim::BootResult& baseline) {
  const auto* setup = SetupVariable(baseline);
  return setup != nullptr ? static_cast<uint32_t>(setup->data.size()) : 0;
}

OffsetExplanation ExplainOffset(const sim::PlatformDescription& description, const sim::BootResult& baseline,
                                uint32_t offset) {
  ProbeDescription probes(description);
  return Explain(probes, description, baseline, offset);
}

namespace {

OffsetExplanation Explain(ProbeDescription& probes, const sim::PlatformDescription& description,
                          const sim::BootResult& baseline, uint32_t offset) {
  const uint32_t size = SetupSize(baseline);
  if (offset >= size) {
    throw sim::ConfigError(
        fmt::format("Setup offset {:#x} is beyond the platform's Setup variable ({} bytes)", offset, size));
  }
  OffsetExplanation explanation;
  explanation.offset = offset;
  explanation.baselineByte = BaselineSetupByte(baseline, offset);
  std::vector<std::vector<Change>> changesPerProbe;
  for (uint8_t value : kProbeValues) {
    if (value == explanation.baselineByte) {
      changesPerProbe.emplace_back();
      continue;
    }
    const sim::BootResult probe = probes.BootWithByte(offset, value);
    changesPerProbe.push_back(CompareBoots(baseline, probe, kExplainCompare));
    for (const auto& change : changesPerProbe.back()) {
      bool known = false;
      for (const auto& driven : explanation.driven) known = known || driven.name == change.name;
      if (!known) explanation.driven.push_back({change.name, change.before, {}});
    }
  }
  // Each driven field's value at every probe: what the probe changed it to, or the baseline value.
  for (auto& driven : explanation.driven) {
    for (size_t i = 0; i < std::size(kProbeValues); ++i) {
      std::string value = driven.baselineValue;
      for (const auto& change : changesPerProbe[i]) {
        if (change.name == driven.name) value = change.after;
      }
      driven.probes.emplace_back(kProbeValues[i], std::move(value));
    }
  }
  probes.Restore(offset, description);
  return explanation;
}

}  // namespace

std::vector<OffsetExplanation> ExplainAll(const sim::PlatformDescription& description,
                                          std::ostream* progress) {
  const sim::BootResult baseline = sim::Boot(description, sim::BootOptions{.trace = false, .reports = false});
  std::vector<OffsetExplanation> map;
  map.reserve(sim::VariableStore::kSetupSize);
  for (uint32_t offset = 0; offset < sim::VariableStore::kSetupSize; ++offset) {
    map.push_back(ExplainOffset(description, baseline, offset));
    if (progress != nullptr && (offset % 50 == 0 || offset + 1 == sim::VariableStore::kSetupSize)) {
      *progress << fmt::format("\rexplain: offset {:#05x} of {:#05x}", offset,
                               sim::VariableStore::kSetupSize - 1)
                << std::flush;
    }
  }
  if (progress != nullptr) *progress << "\n";
  return map;
}

}  // namespace peisim

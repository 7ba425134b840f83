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

sim::BootResult BootWithByte(const sim::PlatformDescription& description, uint32_t offset, uint8_t value) {
  sim::PlatformDescription probe = description;
  probe.Define(fmt::format("setup.bytes.{:#x}", offset), fmt::format("{}", value));
  return sim::Boot(probe, sim::BootOptions{.trace = false});
}

}  // namespace

uint8_t BaselineSetupByte(const sim::BootResult& baseline, uint32_t offset) {
  const auto* store = baseline.machine->Find<sim::VariableStore>();
  if (store == nullptr) return 0;
  std::array<uint8_t, 16> guid{};
  std::memcpy(guid.data(), &kSetupVariableGuid, guid.size());
  const auto* setup = store->Find(u"Setup", guid);
  return setup != nullptr && offset < setup->data.size() ? setup->data[offset] : 0;
}

OffsetExplanation ExplainOffset(const sim::PlatformDescription& description, const sim::BootResult& baseline,
                                uint32_t offset) {
  OffsetExplanation explanation;
  explanation.offset = offset;
  explanation.baselineByte = BaselineSetupByte(baseline, offset);
  std::vector<std::vector<Change>> changesPerProbe;
  for (uint8_t value : kProbeValues) {
    if (value == explanation.baselineByte) {
      changesPerProbe.emplace_back();
      continue;
    }
    const sim::BootResult probe = BootWithByte(description, offset, value);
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
  return explanation;
}

std::vector<OffsetExplanation> ExplainAll(const sim::PlatformDescription& description,
                                          std::ostream* progress) {
  const sim::BootResult baseline = sim::Boot(description, sim::BootOptions{.trace = false});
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

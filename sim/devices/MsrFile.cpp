#include "devices/MsrFile.h"

#include <fmt/format.h>

namespace sim {

MsrFile::MsrFile(Machine& machine, const ConfigNode& root) : machine_(machine) {
  const ConfigNode msrs = root.Table("msr");
  for (const auto& [index, value] : msrs.NumberedEntries(0xFFFFFFFF, UINT64_MAX)) {
    values_[static_cast<uint32_t>(index)] = value;
  }
  microcodeRevision_ = static_cast<uint32_t>(root.Table("cpu").Unsigned("microcode_revision", 0, 0xFFFFFFFF));
  values_.try_emplace(kMicrocodeSignature, 0);
  for (const auto& [index, value] : values_) machine.MapMsr(index, this);
}

uint64_t MsrFile::MsrRead(uint32_t index) { return values_.at(index); }

void MsrFile::MsrWrite(uint32_t index, uint64_t value) {
  values_[index] = value;
  writes_.push_back({index, value, machine_.NowNs()});
}

void MsrFile::LatchMicrocodeRevision() {
  values_[kMicrocodeSignature] = static_cast<uint64_t>(microcodeRevision_) << 32;
}

uint64_t MsrFile::Value(uint32_t index) const {
  auto it = values_.find(index);
  return it == values_.end() ? 0 : it->second;
}

void MsrFile::Report(nlohmann::json& out) const {
  nlohmann::json writes = nlohmann::json::array();
  for (const auto& write : writes_) {
    writes.push_back({{"index", fmt::format("{:#x}", write.index)},
                      {"value", fmt::format("{:#x}", write.value)},
                      {"t_us", write.timeNs / 1000.0}});
  }
  out["writes"] = std::move(writes);
}

namespace {
std::unique_ptr<Device> Create(Machine& machine, const ConfigNode& root) {
  return std::make_unique<MsrFile>(machine, root);
}
}  // namespace
SIM_REGISTER_DEVICE(msr, 5, Create);

}  // namespace sim

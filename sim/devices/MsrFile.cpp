/*
 * Serves model-specific registers from one vector sorted by index. ReadSettings builds that list
 * from the description, the constructor maps each listed index to this object, and reads, writes
 * and the revision latch then find their entry through Slot's binary search. Writes through
 * MsrWrite are also logged with the virtual time, and Report prints that log.
 */
#include "devices/MsrFile.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace sim {

MsrFile::Settings MsrFile::ReadSettings(const ConfigNode& root) {
  Settings settings;
  std::map<uint32_t, uint64_t> values;
  const ConfigNode msrs = root.Table("msr");
  for (const auto& [index, value] : msrs.NumberedEntries(0xFFFFFFFF, UINT64_MAX)) {
    values[static_cast<uint32_t>(index)] = value;
  }
  settings.microcodeRevision =
      static_cast<uint32_t>(root.Table("cpu").Unsigned("microcode_revision", 0, 0xFFFFFFFF));
  // Adds the signature register only when the description did not list it. The map also leaves the
  // entries sorted and without duplicates, which both binary searches rely on.
  values.try_emplace(kMicrocodeSignature, 0);
  settings.values.assign(values.begin(), values.end());
  return settings;
}

MsrFile::MsrFile(Machine& machine, const Settings& settings)
    : machine_(machine), values_(settings.values), microcodeRevision_(settings.microcodeRevision) {
  for (const auto& [index, value] : values_) machine.MapMsr(index, this);
}

uint64_t& MsrFile::Slot(uint32_t index) {
  auto it = std::lower_bound(values_.begin(), values_.end(), index,
                             [](const auto& entry, uint32_t wanted) { return entry.first < wanted; });
  // A miss can land on the next higher entry: with 0x10 and 0x8B listed, 0x20 finds 0x8B, so the
  // index must be compared as well.
  if (it == values_.end() || it->first != index)
    throw std::out_of_range(fmt::format("MSR {:#x} is not described", index));
  return it->second;
}

uint64_t MsrFile::MsrRead(uint32_t index) {
  return Slot(index);
}

void MsrFile::MsrWrite(uint32_t index, uint64_t value) {
  Slot(index) = value;
  writes_.push_back({index, value, machine_.NowNs()});
}

void MsrFile::LatchMicrocodeRevision() {
  // Revision 0x12 becomes 0x1200000000: the low half is cleared, and no entry goes into the write
  // log.
  Slot(kMicrocodeSignature) = static_cast<uint64_t>(microcodeRevision_) << 32;
}

uint64_t MsrFile::Value(uint32_t index) const {
  auto it = std::lower_bound(values_.begin(), values_.end(), index,
                             [](const auto& entry, uint32_t wanted) { return entry.first < wanted; });
  // An index that is not listed gives 0 here, where Slot throws.
  return it == values_.end() || it->first != index ? 0 : it->second;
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
  const auto settings =
      machine.Description().Compiled<MsrFile::Settings>([&] { return MsrFile::ReadSettings(root); });
  return std::make_unique<MsrFile>(machine, *settings);
}
}  // namespace
SIM_REGISTER_DEVICE(msr, 5, Create);

}  // namespace sim

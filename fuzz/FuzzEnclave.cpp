// The enclave settings: "QivSetupVariable" (any size) and the enclave hand-off block (any length). The
// first byte chooses which sources exist, the next two the variable's size; the rest is split between them.
#include <cstring>

#include "FuzzBoot.h"
#include "foundation/Foundation.h"
#include "modules/VariableStore.h"
#include "security/Enclave.h"

namespace {

constexpr size_t kRecordSize = 26;
constexpr size_t kEpochOffset = 10;
constexpr size_t kGuidHobHeader = 24;        // generic header and name
constexpr size_t kHobRoom = 0x4000 - 0x100;  // well below the HOB list's capacity left to this HOB

// The record the module must read: the variable when it fits the record (zeros after a shorter one); else
// a hand-off block that holds a whole record (its length counted as the list rounds it, to 8 bytes), as
// much of it as the failed variable read reported, never more than the record; else nothing (zeros).
std::vector<uint8_t> ExpectedRecord(bool hasVariable, const std::vector<uint8_t>& variable, bool hasHob,
                                    const std::vector<uint8_t>& hob) {
  std::vector<uint8_t> record(kRecordSize, 0);
  if (hasVariable && variable.size() <= kRecordSize) {
    std::copy(variable.begin(), variable.end(), record.begin());
    return record;
  }
  const size_t hobLength = (kGuidHobHeader + hob.size() + 7) & ~size_t{7};
  if (!hasHob || hobLength < kGuidHobHeader + kRecordSize) return record;
  const size_t reported = hasVariable ? variable.size() : kRecordSize;
  const size_t copied = std::min(reported, kRecordSize);
  for (size_t i = 0; i < copied; ++i) record[i] = i < hob.size() ? hob[i] : 0;
  return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > kHobRoom) return 0;
  static const fuzz::Reference reference = fuzz::TakeReference({});
  const uint8_t sources = data[0];
  const size_t variableSize = std::min<size_t>(data[1] | (data[2] << 8), size - 3);
  const std::vector<uint8_t> variable(data + 3, data + 3 + variableSize);
  const std::vector<uint8_t> hob(data + 3 + variableSize, data + size);
  std::array<uint8_t, 16> guid;
  std::memcpy(guid.data(), &kEnclaveSetupVariableGuid, 16);
  const bool hasVariable = (sources & 1) != 0;
  const bool hasHob = (sources & 2) != 0;
  const auto result = fuzz::BootWith([&](sim::Machine& machine) {
    if (hasVariable) machine.Find<sim::VariableStore>()->SetVariable(u"QivSetupVariable", guid, variable);
    if (hasHob && machine.GetFoundation().AppendGuidHob(kEnclaveSettingsHobGuid, hob) == nullptr) {
      fuzz::Violated("the hand-off block does not fit the list");
    }
  });
  fuzz::CheckPublished(result);
  // Nothing this input steers makes the module wait.
  fuzz::CheckTime(result, reference.timeNs, 0, reference.timeNs / 10);
  // The policy asks for the epoch words (flag bit 5): words 0 to 3 of the launch block are record bytes 10
  // to 25; nothing else differs from a boot without either source.
  const std::vector<uint8_t> record = ExpectedRecord(hasVariable, variable, hasHob, hob);
  fuzz::CheckBlocks(result, reference.blocks,
                    {{"LaunchSecurityBlock", "EnclaveEpoch",
                      std::vector<uint8_t>(record.begin() + kEpochOffset, record.end())}});
  return 0;
}

// The HOB list that earlier modules hand over: raw HOBs of any type, length and bytes around the ones the
// module looks up (the time-base cache, the enclave settings record), after the foundation's hand-off
// header. Every lookup must stay inside the list, end, and leave the pass its usual length; the sanitizers
// watch the red zones around the list's memory.
//
// Input: entries until the input ends. Each entry starts with a kind byte:
//   0: raw HOB: type (2 bytes), length field (2), body size (1), body
//   1: time-base HOB with a lying length: length field (2), data size (1), data
//   2: enclave HOB with a lying length: length field (2), data size (1), data
//   3: well-formed GUID HOB: name choice (1: time base or enclave), data size (1), data
#include <cstring>
#include <optional>

#include "FuzzBoot.h"
#include "foundation/Foundation.h"
#include "security/Enclave.h"
#include "services/Guids.h"

namespace {

std::vector<uint8_t> Named(const EFI_GUID& name, std::vector<uint8_t> data) {
  std::vector<uint8_t> body(sizeof(name));
  std::memcpy(body.data(), &name, sizeof(name));
  body.insert(body.end(), data.begin(), data.end());
  return body;
}

// A rate taken from a well-formed cache is trusted by design; whatever the walk may take for one (a
// fuzzed name inside another HOB's body included) holds a rate of 1 to 5 GHz, so that the pass keeps its
// length and a finding is the walk's own.
void MakeEveryRatePlausible(uint8_t* list, size_t size) {
  for (const EFI_GUID* name : {&kTscFrequencyHobGuid}) {
    for (size_t at = 0; at + sizeof(EFI_GUID) <= size; ++at) {
      if (std::memcmp(list + at, name, sizeof(EFI_GUID)) != 0) continue;
      const size_t value = at + sizeof(EFI_GUID);
      if (value >= size) continue;
      uint64_t rate = 0;
      std::memcpy(&rate, list + value, std::min<size_t>(8, size - value));
      rate = 1'000'000'000ull + rate % 4'000'000'000ull;
      std::memcpy(list + value, &rate, std::min<size_t>(8, size - value));
    }
  }
}

uint16_t Get16(const std::vector<uint8_t>& list, size_t at) {
  return static_cast<uint16_t>(list[at] | (list[at + 1] << 8));
}

constexpr size_t kRecordSize = 26;   // the enclave settings record
constexpr size_t kEpochOffset = 10;  // its epoch words, which the launch block publishes

// The record the enclave lookup must take from the list, walked as the PI rules have it: from the hand-off
// header, each HOB by its length; a length below the header, or running past the list's end, or a GUID HOB
// too short for its name ends the walk; the first enclave HOB with room for a whole record gives it; none
// gives zeros. `list` is the list up to the end of the fuzzed entries; after them come only the boot's own
// HOBs, none an enclave record, up to `finalEnd` (the end-of-list HOB's offset when the boot ended, at or
// after where it was at the lookup). A walk that leaves the fuzzed entries other than at their end, yet
// stays before `finalEnd`, meets what the boot allocated before the lookup: no expectation then.
std::optional<std::vector<uint8_t>> ExpectedRecord(const std::vector<uint8_t>& list, size_t finalEnd) {
  const std::vector<uint8_t> none(kRecordSize, 0);
  size_t at = 0;
  while (at < list.size()) {
    if (at + sizeof(EFI_HOB_GENERIC_HEADER) > finalEnd) return none;
    if (list.size() - at < sizeof(EFI_HOB_GENERIC_HEADER)) return std::nullopt;
    const uint16_t type = Get16(list, at);
    const uint16_t length = Get16(list, at + 2);
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST || length < sizeof(EFI_HOB_GENERIC_HEADER)) return none;
    if (length > finalEnd - at) return none;  // past the list's end whenever the lookup ran
    if (length > list.size() - at) return std::nullopt;
    if (type == EFI_HOB_TYPE_GUID_EXTENSION) {
      if (length < sizeof(EFI_HOB_GUID_TYPE)) return none;
      if (std::memcmp(list.data() + at + 8, &kEnclaveSettingsHobGuid, sizeof(EFI_GUID)) == 0 &&
          length - sizeof(EFI_HOB_GUID_TYPE) >= kRecordSize) {
        const auto* data = list.data() + at + sizeof(EFI_HOB_GUID_TYPE);
        return std::vector<uint8_t>(data, data + kRecordSize);
      }
    }
    at += length;
  }
  return none;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader input(data, size);
  std::vector<uint8_t> fuzzedList;
  const auto result = fuzz::BootWith([&](sim::Machine& machine) {
    sim::Foundation& foundation = machine.GetFoundation();
    while (input.Remaining() > 0) {
      const uint8_t kind = input.Byte() % 4;
      bool placed = true;
      if (kind == 0) {
        const uint16_t type = input.Word();
        const uint16_t length = input.Word();
        placed = foundation.AppendRawHob(type, length, input.Bytes(input.Byte())) != nullptr;
      } else if (kind == 1 || kind == 2) {
        const EFI_GUID& name = kind == 1 ? kTscFrequencyHobGuid : kEnclaveSettingsHobGuid;
        const uint16_t length = input.Word();
        placed = foundation.AppendRawHob(EFI_HOB_TYPE_GUID_EXTENSION, length,
                                         Named(name, input.Bytes(input.Byte()))) != nullptr;
      } else {
        const EFI_GUID& name = input.Byte() % 2 == 0 ? kTscFrequencyHobGuid : kEnclaveSettingsHobGuid;
        placed = foundation.AppendGuidHob(name, input.Bytes(input.Byte())) != nullptr;
      }
      if (!placed) break;
    }
    auto* list = static_cast<uint8_t*>(foundation.HobList());
    const auto* handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(list);
    const auto fuzzedEnd = static_cast<size_t>(handoff->EfiEndOfHobList - reinterpret_cast<uintptr_t>(list));
    MakeEveryRatePlausible(list, fuzzedEnd);
    fuzzedList.assign(list, list + fuzzedEnd);
  });
  // Whatever the list holds, the pass publishes. A walk that cannot reach the cache measures again on
  // every delay (about 1 ms each, some ten delays in a pass); a cache taken from the list may run slower
  // or faster than the TSC, within the 1 to 5 GHz above.
  static const fuzz::Reference reference = fuzz::TakeReference([](sim::Machine&) {});
  fuzz::CheckPublished(result);
  fuzz::CheckTime(result, reference.timeNs, 0, 30'000'000);
  // The platform has no enclave variable: the lookup walks the list, and the policy publishes the record's
  // epoch words.
  const size_t finalEnd = result.machine->GetFoundation().StateMark()[3];
  if (const auto record = ExpectedRecord(fuzzedList, finalEnd)) {
    const sim::BlockSnapshot* launch = result.FindBlock("LaunchSecurityBlock");
    const sim::FieldSpec& epoch = fuzz::FindField("LaunchSecurityBlock", "EnclaveEpoch");
    const std::vector<uint8_t> want(record->begin() + kEpochOffset, record->end());
    if (launch == nullptr || launch->bytes.size() < epoch.offset + want.size() ||
        !std::equal(want.begin(), want.end(), launch->bytes.begin() + epoch.offset)) {
      fuzz::Violated("LaunchSecurityBlock.EnclaveEpoch is not the epoch words of the record the walk must take");
    }
  }
  return 0;
}

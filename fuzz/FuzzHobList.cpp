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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader input(data, size);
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
    MakeEveryRatePlausible(list,
                           static_cast<size_t>(handoff->EfiEndOfHobList - reinterpret_cast<uintptr_t>(list)));
  });
  // Whatever the list holds, the pass publishes. A walk that cannot reach the cache measures again on
  // every delay (about 1 ms each, some ten delays in a pass); a cache taken from the list may run slower
  // or faster than the TSC, within the 1 to 5 GHz above.
  static const fuzz::Reference reference = fuzz::TakeReference([](sim::Machine&) {});
  fuzz::CheckPublished(result);
  fuzz::CheckTime(result, reference.timeNs, 0, 30'000'000);
  return 0;
}

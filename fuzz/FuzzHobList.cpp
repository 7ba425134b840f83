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
#include "processor/TimeBase.h"
#include "security/Enclave.h"
#include "services/Guids.h"

namespace {

std::vector<uint8_t> NamedBody(const EFI_GUID& name, std::vector<uint8_t> data) {
  std::vector<uint8_t> body(sizeof(name));
  std::memcpy(body.data(), &name, sizeof(name));
  body.insert(body.end(), data.begin(), data.end());
  return body;
}

constexpr uint64_t kLowestRate = 100'000'000;  // the rates a client processor's counter can run at
constexpr uint64_t kHighestRate = 10'000'000'000ull;

// Whatever the walk may take for a rate (a fuzzed name inside another HOB's body included) is made one of
// three kinds, by its low two bits: a rate of 1 to 5 GHz (two in four), which a cache may hold, so that the
// pass keeps its length and a finding is the walk's own; a rate below the plausible range; or one above it
// (up to 2^64-1), which the module must pass over as if the HOB were not there.
uint64_t Reshaped(uint64_t rate) {
  switch (rate & 3) {
    case 2:
      return rate % kLowestRate;
    case 3:
      return kHighestRate + 1 + rate % (~0ull - kHighestRate);
    default:
      return 1'000'000'000ull + rate % 4'000'000'000ull;
  }
}

void ReshapeEveryRate(uint8_t* list, size_t size) {
  for (const EFI_GUID* name : {&kTscFrequencyHobGuid, &kAssumedTscFrequencyHobGuid}) {
    for (size_t at = 0; at + sizeof(EFI_GUID) <= size; ++at) {
      if (std::memcmp(list + at, name, sizeof(EFI_GUID)) != 0) continue;
      const size_t value = at + sizeof(EFI_GUID);
      if (value >= size) continue;
      uint64_t rate = 0;
      std::memcpy(&rate, list + value, std::min<size_t>(8, size - value));
      rate = Reshaped(rate);
      std::memcpy(list + value, &rate, std::min<size_t>(8, size - value));
    }
  }
}

bool Plausible(uint64_t rate) {
  return rate >= kLowestRate && rate <= kHighestRate;
}

// The end of the list as the enclave lookup saw it. The lookup asks for its variable first and, that
// failing, walks the list at once: a variable service installed ahead of the platform's (the module takes
// the first) notes the list's end at that very call and passes every call on to the platform's service
// (HOBs the pass creates later, the publication's pool block among them, come after that end).
struct LookupWatch {
  sim::Foundation* foundation = nullptr;
  const uint8_t* list = nullptr;
  std::optional<size_t> end;
};
LookupWatch watch;

EFI_STATUS EFIAPI WatchedGetVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI*, const CHAR16* name,
                                     const EFI_GUID* guid, uint32_t* attributes, UINTN* dataSize,
                                     void* data) {
  if (guid != nullptr && std::memcmp(guid, &kEnclaveSetupVariableGuid, sizeof(EFI_GUID)) == 0 && !watch.end) {
    const auto* handoff = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(watch.list);
    watch.end = static_cast<size_t>(handoff->EfiEndOfHobList - reinterpret_cast<uintptr_t>(watch.list));
  }
  const auto* platform = static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(
      watch.foundation->FindPpi(kReadOnlyVariable2PpiGuid, 1));
  if (platform == nullptr) fuzz::Violated("the platform's variable service is missing");
  return platform->GetVariable(platform, name, guid, attributes, dataSize, data);
}
EFI_STATUS EFIAPI WatchedNextVariableName(const EFI_PEI_READ_ONLY_VARIABLE2_PPI*, UINTN*, CHAR16*,
                                          EFI_GUID*) {
  return EFI_NOT_FOUND;
}
const EFI_PEI_READ_ONLY_VARIABLE2_PPI kWatchedVariables = {WatchedGetVariable, WatchedNextVariableName};
const EFI_PEI_PPI_DESCRIPTOR kWatchedVariablesDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kReadOnlyVariable2PpiGuid,
    const_cast<EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(&kWatchedVariables)};

uint16_t Get16(const std::vector<uint8_t>& list, size_t at) {
  return static_cast<uint16_t>(list[at] | (list[at + 1] << 8));
}

constexpr size_t kRecordSize = 26;   // the enclave settings record
constexpr size_t kEpochOffset = 10;  // its epoch words, which the launch block publishes

// How a walk of the list ends, walked as the PI rules have it: from the hand-off header, each HOB by its
// length; a length below the header, or running past the list's end, a GUID HOB too short for its name, or
// an end-of-list HOB before the end ends it early (Stopped). `list` is the list up to the end of the fuzzed
// entries; after them come only the boot's own HOBs (none a time-base cache or an enclave record before the
// module makes its cache) up to `finalEnd` (the end-of-list HOB's offset when the boot ended, at or after
// where it was at a lookup). A walk that leaves the fuzzed entries other than at their end, yet stays
// before `finalEnd`, meets what the boot allocated before the lookup: Unknown then. `visit` sees every GUID
// HOB with its name and returns true to end the walk there (Taken).
enum class WalkEnd { Taken, Reached, Stopped, Unknown };

template <typename Visit>
WalkEnd Walk(const std::vector<uint8_t>& list, size_t finalEnd, Visit visit) {
  size_t at = 0;
  while (at < list.size()) {
    if (at + sizeof(EFI_HOB_GENERIC_HEADER) > finalEnd) return WalkEnd::Stopped;
    if (list.size() - at < sizeof(EFI_HOB_GENERIC_HEADER)) return WalkEnd::Unknown;
    const uint16_t type = Get16(list, at);
    const uint16_t length = Get16(list, at + 2);
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST || length < sizeof(EFI_HOB_GENERIC_HEADER))
      return WalkEnd::Stopped;
    if (length > finalEnd - at) return WalkEnd::Stopped;  // past the list's end whenever the lookup ran
    if (length > list.size() - at) return WalkEnd::Unknown;
    if (type == EFI_HOB_TYPE_GUID_EXTENSION) {
      if (length < sizeof(EFI_HOB_GUID_TYPE)) return WalkEnd::Stopped;
      if (visit(list.data() + at, length)) return WalkEnd::Taken;
    }
    at += length;
  }
  return WalkEnd::Reached;
}

bool Named(const uint8_t* hob, const EFI_GUID& name) {
  return std::memcmp(hob + 8, &name, sizeof(EFI_GUID)) == 0;
}

// The record the enclave lookup must take from the list: the first enclave HOB with room for a whole
// record; none gives zeros. `lookupEnd` is where the list ended when the lookup walked it.
std::optional<std::vector<uint8_t>> ExpectedRecord(const std::vector<uint8_t>& list, size_t lookupEnd) {
  std::optional<std::vector<uint8_t>> record;
  const WalkEnd end = Walk(list, lookupEnd, [&](const uint8_t* hob, uint16_t length) {
    if (!Named(hob, kEnclaveSettingsHobGuid) || length - sizeof(EFI_HOB_GUID_TYPE) < kRecordSize)
      return false;
    record.emplace(hob + sizeof(EFI_HOB_GUID_TYPE), hob + sizeof(EFI_HOB_GUID_TYPE) + kRecordSize);
    return true;
  });
  if (end == WalkEnd::Unknown) return std::nullopt;
  return end == WalkEnd::Taken ? *record : std::vector<uint8_t>(kRecordSize, 0);
}

// What the time base must make of the list at its first delay: the rate of the first cache under the
// public name with 8 data bytes and a plausible rate, else the first such under the module's own name (a
// rate to take); none, with the walk at the list's end: a measurement and one new cache; none, with the
// walk stopped early: no measurement, no cache, the 4 GHz fallback for every delay.
struct TimeBaseExpectation {
  WalkEnd end;
  uint64_t rate = 0;  // when Taken
};

TimeBaseExpectation ExpectedTimeBase(const std::vector<uint8_t>& list, size_t finalEnd) {
  std::optional<uint64_t> named[2];
  const EFI_GUID* names[2] = {&kTscFrequencyHobGuid, &kAssumedTscFrequencyHobGuid};
  const WalkEnd end = Walk(list, finalEnd, [&](const uint8_t* hob, uint16_t length) {
    for (int i = 0; i < 2; ++i) {
      if (named[i] || !Named(hob, *names[i]) || length - sizeof(EFI_HOB_GUID_TYPE) < 8) continue;
      uint64_t rate = 0;
      std::memcpy(&rate, hob + sizeof(EFI_HOB_GUID_TYPE), sizeof(rate));
      if (Plausible(rate)) named[i] = rate;
    }
    return named[0].has_value();  // the public name is searched first, over the whole list
  });
  if (end == WalkEnd::Unknown) return {end};
  if (named[0]) return {WalkEnd::Taken, *named[0]};
  if (named[1]) return {WalkEnd::Taken, *named[1]};
  return {end};
}

// The time-base caches (GUID HOBs under either name) among the HOBs the boot itself added to the list, from
// `from` (the end of the fuzzed entries) to `to` (the list's end when the boot ended). The boot's HOBs come
// from the foundation and are well formed, so they are walked by their headers: the names' bytes inside
// another HOB's body (a pool block holding a copy of fuzzed data) are not a cache.
size_t TimeBaseHobsIn(const uint8_t* list, size_t from, size_t to) {
  size_t found = 0;
  for (size_t at = from; at + sizeof(EFI_HOB_GENERIC_HEADER) <= to;) {
    const auto* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(list + at);
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header->HobLength < sizeof(*header)) break;
    if (header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && header->HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
      found += Named(list + at, kTscFrequencyHobGuid) || Named(list + at, kAssumedTscFrequencyHobGuid);
    }
    at += header->HobLength;
  }
  return found;
}

uint64_t DelayExclusiveNs(const sim::BootResult& result) {
  for (const auto& wait : result.machine->Waits()) {
    if (wait.name == "delay") return wait.exclusiveNs;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reference boots first: a boot's memory (its HOB list included) is handed to the next machine, so
  // the fuzzed boot's list must be the last one made before it is read.
  static const sim::BootResult referenceBoot = fuzz::BootWith([](sim::Machine&) {});
  static const uint64_t referenceDelayNs = DelayExclusiveNs(referenceBoot);
  static const uint64_t tscHz =
      sim::PlatformDescription::Default().Root().Table("cpu").Unsigned("tsc_hz", 0, ~0ull);
  std::vector<uint8_t> fuzzedList;
  // With PEISIM_FUZZ_IMAGE the image boots the same list after the host build: each boot reads the input
  // from its start and watches its own lookups; the checks below are of the host build's boot.
  int boots = 0;
  std::optional<size_t> hostLookupEnd;
  const auto result = fuzz::BootWith(
      [&](sim::Machine& machine) {
        if (boots++ == 1) hostLookupEnd = watch.end;
        fuzz::InputReader input(data, size);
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
                                             NamedBody(name, input.Bytes(input.Byte()))) != nullptr;
          } else {
            const EFI_GUID& name = input.Byte() % 2 == 0 ? kTscFrequencyHobGuid : kEnclaveSettingsHobGuid;
            placed = foundation.AppendGuidHob(name, input.Bytes(input.Byte())) != nullptr;
          }
          if (!placed) break;
        }
        auto* list = static_cast<uint8_t*>(foundation.HobList());
        const auto* handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(list);
        const auto fuzzedEnd =
            static_cast<size_t>(handoff->EfiEndOfHobList - reinterpret_cast<uintptr_t>(list));
        ReshapeEveryRate(list, fuzzedEnd);
        if (boots == 1) fuzzedList.assign(list, list + fuzzedEnd);
        watch = {&foundation, list, std::nullopt};
        if (EfiError(foundation.InstallPpi(&kWatchedVariablesDescriptor)))
          fuzz::Violated("cannot install the watch");
      },
      fuzz::BasePlatform(), nullptr,
      [&](const sim::BootResult& host) {
        // A walk that leaves the fuzzed entries before their end meets the boot's own later HOBs, whose bytes
        // hold the module's addresses: each engine's walk may then end its own way.
        const size_t hostEnd = host.machine->GetFoundation().StateMark()[3];
        const bool intoTheBootsOwn = ExpectedTimeBase(fuzzedList, hostEnd).end == WalkEnd::Unknown ||
                                     !watch.end || !ExpectedRecord(fuzzedList, *watch.end);
        return intoTheBootsOwn ? fuzz::EngineComparison::OutcomeOnly : fuzz::EngineComparison::Everything;
      });
  if (boots > 1) watch.end = hostLookupEnd;
  // Whatever the list holds, the pass publishes. A cache taken from the list may run slower or faster
  // than the TSC, within the 1 to 5 GHz above; a walk stopped early waits at the 4 GHz fallback.
  fuzz::CheckPublished(result);
  fuzz::CheckTime(result, referenceBoot.virtualTimeNs, 0, 30'000'000);
  const size_t finalEnd = result.machine->GetFoundation().StateMark()[3];
  // The time base: it takes a plausible cache, else measures once into a cache of its own, unless its walk
  // stops early, where a cache at the end would never be found again: no cache, no measurement then. The
  // delays' own time (without the measurement) follows the rate used against the counter's.
  const TimeBaseExpectation timeBase = ExpectedTimeBase(fuzzedList, finalEnd);
  if (timeBase.end != WalkEnd::Unknown) {
    const auto* list = static_cast<const uint8_t*>(result.machine->GetFoundation().HobList());
    const size_t made = TimeBaseHobsIn(list, fuzzedList.size(), finalEnd);
    if (timeBase.end == WalkEnd::Reached ? made > 1 : made != 0) {
      fuzz::Violated(fmt::format("the boot made {} time-base caches; its walk {}", made,
                                 timeBase.end == WalkEnd::Taken     ? "took a cache from the list"
                                 : timeBase.end == WalkEnd::Stopped ? "stopped before the list's end"
                                                                    : "reached the list's end"));
    }
    const double rate = timeBase.end == WalkEnd::Taken     ? static_cast<double>(timeBase.rate)
                        : timeBase.end == WalkEnd::Stopped ? 4e9
                                                           : static_cast<double>(tscHz);
    const double want = static_cast<double>(referenceDelayNs) * rate / static_cast<double>(tscHz);
    const double got = static_cast<double>(DelayExclusiveNs(result));
    if (got < want * 0.9 || got > want * 1.1 + 100'000) {
      fuzz::Violated(
          fmt::format("the delays took {:.0f} ns, expected {:.0f} ns at {:.0f} Hz", got, want, rate));
    }
  }
  // The platform has no enclave variable: the lookup walks the list, as far as it reached when the lookup
  // ran, and the policy publishes the record's epoch words.
  if (!watch.end) fuzz::Violated("the enclave lookup never asked for its variable");
  if (const auto record = ExpectedRecord(fuzzedList, *watch.end)) {
    const sim::BlockSnapshot* launch = result.FindBlock("LaunchSecurityBlock");
    const sim::FieldSpec& epoch = fuzz::FindField("LaunchSecurityBlock", "EnclaveEpoch");
    const std::vector<uint8_t> want(record->begin() + kEpochOffset, record->end());
    if (launch == nullptr || launch->bytes.size() < epoch.offset + want.size() ||
        !std::equal(want.begin(), want.end(), launch->bytes.begin() + epoch.offset)) {
      fuzz::Violated(
          "LaunchSecurityBlock.EnclaveEpoch is not the epoch words of the record the walk must take");
    }
  }
  return 0;
}

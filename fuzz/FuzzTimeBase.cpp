// The time base's cache: the TSC rate measured against the ACPI timer is kept in a GUID HOB under the
// name later stages trust as a measurement; a rate assumed because the timer gave none is kept under a
// name of its own. Whether the timer can give one is decided here from the platform alone.
//
// Input: byte 0 bit 0 a dead timer (frozen at its start), bit 1 a cache left by an earlier module under
// the measured name, bit 2 one under the assumed name; bytes 1-3 the timer's start value (24 bits);
// bytes 4-5 the TSC rate in MHz (taken as 100 + value % 4900).
#include <cstring>

#include "FuzzBoot.h"
#include "foundation/Foundation.h"
#include "processor/TimeBase.h"
#include "services/Guids.h"

namespace {

constexpr uint64_t kAssumedRate = 4'000'000'000ull;  // what a dead timer leaves the boot to run on

struct Cache {
  bool measuredName;
  uint64_t rate;
};

// Every frequency cache in the list, by name and rate, walked from the hand-off header to its end.
std::vector<Cache> CachesOf(const sim::Machine& machine) {
  std::vector<Cache> caches;
  const auto* list =
      static_cast<const uint8_t*>(const_cast<sim::Machine&>(machine).GetFoundation().HobList());
  const auto* handoff = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(list);
  const auto end = static_cast<size_t>(handoff->EfiEndOfHobList - reinterpret_cast<uintptr_t>(list));
  for (size_t at = 0; at + sizeof(EFI_HOB_GENERIC_HEADER) <= end;) {
    uint16_t type = 0, length = 0;
    std::memcpy(&type, list + at, 2);
    std::memcpy(&length, list + at + 2, 2);
    if (length < sizeof(EFI_HOB_GENERIC_HEADER)) fuzz::Violated("the boot's own HOB list is malformed");
    if (type == EFI_HOB_TYPE_GUID_EXTENSION && length >= kTscFrequencyHobLength) {
      const bool measured = std::memcmp(list + at + 8, &kTscFrequencyHobGuid, sizeof(EFI_GUID)) == 0;
      const bool assumed = std::memcmp(list + at + 8, &kAssumedTscFrequencyHobGuid, sizeof(EFI_GUID)) == 0;
      if (measured || assumed) {
        uint64_t rate = 0;
        std::memcpy(&rate, list + at + kTscFrequencyHobValueOffset, sizeof(rate));
        caches.push_back({measured, rate});
      }
    }
    at += length;
  }
  return caches;
}

std::vector<uint8_t> RateData(uint64_t rate) {
  return fuzz::LittleEndian(rate, 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const bool dead = (data[0] & 1) != 0;
  const bool leftMeasured = (data[0] & 2) != 0;
  const bool leftAssumed = (data[0] & 4) != 0;
  const uint32_t start = data[1] | (data[2] << 8) | (data[3] << 16);
  const uint64_t tscHz = (100 + (data[4] | (data[5] << 8)) % 4900) * 1'000'000ull;
  sim::PlatformDescription description = fuzz::BasePlatform();
  description.Define("pm_timer.dead", dead ? "true" : "false");
  description.Define("pm_timer.start", std::to_string(start));
  description.Define("cpu.tsc_hz", std::to_string(tscHz));
  // Rates an earlier module left: any plausible one is trusted as it stands.
  constexpr uint64_t kLeftMeasured = 1'500'000'000ull, kLeftAssumed = 3'000'000'000ull;
  const auto result = fuzz::BootWith(
      [&](sim::Machine& machine) {
        sim::Foundation& foundation = machine.GetFoundation();
        if (leftMeasured) foundation.AppendGuidHob(kTscFrequencyHobGuid, RateData(kLeftMeasured));
        if (leftAssumed) foundation.AppendGuidHob(kAssumedTscFrequencyHobGuid, RateData(kLeftAssumed));
      },
      description);
  fuzz::CheckPublished(result);

  const std::vector<Cache> caches = CachesOf(*result.machine);
  const size_t left = (leftMeasured ? 1 : 0) + (leftAssumed ? 1 : 0);
  if (left > 0) {
    // A cache found is used, under either name: nothing is measured and nothing added.
    if (caches.size() != left)
      fuzz::Violated(fmt::format("{} caches after a boot that found one", caches.size()));
    return 0;
  }
  if (caches.size() != 1)
    fuzz::Violated(fmt::format("{} frequency caches after the boot, not one", caches.size()));
  const Cache& cache = caches.front();
  if (dead) {
    // No measurement: the assumed rate, under the name no later stage takes for a measurement.
    if (cache.measuredName) fuzz::Violated("a dead timer's assumed rate is cached under the measured name");
    if (cache.rate != kAssumedRate)
      fuzz::Violated(fmt::format("a dead timer leaves a rate of {}", cache.rate));
  } else {
    if (!cache.measuredName) fuzz::Violated("a running timer's measurement is cached under the assumed name");
    // One millisecond of the timer against the counter: within a few parts per thousand of the true rate.
    if (cache.rate < tscHz - tscHz / 200 || cache.rate > tscHz + tscHz / 200) {
      fuzz::Violated(fmt::format("measured {} Hz of a {} Hz counter", cache.rate, tscHz));
    }
  }
  return 0;
}

// The time-stamp-counter time base: measured once against the ACPI timer, cached in a GUID HOB.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pi/PiTypes.h"

#pragma pack(push, 1)
// The GUID-extension HOB that caches the TSC frequency for the rest of the boot.
struct TscFrequencyHob {
  EFI_HOB_GUID_TYPE Header;  // type 0x0004, length 0x20, name kTscFrequencyHobGuid (measured) or
                             // kAssumedTscFrequencyHobGuid (the fallback of a dead timer)
  uint64_t Frequency;        // TSC ticks per second
};
#pragma pack(pop)
static_assert(sizeof(TscFrequencyHob) == 0x20);
static_assert(offsetof(TscFrequencyHob, Header) == 0);
static_assert(offsetof(TscFrequencyHob, Frequency) == 0x18);

// The name of the same HOB when it holds the frequency assumed for a timer that gave no measurement: only
// this module reads it, so that no later stage takes the assumption for a measured rate.
inline constexpr EFI_GUID kAssumedTscFrequencyHobGuid = {
    0x1E9379B2, 0x9FC4, 0x4B7D, {0xA3, 0x5B, 0x71, 0x09, 0xCF, 0x0D, 0xC6, 0xC8}};

constexpr uint16_t kTscFrequencyHobLength = sizeof(TscFrequencyHob);
constexpr uint32_t kTscFrequencyHobValueOffset = offsetof(TscFrequencyHob, Frequency);

uint32_t DelayMicroseconds(uint32_t microseconds);
uint64_t TscFrequency();
uint64_t MeasureTscFrequency();
void WaitTscTicks(uint64_t ticks);
uint8_t ReadAcpiControl();
uint16_t ReadAcpiBase();
uint16_t WriteAcpiBase();

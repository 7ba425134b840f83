// The time-stamp-counter time base: measured once against the ACPI timer, cached in a GUID HOB.
#pragma once

#include <cstdint>

uint32_t DelayMicroseconds(uint32_t microseconds);
uint64_t TscFrequency();
uint64_t MeasureTscFrequency();
void WaitTscTicks(uint64_t ticks);
uint8_t ReadAcpiControl();
uint16_t ReadAcpiBase();
uint16_t WriteAcpiBase();

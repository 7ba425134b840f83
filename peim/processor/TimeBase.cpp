#include "processor/TimeBase.h"

// Placeholder until this routine is built: keeps the pass linkable and inert.
uint32_t DelayMicroseconds(uint32_t microseconds) { return microseconds; }
uint64_t TscFrequency() { return 0; }
uint64_t MeasureTscFrequency() { return 0; }
void WaitTscTicks(uint64_t) {}
uint8_t ReadAcpiControl() { return 0; }
uint16_t ReadAcpiBase() { return 0; }
uint16_t WriteAcpiBase() { return 0x1800; }

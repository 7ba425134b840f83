// The TPM's FIFO interface at 0xFED40000 for the test modules: one command, one response, through
// locality 0 (requested when it is not active). Polls count turns, not time: there is no time base here.
#pragma once

#include <cstdint>

#include "cpu/Cpu.h"

namespace qemu_test {

constexpr uint32_t kTis = 0xFED40000;
constexpr uint8_t kStsValid = 0x80, kCommandReady = 0x40, kTpmGo = 0x20, kDataAvail = 0x10, kExpect = 0x08;
constexpr uint32_t kPollTurns = 20'000'000;

inline bool TisWait(uint8_t mask, uint8_t clear) {
  for (uint32_t turn = 0; turn < kPollTurns; ++turn) {
    const uint8_t status = MmioRead8(kTis + 0x18);
    if ((status & mask) == mask && (status & clear) == 0) return true;
    CpuPause();
  }
  return false;
}

inline uint32_t TisBurst() {
  for (uint32_t turn = 0; turn < kPollTurns; ++turn) {
    const uint32_t burst = MmioRead8(kTis + 0x19) | (MmioRead8(kTis + 0x1A) << 8);
    if (burst != 0) return burst;
    CpuPause();
  }
  return 0;
}

// Makes locality 0 the active one: TPM_ACCESS requestUse, then activeLocality.
inline bool TisClaimLocality() {
  constexpr uint8_t kActiveLocality = 0x20, kRequestUse = 0x02;
  if ((MmioRead8(kTis) & kActiveLocality) != 0) return true;
  MmioWrite8(kTis, kRequestUse);
  for (uint32_t turn = 0; turn < kPollTurns; ++turn) {
    if ((MmioRead8(kTis) & kActiveLocality) != 0) return true;
    CpuPause();
  }
  return false;
}

// Returns the response's length, 0 when the exchange failed.
inline uint32_t TisExchange(const uint8_t* command, uint32_t length, uint8_t* response, uint32_t capacity) {
  if (!TisClaimLocality()) return 0;
  MmioWrite8(kTis + 0x18, kCommandReady);
  if (!TisWait(kCommandReady, 0)) return 0;
  for (uint32_t sent = 0; sent < length;) {
    for (uint32_t burst = TisBurst(); burst > 0 && sent < length; --burst)
      MmioWrite8(kTis + 0x24, command[sent++]);
    if (sent < length && !TisWait(kStsValid | kExpect, 0)) return 0;
  }
  if (!TisWait(kStsValid, kExpect)) return 0;
  MmioWrite8(kTis + 0x18, kTpmGo);
  if (!TisWait(kStsValid | kDataAvail, 0)) return 0;
  uint32_t received = 0;
  uint32_t total = 10;
  while (received < total && received < capacity) {
    for (uint32_t burst = TisBurst(); burst > 0 && received < total && received < capacity; --burst) {
      response[received++] = MmioRead8(kTis + 0x24);
      if (received == 6) total = (response[2] << 24) | (response[3] << 16) | (response[4] << 8) | response[5];
    }
  }
  MmioWrite8(kTis + 0x18, kCommandReady);
  return received;
}

}  // namespace qemu_test

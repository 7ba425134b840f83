// Text output of the test modules: the QEMU debug console on port 0x402, and the exit port that ends the
// emulator. Everything is written byte by byte; there is no runtime library to format with.
#pragma once

#include <cstdint>

#include "cpu/Cpu.h"

namespace qemu_test {

constexpr uint16_t kDebugPort = 0x402;
constexpr uint16_t kExitPort = 0xF4;

inline void PutChar(char c) {
  IoWrite8(kDebugPort, static_cast<uint8_t>(c));
}

inline void PutText(const char* text) {
  while (*text != 0) PutChar(*text++);
}

inline void PutHex(uint64_t value, int digits) {
  for (int digit = digits - 1; digit >= 0; --digit) {
    PutChar("0123456789abcdef"[(value >> (digit * 4)) & 0xF]);
  }
}

inline void PutBytes(const void* data, uint32_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < size; ++i) PutHex(bytes[i], 2);
}

// Writing value v to the exit device ends QEMU with status (v << 1) | 1.
[[noreturn]] inline void ExitEmulator(uint8_t value) {
  IoWrite8(kExitPort, value);
  CpuDeadLoop();
}

}  // namespace qemu_test

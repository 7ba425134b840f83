// The emulator's firmware configuration interface: a selector port (16-bit, 0x510) picks an item, the data
// port (8-bit, 0x511) streams its bytes. Item 0x19 is the directory of named files: a big-endian 32-bit
// count, then 64-byte entries (big-endian size and selector, a reserved word, a 56-byte name). The test
// modules take per-boot inputs from named files ("-fw_cfg name=opt/...,file=..."), so that one firmware
// image serves every case.
#pragma once

#include <cstdint>

#include "cpu/Cpu.h"

namespace qemu_test {

constexpr uint16_t kFwCfgSelectorPort = 0x510;
constexpr uint16_t kFwCfgDataPort = 0x511;
constexpr uint16_t kFwCfgFileDirectory = 0x19;

inline uint32_t FwCfgReadBigEndian(int bytes) {
  uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | IoRead8(kFwCfgDataPort);
  return value;
}

// Copies up to capacity bytes of the named file into buffer; returns the file's size, or -1 when the
// emulator has no such file.
inline int32_t FwCfgReadFile(const char* name, uint8_t* buffer, uint32_t capacity) {
  IoWrite16(kFwCfgSelectorPort, kFwCfgFileDirectory);
  const uint32_t count = FwCfgReadBigEndian(4);
  for (uint32_t entry = 0; entry < count; ++entry) {
    const uint32_t size = FwCfgReadBigEndian(4);
    const uint16_t selector = static_cast<uint16_t>(FwCfgReadBigEndian(2));
    FwCfgReadBigEndian(2);
    bool same = true;
    const char* wanted = name;
    for (int i = 0; i < 56; ++i) {
      const char c = static_cast<char>(IoRead8(kFwCfgDataPort));
      if (same && c != *wanted) same = false;
      if (same && c == 0) break;
      if (*wanted != 0) ++wanted;
    }
    if (!same) continue;
    IoWrite16(kFwCfgSelectorPort, selector);
    for (uint32_t i = 0; i < size && i < capacity; ++i) buffer[i] = IoRead8(kFwCfgDataPort);
    return static_cast<int32_t>(size);
  }
  return -1;
}

}  // namespace qemu_test

// Memory, bit and arithmetic helpers used by every other routine of the module instead of any library.
// None of them fails or checks its pointers; callers pass valid buffers.
// Folder support/: the leaves (byte movers, bit and arithmetic helpers, SHA-256); includes only pi/.
#pragma once

#include <cstdint>

void* CopyBytes(void* destination, const void* source, uint32_t length);
void* MoveBytes(void* destination, const void* source, uint32_t length);
void* ZeroBytes(void* buffer, uint32_t length);
void* FillBytes(void* buffer, uint8_t value, uint32_t count);
uint32_t ByteSwap32(uint32_t value);
uint64_t DivideU64ByU32(uint64_t dividend, uint32_t divisor, uint32_t* remainder);

// Unaligned little-endian reads of setup and table data.
inline uint16_t ReadUnaligned16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}
inline uint32_t ReadUnaligned32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// Unaligned big-endian reads of TPM responses and hash input (the compiler makes each a load and a swap).
inline uint16_t ReadBigEndian16(const uint8_t* bytes) {
  return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}
inline uint32_t ReadBigEndian32(const uint8_t* bytes) {
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

// A field of bits Low..High (inclusive) inside a 32-bit word.
struct BitRange {
  uint8_t Low;
  uint8_t High;
  // Always expanded where used: with the constant ranges of the callers each use folds to two immediates.
  // Without a test for the full-word range, every use is one straight line (no shift by 32).
  [[gnu::always_inline]] constexpr uint32_t Mask() const {
    return (0xFFFFFFFFu >> (31 - (High - Low))) << Low;
  }
};

// Replaces the bits of `range` in `word` with the low bits of `value`; every other bit is kept.
[[gnu::always_inline]] constexpr uint32_t WithBits(uint32_t word, BitRange range, uint32_t value) {
  return (word & ~range.Mask()) | ((value << range.Low) & range.Mask());
}
[[gnu::always_inline]] constexpr uint32_t GetBits(uint32_t word, BitRange range) {
  return (word & range.Mask()) >> range.Low;
}

#include "support/MemoryHelpers.h"

// The string instructions serve the image and the plain host build. Under the address sanitizer the byte
// loops stay: it checks every store a compiled loop makes, and none an instruction written by hand makes.
#if defined(__SANITIZE_ADDRESS__)
#define STRING_MOVES 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STRING_MOVES 0
#endif
#endif
#if !defined(STRING_MOVES) && defined(__i386__)
#define STRING_MOVES 1
#elif !defined(STRING_MOVES)
#define STRING_MOVES 0
#endif

void* CopyBytes(void* destination, const void* source, uint32_t length) {
  if (length == 0 || destination == source) return destination;
  return MoveBytes(destination, source, length);
}

void* MoveBytes(void* destination, const void* source, uint32_t length) {
  auto* to = static_cast<uint8_t*>(destination);
  const auto* from = static_cast<const uint8_t*>(source);
  const uintptr_t toAddress = reinterpret_cast<uintptr_t>(to);
  const uintptr_t fromAddress = reinterpret_cast<uintptr_t>(from);
  if (length == 0) return destination;
  // Forward unless the destination starts inside the source range above its start: a forward copy reads
  // each unit before anything at or above it is written, so it is also safe for a destination below.
  if (fromAddress >= toAddress || fromAddress + length - 1 < toAddress) {
    const uint32_t units = length / 4;
#if STRING_MOVES
    // The processor's string move does the same 4-byte units in the same order, in a few bytes of code
    // and at its own speed (the direction flag is clear at every call, as the calling convention says).
    uint32_t count = units;
    uint8_t* toCursor = to;
    const uint8_t* fromCursor = from;
    __asm__ volatile("rep movsl" : "+D"(toCursor), "+S"(fromCursor), "+c"(count) : : "memory");
#else
    for (uint32_t i = 0; i < units; ++i) {
      uint32_t unit;
      __builtin_memcpy(&unit, from + 4 * i, 4);  // fixed size: always expanded inline
      __builtin_memcpy(to + 4 * i, &unit, 4);
    }
#endif
    for (uint32_t i = units * 4; i < length; ++i) to[i] = from[i];
  } else {
    for (uint32_t i = length; i > 0; --i) to[i - 1] = from[i - 1];
  }
  return destination;
}

void* ZeroBytes(void* buffer, uint32_t length) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  const uint32_t units = length / 4;
#if STRING_MOVES
  uint32_t count = units;
  uint8_t* cursor = bytes;
  __asm__ volatile("rep stosl" : "+D"(cursor), "+c"(count) : "a"(0u) : "memory");
#else
  const uint32_t zero = 0;
  for (uint32_t i = 0; i < units; ++i) __builtin_memcpy(bytes + 4 * i, &zero, 4);
#endif
  for (uint32_t i = units * 4; i < length; ++i) bytes[i] = 0;
  return buffer;
}

void* FillBytes(void* buffer, uint8_t value, uint32_t count) {
  auto* bytes = static_cast<volatile uint8_t*>(buffer);  // one byte at a time, lowest address first
  for (uint32_t i = 0; i < count; ++i) bytes[i] = value;
  return buffer;
}

uint32_t ByteSwap32(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) | (value << 24);
}

// Two-step long division on 32-bit hardware division, so that no 64-by-64 library helper is needed.
uint64_t DivideU64ByU32(uint64_t dividend, uint32_t divisor, uint32_t* remainder) {
  const uint32_t high = static_cast<uint32_t>(dividend >> 32);
  const uint32_t low = static_cast<uint32_t>(dividend);
  const uint32_t quotientHigh = high / divisor;
  uint32_t carry = high % divisor;
  uint32_t quotientLow;
  uint32_t finalRemainder;
#if defined(__i386__)
  // carry < divisor, so the 64-by-32 division of (carry:low) cannot overflow.
  __asm__("divl %4" : "=a"(quotientLow), "=d"(finalRemainder) : "a"(low), "d"(carry), "rm"(divisor));
#else
  const uint64_t step = (static_cast<uint64_t>(carry) << 32) | low;
  quotientLow = static_cast<uint32_t>(step / divisor);
  finalRemainder = static_cast<uint32_t>(step % divisor);
#endif
  if (remainder != nullptr) *remainder = finalRemainder;
  return (static_cast<uint64_t>(quotientHigh) << 32) | quotientLow;
}

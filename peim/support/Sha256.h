// SHA-256 (FIPS 180-4) of one message in memory. The digest whose state lives in pool memory is
// services/PoolDigest.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pi/PiTypes.h"

constexpr uint32_t kSha256ContextSize = 112;
constexpr uint32_t kSha256DigestSize = 32;

#pragma pack(push, 1)
struct Sha256State {
  uint32_t hash[8];
  uint8_t block[64];     // the message's last bytes with the padding and the bit count
  uint8_t reserved[16];  // pads the state to the 112 bytes that the digest wipes
};
#pragma pack(pop)
static_assert(sizeof(Sha256State) == kSha256ContextSize);
static_assert(offsetof(Sha256State, hash) == 0);
static_assert(offsetof(Sha256State, block) == 32);
static_assert(offsetof(Sha256State, reserved) == 96);

// The digest of `size` bytes at `data` into `digest` (32 bytes). Whole blocks are hashed where they lie;
// `state` holds the working values and is wiped whole before the call returns, so that no message bytes
// or intermediate hash words outlive it. None of the pointers may be null.
void Sha256OneShot(Sha256State* state, const uint8_t* data, uint32_t size, uint8_t* digest);

// SHA-256 (FIPS 180-4) in two layers: a core with its own codes and a boolean layer. The one-shot digest,
// whose state lives in pool memory, is services/PoolDigest.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pi/PiTypes.h"

constexpr int32_t kSha256NullPointer = -6001;
constexpr uint32_t kSha256ContextSize = 112;
constexpr uint32_t kSha256DigestSize = 32;

#pragma pack(push, 1)
struct Sha256State {
  uint32_t hash[8];
  uint64_t length;
  int32_t buffered;
  uint8_t block[64];
  uint8_t reserved[4];  // pads the state to the 112 bytes that the final step wipes
};
#pragma pack(pop)
static_assert(sizeof(Sha256State) == kSha256ContextSize);
static_assert(offsetof(Sha256State, hash) == 0);
static_assert(offsetof(Sha256State, length) == 32);
static_assert(offsetof(Sha256State, buffered) == 40);
static_assert(offsetof(Sha256State, block) == 44);
static_assert(offsetof(Sha256State, reserved) == 108);

int32_t Sha256CoreInit(Sha256State* state);
int32_t Sha256CoreUpdate(Sha256State* state, const uint8_t* data, uint32_t length);
int32_t Sha256CoreFinal(Sha256State* state, uint8_t* digest, int32_t digestLength);
void Sha256Compress(Sha256State* state, const uint8_t* block);

uint32_t Sha256ContextSize();
bool Sha256Init(Sha256State* state);
bool Sha256Update(Sha256State* state, const uint8_t* data, uint32_t size);
bool Sha256Final(Sha256State* state, uint8_t* digest);

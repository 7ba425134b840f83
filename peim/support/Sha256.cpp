#include "support/Sha256.h"

#include "support/MemoryHelpers.h"

namespace {

constexpr uint32_t kInitialHash[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t kBlockSize = 64;
constexpr uint32_t kLengthPosition = 56;  // the 64-bit bit count fills bytes 56..63 of the last block

inline uint32_t RotateRight(uint32_t value, unsigned count) {
  return (value >> count) | (value << (32 - count));
}

// One loop over the 64 steps. The message schedule lives in a ring of its last 16 words: from step 16 on,
// word t is computed in the place of word t - 16, the one it replaces. The working variables a..h are
// work[0]..work[7]; each step moves them down by one place.
void Compress(Sha256State* state, const uint8_t* block) {
  uint32_t schedule[16];
  uint32_t work[8];
  for (uint32_t i = 0; i < 8; ++i) work[i] = state->hash[i];
  for (uint32_t t = 0; t < 64; ++t) {
    uint32_t& word = schedule[t % 16];
    if (t < 16) {
      word = ReadBigEndian32(block + 4 * t);
    } else {
      const uint32_t w15 = schedule[(t - 15) % 16];
      const uint32_t w2 = schedule[(t - 2) % 16];
      const uint32_t sigma0 = RotateRight(w15, 7) ^ RotateRight(w15, 18) ^ (w15 >> 3);
      const uint32_t sigma1 = RotateRight(w2, 17) ^ RotateRight(w2, 19) ^ (w2 >> 10);
      word += sigma1 + schedule[(t - 7) % 16] + sigma0;
    }
    const uint32_t a = work[0], b = work[1], c = work[2], e = work[4], f = work[5], g = work[6];
    const uint32_t sum1 = RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25);
    const uint32_t choose = (e & f) ^ (~e & g);
    const uint32_t temp1 = work[7] + sum1 + choose + kRoundConstants[t] + word;
    const uint32_t sum0 = RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22);
    const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    for (uint32_t i = 7; i > 0; --i) work[i] = work[i - 1];
    work[4] += temp1;
    work[0] = temp1 + sum0 + majority;
  }
  for (uint32_t i = 0; i < 8; ++i) state->hash[i] += work[i];
}

}  // namespace

void Sha256OneShot(Sha256State* state, const uint8_t* data, uint32_t size, uint8_t* digest) {
  CopyBytes(state->hash, kInitialHash, sizeof(kInitialHash));
  uint32_t left = size;
  for (; left >= kBlockSize; left -= kBlockSize, data += kBlockSize) Compress(state, data);
  // The tail, the 0x80 that ends the message, zeros, and the bit count in the last eight bytes: one block,
  // or two when the tail leaves no room for the count.
  FillBytes(state->block, 0, kBlockSize);
  CopyBytes(state->block, data, left);
  state->block[left] = 0x80;
  if (left >= kLengthPosition) {
    Compress(state, state->block);
    FillBytes(state->block, 0, kBlockSize);
  }
  uint64_t bits = uint64_t{size} << 3;
  for (uint32_t i = 1; i <= 8; ++i, bits >>= 8) state->block[kBlockSize - i] = static_cast<uint8_t>(bits);
  Compress(state, state->block);
  // Each hash word goes out most significant byte first.
  for (uint32_t i = 0; i < kSha256DigestSize; ++i)
    digest[i] = static_cast<uint8_t>(state->hash[i / 4] >> (24 - 8 * (i % 4)));
  FillBytes(state, 0, kSha256ContextSize);
}

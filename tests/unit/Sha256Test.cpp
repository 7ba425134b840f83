/*
 * Checks the SHA-256 code along two paths: DirectDigest runs Sha256OneShot on a state the test
 * owns, while Sha256Digest takes its state from the pool and so runs inside a MachineFixture. Both
 * are compared as hex strings with published digests and with those of Sha256sumDigests. The
 * remaining tests cover the wiping of the state, the error returns and what is left in the pool.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "MachineFixture.h"
#include "Sha256Peer.h"
#include "services/PoolDigest.h"
#include "support/Sha256.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes BytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// The digest on a state of the caller's (no pool needed), filled with a pattern first: the digest must not
// depend on what the state held.
std::string DirectDigest(const Bytes& message) {
  Sha256State state;
  std::memset(&state, 0xCC, sizeof(state));
  std::array<uint8_t, 32> digest{};
  const uint8_t anything = 0;  // the empty message still needs a valid pointer
  Sha256OneShot(&state, message.empty() ? &anything : message.data(), static_cast<uint32_t>(message.size()),
                digest.data());
  return test::HexOf(digest.data(), digest.size());
}

// A deterministic message: the generator's words are fully specified, unlike its distributions.
Bytes PseudoRandomMessage(std::mt19937& generator, size_t length) {
  Bytes message(length);
  // One generator call per byte, keeping the top 8 of its 32 bits, so a message's length also
  // decides where the next message starts in the sequence.
  for (auto& byte : message) byte = static_cast<uint8_t>(generator() >> 24);
  return message;
}

bool AllZero(const void* buffer, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Room for tests that call Sha256Digest many times in one machine, as each call takes another
// state. Pool is carved from the HOB list's free memory, so the list's capacity is raised too, to
// 64 KiB more than the pool.
test::PlatformBuilder LargePool() {
  return test::PlatformBuilder::Default().Set("memory.pool_bytes", 0x100000).Set("hobs.capacity", 0x110000);
}

}  // namespace

TEST(Sha256, DigestsEqualTheFipsExamples) {
  struct Case {
    const char* name;
    Bytes message;
    const char* digest;
  };
  // The 56-byte message needs a second block, as 56 + 1 marker byte + 8 length bytes = 65. The
  // million bytes are exactly 15625 blocks of 64, so their last block holds nothing but padding.
  const std::vector<Case> cases = {
      {"empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", BytesOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448-bit two-block", BytesOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"one million a", Bytes(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  test::MachineFixture fixture(LargePool());
  for (const auto& c : cases) {
    EXPECT_EQ(DirectDigest(c.message), c.digest) << c.name;
    fixture.Run([&] {
      std::array<uint8_t, 32> digest{};
      const uint8_t anything = 0;  // the empty message still needs a valid pointer
      EXPECT_EQ(Sha256Digest(c.message.empty() ? &anything : c.message.data(),
                             static_cast<uint32_t>(c.message.size()), digest.data()),
                EFI_SUCCESS)
          << c.name;
      EXPECT_EQ(test::HexOf(digest.data(), digest.size()), c.digest) << c.name;
    });
  }
}

// Every length from 0 to 300 crosses each padding boundary (55/56 bytes, 64, 119/120, ...) several times;
// the extra messages of random length add variety of content. sha256sum is the judge.
TEST(Sha256, PseudoRandomMessagesMatchSha256sum) {
  // The fixed seed gives the same messages on every run, so a reported length can be reproduced.
  std::mt19937 generator(20261222);
  std::vector<Bytes> messages;
  for (size_t length = 0; length <= 300; ++length) messages.push_back(PseudoRandomMessage(generator, length));
  for (int extra = 0; extra < 100; ++extra)
    messages.push_back(PseudoRandomMessage(generator, generator() % 301));
  const std::vector<std::string> expected = test::Sha256sumDigests(messages);
  // Guards the indexing of expected below, which pairs digests with messages by position.
  ASSERT_EQ(expected.size(), messages.size());

  test::MachineFixture fixture(LargePool());
  // All 401 messages share one machine, hence the large pool.
  fixture.Run([&] {
    for (size_t i = 0; i < messages.size(); ++i) {
      const Bytes& message = messages[i];
      EXPECT_EQ(DirectDigest(message), expected[i]) << "length " << message.size();
      std::array<uint8_t, 32> digest{};
      const uint8_t anything = 0;
      ASSERT_EQ(Sha256Digest(message.empty() ? &anything : message.data(),
                             static_cast<uint32_t>(message.size()), digest.data()),
                EFI_SUCCESS);
      EXPECT_EQ(test::HexOf(digest.data(), digest.size()), expected[i])
          << "one-shot, length " << message.size();
    }
  });
}

// The state is wiped whole, however the message ends (one tail block or two), and whole blocks are hashed
// where they lie: a message longer than a block leaves no trace in the state either.
TEST(Sha256, TheDigestWipesAllOfTheState) {
  // 55 bytes is the longest tail that fits one block (55 + 1 + 8 = 64) and 56 the shortest that
  // needs two; 130 is two whole blocks and 2 bytes over.
  for (size_t length : {0u, 18u, 55u, 56u, 64u, 130u}) {
    Sha256State state;
    std::memset(&state, 0xCC, sizeof(state));
    // The extra byte keeps data() a valid pointer at length 0; it is not part of the hashed
    // length.
    const Bytes message(length + 1, 0x11);
    std::array<uint8_t, 32> digest{};
    Sha256OneShot(&state, message.data(), static_cast<uint32_t>(length), digest.data());
    // Ties the constant to the type, so that the fill and the check both cover the whole state.
    static_assert(sizeof(state) == kSha256ContextSize);
    EXPECT_TRUE(AllZero(&state, kSha256ContextSize)) << length;
    // Shows that a digest was written and that the wipe did not take it along.
    EXPECT_FALSE(AllZero(digest.data(), digest.size())) << length;
  }
}

TEST(Sha256, OneShotReportsBadPointersAndExhaustedPool) {
  const uint8_t data[3] = {'a', 'b', 'c'};
  struct Case {
    const char* name;
    test::PlatformBuilder platform;
    const uint8_t* data;
    uint32_t size;
    bool nullDigest;
    EFI_STATUS expected;
  };
  // Null data is refused even at size 0, which is why the tests above pass a dummy byte for the
  // empty message. A fail_allocation of 1 fails the first request, the one for the state.
  const std::vector<Case> cases = {
      {"null data, size 0", test::PlatformBuilder::Default(), nullptr, 0, false, EFI_INVALID_PARAMETER},
      {"null data", test::PlatformBuilder::Default(), nullptr, 3, false, EFI_INVALID_PARAMETER},
      {"null digest", test::PlatformBuilder::Default(), data, 3, true, EFI_INVALID_PARAMETER},
      {"no pool for the state", test::PlatformBuilder::Default().Set("memory.fail_allocation", 1), data, 3,
       false, EFI_OUT_OF_RESOURCES},
  };
  for (const auto& c : cases) {
    test::MachineFixture fixture(c.platform);
    fixture.Run([&] {
      std::array<uint8_t, 32> digest;
      // A sentinel pattern: a failing call must leave the caller's buffer as it was.
      digest.fill(0x5A);
      EXPECT_EQ(Sha256Digest(c.data, c.size, c.nullDigest ? nullptr : digest.data()), c.expected) << c.name;
      // ASSERT_EQ returns from the lambda alone, so the allocation check after Run still happens.
      for (uint8_t byte : digest) ASSERT_EQ(byte, 0x5A) << c.name << ": the digest buffer was written";
    });
    // Bad pointers must be refused before any pool is taken.
    EXPECT_TRUE(fixture.Foundation().Allocations().empty()) << c.name;
  }
}

TEST(Sha256, OneShotTakesOneWipedStateFromThePool) {
  test::MachineFixture fixture;
  fixture.Run([&] {
    const Bytes message = BytesOf("abc");
    std::array<uint8_t, 32> digest{};
    ASSERT_EQ(Sha256Digest(message.data(), 3, digest.data()), EFI_SUCCESS);
  });
  // The block is still recorded and readable after the call, so its content can be checked for
  // leftovers of the message.
  const auto& allocations = fixture.Foundation().Allocations();
  ASSERT_EQ(allocations.size(), 1u);
  EXPECT_EQ(allocations[0].kind, sim::Allocation::Kind::Pool);
  EXPECT_EQ(allocations[0].size, kSha256ContextSize);
  EXPECT_TRUE(AllZero(reinterpret_cast<const void*>(static_cast<uintptr_t>(allocations[0].address)),
                      kSha256ContextSize));
}

/*
 * Compares the byte, division and bit-range helpers with results reached another way: written-out
 * literals, the native operators, std::memmove, or a mask built bit by bit. The buffer tests fill
 * an array with known values, run a helper on part of it and also look at bytes outside that part,
 * so a stray write fails as surely as a wrong one. No state passes between the tests.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>

#include "support/MemoryHelpers.h"

namespace {

// Counts from 1 rather than 0, so a byte that was never copied into a zeroed target cannot pass
// for a copied one.
std::array<uint8_t, 16> Sequence() {
  std::array<uint8_t, 16> bytes;
  std::iota(bytes.begin(), bytes.end(), 1);
  return bytes;
}

TEST(MemoryHelpers, CopyOfNothingOrOntoItselfTouchesNoMemory) {
  auto bytes = Sequence();
  const auto before = bytes;
  EXPECT_EQ(CopyBytes(bytes.data(), bytes.data() + 4, 0), bytes.data());
  EXPECT_EQ(CopyBytes(bytes.data(), bytes.data(), 8), bytes.data());
  EXPECT_EQ(bytes, before);
}

TEST(MemoryHelpers, OverlappingMovesShiftWithoutDuplicatingBytes) {
  // Destination one above the source: must run backward.
  auto up = Sequence();
  // A forward loop would smear the first byte upward (1, 1, 1, ...). The 10 left in up[9] shows
  // the move ends after eight bytes.
  MoveBytes(up.data() + 1, up.data(), 8);
  EXPECT_EQ((std::array<uint8_t, 10>{1, 1, 2, 3, 4, 5, 6, 7, 8, 10}),
            (std::array<uint8_t, 10>{up[0], up[1], up[2], up[3], up[4], up[5], up[6], up[7], up[8], up[9]}));
  // Destination one below the source: forward is correct.
  auto down = Sequence();
  MoveBytes(down.data(), down.data() + 1, 8);
  EXPECT_EQ((std::array<uint8_t, 9>{2, 3, 4, 5, 6, 7, 8, 9, 9}),
            (std::array<uint8_t, 9>{down[0], down[1], down[2], down[3], down[4], down[5], down[6], down[7],
                                    down[8]}));
}

TEST(MemoryHelpers, CopiesEveryLengthExactly) {
  // Lengths 0 to 11 give zero, one and two whole dwords, each with every tail of 0 to 3 bytes.
  for (uint32_t length = 0; length <= 11; ++length) {
    std::array<uint8_t, 16> target{};
    const auto source = Sequence();
    CopyBytes(target.data(), source.data(), length);
    for (uint32_t i = 0; i < target.size(); ++i) {
      EXPECT_EQ(target[i], i < length ? source[i] : 0) << "length " << length << " byte " << i;
    }
  }
}

TEST(MemoryHelpers, ZeroAndFillWriteExactlyTheirRange) {
  auto bytes = Sequence();
  EXPECT_EQ(ZeroBytes(bytes.data() + 1, 0), bytes.data() + 1);
  EXPECT_EQ(FillBytes(bytes.data() + 1, 0xEE, 0), bytes.data() + 1);
  EXPECT_EQ(bytes, Sequence());
  // Byte 8 (value 9) lies between the two ranges and byte 12 (value 13) just after them; both must
  // survive, which catches an overrun of one.
  ZeroBytes(bytes.data() + 1, 7);
  FillBytes(bytes.data() + 9, 0xEE, 3);
  EXPECT_EQ(bytes, (std::array<uint8_t, 16>{1, 0, 0, 0, 0, 0, 0, 0, 9, 0xEE, 0xEE, 0xEE, 13, 14, 15, 16}));
}

TEST(MemoryHelpers, ByteSwapReversesAndIsItsOwnInverse) {
  EXPECT_EQ(ByteSwap32(0x12345678u), 0x78563412u);
  EXPECT_EQ(ByteSwap32(ByteSwap32(0xA1B2C3D4u)), 0xA1B2C3D4u);
}

TEST(MemoryHelpers, DividesSixtyFourBitValuesWithRemainder) {
  struct Case {
    uint64_t dividend;
    uint32_t divisor;
  };
  // The quotient may need more than 32 bits: 0xFFFFFFFF00000000 / 0xFFFFFFFF is 0x100000000. With
  // 0x100000000 / 3 the high dword is below the divisor and has to be carried into the low one,
  // giving 0x55555555 remainder 1.
  const Case cases[] = {{~0ull, 1'000'000},
                        {0, 7},
                        {0x1'0000'0000ull, 3},
                        {0xFFFF'FFFF'0000'0000ull, 0xFFFF'FFFF},
                        {2'400'000'000ull * 30, 1'000'000},
                        {12345, 12346},
                        {0x8000'0000'0000'0001ull, 2},
                        {0x0123'4567'89AB'CDEFull, 0x10}};
  for (const auto& c : cases) {
    // Preset to a wrong value, so the helper must store the remainder even when it is 0, as for 0
    // / 7.
    uint32_t remainder = 0xDEADBEEF;
    EXPECT_EQ(DivideU64ByU32(c.dividend, c.divisor, &remainder), c.dividend / c.divisor) << c.dividend;
    EXPECT_EQ(remainder, c.dividend % c.divisor) << c.dividend;
  }
  EXPECT_EQ(DivideU64ByU32(~0ull, 1'000'000, nullptr), 18'446'744'073'709ull);
}

TEST(MemoryHelpers, BitRangesReplaceOnlyTheirBits) {
  EXPECT_EQ(WithBits(0xFFFFFFFFu, BitRange{20, 21}, 0), 0xFFCFFFFFu);
  // Both ends of a range are inclusive, so 20..21 holds two bits; of 0xFF only the low two are
  // stored and the rest must not spill into bit 22.
  EXPECT_EQ(WithBits(0, BitRange{20, 21}, 0xFF), 0x00300000u);
  EXPECT_EQ(WithBits(0x12345678u, BitRange{0, 31}, 0xCAFEF00Du), 0xCAFEF00Du);
  EXPECT_EQ(GetBits(0x00300000u, BitRange{20, 21}), 3u);
}

TEST(MemoryHelpers, MovesAtEverySignedDistanceEqualTheLibrarysMove) {
  // Every overlap there is for short lengths: the destination from `length` bytes below the source to
  // `length` bytes above it, the one start on the source's last byte included; each unit size and tail.
  constexpr int kMargin = 16;
  // With lengths up to 12 and a margin of 16, the bytes touched stay within indices 4 to 39 of the
  // 48.
  for (int length = 0; length <= 12; ++length) {
    for (int distance = -length; distance <= length; ++distance) {
      SCOPED_TRACE(testing::Message() << "length " << length << ", distance " << distance);
      std::array<uint8_t, 48> moved{};
      std::iota(moved.begin(), moved.end(), 1);
      auto expected = moved;
      uint8_t* source = moved.data() + kMargin;
      EXPECT_EQ(MoveBytes(source + distance, source, static_cast<uint32_t>(length)), source + distance);
      std::memmove(expected.data() + kMargin + distance, expected.data() + kMargin,
                   static_cast<size_t>(length));
      EXPECT_EQ(moved, expected);
    }
  }
}

TEST(MemoryHelpers, EveryBitRangeMasksExactlyItsBits) {
  for (uint8_t low = 0; low < 32; ++low) {
    for (uint8_t high = low; high < 32; ++high) {
      uint32_t mask = 0;
      // Sets one bit at a time, so no shift reaches 32, which would be undefined for the full
      // range 0..31.
      for (uint8_t bit = low; bit <= high; ++bit) mask |= 1u << bit;
      const BitRange range{low, high};
      ASSERT_EQ(range.Mask(), mask) << "bits " << int{low} << ".." << int{high};
      EXPECT_EQ(WithBits(0x5A5A5A5Au, range, 0xFFFFFFFFu), 0x5A5A5A5Au | mask);
      EXPECT_EQ(GetBits(0xFFFFFFFFu, range), mask >> low);
    }
  }
}

}  // namespace

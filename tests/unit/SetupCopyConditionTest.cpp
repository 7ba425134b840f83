#include <gtest/gtest.h>

#include <array>

#include "policy/SetupCopy.h"

namespace {

struct Word {
  uint32_t Flags;
  uint16_t Value;
};

// An outer condition on 0x10, an inner one on 0x11 that encloses a second inner group on 0x12.
constexpr SetupCopy kNested[] = {
    BitFrom(0x20, 0, 0), IfByteNonZero(0x10),
    BitFrom(0x21, 0, 1), IfByteEquals(0x11, 7),
    BitFrom(0x22, 0, 2), IfWordNonZero(0x12),
    WordFrom(0x12, 4),   EndIf(),
    BitFrom(0x23, 0, 3), EndIf(),
    BitFrom(0x24, 0, 4), EndIf(),
    BitFrom(0x25, 0, 5),
};
static_assert(ConditionsBalanced(kNested));

constexpr SetupCopy kUnbalanced[] = {IfByteNonZero(0x10), EndIf(), EndIf()};
static_assert(!ConditionsBalanced(kUnbalanced));

TEST(SetupCopyConditions, FailedConditionSkipsToItsOwnEndIf) {
  struct Case {
    uint8_t outer;
    uint8_t inner;
    uint16_t word;
    uint32_t flags;
    uint16_t value;
  };
  const Case cases[] = {
      {0, 7, 0x1234, 0b100001, 0xFFFF},  // outer closed: only the rows outside it
      {1, 6, 0x1234, 0b110011, 0xFFFF},  // inner closed: the outer rows after it still run
      {1, 7, 0x0000, 0b111111, 0xFFFF},  // a zero word (bytes at 0x12 and 0x13) skips only its group
      {1, 7, 0x0100, 0b111111, 0x0100},  // the word test sees the high byte too
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 0x30> setup{};
    setup[0x10] = c.outer;
    setup[0x11] = c.inner;
    setup[0x12] = static_cast<uint8_t>(c.word);
    setup[0x13] = static_cast<uint8_t>(c.word >> 8);
    for (int i = 0x20; i <= 0x25; ++i) setup[i] = 1;
    Word word{0, 0xFFFF};
    ApplySetupCopies(&word, setup.data(), kNested);
    EXPECT_EQ(word.Flags, c.flags) << int(c.outer) << " " << int(c.inner) << " " << c.word;
    EXPECT_EQ(word.Value, c.value);
  }
}

TEST(SetupCopyConditions, ValueRulesKeepTheOtherBits) {
  constexpr SetupCopy rows[] = {ClampedBitsFrom(0, 0, 3, 4), BitsOrZeroFrom(1, 0, 8, 9),
                                BitsConstant(5, 0, 12, 14),  IfByteDiffers(2, 1),
                                BitsConstant(1, 0, 20, 20),  EndIf()};
  struct Case {
    uint8_t clamped, orZero, differs;
    uint32_t expected;
  };
  const Case cases[] = {
      {2, 2, 1, (2u << 3) | (2u << 8) | (5u << 12)},
      {9, 9, 0, (3u << 3) | (0u << 8) | (5u << 12) | (1u << 20)},
  };
  for (const Case& c : cases) {
    const uint8_t setup[] = {c.clamped, c.orZero, c.differs};
    const uint32_t others = 0x80000001u;
    uint32_t flags = others | (3u << 8);
    ApplySetupCopies(&flags, setup, rows);
    EXPECT_EQ(flags, others | c.expected);
  }
}

TEST(SetupCopyConditions, AFailedConditionWithoutItsEndIfSkipsTheRestOfTheTable) {
  // Tables are checked for balance when built; one given row by row may still lack its EndIf.
  const SetupCopy rows[] = {BitFrom(0x20, 0, 0), IfByteNonZero(0x10), BitFrom(0x21, 0, 1),
                            BitFrom(0x22, 0, 2)};
  for (const uint8_t gate : {0, 1}) {
    std::array<uint8_t, 0x30> setup{};
    setup[0x10] = gate;
    setup[0x20] = setup[0x21] = setup[0x22] = 1;
    uint32_t flags = 0;
    ApplySetupCopies(&flags, setup.data(), rows, 4, 0);
    EXPECT_EQ(flags, gate != 0 ? 0b111u : 0b001u) << int{gate};
  }
}

}  // namespace

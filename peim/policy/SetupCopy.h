// Table-driven copies of setup choices into policy fields. Each copy sequence of the module is one constant
// table, one row per copy in the order the copies happen; ApplySetupCopies runs a table over one block.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kSetupImageSize = 4000;

enum class CopyRule : uint8_t {
  Bit0,          // target bits Low..High (one bit) = bit 0 of the byte
  Bit1,          // target bit Low = bit 1 of the byte
  LowBits,       // target bits Low..High = the low High-Low+1 bits of the byte
  Byte,          // whole field = the byte, zero-extended
  Word,          // whole field = the unaligned 16-bit value
  Dword,         // whole field = the unaligned 32-bit value
  DwordDiv125,   // whole 16-bit field = low 16 bits of (unaligned 32-bit value / 125)
  Constant,      // whole field = Source (the row's source offset holds the constant)
  ConstantBits,  // target bits Low..High = Source (the constant)
  ClampedBits,   // target bits Low..High = the byte, or the largest value the bits hold when it is larger
  BitsOrZero,    // target bits Low..High = the byte when the bits hold it, otherwise 0
  // Conditions: the rows up to the matching EndIf run only when the test on the setup value at Source
  // holds. Width is the width of the tested value (1 or 2), Target the value compared with. They nest.
  IfNonZero,
  IfEqual,
  IfNotEqual,
  IfBit0,  // bit 0 of the byte is set
  EndIf,
};

// One row in six bytes. The bit range is kept as its low bit and its span (High - Low), so that the rule, the
// width and the range share one 16-bit word.
struct SetupCopy {
  uint16_t Source;        // byte offset in the setup image, or the constant
  uint16_t Target;        // byte offset of the field in its block, or the value a condition compares with
  uint16_t RuleCode : 4;  // CopyRule
  uint16_t Width : 3;     // width of the target field (of the tested value, for a condition): 1, 2 or 4
  uint16_t Low : 5;       // target bit range inside the field, for the bit rules
  uint16_t Span : 4;

  constexpr CopyRule Rule() const { return static_cast<CopyRule>(RuleCode); }
  constexpr uint8_t High() const { return static_cast<uint8_t>(Low + Span); }
};
static_assert(sizeof(SetupCopy) == 6);

// A bit range wider than a row can say stops the build: the table using it is a constant expression, and this
// function is not one.
inline uint8_t BitRangeTooWideForASetupCopyRow(uint8_t span) {
  return span;
}

constexpr SetupCopy MakeCopy(uint16_t source, uint16_t target, uint8_t width, uint8_t low, uint8_t high,
                             CopyRule rule) {
  const auto span = static_cast<uint8_t>(high - low);
  return {source, target, static_cast<uint16_t>(rule),
          width,  low,    high < low || span > 15 ? BitRangeTooWideForASetupCopyRow(span) : span};
}

// Row builders that read like the copy they describe.
constexpr SetupCopy BitFrom(uint16_t source, uint16_t target, uint8_t bit) {
  return MakeCopy(source, target, 4, bit, bit, CopyRule::Bit0);
}
constexpr SetupCopy Bit1From(uint16_t source, uint16_t target, uint8_t bit) {
  return MakeCopy(source, target, 4, bit, bit, CopyRule::Bit1);
}
constexpr SetupCopy BitsFrom(uint16_t source, uint16_t target, uint8_t low, uint8_t high) {
  return MakeCopy(source, target, 4, low, high, CopyRule::LowBits);
}
constexpr SetupCopy ByteFrom(uint16_t source, uint16_t target, uint8_t width) {
  return MakeCopy(source, target, width, 0, 0, CopyRule::Byte);
}
constexpr SetupCopy WordFrom(uint16_t source, uint16_t target) {
  return MakeCopy(source, target, 2, 0, 0, CopyRule::Word);
}
constexpr SetupCopy DwordFrom(uint16_t source, uint16_t target) {
  return MakeCopy(source, target, 4, 0, 0, CopyRule::Dword);
}
constexpr SetupCopy DwordDiv125From(uint16_t source, uint16_t target) {
  return MakeCopy(source, target, 2, 0, 0, CopyRule::DwordDiv125);
}
constexpr SetupCopy ConstantTo(uint16_t value, uint16_t target, uint8_t width) {
  return MakeCopy(value, target, width, 0, 0, CopyRule::Constant);
}

constexpr SetupCopy BitsConstant(uint16_t value, uint16_t target, uint8_t low, uint8_t high) {
  return MakeCopy(value, target, 4, low, high, CopyRule::ConstantBits);
}
constexpr SetupCopy ClampedBitsFrom(uint16_t source, uint16_t target, uint8_t low, uint8_t high) {
  return MakeCopy(source, target, 4, low, high, CopyRule::ClampedBits);
}
constexpr SetupCopy BitsOrZeroFrom(uint16_t source, uint16_t target, uint8_t low, uint8_t high) {
  return MakeCopy(source, target, 4, low, high, CopyRule::BitsOrZero);
}
constexpr SetupCopy IfByteNonZero(uint16_t source) {
  return MakeCopy(source, 0, 1, 0, 0, CopyRule::IfNonZero);
}
constexpr SetupCopy IfWordNonZero(uint16_t source) {
  return MakeCopy(source, 0, 2, 0, 0, CopyRule::IfNonZero);
}
constexpr SetupCopy IfByteEquals(uint16_t source, uint8_t value) {
  return MakeCopy(source, value, 1, 0, 0, CopyRule::IfEqual);
}
constexpr SetupCopy IfByteDiffers(uint16_t source, uint8_t value) {
  return MakeCopy(source, value, 1, 0, 0, CopyRule::IfNotEqual);
}
constexpr SetupCopy IfBit0Set(uint16_t source) {
  return MakeCopy(source, 0, 1, 0, 0, CopyRule::IfBit0);
}
constexpr SetupCopy EndIf() {
  return MakeCopy(0, 0, 0, 0, 0, CopyRule::EndIf);
}

constexpr bool IsCondition(CopyRule rule) {
  return rule == CopyRule::IfNonZero || rule == CopyRule::IfEqual || rule == CopyRule::IfNotEqual ||
         rule == CopyRule::IfBit0;
}

// True when every condition row of a table has its EndIf, for static_assert next to each table.
template <uint32_t Count>
constexpr bool ConditionsBalanced(const SetupCopy (&copies)[Count]) {
  int depth = 0;
  for (uint32_t i = 0; i < Count; ++i) {
    if (IsCondition(copies[i].Rule())) ++depth;
    if (copies[i].Rule() == CopyRule::EndIf && --depth < 0) return false;
  }
  return depth == 0;
}

// True when every row of a table can be applied to element i of packed arrays (ApplySetupCopies with an
// element): each row moves its setup offset, and a copy row its field, by i times its width. Constants and
// compared values do not move, so such a table has none.
template <uint32_t Count>
constexpr bool AppliesPerElement(const SetupCopy (&copies)[Count]) {
  for (uint32_t i = 0; i < Count; ++i) {
    const CopyRule rule = copies[i].Rule();
    if (rule != CopyRule::Byte && rule != CopyRule::Word && rule != CopyRule::IfNonZero &&
        rule != CopyRule::EndIf)
      return false;
  }
  return true;
}

// Applies one copy row; condition rows do nothing on their own (ApplySetupCopies evaluates them).
void ApplySetupCopy(void* block, const uint8_t* setupImage, const SetupCopy& copy);
// Runs a table over one block. With `element` i, the table describes element 0 of packed arrays, in the setup
// image and in the block alike, and is applied to element i (see AppliesPerElement).
void ApplySetupCopies(void* block, const uint8_t* setupImage, const SetupCopy* copies, uint32_t count,
                      uint32_t element);

template <uint32_t Count>
inline void ApplySetupCopies(void* block, const uint8_t* setupImage, const SetupCopy (&copies)[Count]) {
  ApplySetupCopies(block, setupImage, copies, Count, 0);
}
template <uint32_t Count>
inline void ApplySetupCopiesToElement(void* block, const uint8_t* setupImage,
                                      const SetupCopy (&copies)[Count], uint32_t element) {
  ApplySetupCopies(block, setupImage, copies, Count, element);
}

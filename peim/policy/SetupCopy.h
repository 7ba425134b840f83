// Table-driven copies of setup choices into policy fields. Each copy sequence of the module is one constant
// table, one row per copy in the order the copies happen; ApplySetupCopies runs a table over one block.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kSetupImageSize = 4000;

// Reads Setup through the variable service into the 4000-byte `setupImage`. The buffer is zeroed first, so a
// platform without the service or the variable, or with a Setup larger than the buffer, reads as all zeros.
void ReadSetupImage(uint8_t* setupImage);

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

constexpr bool IsBitRule(CopyRule rule) {
  return rule == CopyRule::Bit0 || rule == CopyRule::Bit1 || rule == CopyRule::LowBits ||
         rule == CopyRule::ConstantBits || rule == CopyRule::ClampedBits || rule == CopyRule::BitsOrZero;
}

// One row in four bytes: two 16-bit words. The first holds the setup offset (or the constant) and the rule;
// the second what the rule needs of its field. A bit rule always writes a 32-bit field and needs the bit
// range, kept as its low bit and its span (High - Low); the other rules need the field's width.
//
//   SourceAndRule  bits 0-11  setup offset (below 4096) or constant    bits 12-15  CopyRule
//   Field (bit rules)          bits 0-6   field offset  bits 7-11  Low  bits 12-15  High - Low
//   Field (other rules)        bits 0-8   field offset, or the value a condition compares with
//                              bits 9-11  width of the field (of the tested value): 1, 2 or 4
struct SetupCopy {
  uint16_t SourceAndRule;
  uint16_t Field;

  constexpr uint16_t Source() const { return SourceAndRule & 0xFFFu; }
  constexpr CopyRule Rule() const { return static_cast<CopyRule>(SourceAndRule >> 12); }
  constexpr uint16_t Target() const { return IsBitRule(Rule()) ? Field & 0x7Fu : Field & 0x1FFu; }
  constexpr uint8_t Width() const { return IsBitRule(Rule()) ? 4 : static_cast<uint8_t>(Field >> 9 & 7u); }
  constexpr uint8_t Low() const { return IsBitRule(Rule()) ? static_cast<uint8_t>(Field >> 7 & 0x1Fu) : 0; }
  constexpr uint8_t Span() const { return IsBitRule(Rule()) ? static_cast<uint8_t>(Field >> 12) : 0; }
  constexpr uint8_t High() const { return static_cast<uint8_t>(Low() + Span()); }
};
static_assert(sizeof(SetupCopy) == 4);

// A value that a row cannot hold stops the build: every table is a constant expression, and this function is
// not one.
inline uint16_t ValueTooLargeForASetupCopyRow(uint32_t value) {
  return static_cast<uint16_t>(value);
}
constexpr uint16_t Checked(uint32_t value, uint32_t limit) {
  return value < limit ? static_cast<uint16_t>(value) : ValueTooLargeForASetupCopyRow(value);
}

constexpr SetupCopy MakeCopy(uint16_t source, uint16_t target, uint8_t width, uint8_t low, uint8_t high,
                             CopyRule rule) {
  const auto sourceAndRule =
      static_cast<uint16_t>(Checked(source, 0x1000) | static_cast<uint16_t>(rule) << 12);
  if (IsBitRule(rule)) {
    // Bit rules write a 32-bit field: width 4 is the only one they take.
    const uint16_t span = Checked(high >= low ? high - low : 0x10, 0x10);
    return {sourceAndRule, static_cast<uint16_t>(Checked(target, 0x80) | Checked(low, 0x20) << 7 |
                                                 span << 12 | Checked(width ^ 4, 1))};
  }
  return {sourceAndRule, static_cast<uint16_t>(Checked(target, 0x200) | Checked(width, 5) << 9)};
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

#include "policy/SetupCopy.h"

#include "support/MemoryHelpers.h"

namespace {

uint32_t ReadField(const uint8_t* field, uint8_t width) {
  if (width == 1) return field[0];
  if (width == 2) return ReadUnaligned16(field);
  return ReadUnaligned32(field);
}

void WriteField(uint8_t* field, uint8_t width, uint32_t value) {
  for (uint8_t i = 0; i < width; ++i) field[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t FieldMaximum(BitRange range) {
  return range.Mask() >> range.Low;
}

bool ConditionHolds(const uint8_t* setupImage, const SetupCopy& copy) {
  const uint32_t value = ReadField(setupImage + copy.Source, copy.Width);
  switch (copy.Rule()) {
    case CopyRule::IfNonZero:
      return value != 0;
    case CopyRule::IfEqual:
      return value == copy.Target;
    case CopyRule::IfNotEqual:
      return value != copy.Target;
    case CopyRule::IfBit0:
      return (value & 1u) != 0;
    default:
      return true;
  }
}

// Index of the EndIf that closes the condition at `index` (or `count` for an unbalanced table).
uint32_t MatchingEndIf(const SetupCopy* copies, uint32_t count, uint32_t index) {
  uint32_t depth = 0;
  for (uint32_t i = index; i < count; ++i) {
    if (IsCondition(copies[i].Rule())) ++depth;
    if (copies[i].Rule() == CopyRule::EndIf && --depth == 0) return i;
  }
  return count;
}

}  // namespace

void ApplySetupCopy(void* block, const uint8_t* setupImage, const SetupCopy& copy) {
  uint8_t* field = static_cast<uint8_t*>(block) + copy.Target;
  const uint8_t* source = setupImage + copy.Source;
  const BitRange range{static_cast<uint8_t>(copy.Low), copy.High()};
  uint32_t value = 0;
  switch (copy.Rule()) {
    case CopyRule::Bit0:
    case CopyRule::LowBits:
      value = WithBits(ReadField(field, copy.Width), range, source[0]);
      break;
    case CopyRule::Bit1:
      value = WithBits(ReadField(field, copy.Width), range, source[0] >> 1);
      break;
    case CopyRule::Byte:
      value = source[0];
      break;
    case CopyRule::Word:
      value = ReadUnaligned16(source);
      break;
    case CopyRule::Dword:
      value = ReadUnaligned32(source);
      break;
    case CopyRule::DwordDiv125:
      value = (ReadUnaligned32(source) / 125u) & 0xFFFFu;
      break;
    case CopyRule::Constant:
      value = copy.Source;
      break;
    case CopyRule::ConstantBits:
      value = WithBits(ReadField(field, copy.Width), range, copy.Source);
      break;
    case CopyRule::ClampedBits: {
      const uint32_t maximum = FieldMaximum(range);
      value = WithBits(ReadField(field, copy.Width), range, source[0] > maximum ? maximum : source[0]);
      break;
    }
    case CopyRule::BitsOrZero:
      value = WithBits(ReadField(field, copy.Width), range, source[0] > FieldMaximum(range) ? 0u : source[0]);
      break;
    default:
      return;  // condition rows write nothing
  }
  WriteField(field, copy.Width, value);
}

void ApplySetupCopies(void* block, const uint8_t* setupImage, const SetupCopy* copies, uint32_t count,
                      uint32_t element) {
  for (uint32_t i = 0; i < count; ++i) {
    SetupCopy copy = copies[i];
    const auto step = static_cast<uint16_t>(element * copy.Width);
    copy.Source = static_cast<uint16_t>(copy.Source + step);
    if (IsCondition(copy.Rule())) {
      if (!ConditionHolds(setupImage, copy)) i = MatchingEndIf(copies, count, i);
      continue;
    }
    copy.Target = static_cast<uint16_t>(copy.Target + step);
    ApplySetupCopy(block, setupImage, copy);
  }
}

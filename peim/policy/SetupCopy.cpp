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

}  // namespace

void ApplySetupCopy(void* block, const uint8_t* setupImage, const SetupCopy& copy) {
  uint8_t* field = static_cast<uint8_t*>(block) + copy.Target;
  const uint8_t* source = setupImage + copy.Source;
  const BitRange range{copy.Low, copy.High};
  uint32_t value = 0;
  switch (copy.Rule) {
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
  }
  WriteField(field, copy.Width, value);
}

void ApplySetupCopies(void* block, const uint8_t* setupImage, const SetupCopy* copies, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) ApplySetupCopy(block, setupImage, copies[i]);
}

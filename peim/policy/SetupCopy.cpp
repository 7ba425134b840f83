#include "policy/SetupCopy.h"

#include "services/Guids.h"
#include "services/PlatformServices.h"
#include "support/MemoryHelpers.h"

namespace {

constexpr char16_t kSetupVariableName[] = u"Setup";

// Fields and setup values are little-endian and need not be aligned.
uint32_t ReadField(const uint8_t* field, uint32_t width) {
  uint32_t value = 0;
  for (uint32_t i = width; i-- > 0;) value = value << 8 | field[i];
  return value;
}

void WriteField(uint8_t* field, uint32_t width, uint32_t value) {
  for (uint32_t i = 0; i < width; ++i, value >>= 8) field[i] = static_cast<uint8_t>(value);
}

bool ConditionHolds(const uint8_t* source, const SetupCopy& copy) {
  const uint32_t value = ReadField(source, copy.Width());
  switch (copy.Rule()) {
    case CopyRule::IfNonZero:
      return value != 0;
    case CopyRule::IfEqual:
      return value == copy.Target();
    case CopyRule::IfNotEqual:
      return value != copy.Target();
    default:  // IfBit0: the caller asks IsCondition first, so no other rule comes here
      return (value & 1u) != 0;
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

// One copy row, with the setup value at `source` and the field at `field`.
void ApplyCopyRow(uint8_t* field, const uint8_t* source, const SetupCopy& copy) {
  const uint32_t width = copy.Width();
  const uint32_t low = copy.Low();
  // The bit rules write bits Low..High of the field and keep the others; the largest value those bits hold
  // is `maximum`.
  const uint32_t maximum = (2u << copy.Span()) - 1u;
  const uint32_t mask = maximum << low;
  uint32_t bits = 0;
  switch (copy.Rule()) {
    case CopyRule::Bit0:
    case CopyRule::LowBits:
      bits = source[0];
      break;
    case CopyRule::Bit1:
      bits = source[0] >> 1;
      break;
    case CopyRule::ConstantBits:
      bits = copy.Source();
      break;
    case CopyRule::ClampedBits:
      bits = source[0] > maximum ? maximum : source[0];
      break;
    case CopyRule::BitsOrZero:
      bits = source[0] > maximum ? 0u : source[0];
      break;
    case CopyRule::Byte:
      WriteField(field, width, source[0]);
      return;
    case CopyRule::Word:
    case CopyRule::Dword:
      WriteField(field, width, ReadField(source, width));
      return;
    case CopyRule::DwordDiv125:
      WriteField(field, width, (ReadField(source, 4) / 125u) & 0xFFFFu);
      return;
    case CopyRule::Constant:
      WriteField(field, width, copy.Source());
      return;
    default:
      return;  // condition rows write nothing
  }
  WriteField(field, width, (ReadField(field, width) & ~mask) | ((bits << low) & mask));
}

}  // namespace

void ApplySetupCopy(void* block, const uint8_t* setupImage, const SetupCopy& copy) {
  ApplyCopyRow(static_cast<uint8_t*>(block) + copy.Target(), setupImage + copy.Source(), copy);
}

void ApplySetupCopies(void* block, const uint8_t* setupImage, const SetupCopy* copies, uint32_t count,
                      uint32_t element) {
  for (uint32_t i = 0; i < count; ++i) {
    const SetupCopy& copy = copies[i];
    const uint32_t step = element * copy.Width();
    const uint8_t* source = setupImage + copy.Source() + step;
    if (IsCondition(copy.Rule())) {
      if (!ConditionHolds(source, copy)) i = MatchingEndIf(copies, count, i);
      continue;
    }
    ApplyCopyRow(static_cast<uint8_t*>(block) + copy.Target() + step, source, copy);
  }
}

// Reads Setup through the variable service into `setupImage`. The buffer is zeroed first, so a platform
// without the service or the variable, or with a Setup larger than the buffer, reads as all zeros.
void ReadSetupImage(uint8_t* setupImage) {
  ZeroBytes(setupImage, kSetupImageSize);
  EFI_PEI_READ_ONLY_VARIABLE2_PPI* variables = nullptr;
  if (EfiError(LocateFirstPpi(&kReadOnlyVariable2PpiGuid, nullptr, reinterpret_cast<void**>(&variables))) ||
      // Coverage: a located PPI always has its interface; null is a guard only.
      variables == nullptr) {  // GCOVR_EXCL_BR_LINE
    return;
  }
  UINTN dataSize = kSetupImageSize;
  variables->GetVariable(variables, kSetupVariableName, &kSetupVariableGuid, nullptr, &dataSize, setupImage);
}

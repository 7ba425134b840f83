/*
 * Reapplies setup choices to the feature block, the power block and three of its sub-blocks, using
 * an image it reads itself. Each block has its own copy table, and a row overwrites only the bits
 * or bytes it names, so other values from earlier updates remain. Some power rows are wrapped in a
 * condition on one setup bit and are skipped as a group when it is clear. The policy must already
 * have its feature and power blocks attached, while the sub-blocks may be missing.
 */
#include "policy/LateUpdate.h"

#include "pi/PiTypes.h"
#include "policy/SetupCopy.h"
#include "services/Guids.h"
#include "services/PlatformServices.h"
#include "support/MemoryHelpers.h"

namespace {

constexpr uint16_t kFeatureFlags = offsetof(ProcessorFeatureBlock, Flags);
constexpr uint16_t kPowerFlags = offsetof(PowerManagementBlock, Flags);
constexpr uint16_t kFlags48 = offsetof(PmBlock48, Flags);
constexpr uint16_t kFlags68 = offsetof(PmBlock68, Flags);
constexpr uint16_t kFlags78 = offsetof(PmBlock78, Flags);

// The power-management group below is programmed only when setup enables it; the enable is the bit just
// copied into PmBlock48 bit 1.
constexpr uint16_t kPowerGroupEnable = 0x1C5;

// Bits 8, 28 and 29, which UpdatePolicyFromSetup also copies, have no row here and keep their
// earlier values, as does field 20-21 from ApplyHostBridgeRule.
constexpr SetupCopy kFeatureCopies[] = {
    BitsFrom(0x205, kFeatureFlags, 15, 16),
    BitsFrom(0x198, kFeatureFlags, 17, 19),
    BitFrom(0x917, kFeatureFlags, 22),
    BitFrom(0x86A, kFeatureFlags, 23),
    BitFrom(0x86C, kFeatureFlags, 24),
    ByteFrom(0x2E7, offsetof(ProcessorFeatureBlock, Byte04), 1),
    BitFrom(0x2E6, kFeatureFlags, 1),
    BitFrom(0x209, kFeatureFlags, 9),
    BitFrom(0x20B, kFeatureFlags, 10),
    BitsFrom(0x204, kFeatureFlags, 13, 14),
    ByteFrom(0x86B, offsetof(ProcessorFeatureBlock, Byte06), 1),
    BitFrom(0x199, kFeatureFlags, 0),
    BitFrom(0x19B, kFeatureFlags, 2),
    BitFrom(0x1A1, kFeatureFlags, 5),
    BitFrom(0x206, kFeatureFlags, 7),
    BitFrom(0x207, kFeatureFlags, 6),
    BitFrom(0x33F, kFeatureFlags, 3),
    BitFrom(0x4CE, kFeatureFlags, 4),
};

// Dword44 is taken from setup here, replacing the constant 4 of the earlier updates. When bit 0 of
// 0x1C5 is clear, the rows down to EndIf are skipped and those fields keep what they held.
constexpr SetupCopy kPowerCopies[] = {
    BitFrom(0x84D, kPowerFlags, 2),
    ByteFrom(0x84E, offsetof(PowerManagementBlock, Dword44), 4),

    IfBit0Set(kPowerGroupEnable),
    ByteFrom(0x1CC, offsetof(PowerManagementBlock, Dword28), 4),
    ByteFrom(0x1CD, offsetof(PowerManagementBlock, Dword2C), 4),
    ByteFrom(0x1CE, offsetof(PowerManagementBlock, Dword30), 4),
    ByteFrom(0x1CF, offsetof(PowerManagementBlock, Dword34), 4),
    WordFrom(0x1D0, offsetof(PowerManagementBlock, Word18)),
    WordFrom(0x1D2, offsetof(PowerManagementBlock, Word1A)),
    WordFrom(0x1D4, offsetof(PowerManagementBlock, Word1C)),
    ByteFrom(0x38E, offsetof(PowerManagementBlock, Dword38), 4),
    ByteFrom(0x38F, offsetof(PowerManagementBlock, Dword3C), 4),
    ByteFrom(0x390, offsetof(PowerManagementBlock, Dword40), 4),
    WordFrom(0x391, offsetof(PowerManagementBlock, Word1E)),
    WordFrom(0x393, offsetof(PowerManagementBlock, Word20)),
    WordFrom(0x395, offsetof(PowerManagementBlock, Word22)),
    EndIf(),
};
static_assert(ConditionsBalanced(kPowerCopies));

// Bits 3-4 take 0..3 as they are and saturate above; bits 8-9 take 0..3 and fall back to 0 above.
constexpr SetupCopy kPm48Copies[] = {
    BitFrom(kPowerGroupEnable, kFlags48, 1),
    BitFrom(0x197, kFlags48, 0),
    BitFrom(0x19C, kFlags48, 5),
    BitFrom(0x1A3, kFlags48, 7),
    BitFrom(0x1CB, kFlags48, 12),
    BitFrom(0x84C, kFlags48, 13),

    IfBit0Set(kPowerGroupEnable),
    BitsConstant(0, kFlags48, 2, 4),
    BitFrom(0x1C6, kFlags48, 2),
    ClampedBitsFrom(0x1C7, kFlags48, 3, 4),
    BitsConstant(0, kFlags48, 8, 9),
    BitsOrZeroFrom(0x849, kFlags48, 8, 9),
    BitFrom(0x1C9, kFlags48, 10),
    BitFrom(0x1CA, kFlags48, 11),
    EndIf(),
};
// In the table above, a value of 5 at 0x1C7 stores 3 in bits 3-4, while a 5 at 0x849 stores 0 in
// bits 8-9. With the enable clear, bits 2-4 and 8-11 keep their earlier values.
static_assert(ConditionsBalanced(kPm48Copies));

// Bit 1 is absent because UpdatePowerPolicyFromSetup supplies it from 0x862.
constexpr SetupCopy kPm68Copies[] = {
    BitFrom(0x84A, kFlags68, 0),
    BitFrom(0x8F1, kFlags68, 2),
};

constexpr SetupCopy kPm78Copies[] = {
    BitFrom(0x19F, kFlags78, 0), BitFrom(0x1A0, kFlags78, 2), BitFrom(0x8F0, kFlags78, 3),
    BitFrom(0x8F2, kFlags78, 4), BitFrom(0x1FA, kFlags78, 5), BitFrom(0x19D, kFlags78, 1),
    BitFrom(0x84B, kFlags78, 6),
};

}  // namespace

// Uses the feature and power pointers without a check, so both blocks must be attached before the
// call.
void LatePowerPolicyUpdate(ProcessorPolicy* policy) {
  auto* feature = BlockAt32<ProcessorFeatureBlock>(policy->ProcessorFeatureBlockAddress);
  auto* power = BlockAt32<PowerManagementBlock>(policy->PowerManagementBlockAddress);
  auto* pm48 = BlockAt<PmBlock48>(power->PmBlock48Address);
  auto* pm68 = BlockAt<PmBlock68>(power->PmBlock68Address);
  auto* pm78 = BlockAt<PmBlock78>(power->PmBlock78Address);

  uint8_t setupImage[kSetupImageSize];
  ReadSetupImage(setupImage);

  // Sub-blocks that are not attached (a failed allocation earlier in the pass) are skipped.
  ApplySetupCopies(feature, setupImage, kFeatureCopies);
  // The group condition tests the setup image and not PmBlock48, so this call does not depend on
  // the copy into PmBlock48 that follows.
  ApplySetupCopies(power, setupImage, kPowerCopies);
  if (pm48 != nullptr) ApplySetupCopies(pm48, setupImage, kPm48Copies);
  if (pm68 != nullptr) ApplySetupCopies(pm68, setupImage, kPm68Copies);
  if (pm78 != nullptr) ApplySetupCopies(pm78, setupImage, kPm78Copies);
}

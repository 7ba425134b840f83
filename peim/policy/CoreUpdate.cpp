/*
 * Rewrites an already built processor policy with the choices held in a setup image. Constant
 * tables pair setup offsets with field offsets, and UpdatePolicyFromSetup applies them block by
 * block, mixing in the processor-dependent rules it shares with CreateDefaultPolicy. The feature
 * and power blocks are changed in place, while their sub-blocks are allocated anew and must be
 * attached before anything is copied into them. The caller's policy must already link its
 * first-level blocks.
 */
#include "policy/CoreUpdate.h"

#include "policy/DefaultPolicy.h"
#include "policy/FlashGuard.h"
#include "policy/SetupCopy.h"
#include "services/Guids.h"
#include "services/PlatformServices.h"

namespace {

constexpr uint16_t kFeatureFlags = offsetof(ProcessorFeatureBlock, Flags);
constexpr uint16_t kPowerFlags = offsetof(PowerManagementBlock, Flags);
constexpr uint16_t kSubBlockFlags = 0;  // every power sub-block starts with its Flags word

// The flag rows cover the bits and fields that CreateDefaultPolicy presets with kFeatureFlagsSet.
// Bits 20-21 have no row because ApplyHostBridgeRule decides them from the processor, not from
// setup.
constexpr SetupCopy kFeatureCopies[] = {
    ConstantTo(0x55, offsetof(ProcessorFeatureBlock, Byte05), 1),
    ByteFrom(0x2E7, offsetof(ProcessorFeatureBlock, Byte04), 1),
    BitFrom(0x199, kFeatureFlags, 0),
    BitFrom(0x19B, kFeatureFlags, 2),
    BitFrom(0x1A1, kFeatureFlags, 5),
    BitFrom(0x207, kFeatureFlags, 6),
    BitFrom(0x206, kFeatureFlags, 7),
    BitFrom(0x1E6, kFeatureFlags, 8),
    BitFrom(0x20B, kFeatureFlags, 10),
    BitsFrom(0x204, kFeatureFlags, 13, 14),
    BitsFrom(0x205, kFeatureFlags, 15, 16),
    BitFrom(0x918, kFeatureFlags, 28),
    BitFrom(0xD7A, kFeatureFlags, 29),
    ByteFrom(0x86B, offsetof(ProcessorFeatureBlock, Byte06), 1),
};

// After the guard tables.
constexpr SetupCopy kFeatureLateCopies[] = {
    BitFrom(0x33F, kFeatureFlags, 3),
    BitFrom(0x4CE, kFeatureFlags, 4),
};

constexpr SetupCopy kPowerModeCopy = BitsFrom(0x340, kPowerFlags, 0, 1);

// The flag copies into PmBlock48 and into PmBlock78, each in the order it is written (the two blocks' copies
// interleave, but no copy reads what another writes, so each block's own order is all that counts).
constexpr SetupCopy kPmBlock48FlagCopies[] = {
    BitFrom(0x197, kSubBlockFlags, 0),       BitFrom(0x1C5, kSubBlockFlags, 1),
    BitFrom(0x1C6, kSubBlockFlags, 2),       BitFrom(0x1C7, kSubBlockFlags, 3),
    Bit1From(0x1C7, kSubBlockFlags, 4),      BitFrom(0x1C8, kSubBlockFlags, 8),
    Bit1From(0x1C8, kSubBlockFlags, 9),      BitFrom(0x1C9, kSubBlockFlags, 10),
    BitFrom(0x1CA, kSubBlockFlags, 11),      BitFrom(0x19C, kSubBlockFlags, 5),
    BitFrom(0x1AB, kSubBlockFlags, 6),       BitFrom(0x1A3, kSubBlockFlags, 7),
    BitFrom(0x1CB, kSubBlockFlags, 12),      BitFrom(0xDB4, kSubBlockFlags, 18),
    BitsFrom(0x510, kSubBlockFlags, 14, 15),
};
// The same four bits that FillPowerSubBlockDefaults sets with 0x5 and 0x60. The target is a zeroed
// block, so a bit without a row stays 0.
constexpr SetupCopy kPmBlock78FlagCopies[] = {
    BitFrom(0x19F, kSubBlockFlags, 0),
    BitFrom(0x1A0, kSubBlockFlags, 2),
    BitFrom(0x1FA, kSubBlockFlags, 5),
    BitFrom(0x84B, kSubBlockFlags, 6),
};

constexpr BitRange kPmBlock58Bits13To20{13, 20};
constexpr BitRange kPmBlock58Bit1{1, 1};
// The dword sources are divided by 125 to fit a word: a setup value of 15000 is stored as 120.
constexpr SetupCopy kPmBlock58Copies[] = {
    DwordDiv125From(0x83F, offsetof(PmBlock58, Word0C)),
    BitsFrom(0x843, offsetof(PmBlock58, Flags), 21, 28),
    DwordDiv125From(0x845, offsetof(PmBlock58, Word0E)),
};

constexpr SetupCopy kPmBlock68Copy = BitFrom(0x84A, offsetof(PmBlock68, Flags), 0);

// A ByteFrom row with width 4 widens one setup byte to a whole dword, which is why sources such as
// 0x1CC and 0x1CD are one apart while their targets are four apart.
constexpr SetupCopy kPowerCopies[] = {
    ConstantTo(0x48, offsetof(PowerManagementBlock, Byte12), 1),
    ByteFrom(0x1CC, offsetof(PowerManagementBlock, Dword28), 4),
    ByteFrom(0x1CD, offsetof(PowerManagementBlock, Dword2C), 4),
    ByteFrom(0x1CE, offsetof(PowerManagementBlock, Dword30), 4),
    ByteFrom(0x1CF, offsetof(PowerManagementBlock, Dword34), 4),
    WordFrom(0x1D0, offsetof(PowerManagementBlock, Word18)),
    WordFrom(0x1D2, offsetof(PowerManagementBlock, Word1A)),
    WordFrom(0x1D4, offsetof(PowerManagementBlock, Word1C)),
    BitsFrom(0x850, kPowerFlags, 15, 16),
    ByteFrom(0x38E, offsetof(PowerManagementBlock, Dword38), 4),
    ByteFrom(0x38F, offsetof(PowerManagementBlock, Dword3C), 4),
    ByteFrom(0x390, offsetof(PowerManagementBlock, Dword40), 4),
    WordFrom(0x391, offsetof(PowerManagementBlock, Word1E)),
    WordFrom(0x393, offsetof(PowerManagementBlock, Word20)),
    WordFrom(0x395, offsetof(PowerManagementBlock, Word22)),
    ConstantTo(4, offsetof(PowerManagementBlock, Dword44), 4),
};

// Writes through the sub-block pointers without a null check, so it may run only after
// AttachPowerSubBlocks has succeeded.
void FillPowerSubBlocksFromSetup(PowerManagementBlock* power, const uint8_t* setupImage) {
  auto* block48 = BlockAt<PmBlock48>(power->PmBlock48Address);
  auto* block78 = BlockAt<PmBlock78>(power->PmBlock78Address);
  ApplySetupCopies(block48, setupImage, kPmBlock48FlagCopies);
  ApplySetupCopies(block78, setupImage, kPmBlock78FlagCopies);

  power->Dword24 = 1;
  auto* block58 = BlockAt<PmBlock58>(power->PmBlock58Address);
  // On the fresh block this leaves 0x2. The table then fills bits 21-28, so a byte of 28 at 0x843
  // gives 0x3800002.
  block58->Flags = WithBits(WithBits(block58->Flags, kPmBlock58Bits13To20, 0), kPmBlock58Bit1, 1);
  ApplySetupCopies(block58, setupImage, kPmBlock58Copies);
  // UpdatePowerPolicyFromSetup replaces Word04, Word08, Dword10 and Dword14 only when their enable
  // bytes are nonzero, so these zeros are what a disabled group keeps.
  block58->Word04 = 0;
  block58->Word06 = 0;
  block58->Word08 = 0;
  block58->Dword10 = 0;
  block58->Dword14 = 0;

  ApplySetupCopy(BlockAt<PmBlock68>(power->PmBlock68Address), setupImage, kPmBlock68Copy);
}

}  // namespace

// EFI_UNSUPPORTED is returned before the policy is touched. EFI_OUT_OF_RESOURCES comes part way
// through, with the earlier steps already written to the caller's policy.
EFI_STATUS UpdatePolicyFromSetup(const uint8_t* setupImage, ProcessorPolicy** policyVariable) {
  const ProcessorFacts facts = GatherProcessorFacts();

  // Only asks whether the record is still installed; the record updated is the caller's.
  void* ppi = nullptr;
  if (EfiError(LocateFirstPpi(&kProcessorPolicyPpiGuid, nullptr, &ppi))) return EFI_UNSUPPORTED;

  ProcessorPolicy* policy = *policyVariable;
  // First-level blocks are linked through 32-bit address fields and need BlockAt32; the power
  // sub-blocks sit in 64-bit fields and are reached with BlockAt.
  auto* feature = BlockAt32<ProcessorFeatureBlock>(policy->ProcessorFeatureBlockAddress);
  auto* power = BlockAt32<PowerManagementBlock>(policy->PowerManagementBlockAddress);
  auto* pair = BlockAt32<SecurityBlockPair>(policy->SecurityBlockPairAddress);
  auto* guard = BlockAt32<FlashGuardBlock>(pair->FlashGuardBlockAddress);

  ApplySetupCopies(feature, setupImage, kFeatureCopies);
  ApplyHostBridgeRule(feature, facts.Signature, facts.PackageClass);

  // The sub-block of the defaults is dropped even when its replacement cannot be allocated.
  if (EfiError(AttachFeatureSubBlock(feature))) return EFI_OUT_OF_RESOURCES;

  // The guard tables are rebuilt in full, but the protected ranges are added only when PolicyFlags
  // has kPolicyFlagGuardTables set.
  FillGuardFromSetup(guard, setupImage, policy->PolicyFlags);

  ApplySetupCopies(feature, setupImage, kFeatureLateCopies);
  ApplySetupCopy(power, setupImage, kPowerModeCopy);
  ApplyPackageClassPowerRule(power, facts.PackageClass);

  // Fresh, zeroed sub-blocks: none of the defaults carries over.
  if (EfiError(AttachPowerSubBlocks(power))) return EFI_OUT_OF_RESOURCES;
  FillPowerSubBlocksFromSetup(power, setupImage);
  ApplySetupCopies(power, setupImage, kPowerCopies);

  // When no table row matches this processor, the domain limits already in the block stay as they
  // are.
  FillDomainDefaults(power, facts.Signature, facts.Stepping, facts.PackageClass, facts.CoreCount,
                     ReadPlatformInfoCapability());

  *policyVariable = policy;
  return EFI_SUCCESS;
}

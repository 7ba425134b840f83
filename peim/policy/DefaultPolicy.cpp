/*
 * Builds the default processor policy and supplies the processor-dependent rules that the setup
 * update reuses. CreateDefaultPolicy finds the installed policy record, allocates the first-level
 * blocks, links them, and then fills them in a fixed sequence of constants, allocations and rules.
 * The rules take the processor's signature, stepping, package class and core count as arguments,
 * gathered once by GatherProcessorFacts. Sub-blocks have to be attached before their defaults are
 * written, and blocks start zeroed, so fields that are not mentioned stay zero.
 */
#include "policy/DefaultPolicy.h"

#include "cpu/Cpu.h"
#include "policy/FlashGuard.h"
#include "processor/Identification.h"
#include "services/Guids.h"
#include "services/PlatformServices.h"

namespace {

// Host bridge (bus 0, device 0, function 0) and the graphics port (0:1.0) in memory-mapped configuration
// space.
constexpr uint32_t kHostBridgeWindowRegister = 0xE0000048;  // register-window base, bit 0 = enable
constexpr uint32_t kHostBridgeDeviceIdLowByte = 0xE0000002;
// Configuration space gives each device 0x8000 bytes, so device 1 on bus 0 starts at 0xE0000000 +
// 0x8000; the vendor ID is its first word.
constexpr uint32_t kGraphicsPortVendorId = 0xE0008000;
constexpr uint32_t kWindowCapabilityOffset = 0x5DA8;
constexpr uint32_t kWindowCapabilityBit = 1u << 3;

constexpr uint32_t kMsrCoreThreadCount = 0x35;
constexpr uint32_t kMsrPlatformInfo = 0xCE;
constexpr uint32_t kPlatformInfoCapabilityBit = 57;

constexpr uint8_t kPackageClassSmall = 2;
constexpr uint8_t kPackageClassLarge = 3;

// The guard tables carry the platform identifier text with its terminating zero.
constexpr uint8_t kDefaultPlatformIdText[8] = {'T', 'A', 'L', 'V', 'E', 'R', 'N', 0};

// Bits 14 and 16, the upper halves of the two-bit fields 13-14 and 15-16. Clearing them while
// kFeatureFlagsSet raises bits 13 and 15 makes both fields exactly 1, whatever they held.
constexpr uint32_t kFeatureFlagsCleared = 0x14000;
constexpr uint32_t kFeatureFlagsSet = 0x3000A5E5;  // bits 0, 2, 5-8, 10, 28, 29; fields 13-14 and 15-16 = 1
constexpr uint32_t kFeatureFlagsLate = 0x18;       // bits 3 and 4, set after the guard fill

constexpr uint16_t kFeatureSubBlockWord20 = 0x206C;

constexpr BitRange kPowerModeBits{0, 1}, kPowerBits15To16{15, 16}, kPowerBit17{17, 17};
constexpr BitRange kPmBlock48Bits14To15{14, 15};
constexpr uint32_t kPmBlock58KeptBits = 0xE0001FFF;  // fields 13-20 and 21-28 start at zero

// Domains whose limits come from the processor table; domain 2 keeps what it holds.
constexpr uint8_t kTableDomains[] = {0, 1, 3, 4};

// Wildcard for the package class and core count columns only; signature, capability bit and
// stepping must always match.
constexpr uint8_t kAny = 0xFF;

// The first-level blocks in allocation order; CreateDefaultPolicy takes them from the array by this order.
constexpr uint16_t kFirstLevelBlockSizes[] = {sizeof(ProcessorFeatureBlock), sizeof(SecurityBlockPair),
                                              sizeof(FlashGuardBlock),       sizeof(PowerManagementBlock),
                                              sizeof(OverclockBlock),        sizeof(LaunchSecurityBlock)};
// Adding a block means extending the size array and the index-based casts in CreateDefaultPolicy
// together, since the index is the only link between a size and its type.
constexpr uint32_t kFirstLevelBlockCount = sizeof(kFirstLevelBlockSizes) / sizeof(kFirstLevelBlockSizes[0]);

// One domain's pair of limits, copied to the same index of the Domain8A and Domain94 arrays.
struct DomainLimits {
  uint16_t Domain8A;
  uint16_t Domain94;
};

#pragma pack(push, 1)
struct DomainDefaultsRow {
  uint32_t Signature;
  uint8_t CapabilityBit;   // MSR 0xCE bit 57
  uint16_t Steppings;      // bit s set: stepping s matches
  uint8_t PackageClass;    // or kAny
  uint8_t CoreCount;       // or kAny
  DomainLimits Limits[4];  // for the domains of kTableDomains, in that order
};
#pragma pack(pop)
// 4 + 1 + 2 + 1 + 1 bytes of conditions and 4 x 4 bytes of limits. Without the packing, alignment
// would grow the row to 28 bytes.
static_assert(sizeof(DomainDefaultsRow) == 25);

// Builds the stepping mask of a row: Steppings(2, 3) is 0xC. Arguments must be below 16, because
// the cast drops higher bits.
constexpr uint16_t Steppings(uint8_t a, uint8_t b) {
  return static_cast<uint16_t>((1u << a) | (1u << b));
}
constexpr uint16_t Steppings(uint8_t a, uint8_t b, uint8_t c) {
  return static_cast<uint16_t>((1u << a) | (1u << b) | (1u << c));
}

// The first row whose conditions hold gives the limits.
constexpr DomainDefaultsRow kDomainDefaults[] = {
    {kSignatureA, 1, Steppings(2, 3), kAny, kAny, {{1030, 1030}, {240, 240}, {600, 600}, {200, 200}}},
    {kSignatureA, 0, Steppings(1, 3), 2, kAny, {{1790, 1400}, {590, 470}, {570, 420}, {570, 420}}},
    {kSignatureA, 0, Steppings(1, 3), 0, kAny, {{1030, 1030}, {240, 240}, {310, 310}, {310, 310}}},
    {kSignatureB, 1, Steppings(2, 3), 3, kAny, {{600, 600}, {160, 160}, {600, 600}, {140, 140}}},
    {kSignatureB, 0, Steppings(0, 1, 3), 1, 2, {{0, 0}, {230, 230}, {310, 310}, {310, 310}}},
    {kSignatureB, 0, Steppings(0, 1, 3), 1, 4, {{0, 0}, {210, 210}, {310, 310}, {310, 310}}},
    {kSignatureB, 0, Steppings(0, 1, 3), 3, kAny, {{1000, 1000}, {180, 180}, {270, 270}, {270, 270}}},
};

// The stepping < 16 test comes before the shift because the mask has 16 bits and shifting by 32 or
// more is undefined. For example, kSignatureA with stepping 3 and the capability bit clear matches
// the 1790/1400 row for class 2, the 1030/1030 row for class 0, and no row for class 1.
bool RowMatches(const DomainDefaultsRow& row, uint32_t signature, uint32_t stepping, uint32_t packageClass,
                uint16_t coreCount, uint8_t capabilityBit) {
  return row.Signature == signature && row.CapabilityBit == capabilityBit && stepping < 16 &&
         (row.Steppings & (1u << stepping)) != 0 &&
         (row.PackageClass == kAny || row.PackageClass == packageClass) &&
         (row.CoreCount == kAny || row.CoreCount == coreCount);
}

// Whether the host bridge reports the capability that lets the large package keep field 20-21 at zero.
// Only the large-package processor with its graphics port present has the register to ask.
bool HostBridgeWindowCapability(uint32_t signature) {
  // Bit 0 is the enable flag, not part of the address, so it is masked off before the base is
  // used.
  const uint32_t windowBase = MmioRead32(kHostBridgeWindowRegister) & ~1u;
  if (signature != kSignatureB) return true;
  // Looks only at bits 1-2 of the device ID: a low byte of 0x0C gives 4 and returns here, without
  // reading the window.
  if ((MmioRead8(kHostBridgeDeviceIdLowByte) & 6) == 4) return true;
  // A vendor ID of 0xFFFF is what configuration space returns when no device is present.
  if (MmioRead16(kGraphicsPortVendorId) == 0xFFFF) return true;
  return (MmioRead32(windowBase + kWindowCapabilityOffset) & kWindowCapabilityBit) != 0;
}

// Writes just two fields and relies on the zeroed allocation for the rest.
void FillFeatureSubBlock(FeatureSubBlock* subBlock) {
  subBlock->Word20 = kFeatureSubBlockWord20;
  subBlock->Byte22 = 1;
}

// Dereferences four sub-block pointers unchecked, so AttachPowerSubBlocks must have returned
// success first.
void FillPowerSubBlockDefaults(PowerManagementBlock* power) {
  auto* block48 = BlockAt<PmBlock48>(power->PmBlock48Address);
  auto* block58 = BlockAt<PmBlock58>(power->PmBlock58Address);
  auto* block68 = BlockAt<PmBlock68>(power->PmBlock68Address);
  auto* block78 = BlockAt<PmBlock78>(power->PmBlock78Address);

  // The masks are applied in two steps each. Starting from zeroed blocks, block48 ends as 0x41FFF
  // plus field 14-15 = 1, which is 0x45FFF, and block78 ends as 0x65.
  block48->Flags |= 0xF1F;
  block78->Flags |= 0x5;
  block48->Flags |= 0x410E0;
  block78->Flags |= 0x60;
  block48->Flags = WithBits(block48->Flags, kPmBlock48Bits14To15, 1);

  power->Dword24 = 1;
  // Gives 2 on a fresh block, with both cleared fields at zero.
  block58->Flags = (block58->Flags & kPmBlock58KeptBits) | 2;
  block58->Word04 = 0;
  block58->Word06 = 0;
  block58->Word08 = 0;
  block58->Word0C = 0;
  block58->Word0E = 0;
  block58->Dword10 = 0;
  block58->Dword14 = 0;

  block68->Flags |= 1;
}

// Sets the same fields that the kPowerCopies table of UpdatePolicyFromSetup fills, so a field
// added to one should be considered for the other.
void FillPowerScalarDefaults(PowerManagementBlock* power) {
  power->Word18 = 78;
  power->Word1A = 118;
  power->Word1C = 148;
  power->Flags = WithBits(power->Flags, kPowerBits15To16, 1);
  power->Word1E = 250;
  power->Word20 = 332;
  power->Byte12 = 0x48;
  power->Dword28 = 255;
  power->Dword2C = 2;
  power->Dword30 = 2;
  power->Dword34 = 2;
  power->Dword38 = 2;
  power->Dword3C = 2;
  power->Dword40 = 2;
  power->Word22 = 1010;
  power->Dword44 = 4;
}

// The seven power sub-blocks in allocation order: the offset of the pointer field that attaches each, and
// its size.
struct PowerSubBlockSlot {
  uint16_t FieldOffset;
  uint16_t Size;
};
// The ratio table block, PmBlock70 and PmBlockF8 are attached here but given no defaults, so they
// stay zeroed after CreateDefaultPolicy.
constexpr PowerSubBlockSlot kPowerSubBlocks[] = {
    {offsetof(PowerManagementBlock, PmBlock48Address), sizeof(PmBlock48)},
    {offsetof(PowerManagementBlock, RatioTableBlockAddress), sizeof(RatioTableBlock)},
    {offsetof(PowerManagementBlock, PmBlock58Address), sizeof(PmBlock58)},
    {offsetof(PowerManagementBlock, PmBlock68Address), sizeof(PmBlock68)},
    {offsetof(PowerManagementBlock, PmBlock70Address), sizeof(PmBlock70)},
    {offsetof(PowerManagementBlock, PmBlock78Address), sizeof(PmBlock78)},
    {offsetof(PowerManagementBlock, PmBlockF8Address), sizeof(PmBlockF8)},
};

}  // namespace

ProcessorFacts GatherProcessorFacts() {
  ProcessorFacts facts;
  facts.Signature = ProcessorSignature();
  facts.Stepping = ProcessorStepping();
  facts.PackageClass = ClassifyPackage();
  // The cast keeps 16 bits after the shift: a register value of 0x00040008 gives a core count of
  // 4.
  facts.CoreCount = static_cast<uint16_t>(ReadMsr(kMsrCoreThreadCount) >> 16);
  return facts;
}

// The result is compared directly with the CapabilityBit column of the domain table, so it must be
// exactly 0 or 1.
uint8_t ReadPlatformInfoCapability() {
  return static_cast<uint8_t>((ReadMsr(kMsrPlatformInfo) >> kPlatformInfoCapabilityBit) & 1);
}

// Field 20-21 becomes 0 for signatures other than kSignatureB. For kSignatureB it becomes 1,
// unless the package class is 3 and the capability is reported, which puts it back to 0.
void ApplyHostBridgeRule(ProcessorFeatureBlock* block, uint32_t signature, uint32_t packageClass) {
  const bool capability = HostBridgeWindowCapability(signature);
  if (signature != kSignatureB) {
    block->Flags = WithBits(block->Flags, FeatureFlags::kBits20To21, 0);
    return;
  }
  block->Flags = WithBits(block->Flags, FeatureFlags::kBits20To21, 1);
  if (packageClass == kPackageClassLarge && capability) {
    block->Flags = WithBits(block->Flags, FeatureFlags::kBits20To21, 0);
  }
}

// Sets DomainE4 and DomainEE to 1 for every domain, then copies limits from the first matching
// row. With no match, Domain8A and Domain94 are left untouched.
void FillDomainDefaults(PowerManagementBlock* block, uint32_t signature, uint32_t stepping,
                        uint32_t packageClass, uint16_t coreCount, uint8_t msrCeBit57) {
  for (uint32_t domain = 0; domain < kDomainCount; ++domain) {
    block->DomainE4[domain] = 1;
    block->DomainEE[domain] = 1;
  }
  for (const DomainDefaultsRow& row : kDomainDefaults) {
    if (!RowMatches(row, signature, stepping, packageClass, coreCount, msrCeBit57)) continue;
    // The sizeof works as a count because the entries are single bytes. The index selects the
    // limits pair and the entry gives the domain, so i = 2 writes the third pair to domain 3.
    for (uint32_t i = 0; i < sizeof(kTableDomains); ++i) {
      block->Domain8A[kTableDomains[i]] = row.Limits[i].Domain8A;
      block->Domain94[kTableDomains[i]] = row.Limits[i].Domain94;
    }
    return;
  }
}

// The setup copy tables have no row for bit 17, so the value set here survives the later updates.
void ApplyPackageClassPowerRule(PowerManagementBlock* block, uint32_t packageClass) {
  if (packageClass != kPackageClassSmall) return;
  block->Byte10 = 10;
  block->Dword100 = 5000;
  block->Flags = WithBits(block->Flags, kPowerBit17, 1);
}

EFI_STATUS AttachFeatureSubBlock(ProcessorFeatureBlock* block) {
  auto* subBlock = static_cast<FeatureSubBlock*>(AllocateZeroedPool(sizeof(FeatureSubBlock)));
  // Stored before the null check, so a failed allocation leaves zero and not the address of an
  // earlier sub-block.
  block->FeatureSubBlockAddress = AddressField(subBlock);
  if (subBlock == nullptr) return EFI_OUT_OF_RESOURCES;
  FillFeatureSubBlock(subBlock);
  return EFI_SUCCESS;
}

EFI_STATUS AttachPowerSubBlocks(PowerManagementBlock* block) {
  // Every pointer is stored as soon as its allocation returns, so that a failed one reads as zero and the
  // ones that succeeded stay attached. The block is packed, its fields at any address: the pointer goes in
  // through the byte mover, never through a cast pointer.
  EFI_STATUS status = EFI_SUCCESS;
  for (const PowerSubBlockSlot& slot : kPowerSubBlocks) {
    void* subBlock = AllocateZeroedPool(slot.Size);
    const uint64_t address = AddressField(subBlock);
    CopyBytes(reinterpret_cast<uint8_t*>(block) + slot.FieldOffset, &address, sizeof(address));
    // The loop carries on after a failure, so the sub-blocks that can be allocated are still
    // attached; later updates test each pointer and skip the missing ones.
    if (subBlock == nullptr) status = EFI_OUT_OF_RESOURCES;
  }
  return status;
}

// Writes *policyOut only on success. A failure after the links are made returns with the
// first-level blocks already attached to the installed record.
EFI_STATUS CreateDefaultPolicy(ProcessorPolicy** policyOut) {
  const ProcessorFacts facts = GatherProcessorFacts();

  void* ppi = nullptr;
  if (EfiError(LocateFirstPpi(&kProcessorPolicyPpiGuid, nullptr, &ppi))) return EFI_UNSUPPORTED;
  auto* policy = static_cast<ProcessorPolicy*>(ppi);

  // Nothing is attached until all six first-level blocks exist.
  void* blocks[kFirstLevelBlockCount];
  for (uint32_t i = 0; i < kFirstLevelBlockCount; ++i) {
    // Zeroed memory matters here: later steps OR bits into the flag words and leave many fields
    // unwritten.
    blocks[i] = AllocateZeroedPool(kFirstLevelBlockSizes[i]);
    if (blocks[i] == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  auto* feature = static_cast<ProcessorFeatureBlock*>(blocks[0]);
  auto* pair = static_cast<SecurityBlockPair*>(blocks[1]);
  auto* guard = static_cast<FlashGuardBlock*>(blocks[2]);
  auto* power = static_cast<PowerManagementBlock*>(blocks[3]);
  auto* overclock = static_cast<OverclockBlock*>(blocks[4]);
  auto* launch = static_cast<LaunchSecurityBlock*>(blocks[5]);

  // The guard and launch blocks hang from the security pair, not from the policy itself, so
  // readers reach them in two steps.
  policy->ProcessorFeatureBlockAddress = Address32(feature);
  policy->SecurityBlockPairAddress = Address32(pair);
  pair->FlashGuardBlockAddress = Address32(guard);
  policy->PowerManagementBlockAddress = Address32(power);
  policy->OverclockBlockAddress = Address32(overclock);
  pair->LaunchSecurityBlockAddress = Address32(launch);

  // A zeroed word becomes 0x3000A5E5 here. If the host bridge rule then sets field 20-21 to 1 and
  // the late bits are added, it ends as 0x3010A5FD.
  feature->Flags = (feature->Flags & ~kFeatureFlagsCleared) | kFeatureFlagsSet;
  feature->Byte04 = 0x3F;
  feature->Byte05 = 0x55;
  feature->Byte06 = 0x10;
  ApplyHostBridgeRule(feature, facts.Signature, facts.PackageClass);

  if (EfiError(AttachFeatureSubBlock(feature))) return EFI_OUT_OF_RESOURCES;

  FillGuardDefaults(guard, kDefaultPlatformIdText);

  feature->Flags |= kFeatureFlagsLate;
  power->Flags = WithBits(power->Flags, kPowerModeBits, 1);
  ApplyPackageClassPowerRule(power, facts.PackageClass);

  // Must precede both fill calls, since FillPowerSubBlockDefaults writes through the pointers
  // stored here.
  if (EfiError(AttachPowerSubBlocks(power))) return EFI_OUT_OF_RESOURCES;
  FillPowerSubBlockDefaults(power);
  FillPowerScalarDefaults(power);

  FillDomainDefaults(power, facts.Signature, facts.Stepping, facts.PackageClass, facts.CoreCount,
                     ReadPlatformInfoCapability());

  *policyOut = policy;
  return EFI_SUCCESS;
}

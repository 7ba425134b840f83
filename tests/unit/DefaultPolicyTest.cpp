// The default policy: which blocks it attaches, the values it leaves, the processor-dependent rules and
// what a failed allocation leaves behind. The routines are called directly on a started machine, because
// later steps of the pass rewrite several of the fields checked here.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "MachineFixture.h"
#include "ProcessorPlatform.h"
#include "policy/DefaultPolicy.h"
#include "processor/Identification.h"
#include "services/Guids.h"

namespace {

using test::MachineFixture;
using test::ProcessorPlatform;

// The mask of the two-bit field at bits 20 and 21. The host-bridge tests use it to split a flags
// word into that field and the bits that must not move.
constexpr uint32_t kBits20To21 = 0x300000;
// A fill value that is in none of the limit rows. Zero would not do: the class 1 rows of signature
// B store 0 for domain 0, and a stored 0 has to be told apart from a skipped store.
constexpr uint16_t kUntouched = 0x5A5A;

// ---------------------------------------------------------------------------------------------------------
// Domain limits by processor.

struct DomainCase {
  const char* name;
  uint32_t signature;
  // Passed to FillDomainDefaults as its last argument. When it is 1, the rows are chosen by
  // capability, so the same signature, class and stepping can give other limits than with 0.
  uint8_t bit57;
  uint32_t stepping;
  uint32_t packageClass;
  uint16_t coreCount;
  std::optional<std::array<uint16_t, 4>> domain8A;  // domains 0, 1, 3, 4; nullopt: no row matches
  // Compared only when domain8A holds a value, and in the same domain order 0, 1, 3, 4. Rows
  // without a match carry kNone, which is never looked at.
  std::array<uint16_t, 4> domain94;
};

// Fills the second array of the rows that match nothing. It does not mean that zeros are expected:
// those rows expect kUntouched in both arrays.
constexpr std::array<uint16_t, 4> kNone{};

// Neighbouring cases differ in a few inputs to pin the edges of each row. Signature A, class 2,
// stepping 3 gives 1790 for domain 0 with the capability clear but 1030 with it set, so the
// capability decides before the class does. Only the class 2 rows of A expect different numbers in
// the two arrays, so they are the ones that would show the arrays being swapped.
const DomainCase kDomainCases[] = {
    {"A with capability, stepping 2",
     kSignatureA,
     1,
     2,
     4,
     4,
     {{1030, 240, 600, 200}},
     {1030, 240, 600, 200}},
    {"A with capability, stepping 3, any class",
     kSignatureA,
     1,
     3,
     2,
     4,
     {{1030, 240, 600, 200}},
     {1030, 240, 600, 200}},
    {"A with capability, stepping 1", kSignatureA, 1, 1, 0, 4, std::nullopt, kNone},
    {"A with capability, stepping 0", kSignatureA, 1, 0, 2, 4, std::nullopt, kNone},
    {"A class 2, stepping 1", kSignatureA, 0, 1, 2, 4, {{1790, 590, 570, 570}}, {1400, 470, 420, 420}},
    {"A class 2, stepping 3", kSignatureA, 0, 3, 2, 4, {{1790, 590, 570, 570}}, {1400, 470, 420, 420}},
    {"A class 2, stepping 2", kSignatureA, 0, 2, 2, 4, std::nullopt, kNone},
    {"A class 0, stepping 3", kSignatureA, 0, 3, 0, 2, {{1030, 240, 310, 310}}, {1030, 240, 310, 310}},
    {"A class 1 matches nothing", kSignatureA, 0, 3, 1, 4, std::nullopt, kNone},
    {"A class 4 matches nothing", kSignatureA, 0, 1, 4, 4, std::nullopt, kNone},
    {"B with capability, class 3, stepping 2",
     kSignatureB,
     1,
     2,
     3,
     4,
     {{600, 160, 600, 140}},
     {600, 160, 600, 140}},
    {"B with capability, class 3, stepping 0", kSignatureB, 1, 0, 3, 4, std::nullopt, kNone},
    {"B with capability, class 1", kSignatureB, 1, 3, 1, 2, std::nullopt, kNone},
    {"B class 1, 2 cores, stepping 0", kSignatureB, 0, 0, 1, 2, {{0, 230, 310, 310}}, {0, 230, 310, 310}},
    {"B class 1, 4 cores, stepping 1", kSignatureB, 0, 1, 1, 4, {{0, 210, 310, 310}}, {0, 210, 310, 310}},
    {"B class 1, 6 cores", kSignatureB, 0, 3, 1, 6, std::nullopt, kNone},
    {"B class 1, 2 cores, stepping 2", kSignatureB, 0, 2, 1, 2, std::nullopt, kNone},
    {"B class 3, stepping 3, any cores",
     kSignatureB,
     0,
     3,
     3,
     6,
     {{1000, 180, 270, 270}},
     {1000, 180, 270, 270}},
    {"B class 3, stepping 2", kSignatureB, 0, 2, 3, 4, std::nullopt, kNone},
    {"B class 0", kSignatureB, 0, 3, 0, 4, std::nullopt, kNone},
    {"other signature", 0x306C0, 1, 3, 3, 4, std::nullopt, kNone},
    {"stepping beyond the table", kSignatureB, 0, 0x13, 3, 4, std::nullopt, kNone},
};

// Each case starts from a marked block, so the test sees both what was stored and what was left
// alone. A processor without a row still gets its two per-domain byte settings, but no limits.
TEST(DomainDefaults, FirstMatchingProcessorRowGivesTheLimitsAndDomainTwoKeepsItsValue) {
  // Maps the position in a four-value row to its domain number. Position 2 is domain 3 and
  // position 3 is domain 4, because the rows have no entry for domain 2.
  constexpr uint8_t kTableDomains[] = {0, 1, 3, 4};
  for (const DomainCase& c : kDomainCases) {
    SCOPED_TRACE(c.name);
    PowerManagementBlock block;
    std::memset(&block, 0, sizeof(block));
    // Domain 2 is marked along with the others. Its mark has to survive even when a row matches.
    for (uint32_t i = 0; i < kDomainCount; ++i) block.Domain8A[i] = block.Domain94[i] = kUntouched;
    // The argument order is not the field order of DomainCase: the stepping comes before the
    // class, and the capability goes last. All are plain integers, so a mix-up would compile.
    FillDomainDefaults(&block, c.signature, c.stepping, c.packageClass, c.coreCount, c.bit57);
    for (uint32_t i = 0; i < kDomainCount; ++i) {
      // Checked for all the domains, domain 2 included, and outside any test for a match: these
      // two arrays are set to 1 whether or not a row applies.
      EXPECT_EQ(block.DomainE4[i], 1) << "domain " << i;
      EXPECT_EQ(block.DomainEE[i], 1) << "domain " << i;
    }
    EXPECT_EQ(block.Domain8A[2], kUntouched);
    EXPECT_EQ(block.Domain94[2], kUntouched);
    for (uint32_t i = 0; i < 4; ++i) {
      const uint8_t domain = kTableDomains[i];
      // Without a match the mark itself is the expected value. This catches both a store of zeros
      // and a fall-through to some other row.
      EXPECT_EQ(block.Domain8A[domain], c.domain8A ? (*c.domain8A)[i] : kUntouched)
          << "domain " << int(domain);
      EXPECT_EQ(block.Domain94[domain], c.domain8A ? c.domain94[i] : kUntouched) << "domain " << int(domain);
    }
  }
}

// Compares the whole block byte by byte with a prepared copy, so a stray store into any other
// field fails the test even if no other test reads that field.
TEST(DomainDefaults, TouchNothingOutsideTheFourDomainArrays) {
  PowerManagementBlock block;
  // A non-zero fill makes a wrongly cleared byte visible as well as a wrongly set one.
  std::memset(&block, 0xA5, sizeof(block));
  PowerManagementBlock expected = block;
  // Signature B, stepping 3, class 3, 4 cores, capability clear. That selects the row 1000, 180,
  // 270, 270, which is the same in both limit arrays.
  FillDomainDefaults(&block, kSignatureB, 3, 3, 4, 0);
  std::memset(expected.DomainE4, 1, sizeof(expected.DomainE4));
  std::memset(expected.DomainEE, 1, sizeof(expected.DomainEE));
  // The third entry is domain 2. It keeps the fill, two bytes of 0xA5 read as one 16-bit number,
  // so the copy below can cover all five domains at once.
  const uint16_t limits8A[] = {1000, 180, 0xA5A5, 270, 270};
  const uint16_t limits94[] = {1000, 180, 0xA5A5, 270, 270};
  std::memcpy(expected.Domain8A, limits8A, sizeof(limits8A));
  std::memcpy(expected.Domain94, limits94, sizeof(limits94));
  EXPECT_EQ(std::memcmp(&block, &expected, sizeof(block)), 0);
}

// The core count is bits 31..16 of MSR 0x35 as a 16-bit number; the upper half of the MSR does not count.
TEST(ProcessorFacts, CoreCountIsTheSixteenBitsAboveTheThreadCount) {
  // The third value has bits set on both sides of the count: shifted right by 16 it is
  // 0x7FFFFFFF0002, and cutting that to 16 bits leaves 2. The last value shows that a count with
  // its top bit set stays 0xFFFF.
  const struct {
    uint64_t msr;
    uint16_t cores;
  } cases[] = {{0x0004'0008, 4}, {0x0002'0004, 2}, {0x7FFF'FFFF'0002'FFFF, 2}, {0xFFFF'0000, 0xFFFF}};
  for (const auto& c : cases) {
    ProcessorPlatform platform;
    // The register value has to be set before Builder() is called, since the machine is built from
    // what the platform holds at that point.
    platform.coreThreadCountMsr = c.msr;
    MachineFixture machine(platform.Builder());
    EXPECT_EQ(machine.Run([] { return GatherProcessorFacts().CoreCount; }), c.cores) << std::hex << c.msr;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Host-bridge rule for field 20-21 of the feature flags.

struct HostBridgeCase {
  const char* name;
  uint32_t cpuidEax;
  uint16_t deviceId;
  bool graphicsPort;
  std::optional<uint32_t> window;  // register at +0x5DA8; nullopt: no window device (reads all ones)
  // What the field holds before the rule runs. The cases start from different values, 3 among
  // them, to show that the result replaces the old field and is not combined with it.
  uint32_t initialField;
  uint32_t expectedField;
  // Whether the register may be read at all. The rule can often decide without it, and an unneeded
  // read counts as a failure even when the field comes out right.
  bool windowRead;
};

// Only signature B in class 3 depends on the capability, which is bit 3 of the window register:
// 0x8 clears the field, while 0xFFFFFFF7, every bit but that one, leaves 1. With no window device
// the read gives all ones, so bit 3 appears set and the field is cleared. An absent graphics port
// clears it without any read.
const HostBridgeCase kHostBridgeCases[] = {
    {"A clears the field, window never read", 0x406E3, 0x1904, true, 0x8, 3, 0, false},
    {"A with the capability clear still clears it", 0x406E1, 0x190C, true, 0x0, 1, 0, false},
    {"other signature clears it", 0x306C3, 0x1910, true, 0x0, 2, 0, false},
    {"B class 3 with capability clears it", 0x506E3, 0x1910, true, 0x8, 0, 0, true},
    {"B class 3 with only other window bits keeps 1", 0x506E3, 0x1918, true, 0xFFFFFFF7, 3, 1, true},
    {"B class 3 without capability keeps 1", 0x506E3, 0x1900, true, 0x0, 0, 1, true},
    {"B class 3 with graphics port absent clears it", 0x506E3, 0x1908, false, 0x0, 0, 0, false},
    {"B class 1 keeps 1 with capability", 0x506E3, 0x190F, true, 0x8, 0, 1, true},
    {"B class 1 keeps 1 without capability", 0x506E3, 0x191F, true, 0x0, 2, 1, true},
    {"B whose device id low byte selects no window keeps 1", 0x506E3, 0x1904, true, 0x0, 0, 1, false},
    {"B class 3 with no window device reads all ones", 0x506E3, 0x1910, true, std::nullopt, 0, 0, true},
};

TEST(HostBridgeRule, SetsFieldTwentyFromSignaturePackageAndWindowCapability) {
  for (const HostBridgeCase& c : kHostBridgeCases) {
    SCOPED_TRACE(c.name);
    ProcessorPlatform platform;
    platform.cpuidEax = c.cpuidEax;
    platform.hostBridgeDeviceId = c.deviceId;
    platform.graphicsPortPresent = c.graphicsPort;
    platform.windowCapabilityRegister = c.window;
    MachineFixture machine(platform.Builder());
    // The pattern has bits 22 and 23 set, right beside the field. A store that is too wide, or a
    // carry out of the field, would therefore change otherBits and be noticed.
    const uint32_t otherBits = 0xA5C5A5A5 & ~kBits20To21;
    const uint32_t flags = machine.Run([&] {
      ProcessorFeatureBlock block{};
      block.Flags = otherBits | (c.initialField << 20);
      // Signature and class are taken from the simulated processor and host bridge instead of
      // being given by the case, so the test also covers how they are derived. Both must be read
      // while the machine runs.
      const uint32_t signature = ProcessorSignature();
      const uint32_t packageClass = ClassifyPackage();
      ApplyHostBridgeRule(&block, signature, packageClass);
      return block.Flags;
    });
    EXPECT_EQ(flags & ~kBits20To21, otherBits);
    EXPECT_EQ((flags & kBits20To21) >> 20, c.expectedField);
    // Covers the entire run, including ClassifyPackage, so a read made while finding the class
    // would count too.
    EXPECT_EQ(machine.MmioReadAt(test::kTestWindowCapabilityRegister), c.windowRead);
  }
}

// ---------------------------------------------------------------------------------------------------------
// The whole default policy.

struct DefaultRun {
  EFI_STATUS status = 0;
  // The pointer that CreateDefaultPolicy is given to fill in. It is kept apart from record so that
  // a test can tell whether the caller's variable was changed.
  ProcessorPolicy* variable = nullptr;
  ProcessorPolicy* record = nullptr;
};

// An address used only for comparison and never dereferenced. A null start value could not show
// whether a failing call had left the variable alone or had stored null in it.
ProcessorPolicy* const kSentinel = reinterpret_cast<ProcessorPolicy*>(static_cast<uintptr_t>(0x5EE5EE50));

DefaultRun RunDefaults(MachineFixture& machine) {
  return machine.Run([&] {
    DefaultRun run;
    run.variable = kSentinel;
    run.status = CreateDefaultPolicy(&run.variable);
    // The record is looked up by its GUID after the call and whatever the status was. The failure
    // tests need this, because the variable then still holds kSentinel while the record shows what
    // was attached.
    run.record = static_cast<ProcessorPolicy*>(machine.Foundation().FindPpi(kProcessorPolicyPpiGuid));
    return run;
  });
}

// Plain pointers to the blocks of one policy; nothing here owns them. A block that is not attached
// shows as null, and the tests assert on the pointers they need before using them.
struct Blocks {
  ProcessorFeatureBlock* feature;
  FeatureSubBlock* featureSub;
  PowerManagementBlock* power;
  SecurityBlockPair* pair;
  FlashGuardBlock* guard;
  LaunchSecurityBlock* launch;
  OverclockBlock* overclock;
};

// Follows the addresses stored in the policy down to the second level. The record itself must not
// be null.
Blocks BlocksOf(const ProcessorPolicy* policy) {
  Blocks blocks{};
  blocks.feature = BlockAt32<ProcessorFeatureBlock>(policy->ProcessorFeatureBlockAddress);
  blocks.power = BlockAt32<PowerManagementBlock>(policy->PowerManagementBlockAddress);
  blocks.pair = BlockAt32<SecurityBlockPair>(policy->SecurityBlockPairAddress);
  blocks.overclock = BlockAt32<OverclockBlock>(policy->OverclockBlockAddress);
  // This address is a 64-bit field, unlike the 32-bit ones in the policy record, hence the other
  // helper. The parent is tested first; without it the initial null stays.
  if (blocks.feature) blocks.featureSub = BlockAt<FeatureSubBlock>(blocks.feature->FeatureSubBlockAddress);
  if (blocks.pair) {
    blocks.guard = BlockAt32<FlashGuardBlock>(blocks.pair->FlashGuardBlockAddress);
    blocks.launch = BlockAt32<LaunchSecurityBlock>(blocks.pair->LaunchSecurityBlockAddress);
  }
  return blocks;
}

// The caller must pass a readable block of at least size bytes. A size of 0 gives true.
bool AllZero(const void* block, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(block);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

TEST(DefaultPolicy, AttachesEveryBlockFillsTheDefaultsAndReturnsTheRecord) {
  MachineFixture machine(ProcessorPlatform{}.Builder());  // B, class 3, stepping 3, 4 cores
  const DefaultRun run = RunDefaults(machine);
  ASSERT_EQ(run.status, EFI_SUCCESS);
  ASSERT_NE(run.record, nullptr);
  // On success the caller receives the very record that was installed, not a copy, so later
  // changes through either pointer are seen by both.
  EXPECT_EQ(run.variable, run.record);
  const Blocks b = BlocksOf(run.record);
  // The guard for all the dereferences below: a missing block ends the test here instead of
  // crashing it.
  ASSERT_TRUE(b.feature && b.featureSub && b.power && b.pair && b.guard && b.launch && b.overclock);

  EXPECT_EQ(b.feature->Byte04, 0x3F);
  EXPECT_EQ(b.feature->Byte05, 0x55);
  EXPECT_EQ(b.feature->Byte06, 0x10);
  // The field has 64 bits, but the block has to lie below 4 GB, so the upper half is expected to
  // be zero.
  EXPECT_EQ(b.feature->FeatureSubBlockAddress >> 32, 0u);
  EXPECT_EQ(b.featureSub->Word20, 0x206C);
  EXPECT_EQ(b.featureSub->Byte22, 1);
  EXPECT_TRUE(AllZero(b.featureSub->Reserved00, sizeof(b.featureSub->Reserved00)));
  EXPECT_TRUE(AllZero(b.launch, sizeof(*b.launch)));
  EXPECT_TRUE(AllZero(b.overclock, sizeof(*b.overclock)));

  const PowerManagementBlock& p = *b.power;
  // Bits 0 and 15. In this class bit 17 stays clear and the next two fields stay 0, whereas class
  // 2 gives 0x28001, 10 and 5000.
  EXPECT_EQ(p.Flags, 0x8001u);
  EXPECT_EQ(p.Byte10, 0);
  EXPECT_EQ(p.Dword100, 0u);
  EXPECT_EQ(p.Word18, 78);
  EXPECT_EQ(p.Word1A, 118);
  EXPECT_EQ(p.Word1C, 148);
  EXPECT_EQ(p.Word1E, 250);
  EXPECT_EQ(p.Word20, 332);
  EXPECT_EQ(p.Word22, 1010);
  EXPECT_EQ(p.Byte12, 0x48);
  EXPECT_EQ(p.Dword24, 1u);
  EXPECT_EQ(p.Dword28, 255u);
  for (uint32_t value : {p.Dword2C, p.Dword30, p.Dword34, p.Dword38, p.Dword3C, p.Dword40})
    EXPECT_EQ(value, 2u);
  EXPECT_EQ(p.Dword44, 4u);
  // This slot lies among the sub-block pointers but gets no block of its own.
  EXPECT_EQ(p.Slot60, 0u);

  for (uint64_t address : {p.PmBlock48Address, p.RatioTableBlockAddress, p.PmBlock58Address,
                           p.PmBlock68Address, p.PmBlock70Address, p.PmBlock78Address, p.PmBlockF8Address}) {
    EXPECT_NE(address, 0u);
    EXPECT_EQ(address >> 32, 0u);
  }
  EXPECT_EQ(BlockAt<PmBlock48>(p.PmBlock48Address)->Flags, 0x45FFFu);
  EXPECT_EQ(BlockAt<PmBlock78>(p.PmBlock78Address)->Flags, 0x65u);
  EXPECT_EQ(BlockAt<PmBlock68>(p.PmBlock68Address)->Flags, 1u);
  // Comparing with a zeroed block that has just this one value set checks the rest of the block as
  // well: Flags is 2 and all other bytes are zero.
  PmBlock58 expected58{};
  expected58.Flags = 2;
  EXPECT_EQ(std::memcmp(BlockAt<PmBlock58>(p.PmBlock58Address), &expected58, sizeof(expected58)), 0);
  EXPECT_TRUE(AllZero(BlockAt<RatioTableBlock>(p.RatioTableBlockAddress), sizeof(RatioTableBlock)));
  EXPECT_TRUE(AllZero(BlockAt<PmBlock70>(p.PmBlock70Address), sizeof(PmBlock70)));
  EXPECT_TRUE(AllZero(BlockAt<PmBlockF8>(p.PmBlockF8Address), sizeof(PmBlockF8)));

  // Signature B, class 3, stepping 3, capability bit clear: the last row of the processor table.
  const uint16_t limits[] = {1000, 180, 0, 270, 270};
  for (uint32_t i = 0; i < kDomainCount; ++i) {
    // Domain 2 reads 0 here, not because a row says so but because no row writes it and the block
    // was zero to begin with.
    EXPECT_EQ(p.Domain8A[i], limits[i]) << i;
    EXPECT_EQ(p.Domain94[i], limits[i]) << i;
  }
}

TEST(DefaultPolicy, FeatureFlagsDependOnlyOnTheHostBridgeField) {
  const struct {
    const char* name;
    uint32_t cpuidEax;
    uint16_t deviceId;
    std::optional<uint32_t> window;
    // The whole word is compared. The two values that occur, 0x3000A5FD and 0x3010A5FD, differ
    // only in bit 20, so a change to any other flag by processor or package would fail.
    uint32_t flags;
  } cases[] = {
      {"A", 0x406E3, 0x1904, std::nullopt, 0x3000A5FD},
      {"B class 1", 0x506E3, 0x190F, 0x8, 0x3010A5FD},
      {"B class 3 with capability", 0x506E3, 0x1910, 0x8, 0x3000A5FD},
      {"B class 3 without capability", 0x506E3, 0x1910, 0x0, 0x3010A5FD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessorPlatform platform;
    platform.cpuidEax = c.cpuidEax;
    platform.hostBridgeDeviceId = c.deviceId;
    platform.windowCapabilityRegister = c.window;
    MachineFixture machine(platform.Builder());
    const DefaultRun run = RunDefaults(machine);
    ASSERT_EQ(run.status, EFI_SUCCESS);
    EXPECT_EQ(BlocksOf(run.record).feature->Flags, c.flags);
  }
}

TEST(DefaultPolicy, PackageClassTwoGetsItsPowerLimitsAndDomainRow) {
  ProcessorPlatform platform;
  platform.cpuidEax = 0x406E3;  // A, stepping 3
  // With this device id the package is class 2.
  platform.hostBridgeDeviceId = 0x190C;
  MachineFixture machine(platform.Builder());
  const DefaultRun run = RunDefaults(machine);
  ASSERT_EQ(run.status, EFI_SUCCESS);
  const PowerManagementBlock& p = *BlocksOf(run.record).power;
  // The bits 0x1, 0x8000 and 0x20000. The last one is the addition for class 2 and comes together
  // with the two values checked next.
  EXPECT_EQ(p.Flags, 0x28001u);
  EXPECT_EQ(p.Byte10, 10);
  EXPECT_EQ(p.Dword100, 5000u);
  // In this row the two arrays differ, 1790 against 1400 for domain 0, so the test proves that
  // each array gets its own numbers. The zero for domain 2 is the value the block started with.
  const uint16_t limits8A[] = {1790, 590, 0, 570, 570};
  const uint16_t limits94[] = {1400, 470, 0, 420, 420};
  for (uint32_t i = 0; i < kDomainCount; ++i) {
    EXPECT_EQ(p.Domain8A[i], limits8A[i]) << i;
    EXPECT_EQ(p.Domain94[i], limits94[i]) << i;
  }
}

TEST(DefaultPolicy, CapabilityBitComesFromBit57OfThePlatformInfoRegister) {
  ProcessorPlatform platform;
  platform.cpuidEax = 0x506E2;  // B, stepping 2: only the capability row matches
  // Without this bit, signature B in class 3 at stepping 2 has no row and the limits would stay 0.
  // Getting 600 for domain 0 therefore proves that the bit went from the register into the row
  // selection.
  platform.platformInfoBit57 = true;
  MachineFixture machine(platform.Builder());
  const DefaultRun run = RunDefaults(machine);
  ASSERT_EQ(run.status, EFI_SUCCESS);
  const PowerManagementBlock& p = *BlocksOf(run.record).power;
  const uint16_t limits8A[] = {600, 160, 0, 600, 140};
  for (uint32_t i = 0; i < kDomainCount; ++i) EXPECT_EQ(p.Domain8A[i], limits8A[i]) << i;
}

TEST(DefaultPolicy, MissingPolicyPpiIsUnsupportedAndAllocatesNothing) {
  ProcessorPlatform platform;
  platform.policyPresent = false;
  MachineFixture machine(platform.Builder());
  const DefaultRun run = RunDefaults(machine);
  EXPECT_EQ(run.status, EFI_UNSUPPORTED);
  EXPECT_EQ(run.variable, kSentinel);
  EXPECT_TRUE(machine.Foundation().Allocations().empty());
  // Checked as well as the successful ones: the policy must be found before memory is even asked
  // for.
  EXPECT_TRUE(machine.Foundation().FailedAllocations().empty());
}

// Allocation order: the six first-level blocks, the feature sub-block, then the seven power sub-blocks.
TEST(DefaultPolicy, FailedFirstLevelAllocationAttachesNothing) {
  // The number counts allocations from 1, so 1 makes the very first request fail and 6 the last of
  // the first-level blocks.
  for (uint32_t failing = 1; failing <= 6; ++failing) {
    SCOPED_TRACE(failing);
    MachineFixture machine(ProcessorPlatform{}.Builder().Set("memory.fail_allocation", failing));
    const DefaultRun run = RunDefaults(machine);
    EXPECT_EQ(run.status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(run.variable, kSentinel);
    // The addresses stay 0 even for failing = 6, when five blocks already exist. The blocks are
    // attached only once all six are there, so the record never shows half a set.
    EXPECT_EQ(run.record->ProcessorFeatureBlockAddress, 0u);
    EXPECT_EQ(run.record->PowerManagementBlockAddress, 0u);
    EXPECT_EQ(run.record->SecurityBlockPairAddress, 0u);
    EXPECT_EQ(run.record->OverclockBlockAddress, 0u);
    // The first failure stops the allocations.
    EXPECT_EQ(machine.Foundation().Allocations().size(), failing - 1);
  }
}

TEST(DefaultPolicy, FailedFeatureSubBlockLeavesOnlyTheFirstFeatureValues) {
  ProcessorPlatform platform;
  platform.windowCapabilityRegister = 0x0;  // field 20-21 stays 1
  // Six first-level blocks come first, so the seventh request is the feature sub-block.
  MachineFixture machine(platform.Builder().Set("memory.fail_allocation", 7));
  const DefaultRun run = RunDefaults(machine);
  EXPECT_EQ(run.status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(run.variable, kSentinel);
  const Blocks b = BlocksOf(run.record);
  ASSERT_TRUE(b.feature && b.power && b.pair && b.guard && b.launch && b.overclock);
  // Bit 20 is already set, so the host-bridge rule has run by this point. The finished word would
  // be 0x3010A5FD; the difference is 0x18.
  EXPECT_EQ(b.feature->Flags, 0x3010A5E5u);  // no bits 3 and 4 yet
  EXPECT_EQ(b.feature->Byte04, 0x3F);
  EXPECT_EQ(b.feature->FeatureSubBlockAddress, 0u);
  // The power block is attached but still empty, since filling it starts only after the feature
  // part has succeeded.
  EXPECT_TRUE(AllZero(b.power, sizeof(*b.power)));
  EXPECT_TRUE(AllZero(b.guard, sizeof(*b.guard)));
  EXPECT_EQ(machine.Foundation().Allocations().size(), 6u);
}

TEST(DefaultPolicy, FailedPowerSubBlockKeepsTheOthersAttachedButUnfilled) {
  for (uint32_t missing = 0; missing < 7; ++missing) {
    SCOPED_TRACE(missing);
    ProcessorPlatform platform;
    platform.cpuidEax = 0x406E3;
    platform.hostBridgeDeviceId = 0x190C;  // class 2
    // Requests 8 to 14 are the power sub-blocks, so missing = 0 hits the first and 6 the last. Of
    // the 14 requests exactly one fails, which leaves 13 even when the failure comes early: unlike
    // the first level, this step carries on after a failure and reports it at the end.
    MachineFixture machine(platform.Builder().Set("memory.fail_allocation", 8 + missing));
    const DefaultRun run = RunDefaults(machine);
    EXPECT_EQ(run.status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(run.variable, kSentinel);
    const Blocks b = BlocksOf(run.record);
    ASSERT_TRUE(b.feature && b.featureSub && b.power);
    // Every later attempt was still made.
    EXPECT_EQ(machine.Foundation().Allocations().size(), 13u);
    EXPECT_EQ(b.feature->Flags, 0x3000A5FDu);
    EXPECT_EQ(b.featureSub->Word20, 0x206C);
    EXPECT_EQ(b.power->Flags, 0x20001u);  // bits 15-16 come with the scalar defaults, after the sub-blocks
    // The class 2 values are already there, so they are stored before the sub-blocks are attached.
    EXPECT_EQ(b.power->Byte10, 10);
    EXPECT_EQ(b.power->Dword100, 5000u);
    // Nothing after the sub-blocks was filled.
    EXPECT_EQ(b.power->Dword24, 0u);
    EXPECT_EQ(b.power->Word18, 0u);
    EXPECT_EQ(b.power->DomainE4[0], 0u);
    EXPECT_EQ(b.power->Domain8A[0], 0u);

    const PowerManagementBlock& p = *b.power;
    // Listed in allocation order, so the index of the failed request is also the index of the
    // pointer expected to be 0. Reordering the list would break that match.
    const std::pair<uint64_t, size_t> subBlocks[] = {
        {p.PmBlock48Address, sizeof(PmBlock48)}, {p.RatioTableBlockAddress, sizeof(RatioTableBlock)},
        {p.PmBlock58Address, sizeof(PmBlock58)}, {p.PmBlock68Address, sizeof(PmBlock68)},
        {p.PmBlock70Address, sizeof(PmBlock70)}, {p.PmBlock78Address, sizeof(PmBlock78)},
        {p.PmBlockF8Address, sizeof(PmBlockF8)}};
    for (uint32_t i = 0; i < 7; ++i) {
      if (i == missing) {
        EXPECT_EQ(subBlocks[i].first, 0u) << i;
      } else {
        ASSERT_NE(subBlocks[i].first, 0u) << i;
        EXPECT_TRUE(AllZero(BlockAt<uint8_t>(subBlocks[i].first), subBlocks[i].second)) << i;
      }
    }
  }
}

// The block is packed: its 64-bit pointer fields may sit at any address. Attached to a block one byte off
// alignment, every pointer must still be stored, and stored as bytes: a store through a cast pointer is
// undefined there (the sanitizer build stops on it).
TEST(DefaultPolicy, PowerSubBlockPointersAreStoredIntoAnUnalignedBlock) {
  MachineFixture machine;
  // One byte more than the block needs, so that the block can start at offset 1. The alignment of
  // 8 makes that start address odd for certain; without it the result would depend on where the
  // array happens to lie.
  alignas(8) std::array<uint8_t, sizeof(PowerManagementBlock) + 1> storage{};
  auto* power = reinterpret_cast<PowerManagementBlock*>(storage.data() + 1);
  EXPECT_EQ(machine.Run([&] { return AttachPowerSubBlocks(power); }), EFI_SUCCESS);
  const auto& allocations = machine.Foundation().Allocations();
  // The loop below indexes this list, so the count must be right before it starts.
  ASSERT_EQ(allocations.size(), 7u);
  // Offsets of the pointer fields inside the block, in the order their blocks are allocated. The
  // slot at 0x60 is left out because no block belongs to it.
  constexpr size_t kFields[] = {0x48, 0x50, 0x58, 0x68, 0x70, 0x78, 0xF8};
  for (size_t i = 0; i < 7; ++i) {
    uint64_t stored = 0;
    // The test also reads by bytes, for the same reason as the store. The first field is at 0x48
    // in the block and so at 0x49 in the storage, where a direct 64-bit load would be misaligned.
    std::memcpy(&stored, storage.data() + 1 + kFields[i], sizeof(stored));
    EXPECT_EQ(stored, allocations[i].address) << std::hex << kFields[i];
  }
}

}  // namespace

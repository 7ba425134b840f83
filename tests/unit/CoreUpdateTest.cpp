// The setup-driven core update: every setup offset it reads reaches exactly its target bits, the power and
// feature sub-blocks are replaced by fresh ones, and a failed allocation stops it where it should. The
// routine is called directly after the defaults, because later steps of the pass rewrite some fields.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "MachineFixture.h"
#include "ProcessorPlatform.h"
#include "policy/CoreUpdate.h"
#include "policy/DefaultPolicy.h"
#include "policy/SetupCopy.h"

namespace {

using test::MachineFixture;
using test::ProcessorPlatform;

using SetupImage = std::array<uint8_t, kSetupImageSize>;
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------------------
// Running the defaults and then the update, and keeping what both left.

enum class Block { Feature, FeatureSub, Power, Pm48, Ratio, Pm58, Pm68, Pm70, Pm78, PmF8 };

// Every sub-block has an entry in `addresses`, zero when its pointer is null, while `blocks` has
// no entry for a null one. A lookup with `at` on a missing block throws, so tests that expect a
// detached block use `count` instead.
struct Snapshot {
  std::map<Block, Bytes> blocks;
  std::map<Block, uint32_t> addresses;
};

// Takes the raw bytes of a block, so comparing two copies also covers fields that no test names.
Bytes Copy(const void* block, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(block);
  return Bytes(bytes, bytes + size);
}

// The block contents with the pointers taken out, so that two runs compare by content.
Snapshot Take(const ProcessorPolicy* policy) {
  // The two parent blocks are reached through 32-bit addresses in the policy and are dereferenced
  // unconditionally, so `policy` must already have both attached. The sub-blocks may be missing.
  Snapshot s;
  auto* feature = BlockAt32<ProcessorFeatureBlock>(policy->ProcessorFeatureBlockAddress);
  auto* power = BlockAt32<PowerManagementBlock>(policy->PowerManagementBlockAddress);
  // The pointer is cleared in a copy because the live block must keep its sub-block attached for
  // the read further down.
  ProcessorFeatureBlock featureCopy = *feature;
  featureCopy.FeatureSubBlockAddress = 0;
  s.blocks[Block::Feature] = Copy(&featureCopy, sizeof(featureCopy));
  PowerManagementBlock powerCopy = *power;
  powerCopy.PmBlock48Address = powerCopy.RatioTableBlockAddress = powerCopy.PmBlock58Address = 0;
  powerCopy.PmBlock68Address = powerCopy.PmBlock70Address = powerCopy.PmBlock78Address = 0;
  powerCopy.PmBlockF8Address = 0;
  s.blocks[Block::Power] = Copy(&powerCopy, sizeof(powerCopy));
  const std::tuple<Block, uint64_t, size_t> subBlocks[] = {
      {Block::FeatureSub, feature->FeatureSubBlockAddress, sizeof(FeatureSubBlock)},
      {Block::Pm48, power->PmBlock48Address, sizeof(PmBlock48)},
      {Block::Ratio, power->RatioTableBlockAddress, sizeof(RatioTableBlock)},
      {Block::Pm58, power->PmBlock58Address, sizeof(PmBlock58)},
      {Block::Pm68, power->PmBlock68Address, sizeof(PmBlock68)},
      {Block::Pm70, power->PmBlock70Address, sizeof(PmBlock70)},
      {Block::Pm78, power->PmBlock78Address, sizeof(PmBlock78)},
      {Block::PmF8, power->PmBlockF8Address, sizeof(PmBlockF8)},
  };
  for (const auto& [block, address, size] : subBlocks) {
    // The address is stored even when it is zero, which lets a test tell a detached sub-block from
    // a replaced one.
    s.addresses[block] = static_cast<uint32_t>(address);
    if (address != 0) s.blocks[block] = Copy(BlockAt<uint8_t>(address), size);
  }
  return s;
}

// Results of one run, held by value so that they outlive the simulated machine. If the defaults
// yield no policy, `record` stays null and all three snapshots stay empty.
struct CoreRun {
  EFI_STATUS defaultStatus = 0;
  EFI_STATUS status = 0;
  ProcessorPolicy* record = nullptr;
  // The caller's policy variable after the update, which received its address and could have
  // changed it. The tests only compare it with `record` and never follow it.
  ProcessorPolicy* variableAfter = nullptr;
  Snapshot defaults;      // right after the defaults
  Snapshot oldSubBlocks;  // the defaults' sub-blocks, read again after the update
  Snapshot updated;       // after the update
};

// Runs the defaults, lets `between` change them, then runs the update on `image`.
template <typename Between>
CoreRun RunCore(const test::PlatformBuilder& builder, const SetupImage& image, Between between) {
  // The machine lives only as long as this call, so everything a test wants to inspect has to be
  // copied into the `CoreRun` inside the lambda.
  MachineFixture machine(builder);
  return machine.Run([&] {
    CoreRun run;
    ProcessorPolicy* policy = nullptr;
    run.defaultStatus = CreateDefaultPolicy(&policy);
    run.record = policy;
    if (policy == nullptr) return run;
    // Runs before the first snapshot, so presets made here count as part of the defaults in later
    // comparisons.
    between(policy);
    run.defaults = Take(policy);
    const auto* power = BlockAt32<PowerManagementBlock>(policy->PowerManagementBlockAddress);
    const auto* feature = BlockAt32<ProcessorFeatureBlock>(policy->ProcessorFeatureBlockAddress);
    // The update overwrites the sub-block pointers inside the live power block, so the old ones
    // are saved by value first. A pointer to the block would show only the new addresses
    // afterwards.
    const PowerManagementBlock oldPower = *power;
    const uint64_t oldFeatureSub = feature->FeatureSubBlockAddress;
    run.status = UpdatePolicyFromSetup(image.data(), &policy);
    run.variableAfter = policy;
    run.updated = Take(run.record);
    // The abandoned sub-blocks, as they are after the update.
    ProcessorFeatureBlock oldFeature = *feature;
    // This copy is made after the update and gets only its old sub-block address back. The
    // `Block::Feature` entry in `oldSubBlocks` therefore holds updated content, and only the
    // sub-block entries there describe the abandoned state.
    oldFeature.FeatureSubBlockAddress = oldFeatureSub;
    // A shallow copy of the policy with both parent addresses redirected to the local copies lets
    // `Take` walk the old sub-blocks without touching the live record.
    ProcessorPolicy view = *run.record;
    view.ProcessorFeatureBlockAddress = Address32(&oldFeature);
    view.PowerManagementBlockAddress = Address32(&oldPower);
    run.oldSubBlocks = Take(&view);
    return run;
  });
}

// For tests that need no preset, the defaults go into the update unchanged.
CoreRun RunCore(const test::PlatformBuilder& builder, const SetupImage& image) {
  return RunCore(builder, image, [](ProcessorPolicy*) {});
}

// The braces zero the array; a plain `SetupImage image;` would leave its bytes indeterminate.
SetupImage ZeroImage() {
  return SetupImage{};
}

// Assembles a little-endian value from `width` bytes, at most four: bytes 0x34, 0x12 with width 2
// give 0x1234. Reading past the end of the block throws through `at`.
uint32_t ReadField(const Bytes& block, uint16_t offset, uint8_t width) {
  uint32_t value = 0;
  for (uint8_t i = 0; i < width; ++i) value |= static_cast<uint32_t>(block.at(offset + i)) << (8 * i);
  return value;
}
// Inverse of `ReadField`. Bits of `value` above `width` bytes are dropped, and bytes outside the
// field are left alone.
void WriteField(Bytes& block, uint16_t offset, uint8_t width, uint32_t value) {
  for (uint8_t i = 0; i < width; ++i) block.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

// The strings are indexed by the enumerator's value, so their order must match `Block`; a new
// enumerator needs its name at the same position.
std::string Name(Block block) {
  static const char* const kNames[] = {"ProcessorFeatureBlock",
                                       "FeatureSubBlock",
                                       "PowerManagementBlock",
                                       "PmBlock48",
                                       "RatioTableBlock",
                                       "PmBlock58",
                                       "PmBlock68",
                                       "PmBlock70",
                                       "PmBlock78",
                                       "PmBlockF8"};
  return kNames[static_cast<int>(block)];
}

// ---------------------------------------------------------------------------------------------------------
// Every setup offset the update reads, and the field it reaches.

enum class Reach {
  Bit0,     // one target bit = bit 0 of the byte
  Bit1,     // one target bit = bit 1 of the byte
  LowBits,  // target bits Low..High = the low bits of the byte
  Byte,     // whole field = the byte, zero-extended
  WordLow,  // whole 16-bit field = the byte at the offset as its low half
  WordHigh  // whole 16-bit field = the byte at the offset as its high half
};

// `offset` and `width` count bytes in the block and select the field to patch. `low` and `high`
// are inclusive bit positions within that field and matter only for the three bit reaches;
// whole-field targets leave them at zero.
struct Target {
  Block block;
  uint16_t offset;
  uint8_t width;
  uint8_t low, high;
  Reach reach;
};

// One setup byte may feed several targets, as 0x1C7 does: its bit 0 goes to bit 3 of PmBlock48 and
// its bit 1 to bit 4.
struct SourceRow {
  uint16_t source;
  std::vector<Target> targets;
};

// Flag targets are treated as one 32-bit field at the very start of their block, so the helpers
// below only need bit numbers.
constexpr uint16_t kFlags = 0;
Target Bit(Block block, uint8_t bit) {
  return {block, kFlags, 4, bit, bit, Reach::Bit0};
}
// Like `Bit`, the target is a single flag, but the value comes from bit 1 of the setup byte.
Target BitOne(Block block, uint8_t bit) {
  return {block, kFlags, 4, bit, bit, Reach::Bit1};
}
Target Bits(Block block, uint8_t low, uint8_t high) {
  return {block, kFlags, 4, low, high, Reach::LowBits};
}
Target Whole(Block block, uint16_t offset, uint8_t width) {
  return {block, offset, width, 0, 0, Reach::Byte};
}

// The expected mapping, written out independently of the update code. A setup offset added to or
// moved in the update needs the same change here, or the single-byte test will not cover it.
const std::vector<SourceRow>& SourceRows() {
  using B = Block;
  static const std::vector<SourceRow> rows = {
      {0x197, {Bit(B::Pm48, 0)}},
      {0x199, {Bit(B::Feature, 0)}},
      {0x19B, {Bit(B::Feature, 2)}},
      {0x19C, {Bit(B::Pm48, 5)}},
      {0x19F, {Bit(B::Pm78, 0)}},
      {0x1A0, {Bit(B::Pm78, 2)}},
      {0x1A1, {Bit(B::Feature, 5)}},
      {0x1A3, {Bit(B::Pm48, 7)}},
      {0x1AB, {Bit(B::Pm48, 6)}},
      {0x1C5, {Bit(B::Pm48, 1)}},
      {0x1C6, {Bit(B::Pm48, 2)}},
      {0x1C7, {Bit(B::Pm48, 3), BitOne(B::Pm48, 4)}},
      {0x1C8, {Bit(B::Pm48, 8), BitOne(B::Pm48, 9)}},
      {0x1C9, {Bit(B::Pm48, 10)}},
      {0x1CA, {Bit(B::Pm48, 11)}},
      {0x1CB, {Bit(B::Pm48, 12)}},
      {0x1CC, {Whole(B::Power, 0x28, 4)}},
      {0x1CD, {Whole(B::Power, 0x2C, 4)}},
      {0x1CE, {Whole(B::Power, 0x30, 4)}},
      {0x1CF, {Whole(B::Power, 0x34, 4)}},
      {0x1D0, {{B::Power, 0x18, 2, 0, 0, Reach::WordLow}}},
      {0x1D1, {{B::Power, 0x18, 2, 0, 0, Reach::WordHigh}}},
      {0x1D2, {{B::Power, 0x1A, 2, 0, 0, Reach::WordLow}}},
      {0x1D3, {{B::Power, 0x1A, 2, 0, 0, Reach::WordHigh}}},
      {0x1D4, {{B::Power, 0x1C, 2, 0, 0, Reach::WordLow}}},
      {0x1D5, {{B::Power, 0x1C, 2, 0, 0, Reach::WordHigh}}},
      {0x1E6, {Bit(B::Feature, 8)}},
      {0x1FA, {Bit(B::Pm78, 5)}},
      {0x204, {Bits(B::Feature, 13, 14)}},
      {0x205, {Bits(B::Feature, 15, 16)}},
      {0x206, {Bit(B::Feature, 7)}},
      {0x207, {Bit(B::Feature, 6)}},
      {0x20B, {Bit(B::Feature, 10)}},
      {0x2E7, {Whole(B::Feature, 0x04, 1)}},
      {0x33F, {Bit(B::Feature, 3)}},
      {0x340, {Bits(B::Power, 0, 1)}},
      {0x38E, {Whole(B::Power, 0x38, 4)}},
      {0x38F, {Whole(B::Power, 0x3C, 4)}},
      {0x390, {Whole(B::Power, 0x40, 4)}},
      {0x391, {{B::Power, 0x1E, 2, 0, 0, Reach::WordLow}}},
      {0x392, {{B::Power, 0x1E, 2, 0, 0, Reach::WordHigh}}},
      {0x393, {{B::Power, 0x20, 2, 0, 0, Reach::WordLow}}},
      {0x394, {{B::Power, 0x20, 2, 0, 0, Reach::WordHigh}}},
      {0x395, {{B::Power, 0x22, 2, 0, 0, Reach::WordLow}}},
      {0x396, {{B::Power, 0x22, 2, 0, 0, Reach::WordHigh}}},
      {0x4CE, {Bit(B::Feature, 4)}},
      {0x510, {Bits(B::Pm48, 14, 15)}},
      {0x843, {Bits(B::Pm58, 21, 28)}},
      {0x84A, {Bit(B::Pm68, 0)}},
      {0x84B, {Bit(B::Pm78, 6)}},
      {0x850, {Bits(B::Power, 15, 16)}},
      {0x86B, {Whole(B::Feature, 0x06, 1)}},
      {0x918, {Bit(B::Feature, 28)}},
      {0xD7A, {Bit(B::Feature, 29)}},
      {0xDB4, {Bit(B::Pm48, 18)}},
  };
  return rows;
}

// Computes the field value after a setup byte has been applied. The bit reaches keep the rest of
// `before`, while the byte and word reaches ignore it. For a word half that is right only because
// the other half's setup byte is zero in the test that uses this.
uint32_t Expected(const Target& target, uint32_t before, uint8_t byte) {
  const BitRange range{target.low, target.high};
  switch (target.reach) {
    case Reach::Bit0:
      return WithBits(before, range, byte & 1u);
    case Reach::Bit1:
      return WithBits(before, range, (byte >> 1) & 1u);
    case Reach::LowBits:
      // The byte goes in uncut, so the range has to limit it: 0xFF aimed at bits 13-14 should set
      // just those two.
      return WithBits(before, range, byte);
    case Reach::Byte:
    case Reach::WordLow:
      return byte;
    case Reach::WordHigh:
      return static_cast<uint32_t>(byte) << 8;
  }
  return 0;
}

// Compares a run with one nonzero setup byte against an all-zero run. Whatever differs must be
// explained by that byte's row in the table.
TEST(CoreUpdate, EverySetupOffsetReachesOnlyItsTargetBits) {
  const auto builder = ProcessorPlatform{}.Builder();
  const CoreRun baseline = RunCore(builder, ZeroImage());
  ASSERT_EQ(baseline.status, EFI_SUCCESS);
  for (const SourceRow& row : SourceRows()) {
    // The value 1 sets only bit 0 and 2 sets only bit 1, which tells `Bit0` targets from `Bit1`
    // ones. 0xFF shows whether a field takes more or fewer bits than listed.
    for (uint8_t value : {uint8_t{1}, uint8_t{2}, uint8_t{0xFF}}) {
      SCOPED_TRACE(fmt::format("setup {:#x} = {:#x}", row.source, value));
      SetupImage image = ZeroImage();
      image[row.source] = value;
      const CoreRun run = RunCore(builder, image);
      ASSERT_EQ(run.status, EFI_SUCCESS);
      std::map<Block, Bytes> expected = baseline.updated.blocks;
      for (const Target& target : row.targets) {
        Bytes& block = expected.at(target.block);
        // Reads back from the already patched copy, so two targets in the same dword add up: 0x1C7
        // = 0xFF ends with both bits 3 and 4 set in PmBlock48.
        WriteField(block, target.offset, target.width,
                   Expected(target, ReadField(block, target.offset, target.width), value));
      }
      // Every block is compared, including those the row does not name, so a stray write anywhere
      // in them fails the test.
      for (const auto& [block, bytes] : expected) {
        EXPECT_EQ(run.updated.blocks.at(block), bytes) << Name(block);
      }
    }
  }
}

// The quotient is rounded down and then loses its upper bits. For example, 8,191,999 / 125 gives
// 65535, 8,192,000 gives 65536, which becomes 0, and 8,192,125 gives 65537, which becomes 1.
TEST(CoreUpdate, DwordSourcesAreDividedBy125AndCutToSixteenBits) {
  const struct {
    uint32_t dword;
    uint16_t word;
  } cases[] = {{0, 0},         {124, 0},       {125, 1},           {250, 2}, {8'191'999, 0xFFFF},
               {8'192'000, 0}, {8'192'125, 1}, {0xFFFFFFFF, 18874}};
  const auto builder = ProcessorPlatform{}.Builder();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dword);
    SetupImage image = ZeroImage();
    std::memcpy(&image[0x83F], &c.dword, 4);
    // The second dword is always different from the first, so reading the wrong source shows up.
    // For a first dword of 0 it is 0x5A5A5A5A, which gives 2806 in `Word0E`.
    const uint32_t other = c.dword ^ 0x5A5A5A5Au;
    std::memcpy(&image[0x845], &other, 4);
    const CoreRun run = RunCore(builder, image);
    ASSERT_EQ(run.status, EFI_SUCCESS);
    PmBlock58 expected{};
    // Bit 1 is set whatever the setup holds. Byte 0x843 lies between the two dwords and stays zero
    // here, so the expected flags are simply 2.
    expected.Flags = 2 | (static_cast<uint32_t>(image[0x843]) << 21);
    expected.Word0C = c.word;
    expected.Word0E = static_cast<uint16_t>(other / 125u);
    EXPECT_EQ(run.updated.blocks.at(Block::Pm58), Copy(&expected, sizeof(expected)));
  }
}

// ---------------------------------------------------------------------------------------------------------
// What the update leaves besides the copies.

TEST(CoreUpdate, FreshSubBlocksReplaceTheDefaultsWhichNoLongerCarryOver) {
  // The 7 stands for an earlier value that must not survive; the check for 1000 further down shows
  // that the table overwrote it.
  const CoreRun run = RunCore(ProcessorPlatform{}.Builder(), ZeroImage(), [](ProcessorPolicy* policy) {
    BlockAt32<PowerManagementBlock>(policy->PowerManagementBlockAddress)->Domain8A[0] = 7;
  });
  ASSERT_EQ(run.status, EFI_SUCCESS);
  EXPECT_EQ(run.variableAfter, run.record);
  // Both checks are needed, because a null address would also differ from the default one.
  for (const auto& [block, address] : run.updated.addresses) {
    EXPECT_NE(address, 0u) << Name(block);
    EXPECT_NE(address, run.defaults.addresses.at(block)) << Name(block);
  }
  // These values are present in the new sub-block even though the image is all zero, so they are
  // not copied from setup bytes.
  FeatureSubBlock featureSub{};
  featureSub.Word20 = 0x206C;
  featureSub.Byte22 = 1;
  PmBlock58 block58{};
  block58.Flags = 2;
  const std::map<Block, Bytes> fresh = {
      {Block::FeatureSub, Copy(&featureSub, sizeof(featureSub))},
      {Block::Pm48, Bytes(sizeof(PmBlock48))},
      {Block::Ratio, Bytes(sizeof(RatioTableBlock))},
      {Block::Pm58, Copy(&block58, sizeof(block58))},
      {Block::Pm68, Bytes(sizeof(PmBlock68))},
      {Block::Pm70, Bytes(sizeof(PmBlock70))},
      {Block::Pm78, Bytes(sizeof(PmBlock78))},
      {Block::PmF8, Bytes(sizeof(PmBlockF8))},
  };
  for (const auto& [block, bytes] : fresh) EXPECT_EQ(run.updated.blocks.at(block), bytes) << Name(block);
  // The abandoned ones are left as the defaults filled them.
  for (const auto& [block, bytes] : fresh) {
    // Compares contents read through the saved old addresses, which would reveal an update that
    // wrote into the old sub-blocks before swapping them.
    EXPECT_EQ(run.oldSubBlocks.blocks.at(block), run.defaults.blocks.at(block)) << Name(block);
  }

  const auto* power =
      reinterpret_cast<const PowerManagementBlock*>(run.updated.blocks.at(Block::Power).data());
  // With an all-zero image, this value and the next two cannot be copies of setup bytes.
  EXPECT_EQ(power->Dword24, 1u);
  EXPECT_EQ(power->Byte12, 0x48);
  EXPECT_EQ(power->Dword44, 4u);
  EXPECT_EQ(power->Dword28, 0u);  // the default 255 is replaced by the setup byte
  EXPECT_EQ(power->Word18, 0u);
  EXPECT_EQ(power->Domain8A[0], 1000);  // the processor table is applied again
  const auto* feature =
      reinterpret_cast<const ProcessorFeatureBlock*>(run.updated.blocks.at(Block::Feature).data());
  EXPECT_EQ(feature->Byte05, 0x55);
  EXPECT_EQ(feature->Byte04, 0);
}

// Starting from all ones, a bit that the update clears is one it writes, and a bit still set was
// left alone.
TEST(CoreUpdate, FeatureBitsItDoesNotListKeepTheirEarlierValues) {
  const CoreRun run = RunCore(ProcessorPlatform{}.Builder(), ZeroImage(), [](ProcessorPolicy* policy) {
    BlockAt32<ProcessorFeatureBlock>(policy->ProcessorFeatureBlockAddress)->Flags = 0xFFFFFFFF;
  });
  ASSERT_EQ(run.status, EFI_SUCCESS);
  // Listed: bits 0, 2-8, 10, 13-16, 28, 29; bits 20-21 follow the host-bridge rule (0 on this platform).
  constexpr uint32_t kListed = 0x3001E5FD;
  // Bits 20-21 are masked out separately because a rule, not the setup, clears them. The expected
  // value is 0xCFCE1A02.
  EXPECT_EQ(ReadField(run.updated.blocks.at(Block::Feature), 0, 4), ~kListed & ~0x300000u);
}

TEST(CoreUpdate, HostBridgeRuleIsAppliedAgain) {
  ProcessorPlatform platform;
  platform.windowCapabilityRegister = 0x0;  // B class 3 without the capability: field 20-21 = 1
  const CoreRun run = RunCore(platform.Builder(), ZeroImage(), [](ProcessorPolicy* policy) {
    auto* feature = BlockAt32<ProcessorFeatureBlock>(policy->ProcessorFeatureBlockAddress);
    // The preset 3 differs from both possible outcomes named in this file, 0 and 1, so a result of
    // 1 proves the field was computed again.
    feature->Flags = WithBits(feature->Flags, FeatureFlags::kBits20To21, 3);
  });
  ASSERT_EQ(run.status, EFI_SUCCESS);
  EXPECT_EQ(GetBits(ReadField(run.updated.blocks.at(Block::Feature), 0, 4), FeatureFlags::kBits20To21), 1u);
}

TEST(CoreUpdate, PackageClassTwoRestoresItsPowerLimitsOtherClassesKeepThem) {
  // Each preset differs from the value expected for class 2 (10, 5000 and 1), so the test can tell
  // a restored limit from one that was never touched.
  const auto preset = [](ProcessorPolicy* policy) {
    auto* power = BlockAt32<PowerManagementBlock>(policy->PowerManagementBlockAddress);
    power->Byte10 = 7;
    power->Dword100 = 1;
    power->Flags = WithBits(power->Flags, BitRange{17, 17}, 0);
  };
  ProcessorPlatform classTwo;
  classTwo.cpuidEax = 0x406E3;
  classTwo.hostBridgeDeviceId = 0x190C;
  const struct {
    const char* name;
    ProcessorPlatform platform;
    uint8_t byte10;
    uint32_t dword100;
    uint32_t bit17;
  } cases[] = {{"class 2", classTwo, 10, 5000, 1}, {"class 3", ProcessorPlatform{}, 7, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CoreRun run = RunCore(c.platform.Builder(), ZeroImage(), preset);
    ASSERT_EQ(run.status, EFI_SUCCESS);
    const auto* power =
        reinterpret_cast<const PowerManagementBlock*>(run.updated.blocks.at(Block::Power).data());
    EXPECT_EQ(power->Byte10, c.byte10);
    EXPECT_EQ(power->Dword100, c.dword100);
    EXPECT_EQ((power->Flags >> 17) & 1, c.bit17);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Failures.

TEST(CoreUpdate, MissingPolicyPpiChangesNothing) {
  ProcessorPlatform platform;
  platform.policyPresent = false;
  MachineFixture machine(platform.Builder());
  ProcessorPolicy record{};
  ProcessorPolicy* variable = &record;
  SetupImage image;
  // With every setup byte at 0xFF, even a single copy into the zeroed record would be visible.
  image.fill(0xFF);
  const EFI_STATUS status = machine.Run([&] { return UpdatePolicyFromSetup(image.data(), &variable); });
  EXPECT_EQ(status, EFI_UNSUPPORTED);
  EXPECT_EQ(variable, &record);
  const ProcessorPolicy zero{};
  EXPECT_EQ(std::memcmp(&record, &zero, sizeof(record)), 0);
  // The missing PPI has to be noticed before the first allocation, not merely before the first
  // write.
  EXPECT_TRUE(machine.Foundation().Allocations().empty());
}

// The defaults make 14 allocations; the update's feature sub-block is the 15th, its power sub-blocks 16-22.
SetupImage FailureImage() {
  SetupImage image = ZeroImage();
  image[0x2E7] = 0x77;  // step before the feature sub-block
  image[0x33F] = 0;     // bit 3, after the feature sub-block (the defaults set it)
  image[0x4CE] = 1;     // bit 4, likewise
  image[0x340] = 2;     // power flags bits 0-1, before the power sub-blocks
  image[0x1D0] = 0x11;  // Word18, after them
  image[0x197] = 1;     // PmBlock48 bit 0
  return image;
}

// The image asks for bit 3 clear and bit 4 set, so finding both still set shows that the update
// stopped before those copies, while `Byte04` shows that the earlier step had run.
TEST(CoreUpdate, FailedFeatureSubBlockDetachesTheOldOneAndStops) {
  const CoreRun run =
      RunCore(ProcessorPlatform{}.Builder().Set("memory.fail_allocation", 15), FailureImage());
  ASSERT_EQ(run.defaultStatus, EFI_SUCCESS);
  EXPECT_EQ(run.status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(run.variableAfter, run.record);
  const Bytes& feature = run.updated.blocks.at(Block::Feature);
  EXPECT_EQ(feature[4], 0x77);                        // Byte04
  EXPECT_EQ(ReadField(feature, 0, 4) & 0x18, 0x18u);  // bits 3 and 4 not yet rewritten
  // The old sub-block is not kept as a fallback: after the failure the pointer is null, so `Take`
  // finds no content to copy.
  EXPECT_EQ(run.updated.addresses.at(Block::FeatureSub), 0u);
  EXPECT_EQ(run.updated.blocks.count(Block::FeatureSub), 0u);
  // The power block and its default sub-blocks are as the defaults left them.
  for (const auto& [block, bytes] : run.defaults.blocks) {
    if (block == Block::Feature || block == Block::FeatureSub) continue;
    EXPECT_EQ(run.updated.blocks.at(block), bytes) << Name(block);
  }
  for (const auto& [block, address] : run.defaults.addresses) {
    if (block != Block::FeatureSub) {
      EXPECT_EQ(run.updated.addresses.at(block), address) << Name(block);
    }
  }
}

// One failed request does not stop the remaining ones. All seven sub-blocks are requested, the
// failed one ends up null, and the error is returned before any of them is filled.
TEST(CoreUpdate, FailedPowerSubBlockLeavesTheNewOnesAttachedAndEmpty) {
  // This must be the order in which the update requests its sub-blocks, because the index is added
  // to the number of the failing request. Index 2, for example, makes request 19 fail, which is
  // PmBlock58.
  const Block order[] = {Block::Pm48, Block::Ratio, Block::Pm58, Block::Pm68,
                         Block::Pm70, Block::Pm78,  Block::PmF8};
  for (uint32_t missing = 0; missing < 7; ++missing) {
    SCOPED_TRACE(Name(order[missing]));
    const CoreRun run =
        // Requests 1..15 build the defaults and the new feature sub-block; the guard tables' digest state
        // is request 16; the seven sub-blocks follow.
        RunCore(ProcessorPlatform{}.Builder().Set("memory.fail_allocation", 17 + missing), FailureImage());
    ASSERT_EQ(run.defaultStatus, EFI_SUCCESS);
    EXPECT_EQ(run.status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(run.variableAfter, run.record);
    const Bytes& feature = run.updated.blocks.at(Block::Feature);
    // Byte 0x33F = 0 clears bit 3 and 0x4CE = 1 sets bit 4, leaving 0x10 of the 0x18 mask. This
    // part of the update was completed.
    EXPECT_EQ(ReadField(feature, 0, 4) & 0x18, 0x10u);  // bits 3 and 4 from the setup
    EXPECT_NE(run.updated.addresses.at(Block::FeatureSub), run.defaults.addresses.at(Block::FeatureSub));

    const auto* power =
        reinterpret_cast<const PowerManagementBlock*>(run.updated.blocks.at(Block::Power).data());
    EXPECT_EQ(power->Flags & 3, 2u);  // bits 0-1 from the setup
    // 78 is the default; had the copy run, 0x1D0 = 0x11 would have made it 17.
    EXPECT_EQ(power->Word18, 78);     // the later copies were not reached
    EXPECT_EQ(power->Dword28, 255u);
    for (uint32_t i = 0; i < 7; ++i) {
      const Block block = order[i];
      if (i == missing) {
        EXPECT_EQ(run.updated.addresses.at(block), 0u);
        continue;
      }
      ASSERT_NE(run.updated.addresses.at(block), 0u) << Name(block);
      EXPECT_NE(run.updated.addresses.at(block), run.defaults.addresses.at(block)) << Name(block);
      const Bytes& bytes = run.updated.blocks.at(block);
      // Even PmBlock58 is all zero here, although a complete update sets its bit 1, and PmBlock48
      // lacks bit 0 although the image asks for it.
      EXPECT_EQ(bytes, Bytes(bytes.size())) << Name(block);
    }
  }
}

// Through the whole pass, for fields that no later step writes.
TEST(CoreUpdate, PublishedPowerSubBlockFlagsComeFromSetupOnly) {
  const auto result = test::Boot(test::PlatformBuilder::Default()
                                     .SetupByte(0x1C5, 0)
                                     .SetupByte(0x1C7, 2)
                                     .SetupByte(0x510, 3)
                                     .SetupByte(0x1FA, 1)
                                     .SetupWord(0x1D2, 0xBEEF));
  ASSERT_EQ(result.outcome, sim::Outcome::Published) << result.detail;
  const auto* block48 = result.Block<PmBlock48>("PmBlock48");
  const auto* block78 = result.Block<PmBlock78>("PmBlock78");
  const auto* power = result.Block<PowerManagementBlock>("PowerManagementBlock");
  // A block missing from the published result would come back as null, so the test stops here
  // before dereferencing it.
  ASSERT_TRUE(block48 && block78 && power);
  // Byte 0x1C7 = 2 leaves bit 3 clear and sets bit 4, and 0x510 = 3 fills bits 14-15, giving
  // 0xC010. The exact comparison also rejects any flag left over from the defaults.
  EXPECT_EQ(block48->Flags, (1u << 4) | (3u << 14));
  EXPECT_EQ(block78->Flags, 1u << 5);
  // The word spans two setup bytes: 0xEF at 0x1D2 becomes the low half and 0xBE at 0x1D3 the high
  // half.
  EXPECT_EQ(power->Word1A, 0xBEEF);
}

}  // namespace

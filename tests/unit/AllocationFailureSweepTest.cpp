// A full boot with one allocation failing, for every allocation a normal boot makes. The expectations come
// from the failure rules of each step: which blocks the record then holds (and from which allocation), which
// of them were filled, whether the policy is published and what the pass returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "TestPlatform.h"
#include "policy/ProcessorPolicy.h"
#include "processor/Microcode.h"

namespace {

// The allocations of a normal boot, in the order the steps make them.
struct Role {
  const char* name;  // the block it becomes, or what it is for
  sim::Allocation::Kind kind;
  uint32_t size;
};
constexpr auto kPool = sim::Allocation::Kind::Pool;
const std::vector<Role>& NormalBootAllocations() {
  static const std::vector<Role> roles = {
      // Default policy: six first-level blocks, the feature sub-block, seven power sub-blocks.
      {"ProcessorFeatureBlock", kPool, 32},
      {"SecurityBlockPair", kPool, 8},
      {"FlashGuardBlock", kPool, 796},
      {"PowerManagementBlock", kPool, 260},
      {"OverclockBlock", kPool, 20},
      {"LaunchSecurityBlock", kPool, 20},
      {"FeatureSubBlock", kPool, 36},
      {"PmBlock48", kPool, 4},
      {"RatioTableBlock", kPool, 88},
      {"PmBlock58", kPool, 24},
      {"PmBlock68", kPool, 4},
      {"PmBlock70", kPool, 28},
      {"PmBlock78", kPool, 16},
      {"PmBlockF8", kPool, 104},
      // Setup update: a fresh feature sub-block, the digest state of the guard table, seven fresh sub-blocks.
      {"FeatureSubBlock", kPool, 36},
      {"digest state", kPool, 112},
      {"PmBlock48", kPool, 4},
      {"RatioTableBlock", kPool, 88},
      {"PmBlock58", kPool, 24},
      {"PmBlock68", kPool, 4},
      {"PmBlock70", kPool, 28},
      {"PmBlock78", kPool, 16},
      {"PmBlockF8", kPool, 104},
      // The microcode copy (the default platform's patch needs 3 pages) and the publication descriptor.
      {"microcode copy", sim::Allocation::Kind::Pages, 3 * 4096},
      {"publication descriptor", kPool, 12},
  };
  return roles;
}

constexpr uint32_t kFirstDefaultSubBlock = 8;  // ordinals of the default power sub-blocks: 8..14
constexpr uint32_t kSetupFeatureSubBlock = 15;
constexpr uint32_t kDigestState = 16;
constexpr uint32_t kFirstSetupSubBlock = 17;  // 17..23
constexpr uint32_t kMicrocodeCopy = 24;
constexpr uint32_t kDescriptor = 25;

const std::vector<std::string> kFirstLevelBlocks = {"ProcessorFeatureBlock", "SecurityBlockPair",
                                                    "FlashGuardBlock",       "PowerManagementBlock",
                                                    "OverclockBlock",        "LaunchSecurityBlock"};
const std::vector<std::string> kPowerSubBlocks = {"PmBlock48", "RatioTableBlock", "PmBlock58", "PmBlock68",
                                                  "PmBlock70", "PmBlock78",       "PmBlockF8"};

sim::BootResult BootFailing(uint32_t ordinal) {
  sim::BootOptions options;
  options.trace = false;
  auto builder = test::PlatformBuilder::Default();
  if (ordinal != 0) builder.Set("memory.fail_allocation", ordinal);
  return test::Boot(builder, options);
}

// Block name -> ordinal of the allocation it lies in (0 for the record, which the creator allocated).
std::map<std::string, uint32_t> BlockOrdinals(const sim::BootResult& result) {
  std::map<std::string, uint32_t> ordinals;
  for (const auto& block : result.blocks) {
    uint32_t ordinal = 0;
    for (const auto& allocation : result.Allocations()) {
      if (allocation.address == block.address) ordinal = allocation.ordinal;
    }
    ordinals[std::string(block.name)] = ordinal;
  }
  return ordinals;
}

bool AllZero(const sim::BlockSnapshot* block) {
  return block != nullptr &&
         std::all_of(block->bytes.begin(), block->bytes.end(), [](uint8_t b) { return b == 0; });
}

// The record with the blocks that the failure rules leave attached, each from the allocation they name.
struct Expected {
  sim::Outcome outcome;
  EFI_STATUS status;
  std::map<std::string, uint32_t> blocks;  // name -> allocation ordinal
};

std::map<std::string, uint32_t> FirstLevel() {
  std::map<std::string, uint32_t> blocks = {{"ProcessorPolicy", 0}};
  for (uint32_t i = 0; i < kFirstLevelBlocks.size(); ++i) blocks[kFirstLevelBlocks[i]] = i + 1;
  return blocks;
}
void AddSubBlocks(std::map<std::string, uint32_t>& blocks, uint32_t first, uint32_t failing) {
  for (uint32_t i = 0; i < kPowerSubBlocks.size(); ++i) {
    if (first + i != failing) blocks[kPowerSubBlocks[i]] = first + i;
  }
}
std::map<std::string, uint32_t> AllBlocks(uint32_t failing) {
  auto blocks = FirstLevel();
  blocks["FeatureSubBlock"] = kSetupFeatureSubBlock;
  AddSubBlocks(blocks, kFirstSetupSubBlock, failing);
  return blocks;
}

Expected ExpectedFor(uint32_t k) {
  if (k <= kFirstLevelBlocks.size()) {
    // The default policy fails before attaching anything; without a record to work on the pass stops.
    return {sim::Outcome::Returned, EFI_OUT_OF_RESOURCES, {{"ProcessorPolicy", 0}}};
  }
  if (k == kFirstDefaultSubBlock - 1) {
    // The default feature sub-block: the first-level blocks are attached, nothing else.
    return {sim::Outcome::Returned, EFI_OUT_OF_RESOURCES, FirstLevel()};
  }
  if (k < kSetupFeatureSubBlock) {
    // A default power sub-block: all seven attempts are made and attached, the failed one as zero.
    auto blocks = FirstLevel();
    blocks["FeatureSubBlock"] = kFirstDefaultSubBlock - 1;
    AddSubBlocks(blocks, kFirstDefaultSubBlock, k);
    return {sim::Outcome::Returned, EFI_OUT_OF_RESOURCES, blocks};
  }
  if (k == kSetupFeatureSubBlock) {
    // The setup update stops right after detaching the default feature sub-block; the pass goes on with the
    // default power sub-blocks and publishes.
    auto blocks = FirstLevel();
    AddSubBlocks(blocks, kFirstDefaultSubBlock, 0);
    return {sim::Outcome::Published, EFI_SUCCESS, blocks};
  }
  if (k == kDescriptor) return {sim::Outcome::Returned, EFI_OUT_OF_RESOURCES, AllBlocks(0)};
  // The digest state, a fresh power sub-block (absent afterwards), or the microcode copy: the pass publishes.
  return {sim::Outcome::Published, EFI_SUCCESS, AllBlocks(k)};
}

std::string Names(const std::map<std::string, uint32_t>& blocks) {
  std::string text;
  for (const auto& [name, ordinal] : blocks) text += name + "@" + std::to_string(ordinal) + " ";
  return text;
}

TEST(AllocationFailure, ANormalBootAllocatesInTheOrderOfItsSteps) {
  const auto result = BootFailing(0);
  ASSERT_EQ(result.outcome, sim::Outcome::Published) << result.detail;
  const auto& roles = NormalBootAllocations();
  ASSERT_EQ(result.Allocations().size(), roles.size());
  for (size_t i = 0; i < roles.size(); ++i) {
    const auto& allocation = result.Allocations()[i];
    EXPECT_EQ(allocation.ordinal, i + 1);
    EXPECT_EQ(allocation.kind, roles[i].kind) << roles[i].name;
    EXPECT_EQ(allocation.size, roles[i].size) << roles[i].name;
  }
  EXPECT_EQ(BlockOrdinals(result), AllBlocks(0));
}

TEST(AllocationFailure, EveryFailingAllocationEndsAsTheFailureRulesSay) {
  const uint32_t allocations = static_cast<uint32_t>(BootFailing(0).Allocations().size());
  ASSERT_EQ(allocations, NormalBootAllocations().size());
  for (uint32_t k = 1; k <= allocations; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " fails: " + NormalBootAllocations()[k - 1].name);
    const auto result = BootFailing(k);
    const Expected expected = ExpectedFor(k);
    ASSERT_EQ(result.outcome, expected.outcome) << result.detail;
    EXPECT_EQ(result.status, expected.status) << sim::StatusName(result.status);
    EXPECT_EQ(result.publications, expected.outcome == sim::Outcome::Published ? 1u : 0u);
    const auto blocks = BlockOrdinals(result);
    EXPECT_EQ(blocks, expected.blocks) << "got " << Names(blocks) << "\nwant " << Names(expected.blocks);
    ASSERT_EQ(result.machine->GetFoundation().FailedAllocations().size(), 1u);
    EXPECT_EQ(result.machine->GetFoundation().FailedAllocations()[0].ordinal, k);
    // Nothing here waits long: a few milliseconds of virtual time cover the pass.
    EXPECT_LT(result.virtualTimeNs, 50'000'000u);

    const auto* feature = result.Block<ProcessorFeatureBlock>("ProcessorFeatureBlock");
    const auto* guard = result.Block<FlashGuardBlock>("FlashGuardBlock");
    if (k == kFirstDefaultSubBlock - 1) {
      // Only the first fill of the feature block is done: no bits 3-4 yet, and no guard tables.
      ASSERT_NE(feature, nullptr);
      EXPECT_EQ(feature->Byte04, 0x3F);
      EXPECT_EQ(feature->Flags & 0x18u, 0u);
      EXPECT_TRUE(AllZero(result.FindBlock("FlashGuardBlock")));
    }
    if (k >= kFirstDefaultSubBlock && k < kSetupFeatureSubBlock) {
      // The guard fill and the feature bits are done; the attached sub-blocks are not filled.
      ASSERT_NE(feature, nullptr);
      EXPECT_EQ(feature->Flags & 0x18u, 0x18u);
      ASSERT_NE(guard, nullptr);
      EXPECT_EQ(guard->Table.Dword7C, 0x850000u);
      for (const auto& name : kPowerSubBlocks) {
        if (blocks.count(name) != 0) {
          EXPECT_TRUE(AllZero(result.FindBlock(name))) << name;
        }
      }
    }
    if (k == kSetupFeatureSubBlock) {
      // The setup pass of the guard never ran: the defaults' tables are published.
      ASSERT_NE(guard, nullptr);
      EXPECT_EQ(guard->Table.Dword7C, 0x850000u);
      EXPECT_EQ(guard->Table.TableSize, 0xB0u);
    }
    if (k == kDigestState) {
      // The guard table is complete but its digest could not be computed: zeros, never the preset.
      ASSERT_NE(guard, nullptr);
      EXPECT_EQ(guard->Table.TableSize, 0xB8u);
      EXPECT_TRUE(std::all_of(std::begin(guard->TableDigest), std::end(guard->TableDigest),
                              [](uint8_t b) { return b == 0; }));
    }
    if (expected.outcome == sim::Outcome::Published) {
      ASSERT_NE(feature, nullptr);
      if (k == kMicrocodeCopy) {
        EXPECT_EQ(feature->MicrocodePatchAddress, 0u) << "no pages, no copy";
      } else {
        EXPECT_NE(feature->MicrocodePatchAddress, 0u);
      }
    }
  }
}

}  // namespace

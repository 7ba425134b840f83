/*
 * Checks how the module registers itself and what its post-memory pass leaves behind. The entry
 * tests call PolicyModuleEntry directly on a fixture machine, while the pass tests boot a
 * simulated platform, usually with one setting changed, and judge the boot by its outcome, status,
 * publications and blocks. A pass that stops early ends as Returned with an error status and no
 * publication, whereas missing Setup data or a missing power sub-block still ends as Published.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "MachineFixture.h"
#include "ec/EcPort.h"
#include "frame/PolicyPass.h"
#include "policy/ProcessorPolicy.h"

namespace {

// A status port that answers a fixed byte.
class FixedPort final : public sim::PortHandler {
 public:
  explicit FixedPort(uint8_t value) : value_(value) {}
  uint32_t PortRead(uint16_t, unsigned) override { return value_; }
  void PortWrite(uint16_t, unsigned, uint32_t) override {}

 private:
  uint8_t value_;
};

// Matches the needle anywhere in the detail text, so a needle that is too short also counts
// unrelated events.
size_t CountEvents(const sim::BootResult& result, const std::string& needle) {
  return std::count_if(result.Events().begin(), result.Events().end(), [&](const sim::TraceEvent& event) {
    return event.detail.find(needle) != std::string::npos;
  });
}

TEST(ModuleEntry, RecordsWhetherTheControllerAnswersAndWaitsForMemory) {
  struct Case {
    uint8_t status;
    uint8_t present;
  };
  // Only 0xFF means that no controller answers. A test for any nonzero status would fail on 0x08,
  // and a test of the top bit alone would fail on 0xFE.
  for (const Case c : {Case{0xFF, 0}, Case{0x00, 1}, Case{0x08, 1}, Case{0xFE, 1}}) {
    test::MachineFixture booted;
    FixedPort port(c.status);
    booted.Machine().MapPorts(0x66, 0x66, &port);
    // EcPresent is a global that outlives each machine. Starting from 0xAA, which is neither
    // expected value, proves that the entry wrote it in this round.
    EcPresent = 0xAA;
    booted.Foundation().SetCurrentCaller(sim::Caller::Module);
    EXPECT_EQ(PolicyModuleEntry(nullptr, booted.Foundation().Services()), EFI_SUCCESS);
    EXPECT_EQ(EcPresent, c.present) << "status " << int(c.status);
    EXPECT_FALSE(booted.Foundation().PassRan()) << "nothing runs before memory";
  }
}

TEST(ModuleEntry, RegistersADispatchNotificationOnTheMemoryPpi) {
  // The value combines EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST (0x80000000) with
  // EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH (0x40). The terminate bit marks the end of the list, so
  // the foundation does not read on past this single descriptor.
  EXPECT_EQ(MemoryInstalledNotifyList.Flags, 0x80000040u);
  EXPECT_EQ(MemoryInstalledNotifyList.Guid, &kPermanentMemoryInstalledPpiGuid);
  EXPECT_EQ(MemoryInstalledNotifyList.Notify, &PostMemoryPolicyPass);
}

TEST(PolicyPass, RunsOnceAfterMemoryAndPublishes) {
  const auto result = test::Boot(test::PlatformBuilder::Default());
  ASSERT_EQ(result.outcome, sim::Outcome::Published) << result.detail;
  EXPECT_TRUE(result.statusKnown);
  EXPECT_EQ(result.status, EFI_SUCCESS);
  EXPECT_EQ(CountEvents(result, "notify F894643D-C449-42D1-8EA8-85BDD8C65BDE (module)"), 1u);
  EXPECT_EQ(result.publications, 1u) << "the waiting module saw exactly one publication";
  // The record published is the one the earlier module created, now with every block attached.
  const auto* policy = result.Block<ProcessorPolicy>("ProcessorPolicy");
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(policy->PolicyFlags, 0x28);
  EXPECT_NE(policy->ProcessorFeatureBlockAddress, 0u);
  const auto* feature = result.Block<ProcessorFeatureBlock>("ProcessorFeatureBlock");
  ASSERT_NE(feature, nullptr);
  EXPECT_EQ(feature->Byte05, 0x55);
  EXPECT_NE(feature->EcAccessCallback, 0u);
  EXPECT_EQ(feature->EcAccessCallback >> 32, 0u) << "64-bit address fields keep a zero upper half";
  const auto* power = result.Block<PowerManagementBlock>("PowerManagementBlock");
  ASSERT_NE(power, nullptr);
  EXPECT_EQ(power->Slot60, 0u);
}

TEST(PolicyPass, CompletesWithoutReadableSetup) {
  for (const char* key : {"setup.present", "variable_service.present"}) {
    const auto result = test::Boot(test::PlatformBuilder::Default().Set(key, "false"));
    EXPECT_EQ(result.outcome, sim::Outcome::Published) << key << ": " << result.detail;
    EXPECT_EQ(result.status, EFI_SUCCESS) << key;
  }
  // A variable larger than the image is not read at all.
  const auto oversized = test::Boot(test::PlatformBuilder::Default().Set("setup.size", 4001));
  EXPECT_EQ(oversized.outcome, sim::Outcome::Published);
}

TEST(PolicyPass, WithoutThePolicyNothingIsTouchedOrPublished) {
  const auto result = test::Boot(test::PlatformBuilder::Default().Set("policy.present", "false"));
  EXPECT_EQ(result.outcome, sim::Outcome::Returned);
  EXPECT_EQ(result.status, EFI_UNSUPPORTED);
  EXPECT_EQ(result.publications, 0u);
  // An empty list shows that the pass stopped before building any block, not that it built some
  // and then gave up.
  EXPECT_TRUE(result.Allocations().empty());
}

TEST(PolicyPass, PublicationNeedsItsDescriptor) {
  // Every allocation fails: the default policy cannot be built and the pass returns its status.
  const auto result = test::Boot(test::PlatformBuilder::Default().Set("memory.fail_from", 1));
  EXPECT_EQ(result.outcome, sim::Outcome::Returned);
  // The status tells the two early exits apart: a failed allocation gives this one, a missing
  // policy gives EFI_UNSUPPORTED.
  EXPECT_EQ(result.status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(result.publications, 0u);
}

}  // namespace

namespace {

// A power sub-block that the core update could not allocate is simply not attached: the later updates
// skip it and the policy is still published, without it.
TEST(PolicyPass, AMissingPowerSubBlockIsSkippedByTheLaterUpdates) {
  // This undisturbed boot only supplies the allocation ordinals; the boots in the loop then fail
  // one of them each.
  const auto normal = test::Boot(test::PlatformBuilder::Default());
  for (const char* name :
       {"PmBlock48", "RatioTableBlock", "PmBlock58", "PmBlock68", "PmBlock70", "PmBlock78", "PmBlockF8"}) {
    // The ordinal carries over because both boots run the same platform and differ only from the
    // failing allocation onward.
    const auto allocation = std::find_if(normal.Allocations().begin(), normal.Allocations().end(),
                                         [&](const sim::Allocation& a) { return a.owner == name; });
    ASSERT_NE(allocation, normal.Allocations().end()) << name;
    const auto result =
        test::Boot(test::PlatformBuilder::Default().Set("memory.fail_allocation", allocation->ordinal));
    EXPECT_EQ(result.outcome, sim::Outcome::Published) << name << ": " << result.detail;
    EXPECT_EQ(result.FindBlock(name), nullptr) << name;
    // The parent block must survive, otherwise the sub-block would be missing for a different
    // reason.
    EXPECT_NE(result.FindBlock("PowerManagementBlock"), nullptr) << name;
  }
}

}  // namespace

/*
 * Boots the default platform once and checks that the pass publishes with success and that the
 * result holds every block named in the list.
 */
#include <gtest/gtest.h>

#include "TestPlatform.h"
#include "policy/ProcessorPolicy.h"

TEST(Boot, DefaultPlatformPublishesEveryBlock) {
  const auto result = test::Boot(test::PlatformBuilder::Default());
  EXPECT_EQ(result.outcome, sim::Outcome::Published) << result.detail;
  EXPECT_EQ(result.status, EFI_SUCCESS);
  for (const char* name :
       {"ProcessorPolicy", "ProcessorFeatureBlock", "FeatureSubBlock", "PowerManagementBlock", "PmBlock48",
        "RatioTableBlock", "PmBlock58", "PmBlock68", "PmBlock70", "PmBlock78", "PmBlockF8",
        "SecurityBlockPair", "FlashGuardBlock", "LaunchSecurityBlock", "OverclockBlock"}) {
    // EXPECT lets one run name every missing block.
    EXPECT_NE(result.FindBlock(name), nullptr) << name;
  }
}

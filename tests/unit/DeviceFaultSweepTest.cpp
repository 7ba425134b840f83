// Every fault mode of the simulated devices and every missing PPI, each in a full boot: the boot must end in
// the outcome the failure rules give, and within the virtual time the bounded waits of the module allow
// (and, where the fault makes the module wait, not before those waits have run their course).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DeviceFaultCases.h"
#include "TestPlatform.h"
#include "ec/EcPort.h"
#include "policy/ProcessorPolicy.h"

namespace {

using namespace test::faults;

TEST(DeviceFaults, EveryFaultEndsTheBootDefinedAndWithinTheWaitBounds) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto builder = test::PlatformBuilder::Default();
    for (const auto& [key, value] : c.keys) builder.Set(key, value);
    sim::BootOptions options;
    options.trace = false;
    const auto result = test::Boot(builder, options);
    ASSERT_EQ(result.outcome, c.outcome) << sim::OutcomeName(result.outcome) << ": " << result.detail;
    if (c.status) {
      EXPECT_EQ(result.status, *c.status) << sim::StatusName(result.status);
    }
    if (c.tpmLaunchSvn) {
      const auto* launch = result.Block<LaunchSecurityBlock>("LaunchSecurityBlock");
      ASSERT_NE(launch, nullptr);
      EXPECT_EQ(launch->TpmLaunchSvn, *c.tpmLaunchSvn);
    }
    EXPECT_GE(result.virtualTimeNs, c.waitedNs) << "the bounded waits ran their course";
    EXPECT_LE(result.virtualTimeNs, kPassNs + Polls(c.waitedNs)) << result.virtualTimeNs / kMs << " ms";
  }
}

}  // namespace

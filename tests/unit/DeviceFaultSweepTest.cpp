// Every fault mode of the simulated devices and every missing PPI, each in a full boot: the boot must end in
// the outcome the failure rules give, and within the virtual time the bounded waits of the module allow
// (and, where the fault makes the module wait, not before those waits have run their course).
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "DeviceFaultCases.h"
#include "TestPlatform.h"
#include "Timeline.h"
#include "ec/EcPort.h"
#include "policy/ProcessorPolicy.h"
#include "reports/FunctionTrace.h"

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

// A stream that counts what is written to it and keeps nothing.
class CountingBuffer : public std::streambuf {
 public:
  uint64_t Bytes() const { return bytes_; }

 protected:
  int_type overflow(int_type c) override {
    bytes_ += traits_type::eq_int_type(c, traits_type::eof()) ? 0 : 1;
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char*, std::streamsize count) override {
    bytes_ += static_cast<uint64_t>(count);
    return count;
  }

 private:
  uint64_t bytes_ = 0;
};

// The timeline of every fault stays small: a device that never answers makes the module poll for hundreds
// of thousands of turns, which the timeline shows as one span per run of repeated turns. Recording the
// module's calls changes nothing in the boot itself.
TEST(DeviceFaults, EveryTimelineStaysSmallAndRecordsTheSameBoot) {
  constexpr uint64_t kTimelineBudget = 4u << 20;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto builder = test::PlatformBuilder::Default();
    for (const auto& [key, value] : c.keys) builder.Set(key, value);
    const auto plain = test::Boot(builder, sim::BootOptions{.trace = false, .reports = false});
    std::optional<sim::FunctionRecorder> recorder;
    recorder.emplace();
    const auto recorded = test::Boot(builder, sim::BootOptions{.trace = true, .reports = false});
    const std::vector<sim::FunctionEvent> calls = recorder->Events();
    recorder.reset();
    EXPECT_EQ(recorded.outcome, plain.outcome);
    EXPECT_EQ(recorded.virtualTimeNs, plain.virtualTimeNs);
    CountingBuffer counter;
    std::ostream timeline(&counter);
    peisim::WriteTimeline(recorded, calls, timeline);
    EXPECT_LE(counter.Bytes(), kTimelineBudget);
  }
}

}  // namespace

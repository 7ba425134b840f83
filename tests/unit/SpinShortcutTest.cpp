// The simulator computes where the module's spin loops end instead of taking every turn. A boot must not
// be able to tell: for each platform below, the boot with computed spins and the boot taking every turn
// end alike in everything observable (outcome, status, time, published blocks, every traced access and
// every device's report).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "TestPlatform.h"

namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;

struct Case {
  const char* name;
  Keys keys;
};

const std::vector<Case> kCases = {
    {"default platform", {}},
    // The counter's rate as an awkward fraction of a nanosecond, and a counter started far from zero.
    {"odd TSC rate", {{"cpu.tsc_hz", "3333333331"}, {"cpu.tsc_start", "0x123456789ABC"}}},
    {"slow TSC", {{"cpu.tsc_hz", "1"}}},
    {"TSC near the top of what a description can set", {{"cpu.tsc_start", "0x7FFFFFFFFFFF0000"}}},
    {"costs that divide nothing",
     {{"timing.rdtsc_ns", "7"}, {"timing.pause_ns", "13"}, {"timing.io_ns", "997"}}},
    {"free reads of the counter", {{"timing.rdtsc_ns", "0"}}},
    {"PM timer wrapping inside the window", {{"pm_timer.first_read", "0xFFFF00"}}},
    {"dead PM timer", {{"pm_timer.dead", "true"}}},
    {"EC slow but within the bound", {{"ec.fault", "\"slow\""}}},
    {"EC IBF stuck", {{"ec.fault", "\"ibf_stuck\""}}},
    // The time limit falls inside a wait: both boots must fault at the same turn.
    {"time limit inside an EC wait", {{"ec.fault", "\"ibf_stuck\""}, {"timing.limit_ms", "700"}}},
    {"time limit inside the measurement", {{"pm_timer.dead", "true"}, {"timing.limit_ms", "1"}}},
    {"TPM never ready", {{"pcd.tpm_instance", "\"tpm12\""}, {"tis.fault", "\"never_ready\""}}},
    {"TPM zero burst count", {{"pcd.tpm_instance", "\"tpm12\""}, {"tis.burst_count", "0"}}},
};

sim::BootResult BootWith(const Case& c, bool spinEveryTurn, bool trace) {
  auto builder = test::PlatformBuilder::Default();
  for (const auto& [key, value] : c.keys) builder.Set(key, value);
  sim::BootOptions options;
  options.trace = trace;
  options.spinEveryTurn = spinEveryTurn;
  return test::Boot(builder, options);
}

void ExpectSameEnd(const sim::BootResult& computed, const sim::BootResult& turned) {
  EXPECT_EQ(computed.outcome, turned.outcome) << computed.detail << " / " << turned.detail;
  EXPECT_EQ(computed.detail, turned.detail);
  EXPECT_EQ(computed.status, turned.status);
  EXPECT_EQ(computed.virtualTimeNs, turned.virtualTimeNs);
  ASSERT_EQ(computed.blocks.size(), turned.blocks.size());
  for (size_t i = 0; i < computed.blocks.size(); ++i) {
    EXPECT_EQ(computed.blocks[i].name, turned.blocks[i].name);
    EXPECT_EQ(computed.blocks[i].bytes, turned.blocks[i].bytes) << computed.blocks[i].name;
  }
  EXPECT_EQ(computed.devices, turned.devices);
}

TEST(SpinShortcut, ComputedSpinsEndWhereEveryTurnEnds) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const sim::BootResult turned = BootWith(c, true, true);
    // Untraced, the polls of a counter are computed without a read per turn; traced, each read is made.
    {
      SCOPED_TRACE("untraced");
      ExpectSameEnd(BootWith(c, false, false), turned);
    }
    const sim::BootResult computed = BootWith(c, false, true);
    ExpectSameEnd(computed, turned);
    const auto& a = computed.Events();
    const auto& b = turned.Events();
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(a[i].timeNs, b[i].timeNs);
      EXPECT_EQ(a[i].kind, b[i].kind);
      // Services and PPIs are traced at host addresses, which differ between any two boots.
      const bool hostAddress = a[i].kind == sim::TraceKind::Service || a[i].kind == sim::TraceKind::Ppi;
      if (!hostAddress) EXPECT_EQ(a[i].address, b[i].address);
      EXPECT_EQ(a[i].value, b[i].value);
      EXPECT_EQ(a[i].detail, b[i].detail);
      if (HasFailure()) break;
    }
  }
}

}  // namespace

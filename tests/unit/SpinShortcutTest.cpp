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
    // Devices that change after some repeated turns: the skip must stop at the change.
    {"EC latency of many polls", {{"ec.latency_us", "1000"}}},
    {"EC slow for many polls", {{"ec.fault", "\"slow\""}, {"ec.slow_status_reads", "300"}}},
    {"TPM ready and done after many polls",
     {{"pcd.tpm_instance", "\"tpm12\""}, {"tis.ready_us", "4000"}, {"tis.execution_us", "7000"}}},
    {"EC stuck on an odd TSC rate", {{"ec.fault", "\"obf_never\""}, {"cpu.tsc_hz", "2400000000"}}},
    {"EC stuck on a rate with no short pattern",
     {{"ec.fault", "\"ibf_stuck\""}, {"cpu.tsc_hz", "3333333331"}}},
};

enum class Trace { Off, Summarised, Full };

sim::BootResult BootWith(const Case& c, bool spinEveryTurn, Trace trace) {
  auto builder = test::PlatformBuilder::Default();
  for (const auto& [key, value] : c.keys) builder.Set(key, value);
  sim::BootOptions options;
  options.trace = trace != Trace::Off;
  options.traceRepeats = trace == Trace::Full;
  options.spinEveryTurn = spinEveryTurn;
  return test::Boot(builder, options);
}

bool SameEvent(const sim::TraceEvent& a, const sim::TraceEvent& b) {
  // Services and PPIs are traced at host addresses, which differ between any two boots.
  const bool hostAddress = a.kind == sim::TraceKind::Service || a.kind == sim::TraceKind::Ppi;
  return a.timeNs == b.timeNs && a.kind == b.kind && (hostAddress || a.address == b.address) &&
         a.value == b.value && a.detail == b.detail;
}

bool IsRepeatNote(const sim::TraceEvent& event) {
  return event.kind == sim::TraceKind::Note && event.detail.rfind("poll: ", 0) == 0;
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
  const auto& waits = computed.machine->Waits();
  const auto& turnedWaits = turned.machine->Waits();
  ASSERT_EQ(waits.size(), turnedWaits.size());
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(waits[i].name);
    EXPECT_EQ(waits[i].name, turnedWaits[i].name);
    EXPECT_EQ(waits[i].count, turnedWaits[i].count);
    EXPECT_EQ(waits[i].totalNs, turnedWaits[i].totalNs);
    EXPECT_EQ(waits[i].longestNs, turnedWaits[i].longestNs);
    EXPECT_EQ(waits[i].lastNs, turnedWaits[i].lastNs);
    EXPECT_EQ(waits[i].exclusiveNs, turnedWaits[i].exclusiveNs);
  }
  EXPECT_EQ(computed.machine->WaitUnionNs(), turned.machine->WaitUnionNs());
}

TEST(SpinShortcut, ComputedSpinsEndWhereEveryTurnEnds) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const sim::BootResult turned = BootWith(c, true, Trace::Full);
    // Untraced, the polls of a counter are computed without a read per turn; traced, each read is made.
    {
      SCOPED_TRACE("untraced");
      ExpectSameEnd(BootWith(c, false, Trace::Off), turned);
    }
    const sim::BootResult computed = BootWith(c, false, Trace::Full);
    ExpectSameEnd(computed, turned);
    const auto& a = computed.Events();
    const auto& b = turned.Events();
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(SameEvent(a[i], b[i])) << a[i].detail << " / " << b[i].detail;
      if (HasFailure()) break;
    }
    // The summarised trace is the full one with each run of skipped turns' events replaced by one note that
    // counts them.
    SCOPED_TRACE("summarised");
    const sim::BootResult summarised = BootWith(c, false, Trace::Summarised);
    ExpectSameEnd(summarised, turned);
    const auto& s = summarised.Events();
    size_t full = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      SCOPED_TRACE(i);
      if (IsRepeatNote(s[i])) {
        full += s[i].value;
        continue;
      }
      ASSERT_LT(full, b.size());
      ASSERT_TRUE(SameEvent(s[i], b[full])) << s[i].detail << " / " << b[full].detail;
      ++full;
    }
    EXPECT_EQ(full, b.size());
  }
}

// A stuck device costs its poll a few turns, not one per read: the waits that the time-outs bound end in
// far fewer trace events than reads.
TEST(SpinShortcut, StuckWaitsAreSkippedInFewTurns) {
  for (const Case& c : kCases) {
    // On a counter whose rate is an odd fraction of a nanosecond the turns differ in no short pattern and
    // are all taken.
    const std::string name = c.name;
    const bool stuck = name.find("stuck") != std::string::npos || name.find("never") != std::string::npos ||
                       name.find("zero burst") != std::string::npos || name.find("dead") != std::string::npos;
    if (!stuck || name.find("no short pattern") != std::string::npos) continue;
    SCOPED_TRACE(c.name);
    const sim::BootResult summarised = BootWith(c, false, Trace::Summarised);
    const sim::BootResult full = BootWith(c, false, Trace::Full);
    size_t notes = 0;
    for (const auto& event : summarised.Events()) notes += IsRepeatNote(event) ? 1 : 0;
    EXPECT_GT(notes, 0u);
    EXPECT_LT(summarised.Events().size() * 20, full.Events().size());
  }
}

}  // namespace

// What a boot's waits and timeline show about time: the waits table adds up although waits nest, and the
// timeline's spans nest exactly as they ran, also in a viewer that keeps whole nanoseconds only.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <sstream>

#include "MachineFixture.h"
#include "PeisimRun.h"
#include "Timeline.h"
#include "boot/Boot.h"
#include "reports/FunctionTrace.h"

namespace {

// --- waits
// ---------------------------------------------------------------------------------------------------

struct WaitStep {
  char what;  // 'b' begin, 'e' end, 'a' advance
  uint64_t value;
};

struct Expected {
  uint32_t kind;
  uint64_t count, totalNs, exclusiveNs;
};

TEST(Waits, ExclusiveTimesAddUpToTheUnionOfNestedWaits) {
  struct Case {
    const char* name;
    std::vector<WaitStep> steps;
    std::vector<Expected> expected;  // in the order the kinds first began
    uint64_t unionNs;
  };
  const Case cases[] = {
      {"poll > delay > measurement, then a delay alone",
       {{'b', 3},
        {'a', 10},
        {'b', 2},
        {'a', 5},
        {'b', 1},
        {'a', 100},
        {'e', 1},
        {'a', 20},
        {'e', 2},
        {'a', 7},
        {'e', 3},
        {'a', 50},
        {'b', 2},
        {'a', 30},
        {'e', 2}},
       {{3, 1, 142, 17}, {2, 2, 155, 55}, {1, 1, 100, 100}},
       172},
      {"siblings inside one poll",
       {{'b', 3}, {'b', 2}, {'a', 4}, {'e', 2}, {'a', 1}, {'b', 2}, {'a', 4}, {'e', 2}, {'e', 3}},
       {{3, 1, 9, 1}, {2, 2, 8, 8}},
       9},
      {"a wait of a kind inside one of the same kind",
       {{'b', 2}, {'a', 3}, {'b', 2}, {'a', 4}, {'e', 2}, {'a', 5}, {'e', 2}},
       {{2, 2, 16, 12}},
       12},
      {"an end without a begin changes nothing", {{'e', 2}, {'a', 5}}, {}, 0},
  };
  for (const auto& c : cases) {
    test::MachineFixture fixture;
    sim::Machine& machine = fixture.Machine();
    for (const auto& step : c.steps) {
      if (step.what == 'b') machine.BeginWait(static_cast<uint32_t>(step.value));
      if (step.what == 'e') machine.EndWait(static_cast<uint32_t>(step.value));
      if (step.what == 'a') machine.Advance(step.value);
    }
    ASSERT_EQ(machine.Waits().size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      const auto& wait = machine.Waits()[i];
      EXPECT_EQ(wait.kind, c.expected[i].kind) << c.name;
      EXPECT_EQ(wait.count, c.expected[i].count) << c.name << ": " << wait.name;
      EXPECT_EQ(wait.totalNs, c.expected[i].totalNs) << c.name << ": " << wait.name;
      EXPECT_EQ(wait.exclusiveNs, c.expected[i].exclusiveNs) << c.name << ": " << wait.name;
    }
    EXPECT_EQ(machine.WaitUnionNs(), c.unionNs) << c.name;
  }
}

TEST(Waits, BootTableAddsUp) {
  const sim::BootResult result =
      sim::Boot(sim::PlatformDescription::Default(), sim::BootOptions{.trace = false});
  const auto& waits = result.machine->Waits();
  ASSERT_GE(waits.size(), 2u) << "the default platform's EC polls run delays";
  uint64_t exclusive = 0, longestTotal = 0, sumOfTotals = 0;
  for (const auto& wait : waits) {
    EXPECT_LE(wait.exclusiveNs, wait.totalNs) << wait.name;
    exclusive += wait.exclusiveNs;
    sumOfTotals += wait.totalNs;
    longestTotal = std::max(longestTotal, wait.totalNs);
  }
  EXPECT_EQ(exclusive, result.machine->WaitUnionNs());
  EXPECT_GE(result.machine->WaitUnionNs(), longestTotal);
  EXPECT_LE(result.machine->WaitUnionNs(), result.virtualTimeNs);
  EXPECT_GT(sumOfTotals, result.virtualTimeNs) << "the totals overlap: the case the exclusive times are for";

  const auto text = test::RunPeisim({"boot"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("exclusive us"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(
                fmt::format("  any wait                  {:>14.3f}", result.machine->WaitUnionNs() / 1000.0)),
            std::string::npos)
      << text.out;
}

// --- timeline
// ------------------------------------------------------------------------------------------------

// A timestamp as a viewer that keeps whole nanoseconds reads it: multiplied in double precision (the
// x87 unit of this i386 build keeps more bits unless the product is stored), then truncated or rounded.
double ViewerNs(const nlohmann::json& ts) {
  volatile double product = ts.get<double>() * 1000.0;
  return product;
}
int64_t TruncatedNs(const nlohmann::json& ts) {
  return static_cast<int64_t>(ViewerNs(ts));
}

struct RecordedBoot {
  sim::BootResult result;
  std::vector<sim::FunctionEvent> calls;
  nlohmann::json timeline;  // read back from its text, as a viewer reads the file
};

RecordedBoot RecordBoot(const sim::PlatformDescription& description, bool everyTurn) {
  std::optional<sim::FunctionRecorder> recorder;
  recorder.emplace();
  RecordedBoot boot{
      sim::Boot(description, sim::BootOptions{.trace = true, .traceRepeats = everyTurn}), {}, {}};
  boot.calls = recorder->Events();
  recorder.reset();
  std::ostringstream text;
  peisim::WriteTimeline(boot.result, boot.calls, text);
  boot.timeline = nlohmann::json::parse(text.str());
  return boot;
}

// The default boot, and one whose slow controller makes the polls fold hundreds of turns each (a span of
// their own on the waits track, inside the poll's).
TEST(Timeline, SpansNestExactlyAfterTruncationToWholeNanoseconds) {
  auto slow = sim::PlatformDescription::Default();
  slow.Define("ec.fault", "\"slow\"");
  const sim::PlatformDescription defaults = sim::PlatformDescription::Default();
  const sim::PlatformDescription* const descriptions[] = {&defaults, &slow};
  for (const sim::PlatformDescription* description : descriptions) {
    const RecordedBoot boot = RecordBoot(*description, false);
    const sim::BootResult& result = boot.result;
    const nlohmann::json& timeline = boot.timeline;
    SCOPED_TRACE(description == &slow ? "slow controller" : "default");

    struct Open {
      std::string name;
      int64_t beginNs;
    };
    std::map<int, std::vector<Open>> stacks;
    std::map<int, int64_t> lastNs;
    std::map<int, size_t> spans;
    std::vector<std::pair<int64_t, int64_t>> waitSpans;
    for (const auto& event : timeline["traceEvents"]) {
      const std::string phase = event["ph"];
      if (phase == "M") continue;
      ASSERT_NE(phase, "X") << "spans are begin/end pairs";
      const int64_t ns = TruncatedNs(event["ts"]);
      // Truncating loses nothing: the time is whole nanoseconds however it is read.
      EXPECT_EQ(ns, std::llround(ViewerNs(event["ts"]))) << event.dump();
      const int track = event["tid"];
      if (phase == "i") continue;
      EXPECT_GE(ns, lastNs[track]) << "in time order on its track: " << event.dump();
      lastNs[track] = ns;
      auto& stack = stacks[track];
      if (phase == "B") {
        stack.push_back({event["name"], ns});
        continue;
      }
      ASSERT_EQ(phase, "E");
      ASSERT_FALSE(stack.empty()) << "an end without a begin: " << event.dump();
      EXPECT_EQ(stack.back().name, event["name"]) << "ends close the innermost span";
      if (track == 2) waitSpans.emplace_back(stack.back().beginNs, ns);
      stack.pop_back();
      ++spans[track];
    }
    for (const auto& [track, stack] : stacks) EXPECT_TRUE(stack.empty()) << "track " << track;
    EXPECT_GT(spans[1], 100u) << "module calls";

    // The waits track shows each recorded wait at its exact times, and each run of folded turns.
    std::vector<std::pair<int64_t, int64_t>> recorded;
    for (const auto& event : result.Events()) {
      if (event.kind == sim::TraceKind::Span) {
        recorded.emplace_back(static_cast<int64_t>(event.timeNs),
                              static_cast<int64_t>(event.timeNs + event.value));
      }
    }
    for (const sim::FoldedTurns& fold : result.machine->Folds()) {
      recorded.emplace_back(static_cast<int64_t>(fold.beginNs), static_cast<int64_t>(fold.endNs));
    }
    EXPECT_EQ(result.machine->Folds().empty(), description != &slow);
    std::sort(recorded.begin(), recorded.end());
    std::sort(waitSpans.begin(), waitSpans.end());
    EXPECT_FALSE(recorded.empty());
    EXPECT_EQ(waitSpans, recorded);
  }
}

// Folding the repeated turns changes what the timeline lists, never the boot: the same end at the same
// virtual time as a boot without a recorder, and, with every turn listed, every module call of every turn.
TEST(Timeline, FoldedAndEveryTurnTimelinesRecordTheSameBoot) {
  auto slow = sim::PlatformDescription::Default();
  slow.Define("ec.fault", "\"slow\"");
  const sim::BootResult plain = sim::Boot(slow, sim::BootOptions{.trace = false});
  const RecordedBoot folded = RecordBoot(slow, false);
  const RecordedBoot everyTurn = RecordBoot(slow, true);
  for (const RecordedBoot* boot : {&folded, &everyTurn}) {
    EXPECT_EQ(boot->result.outcome, plain.outcome);
    EXPECT_EQ(boot->result.virtualTimeNs, plain.virtualTimeNs);
    EXPECT_EQ(boot->timeline["otherData"]["virtual_time_us"],
              folded.timeline["otherData"]["virtual_time_us"]);
  }
  ASSERT_FALSE(folded.result.machine->Folds().empty());
  EXPECT_TRUE(everyTurn.result.machine->Folds().empty());
  uint64_t foldedTurns = 0;
  for (const sim::FoldedTurns& fold : folded.result.machine->Folds()) foldedTurns += fold.turns;
  // Each turn of the controller's poll calls the module's status test and delay at least once.
  EXPECT_GE(everyTurn.calls.size(), folded.calls.size() + 2 * foldedTurns);
  size_t foldSpans = 0;
  for (const auto& event : folded.timeline["traceEvents"]) {
    foldSpans += event["ph"] == "B" && event["name"].get<std::string>().rfind("poll: ", 0) == 0;
  }
  EXPECT_EQ(foldSpans, folded.result.machine->Folds().size());
}

}  // namespace

/*
 * Exercises the peisim command line and the library functions behind it: diff, explain, traces,
 * timelines, setup images and repeated boots. Most tests hand an argument list to RunPeisim and
 * check the exit status and the text or JSON it gives back; the others call sim::Boot,
 * CompareBoots or ExplainAll directly. Setup offset 0x1E6 serves as the usual probe, because the
 * default platform sets it to 1 and it drives bit 8 of ProcessorFeatureBlock.Flags. Tests that
 * write files use a TemporaryFolder of their own, and several list its entries afterwards to show
 * that nothing else was left there.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#include "Compare.h"
#include "Explain.h"
#include "PeisimRun.h"
#include "TestPlatform.h"
#include "Workers.h"

using test::Lines;
using test::RunPeisim;

namespace {

// Binary mode keeps the bytes exactly as they are on disk. A file that cannot be opened gives an
// empty string, not an error, so a missing file shows up in the caller's size check or JSON parse.
std::string ReadFile(const std::string& file) {
  std::ifstream stream(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

// Boots the description and reads the first field of the block's spec, which the callers use as
// the whole Flags word. The boot must produce this block, since the lookup results are
// dereferenced directly.
uint32_t FeatureFlags(const sim::PlatformDescription& description) {
  const sim::BootResult result = sim::Boot(description, sim::BootOptions{.trace = false});
  const sim::BlockSnapshot& block = *result.FindBlock("ProcessorFeatureBlock");
  return static_cast<uint32_t>(sim::FieldValue(block, sim::FindBlockSpec(block.name)->fields.front()));
}

}  // namespace

// --- diff ------------------------------------------------------------------------------------------------

TEST(PeisimDiff, OneSetupByteShowsExactlyTheFieldsItDrives) {
  // The default platform holds 1 at this offset, so writing 0 is a real change.
  const auto run = RunPeisim({"diff", "--set", "0x1E6=0"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The whole word changes by exactly bit 8, and no other field moves.
  const auto lines = Lines(run.out);
  // One line is for the word and one for the bit field inside it. The assertion stops the test
  // here because both lines are indexed below.
  ASSERT_EQ(lines.size(), 2u) << run.out;
  unsigned before = 0, after = 0;
  // Both fields converted is checked; the text is peisim's own output.
  // NOLINTNEXTLINE(cert-err34-c)
  ASSERT_EQ(std::sscanf(lines[0].c_str(), "ProcessorFeatureBlock.Flags: %x -> %x", &before, &after), 2)
      << lines[0];
  // XOR keeps only the bits that differ, so the check does not depend on the other feature bits:
  // 0x103 and 0x003, for example, give 0x100.
  EXPECT_EQ(before ^ after, 0x100u);
  EXPECT_EQ(lines[1], "ProcessorFeatureBlock.Flags[8]: 0x1 -> 0x0");
}

TEST(PeisimDiff, VariantStartsFromTheBaseline) {
  // The baseline's own change carries over to the variant, so only the variant's change shows.
  const auto same = RunPeisim({"diff", "--base-set", "0x1E6=0"});
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, "no differences\n");
  // The baseline clears the byte and the variant sets it again, so the bit goes from 0 to 1, the
  // reverse of the test above.
  const auto back = RunPeisim({"diff", "--base-set", "0x1E6=0", "--set", "0x1E6=1", "--json"});
  ASSERT_EQ(back.status, 0) << back.err;
  const auto json = nlohmann::json::parse(back.out);
  ASSERT_EQ(json["differences"].size(), 2u) << back.out;
  EXPECT_EQ(
      json["differences"][1],
      (nlohmann::json{{"name", "ProcessorFeatureBlock.Flags[8]"}, {"before", "0x0"}, {"after", "0x1"}}));
}

TEST(PeisimDiff, BootsInDifferentArenaSlotsCompareEqual) {
  // The first boot runs while a machine holds the first arena slot, so its blocks lie elsewhere.
  const auto description = sim::PlatformDescription::Default();
  sim::BootOptions options;
  options.trace = false;
  // Optional, so that the result can be assigned inside the scope below and still be there after
  // the holder is gone.
  std::optional<sim::BootResult> first;
  {
    // Must be alive while the first boot runs and gone before the second; the closing brace gives
    // its slot back.
    sim::Machine holder(description);
    first = sim::Boot(description, options);
  }
  const sim::BootResult second = sim::Boot(description, options);
  ASSERT_EQ(first->outcome, sim::Outcome::Published);
  // Guards the test itself: with equal bases, the comparison below would pass without showing that
  // addresses are handled.
  ASSERT_NE(first->arenaBase, second.arenaBase);
  // An empty list passes. Each difference is reported as a failure of its own, with its name and
  // both values.
  for (const auto& change : peisim::CompareBoots(*first, second)) {
    ADD_FAILURE() << change.name << ": " << change.before << " -> " << change.after;
  }
}

TEST(PeisimDiff, OutcomeAndStatusDifferencesAreReported) {
  // Without the policy the variant no longer ends as published. The exit status is still 0,
  // because a difference is a result of diff and not an error.
  const auto run = RunPeisim({"diff", "--define", "policy.present=false"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("outcome: published -> "), std::string::npos) << run.out;
}

TEST(PeisimDiff, BadOptionsOfEitherSideExitWithTwo) {
  // Offsets of the default 4000-byte variable end at 3999, so 4000 is the first one out of range.
  // This line tests the baseline's options, the next one the variant's.
  EXPECT_EQ(RunPeisim({"diff", "--base-set", "4000=1"}).status, 2);
  EXPECT_EQ(RunPeisim({"diff", "--define", "no.such_key=1"}).status, 2);
}

// --- setup bytes given in another spelling ----------------------------------------------------------------

TEST(PeisimSetupBytes, ASetReplacesTheSameOffsetWrittenInAnotherSpelling) {
  // The platform names offset 0x1E6 in decimal; a change written in hex must still be the one read.
  auto description = sim::PlatformDescription::Default();
  // The platform's own entry goes first, so that the decimal spelling (486 is 0x1E6) is the only
  // one left for this offset.
  description.RemoveNumbered("setup.bytes", 0x1E6);
  description.Define("setup.bytes.486", "0");
  EXPECT_EQ(FeatureFlags(description) & 0x100, 0u);
  // Has to replace the entry written as 486. If both stayed, the old 0 could still be the one read
  // and bit 8 would remain clear.
  description.DefineNumbered("setup.bytes", 0x1E6, 1);
  EXPECT_EQ(FeatureFlags(description) & 0x100, 0x100u);
}

// The platform sets 0x1E6 to 1; an all-zero image given with --setup is the Setup the module reads, --set
// still comes after it, and a description naming both a file and bytes lays the bytes over the file.
TEST(PeisimSetupBytes, AGivenImageReplacesThePlatformsSetupBytes) {
  test::TemporaryFolder folder;
  const std::string zeros = folder.File("zeros.bin");
  // With neither --from nor --set, the command writes its starting image, which is all zeros.
  ASSERT_EQ(RunPeisim({"setup", "--out", zeros}).status, 0);
  const std::string fileInDescription = "setup.file=\"" + zeros + "\"";
  struct Case {
    std::vector<std::string> arguments;
    std::string flag8;
  };
  // In order: the platform alone gives 1; the image gives 0; --set and then a setup.bytes
  // definition each lay a 1 over the image; a file named in the description lies under the
  // platform's own bytes, so 1 stays; --setup on top of that discards those bytes and gives 0.
  for (const Case& c : std::initializer_list<Case>{
           {{"boot", "--json"}, "0x1"},
           {{"boot", "--json", "--setup", zeros}, "0x0"},
           {{"boot", "--json", "--setup", zeros, "--set", "0x1E6=1"}, "0x1"},
           {{"boot", "--json", "--setup", zeros, "--define", "setup.bytes.0x1E6=1"}, "0x1"},
           {{"boot", "--json", "--define", fileInDescription}, "0x1"},
           {{"boot", "--json", "--define", fileInDescription, "--setup", zeros}, "0x0"},
       }) {
    const auto run = RunPeisim(c.arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(nlohmann::json::parse(run.out)["blocks"]["ProcessorFeatureBlock"]["fields"]["Flags[8]"],
              c.flag8)
        << c.arguments.back();
  }
  // diff sees the given image as the variant's whole Setup: the platform's 0x1E6 = 1 is gone.
  const auto diff = RunPeisim({"diff", "--setup", zeros});
  ASSERT_EQ(diff.status, 0) << diff.err;
  EXPECT_NE(diff.out.find("Flags[8]"), std::string::npos) << diff.out;
}

// --- explain ---------------------------------------------------------------------------------------------

TEST(PeisimExplain, KnownOffsetDrivesItsFeatureBit) {
  const auto run = RunPeisim({"explain", "--json", "0x1E6"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto offset = nlohmann::json::parse(run.out)["offsets"][0];
  EXPECT_EQ(offset["offset"], "0x1e6");
  EXPECT_EQ(offset["baseline_byte"], "0x1");
  // Without this flag the test would pass if the field were missing from the list, since the loop
  // would then check nothing.
  bool found = false;
  for (const auto& driven : offset["drives"]) {
    if (driven["name"] != "ProcessorFeatureBlock.Flags[8]") continue;
    found = true;
    // Bit 0 of the byte is taken: even values clear the field, odd ones set it.
    EXPECT_EQ(driven["probes"], (nlohmann::json{{"0x0", "0x0"},
                                                {"0x1", "0x1"},
                                                {"0x2", "0x0"},
                                                {"0x3", "0x1"},
                                                {"0x80", "0x0"},
                                                {"0xff", "0x1"}}));
  }
  EXPECT_TRUE(found) << run.out;
}

// The map built by worker processes holds every offset once, in order, each as a boot of its own finds it.
TEST(PeisimExplain, WorkersBuildTheWholeMapInOrder) {
  const auto description = sim::PlatformDescription::Default();
  // Three workers force the results to be gathered from several processes. The null stream means
  // no progress output.
  const auto map = peisim::ExplainAll(description, nullptr, 3);
  ASSERT_EQ(map.size(), 4000u);
  // Together with the size check, this proves that no offset is missing, repeated or out of place.
  for (uint32_t offset = 0; offset < map.size(); ++offset) ASSERT_EQ(map[offset].offset, offset);
  const sim::BootResult baseline = sim::Boot(description, sim::BootOptions{.trace = false});
  // The first offset, two inside the variable, and 0xF9F, which is 3999, the last one.
  for (uint32_t offset : {0x000u, 0x1E6u, 0x2E4u, 0xF9Fu}) {
    SCOPED_TRACE(offset);
    const auto alone = peisim::ExplainOffset(description, baseline, offset);
    // Asserted, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(map[offset].driven.size(), alone.driven.size());
    for (size_t i = 0; i < alone.driven.size(); ++i) {
      EXPECT_EQ(map[offset].driven[i].name, alone.driven[i].name);
      EXPECT_EQ(map[offset].driven[i].probes, alone.driven[i].probes);
    }
  }
  // Two empty lists also compare equal, so one offset known to drive a field must have something
  // in its list.
  EXPECT_FALSE(map[0x1E6].driven.empty());
}

TEST(PeisimExplain, TheMapCoversASmallerSetupVariableOnly) {
  auto description = sim::PlatformDescription::Default();
  description.Define("setup.size", "0xF95");  // just past the last byte the platform sets
  // 0xF95 is 3989, an odd count, so two workers cannot get equal shares and the remainder must be
  // covered too.
  EXPECT_EQ(peisim::ExplainAll(description, nullptr, 2).size(), 0xF95u);
}

TEST(PeisimExplain, DefaultWorkersAreTheProcessorsThisProcessMayRunOn) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  // The expected number is the size of the affinity mask, capped at 32: 8 allowed processors give
  // 8 jobs, 64 give 32.
  EXPECT_EQ(peisim::DefaultJobs(), std::min(CPU_COUNT(&allowed), 32));
  // With one processor the mask cannot be narrowed further, so the second half would prove
  // nothing.
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "this process may run on one processor only";
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the lowest processor already allowed, as the system may refuse one outside the current
  // mask.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
  // The value is kept and the mask put back before the check, so that later tests in this process
  // are not confined to one processor.
  const unsigned jobs = peisim::DefaultJobs();
  ASSERT_EQ(::sched_setaffinity(0, sizeof(allowed), &allowed), 0);
  EXPECT_EQ(jobs, 1u);
}

// The progress line is blanked at the end and one line says what was done, in one process and with workers.
TEST(PeisimExplain, ProgressEndsOnACleanLine) {
  auto description = sim::PlatformDescription::Default();
  // The platform sets bytes as far as offset 0xF94, well beyond a 60-byte variable, so they have
  // to be removed before the size is reduced.
  description.Remove("setup.bytes");
  description.Define("setup.size", "60");
  for (unsigned jobs : {1u, 3u}) {
    std::ostringstream progress;
    peisim::ExplainAll(description, &progress, jobs);
    const std::string text = progress.str();
    // The final progress text, 25 characters long. Its length gives the number of spaces needed to
    // blank the line.
    const std::string last = "explain: 60 of 60 offsets";
    // The first carriage return goes back to the line start, the spaces overwrite the text, and
    // the second return lets the summary begin in column one.
    const std::string ending = "\r" + std::string(last.size(), ' ') + "\rexplain: 60 offsets\n";
    // A shorter text would make the unsigned subtraction below wrap round.
    ASSERT_GE(text.size(), ending.size());
    EXPECT_EQ(text.substr(text.size() - ending.size()), ending) << jobs << " jobs";
  }
}

TEST(PeisimExplain, UnreadOffsetDrivesNothing) {
  // The offset is given in decimal and printed as three hex digits.
  const auto run = RunPeisim({"explain", "5"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Setup 0x005 (baseline 0x00): drives nothing\n");
}

TEST(PeisimExplain, BadRequestsExitWithTwo) {
  // In order: no offset at all, --all together with an offset, the first offset past the end, text
  // that is not a number, and an offset outside a variable cut down to 16 bytes.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"explain"},
                                             {"explain", "--all", "0x10"},
                                             {"explain", "4000"},
                                             {"explain", "x1"},
                                             {"explain", "--define", "setup.size=16", "0x1E6"}}) {
    const auto run = RunPeisim(arguments);
    EXPECT_EQ(run.status, 2) << arguments.back() << ": " << run.out;
    EXPECT_NE(run.err.find("error"), std::string::npos);
  }
}

// --- trace and timeline ----------------------------------------------------------------------------------

TEST(PeisimTrace, FilterKeepsOnlyTheNamedKinds) {
  const auto all = RunPeisim({"boot", "--trace"});
  const auto services = RunPeisim({"boot", "--trace=service,ppi"});
  ASSERT_EQ(all.status, 0) << all.err;
  ASSERT_EQ(services.status, 0) << services.err;
  // Returns the lines after the "trace:" heading. The flag is updated after the push, so the
  // heading itself is left out.
  auto traceLines = [](const std::string& out) {
    const auto lines = Lines(out);
    std::vector<std::string> trace;
    bool inTrace = false;
    for (const auto& line : lines) {
      if (inTrace) trace.push_back(line);
      inTrace = inTrace || line == "trace:";
    }
    return trace;
  };
  const auto allLines = traceLines(all.out);
  const auto serviceLines = traceLines(services.out);
  ASSERT_FALSE(serviceLines.empty());
  // Shows that the full trace holds other kinds as well, so the filter had something to drop.
  EXPECT_LT(serviceLines.size(), allLines.size());
  // Counts the lines of the two kinds in the full trace; each comparison adds 0 or 1. An equal
  // count means the filter lost none, and the loop after it shows that no other kind got through.
  size_t expected = 0;
  for (const auto& line : allLines) {
    expected +=
        line.find(" us  service ") != std::string::npos || line.find(" us  ppi ") != std::string::npos;
  }
  EXPECT_EQ(serviceLines.size(), expected);
  for (const auto& line : serviceLines) {
    EXPECT_TRUE(line.find(" us  service ") != std::string::npos ||
                line.find(" us  ppi ") != std::string::npos)
        << line;
  }
  // One unknown kind makes the whole request fail, even beside a valid one.
  EXPECT_EQ(RunPeisim({"boot", "--trace=service,bogus"}).status, 2);
}

TEST(PeisimTimeline, WritesValidTraceEventJsonWithThePassAsASpan) {
  test::TemporaryFolder folder;
  const auto run = RunPeisim({"boot", "--timeline", folder.File("boot.json")});
  ASSERT_EQ(run.status, 0) << run.err;
  // Parsing throws on malformed JSON, which fails the test.
  const auto json = nlohmann::json::parse(ReadFile(folder.File("boot.json")));
  bool passSpan = false, instants = false;
  double lastEnd = 0;
  for (const auto& event : json["traceEvents"]) {
    ASSERT_TRUE(event.contains("ph") && event.contains("pid"));
    // In the trace event format "B" begins a span, "E" ends one and "i" marks a single instant.
    if (event["ph"] == "B" && event["name"] == "PostMemoryPolicyPass") passSpan = true;
    if (event["ph"] == "E") lastEnd = std::max(lastEnd, event["ts"].get<double>());
    instants = instants || event["ph"] == "i";
  }
  EXPECT_TRUE(passSpan);
  EXPECT_TRUE(instants);
  // No span may end after the boot's total virtual time. The small margin allows for rounding in
  // floating point.
  EXPECT_LE(lastEnd, json["otherData"]["virtual_time_us"].get<double>() + 1e-9);
  EXPECT_EQ(folder.Entries(), std::vector<std::string>{"boot.json"});  // no temporary file left
}

TEST(PeisimTimeline, UnwritablePathFailsAndLeavesNothing) {
  test::TemporaryFolder folder;
  // The folder "missing" is never created, so the file cannot be opened for writing.
  const auto run = RunPeisim({"boot", "--timeline", folder.File("missing/boot.json")});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("cannot write"), std::string::npos) << run.err;
  EXPECT_TRUE(folder.Entries().empty());
}

// --- setup images ----------------------------------------------------------------------------------------

TEST(PeisimSetup, WrittenImagesRoundTripInBothForms) {
  test::TemporaryFolder folder;
  const std::string raw = folder.File("setup.bin"), dump = folder.File("Setup-dump");
  // The count is of bytes that differ from the start (zeros): 0x1E6=0 changes none.
  const auto written = RunPeisim({"setup", "--out", raw, "--set", "0x1E6=0", "--set", "16=0x5A"});
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_NE(written.out.find("(4000 bytes, 1 changed)"), std::string::npos) << written.out;
  std::string image = ReadFile(raw);
  ASSERT_EQ(image.size(), 4000u);
  EXPECT_EQ(image[16], '\x5A');
  // The first byte that is not zero is at 16, so the bytes before it were left alone; the count of
  // 1 changed covers those after it.
  EXPECT_EQ(image.find_first_not_of('\0'), 16u);

  const auto toDump = RunPeisim({"setup", "--out", dump, "--from", raw, "--efivarfs"});
  ASSERT_EQ(toDump.status, 0) << toDump.err;
  EXPECT_NE(toDump.out.find("as raw image"), std::string::npos);
  const std::string dumped = ReadFile(dump);
  // An efivarfs file has four attribute bytes before the data: 4000 + 4 = 4004.
  ASSERT_EQ(dumped.size(), 4004u);
  // Attributes 7, little-endian: non-volatile, boot service and runtime access. The explicit
  // length 4 is needed because the literal contains zero bytes, and without it the string would
  // end after the first byte.
  EXPECT_EQ(dumped.substr(0, 4), std::string("\x07\0\0\0", 4));
  EXPECT_EQ(dumped.substr(4), image);

  // The input's form is recognised without an option. As --efivarfs is absent, the output is raw
  // again and the four attribute bytes are gone.
  const auto back = RunPeisim({"setup", "--out", raw, "--from", dump});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_NE(back.out.find("as efivarfs dump"), std::string::npos);
  EXPECT_EQ(ReadFile(raw), image);

  // Booting with the image: its zero at 0x1E6 is what the module sees, and peisim says what it read.
  const auto boot = RunPeisim({"boot", "--setup", dump});
  ASSERT_EQ(boot.status, 0) << boot.err;
  EXPECT_NE(boot.out.find("as efivarfs dump"), std::string::npos);
}

TEST(PeisimSetup, BadInputExitsWithTwoAndWritesNothing) {
  test::TemporaryFolder folder;
  {
    // The inner scope closes the file, so its three bytes are on disk before any command reads it.
    std::ofstream shortFile(folder.File("short.bin"), std::ios::binary);
    shortFile << "abc";
  }
  const std::string out = folder.File("out.bin");
  // In order: an offset past the end, a value too large for a byte, a missing value, an input of
  // the wrong size, an input that does not exist, no output path, and an output folder that does
  // not exist.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"setup", "--out", out, "--set", "4000=1"},
                                             {"setup", "--out", out, "--set", "0x10=0x100"},
                                             {"setup", "--out", out, "--set", "0x10"},
                                             {"setup", "--out", out, "--from", folder.File("short.bin")},
                                             {"setup", "--out", out, "--from", folder.File("absent.bin")},
                                             {"setup", "--set", "1=1"},
                                             {"setup", "--out", folder.File("no/such/folder.bin")}}) {
    const auto run = RunPeisim(arguments);
    EXPECT_EQ(run.status, 2) << arguments.back();
    EXPECT_FALSE(run.err.empty());
  }
  // Only the input made above remains, so no failed command left a partial out.bin.
  EXPECT_EQ(folder.Entries(), std::vector<std::string>{"short.bin"});
}

// --- reuse of simulated memory ---------------------------------------------------------------------------

TEST(SimulatedMemory, ABootInAReusedArenaSeesWhatTheFirstBootSaw) {
  // Boots one after another reuse the arena the previous one gave back; its memory must read as fresh.
  // (The trace is left out: it holds host addresses of the simulator's own objects.)
  const auto description = sim::PlatformDescription::Default();
  std::string first;
  for (int i = 0; i < 3; ++i) {
    const sim::BootResult result = sim::Boot(description);
    const std::string json = peisim::BootJson(result, false).dump();
    // The first boot is the reference, so the real comparisons are those of the second and third
    // boots.
    if (i == 0) first = json;
    EXPECT_EQ(json, first) << "boot " << i;
  }
}

// peisim's commands with --engine image, run as a user runs them: each gives what the same command gives
// with the host build, or differs only where docs/engines.md says the engines differ.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "Explain.h"
#include "PeisimRun.h"
#include "engine/ImageBoot.h"
#include "modules/VariableStore.h"

namespace {

using test::RunPeisim;

std::vector<std::string> With(std::vector<std::string> arguments, const std::vector<std::string>& more) {
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

// The command's JSON document under each engine (its version block left out: the same program wrote both).
std::pair<nlohmann::json, nlohmann::json> JsonUnderBothEngines(const std::vector<std::string>& arguments) {
  const auto host = RunPeisim(With(arguments, {"--json"}));
  const auto image = RunPeisim(With(arguments, {"--json", "--engine", "image"}));
  EXPECT_EQ(host.status, 0) << host.err;
  EXPECT_EQ(image.status, 0) << image.err;
  auto hostJson = nlohmann::json::parse(host.out);
  auto imageJson = nlohmann::json::parse(image.out);
  hostJson.erase("peisim");
  imageJson.erase("peisim");
  return {hostJson, imageJson};
}

// A byte of each block the default platform's Setup drives, the ones that drive outcome and MSR writes,
// and one that drives nothing; explained on the default baseline and on baselines moved by Setup changes
// that switch features off and on.
TEST(ExplainUnderTheImage, GivesTheHostBuildsMapOfEachOffset) {
  const std::vector<std::string> offsets = {"0x197", "0x198", "0x19d", "0x1a5", "0x1cc", "0x1e6", "0x2e4",
                                            "0x2e6", "0x31e", "0x465", "0x84a", "0x863", "0x8ea", "5"};
  const std::vector<std::vector<std::string>> baselines = {
      {}, {"--set", "0x1E6=0"}, {"--set", "0x2E4=0xFF"}, {"--set", "0x197=0", "--set", "0x863=1"}};
  for (const auto& baseline : baselines) {
    SCOPED_TRACE(testing::PrintToString(baseline));
    const auto [host, image] = JsonUnderBothEngines(With(With({"explain"}, baseline), offsets));
    ASSERT_EQ(host["offsets"].size(), offsets.size());
    size_t driving = 0;
    for (const auto& offset : host["offsets"]) driving += offset["drives"].empty() ? 0 : 1;
    EXPECT_GE(driving, offsets.size() - 2) << "the offsets drive something on this baseline";
    EXPECT_EQ(host, image);
  }
  // The option reaches the boots: an image that cannot run makes each of them the same fault.
  test::TemporaryFolder folder;
  const std::string broken = folder.File("broken.efi");
  std::ofstream(broken) << "not an image";
  const auto run = RunPeisim({"explain", "--engine", "image", "--image", broken, "0x1e6"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Setup 0x1e6 (baseline 0x01): drives nothing\n");
}

// The whole map of a shortened Setup variable, built by worker processes that each boot the image.
TEST(ExplainUnderTheImage, WorkersBuildTheHostBuildsWholeMap) {
  constexpr uint32_t kSize = 0x1B0;
  auto description = sim::PlatformDescription::Default();
  for (uint32_t offset = kSize; offset < sim::VariableStore::kSetupSize; ++offset)
    description.RemoveNumbered("setup.bytes", offset);
  description.Define("setup.size", std::to_string(kSize));
  const std::vector<uint8_t> image = sim::ReadBinaryFile(PEISIM_DEFAULT_IMAGE_FOR_TESTS);
  const peisim::ExplainBoot imageBoot = [&](const sim::PlatformDescription& platform,
                                            const sim::BootOptions& options) {
    return sim::BootImage(platform, options, image);
  };
  const auto host = peisim::ExplainAll(description, nullptr, 2);
  const auto emulated = peisim::ExplainAll(description, nullptr, 2, imageBoot);
  ASSERT_EQ(host.size(), kSize);
  ASSERT_EQ(emulated.size(), kSize);
  size_t driving = 0;
  for (uint32_t offset = 0; offset < kSize; ++offset) {
    SCOPED_TRACE(offset);
    driving += host[offset].driven.empty() ? 0 : 1;
    EXPECT_EQ(emulated[offset].baselineByte, host[offset].baselineByte);
    ASSERT_EQ(emulated[offset].driven.size(), host[offset].driven.size());
    for (size_t i = 0; i < host[offset].driven.size(); ++i) {
      EXPECT_EQ(emulated[offset].driven[i].name, host[offset].driven[i].name);
      EXPECT_EQ(emulated[offset].driven[i].probes, host[offset].driven[i].probes);
    }
  }
  EXPECT_GE(driving, 20u);
}

// The module track of a timeline: each function's calls as (begin, end) in whole nanoseconds, checking on
// the way that its spans nest.
std::map<std::string, std::multiset<std::pair<int64_t, int64_t>>> ModuleCalls(const std::string& file) {
  std::ifstream in(file);
  const nlohmann::json timeline = nlohmann::json::parse(in);
  std::map<std::string, std::multiset<std::pair<int64_t, int64_t>>> calls;
  std::vector<std::pair<std::string, int64_t>> open;
  for (const auto& event : timeline["traceEvents"]) {
    if (event["tid"] != 1 || (event["ph"] != "B" && event["ph"] != "E")) continue;
    const int64_t ns = std::llround(event["ts"].get<double>() * 1000);
    if (event["ph"] == "B") {
      open.emplace_back(event["name"], ns);
      continue;
    }
    EXPECT_FALSE(open.empty()) << event.dump();
    if (open.empty()) continue;
    EXPECT_EQ(open.back().first, event["name"]);
    calls[open.back().first].emplace(open.back().second, ns);
    open.pop_back();
  }
  EXPECT_TRUE(open.empty());
  return calls;
}

// The image's calls on the timeline are the host build's: every call of a routine the image has (the
// others are inlined into their callers) begins and ends at the virtual times the host build's call does,
// in either image, on the default platform and with a controller so slow that its polls run hundreds of
// turns (every turn listed in the host's timeline, as the image takes them all).
TEST(TimelineUnderTheImage, EachCallIsTheHostBuildsAtTheSameTimes) {
  std::vector<std::string> images = {PEISIM_DEFAULT_IMAGE_FOR_TESTS};
#ifdef PEISIM_SECOND_IMAGE_FOR_TESTS
  images.push_back(PEISIM_SECOND_IMAGE_FOR_TESTS);
#endif
  const std::vector<std::vector<std::string>> platforms = {{}, {"--define", "ec.fault=\"slow\""}};
  test::TemporaryFolder folder;
  // The image boots first: a host build's timeline of hundreds of thousands of calls leaves the host's
  // memory laid out so that a later image boot may find a structure of the foundation where the platform
  // has a device window (docs/engines.md, what is not yet the same).
  for (size_t p = 0; p < platforms.size(); ++p) {
    for (size_t i = 0; i < images.size(); ++i) {
      const auto run = RunPeisim(With({"boot", "--engine", "image", "--image", images[i], "--timeline",
                                       folder.File(fmt::format("image{}-{}.json", p, i))},
                                      platforms[p]));
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.out.find("outcome: fault"), std::string::npos) << run.out.substr(0, 200);
    }
  }
  for (size_t p = 0; p < platforms.size(); ++p) {
    SCOPED_TRACE(testing::PrintToString(platforms[p]));
    const std::string hostFile = folder.File(fmt::format("host{}.json", p));
    const auto host = RunPeisim(With({"boot", "--every-turn", "--timeline", hostFile}, platforms[p]));
    ASSERT_EQ(host.status, 0) << host.err;
    const auto hostCalls = ModuleCalls(hostFile);
    for (size_t i = 0; i < images.size(); ++i) {
      SCOPED_TRACE(images[i]);
      const auto imageCalls = ModuleCalls(folder.File(fmt::format("image{}-{}.json", p, i)));
      size_t calls = 0;
      for (const auto& [name, spans] : imageCalls) {
        calls += spans.size();
        const auto found = hostCalls.find(name);
        ASSERT_NE(found, hostCalls.end()) << name << ": a function the host build's timeline does not show";
        for (const auto& span : spans) {
          EXPECT_GE(found->second.count(span), spans.count(span))
              << name << " from " << span.first << " to " << span.second << " ns";
        }
      }
      for (const char* name : {"PolicyModuleEntry", "PostMemoryPolicyPass", "DelayMicroseconds(unsigned int)",
                               "(anonymous namespace)::PollStatus(unsigned char, unsigned char)"}) {
        EXPECT_EQ(imageCalls.count(name), 1u) << name;
      }
      EXPECT_GE(calls, 250u);
    }
  }
}

// Without a linker map beside the image, the timeline is written without module calls and says why.
TEST(TimelineUnderTheImage, AnImageWithoutItsMapGivesNoModuleCalls) {
  test::TemporaryFolder folder;
  const std::string image = folder.File("copy.efi");
  std::filesystem::copy_file(PEISIM_DEFAULT_IMAGE_FOR_TESTS, image);
  const auto run =
      RunPeisim({"boot", "--engine", "image", "--image", image, "--timeline", folder.File("t.json")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("no linker map of the image at " + folder.File("copy.map")), std::string::npos)
      << run.err;
  EXPECT_TRUE(ModuleCalls(folder.File("t.json")).empty());
}

// --json: the same document but where docs/engines.md says the engines differ: the address of the
// callback the policy carries (the host program's or the image's, in its field, its block's bytes and the
// controller's report), the flash device's record of pointer requests, and the waits.
TEST(BootUnderTheImage, JsonIsTheHostBuildsButForTheDocumentedDifferences) {
  for (const std::vector<std::string>& platform :
       std::vector<std::vector<std::string>>{{}, {"--set", "0x1E6=0"}, {"--define", "ec.fault=\"absent\""}}) {
    SCOPED_TRACE(testing::PrintToString(platform));
    auto [host, image] = JsonUnderBothEngines(With({"boot"}, platform));
    for (nlohmann::json* document : {&host, &image}) {
      (*document)["devices"]["microcode"].erase("candidates");
      (*document)["devices"]["microcode"]["copy"].erase("source");
      document->erase("waits");
      document->erase("waits_union_us");
    }
    EXPECT_FALSE(host["virtual_time_us"].is_null());
    // The callback's address, where the policy has one, as each document writes it.
    std::string hostText = host.dump(), imageText = image.dump();
    const auto callback = [](const nlohmann::json& document) -> std::string {
      for (const auto& block : document["blocks"]) {
        if (block.contains("fields") && block["fields"].contains("EcAccessCallback"))
          return block["fields"]["EcAccessCallback"];
      }
      return "";
    };
    const std::string hostCallback = callback(host), imageCallback = callback(image);
    if (!hostCallback.empty()) {
      EXPECT_NE(hostCallback, imageCallback);
      const auto bytesOf = [](const std::string& hex) {
        const uint32_t value = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
        return fmt::format("{:02x}{:02x}{:02x}{:02x}", value & 0xFF, value >> 8 & 0xFF, value >> 16 & 0xFF,
                           value >> 24);
      };
      for (auto [text, address] :
           {std::pair{&hostText, hostCallback}, std::pair{&imageText, imageCallback}}) {
        for (const auto& [form, code] : {std::pair{"\"" + address + "\"", std::string("\"CODE\"")},
                                         std::pair{bytesOf(address), std::string("CODE")}}) {
          for (size_t at; (at = text->find(form)) != std::string::npos;) text->replace(at, form.size(), code);
        }
      }
    }
    EXPECT_EQ(nlohmann::json::parse(hostText), nlohmann::json::parse(imageText));
  }
}

// --trace: the same listing, line by line, but for the waits (their table and spans) and the flash
// device's notes of pointer requests, and the callback's address.
TEST(BootUnderTheImage, TraceIsTheHostBuildsButForTheDocumentedDifferences) {
  const auto listing = [](const std::vector<std::string>& arguments) {
    const auto run = RunPeisim(arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines;
    bool waits = false;
    for (const std::string& line : test::Lines(run.out)) {
      if (line.rfind("waits (", 0) == 0) waits = true;
      if (waits) {
        waits = !line.empty();
        continue;
      }
      if (line.find(" span ") != std::string::npos ||
          line.find("flash microcode pointer") != std::string::npos ||
          line.find("EcAccessCallback") != std::string::npos ||
          line.find("\"callback\"") != std::string::npos || line.find("microcode: {") != std::string::npos)
        continue;
      lines.push_back(line);
    }
    return lines;
  };
  const auto host = listing({"boot", "--trace=all"});
  const auto image = listing({"boot", "--trace=all", "--engine", "image"});
  EXPECT_GE(host.size(), 1000u);
  EXPECT_EQ(host, image);
}

// diff: an engine's diff of a Setup change is the other's, and the engines compared on one platform, or on
// a changed one, differ in nothing (or in what the change moves).
TEST(DiffUnderTheImage, ShowsWhatTheHostBuildsDiffShows) {
  const auto run = [](const std::vector<std::string>& arguments) {
    const auto result = RunPeisim(arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  };
  const std::string hostDiff = run({"diff", "--set", "0x1E6=0"});
  EXPECT_NE(hostDiff.find("ProcessorFeatureBlock.Flags[8]: 0x1 -> 0x0"), std::string::npos) << hostDiff;
  EXPECT_EQ(run({"diff", "--engine", "image", "--set", "0x1E6=0"}), hostDiff);
  EXPECT_EQ(run({"diff", "--base-engine", "host", "--engine", "image", "--set", "0x1E6=0"}), hostDiff);
  EXPECT_EQ(run({"diff", "--base-engine", "host", "--engine", "image"}), "no differences\n");
  EXPECT_EQ(run({"diff", "--base-engine", "host", "--engine", "image", "--define", "ec.fault=\"ibf_stuck\""}),
            run({"diff", "--define", "ec.fault=\"ibf_stuck\""}));
}

// check: a case recorded with the image is the one recorded with the host build, and a case the boot does
// not meet fails under either engine with the same differences.
TEST(CheckUnderTheImage, RecordsAndFailsAsTheHostBuild) {
  test::TemporaryFolder folder;
  const std::string wrong =
      "[inputs]\nset = [\"0x1E6=0\"]\n\n[expected]\noutcome = \"published\"\nstatus = \"EFI_SUCCESS\"\n"
      "publications = 1\n\n[expected.blocks.ProcessorFeatureBlock]\n\"Flags[8]\" = \"0x1\"\n";
  for (const char* name : {"host.toml", "image.toml"}) std::ofstream(folder.File(name)) << wrong;
  const auto hostFails = RunPeisim({"check", folder.File("host.toml")});
  const auto imageFails = RunPeisim({"check", "--engine", "image", folder.File("host.toml")});
  EXPECT_EQ(hostFails.status, 1);
  EXPECT_EQ(imageFails.status, 1);
  EXPECT_NE(hostFails.out.find("ProcessorFeatureBlock.Flags[8]: 0x1 -> 0x0"), std::string::npos)
      << hostFails.out;
  EXPECT_EQ(imageFails.out, hostFails.out);

  ASSERT_EQ(RunPeisim({"check", "--record", folder.File("host.toml")}).status, 0);
  ASSERT_EQ(RunPeisim({"check", "--record", "--engine", "image", folder.File("image.toml")}).status, 0);
  const auto read = [](const std::string& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(folder.File("image.toml")), read(folder.File("host.toml")));
  EXPECT_EQ(RunPeisim({"check", "--engine", "image", folder.File("host.toml")}).status, 0);
}

}  // namespace

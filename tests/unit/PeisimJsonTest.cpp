// The JSON documents of peisim's commands: who made them, members in layout order, one number encoding.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "PeisimRun.h"
#include "Version.h"
#include "reports/PolicyLayout.h"

namespace {

using Json = nlohmann::ordered_json;
using test::RunPeisim;

// Lower-case digits only, with no rule on width or leading zeros. Used with regex_match, which
// needs the whole string to fit: "0x0" and "0x1e6" pass, "0x1E6", "0x" and "1e6" do not.
const std::regex kHexValue("0x[0-9a-f]+");
// Digit pairs without a 0x prefix. The empty string fits too, so a caller has to check the length
// as well.
const std::regex kHexBytes("([0-9a-f]{2})*");

// The type is tested first because get<std::string>() throws on a JSON number; with the test, a
// number is a plain false and the caller's message is still printed.
bool IsHexValue(const Json& value) {
  return value.is_string() && std::regex_match(value.get<std::string>(), kHexValue);
}

// A file that cannot be opened reads as an empty string, which Json::parse then rejects by
// throwing.
std::string ReadFile(const std::string& file) {
  std::ifstream stream(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

TEST(PeisimVersion, VersionOptionPrintsVersionAndRevision) {
  const auto run = RunPeisim({"--version"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, peisim::VersionLine() + "\n");
  // The comparison above takes its text from the program's own VersionLine(), so this pattern
  // fixes the shape independently, for example "peisim 1.2.3 (revision abc)".
  EXPECT_TRUE(
      std::regex_match(run.out, std::regex("peisim [0-9]+\\.[0-9]+\\.[0-9]+ \\(revision [^ )]+\\)\n")))
      << run.out;
  EXPECT_NE(peisim::SourceRevision(), "");
}

TEST(PeisimVersion, EveryJsonDocumentStartsWithTheVersion) {
  test::TemporaryFolder folder;
  const std::string timeline = folder.File("boot.json");
  struct Case {
    std::vector<std::string> arguments;
    std::string file;  // the document is this file, not the output
  };
  const Case cases[] = {
      {{"boot", "--json"}, ""},
      {{"boot", "--json", "--trace=msr"}, ""},
      {{"diff", "--json", "--set", "0x1E6=0"}, ""},
      {{"explain", "--json", "0x1E6"}, ""},
      {{"boot", "--timeline", timeline}, timeline},
  };
  for (const auto& c : cases) {
    const auto run = RunPeisim(c.arguments);
    ASSERT_EQ(run.status, 0) << c.arguments[0] << ": " << run.err;
    Json document = Json::parse(c.file.empty() ? run.out : ReadFile(c.file));
    // The trace-event format keeps its own top level; the version goes with the boot's facts.
    if (!c.file.empty()) document = document["otherData"];
    // On a non-const document, operator[] adds a null for a name that is not there, so a timeline
    // without otherData stops here, before begin() is dereferenced.
    ASSERT_FALSE(document.empty());
    // This holds only because Json is ordered_json: plain nlohmann::json sorts its keys, and
    // "allocations" would come first in a boot document.
    EXPECT_EQ(document.begin().key(), "peisim") << run.out.substr(0, 200);
    EXPECT_EQ(document["peisim"],
              (Json{{"version", peisim::Version()}, {"revision", peisim::SourceRevision()}}));
  }
}

TEST(PeisimJson, BootKeepsLayoutOrderAndHexValues) {
  const auto run = RunPeisim({"boot", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json document = Json::parse(run.out);
  std::vector<std::string> members;
  for (const auto& [key, value] : document.items()) members.push_back(key);
  // One added, lost or moved member fails the comparison. A boot without --trace has no "events"
  // member.
  EXPECT_EQ(members, (std::vector<std::string>{"peisim", "outcome", "status", "status_name", "notes",
                                               "virtual_time_us", "publications", "blocks", "build",
                                               "devices", "waits", "waits_union_us", "allocations"}));
  EXPECT_TRUE(IsHexValue(document["status"]));
  // Without a minimum, an empty "blocks" would pass, as the loop below would check nothing.
  ASSERT_GE(document["blocks"].size(), 3u);
  for (const auto& [name, block] : document["blocks"].items()) {
    const sim::BlockSpec* spec = sim::FindBlockSpec(name);
    // Ends the test on an unknown block name, since spec is dereferenced below.
    ASSERT_NE(spec, nullptr) << name;
    EXPECT_TRUE(IsHexValue(block["address"])) << name;
    EXPECT_TRUE(block["size"].is_number_unsigned()) << name;
    // Fields in layout order: Flags[1] before Flags[10], not as sorted text.
    std::vector<std::string> order;
    for (const auto& [field, value] : block["fields"].items()) order.push_back(field);
    std::vector<std::string> layout;
    for (const auto& field : spec->fields) layout.push_back(field.name);
    EXPECT_EQ(order, layout) << name;
    for (const auto& field : spec->fields) {
      const Json& value = block["fields"][field.name];
      // Tested before the count, so a byte field is one string even when its count is 1. A count
      // of 16 needs 32 digits; the pattern alone would accept fewer.
      if (field.bytes) {
        EXPECT_TRUE(value.is_string() && std::regex_match(value.get<std::string>(), kHexBytes) &&
                    value.get<std::string>().size() == 2u * field.count)
            << name << "." << field.name << " " << value.dump();
      } else if (field.count > 1) {
        ASSERT_TRUE(value.is_array()) << name << "." << field.name;
        EXPECT_EQ(value.size(), field.count) << name << "." << field.name;
        for (const auto& element : value) EXPECT_TRUE(IsHexValue(element)) << name << "." << field.name;
      } else {
        EXPECT_TRUE(IsHexValue(value)) << name << "." << field.name << " " << value.dump();
      }
    }
  }
  for (const auto& allocation : document["allocations"]) {
    EXPECT_TRUE(IsHexValue(allocation["address"]));
    EXPECT_TRUE(allocation["size"].is_number_unsigned());
  }
}

TEST(PeisimJson, DiffAndExplainUseTheSameEncoding) {
  const Json diff = Json::parse(RunPeisim({"diff", "--json", "--set", "0x1E6=0"}).out);
  // The baseline byte at 0x1E6 is 1, as the explain check below expects, so setting it to 0 is a
  // real change.
  ASSERT_FALSE(diff["differences"].empty());
  for (const auto& change : diff["differences"]) {
    // rfind from position 0 can match only at the start, which makes this a prefix test;
    // differences under other names are skipped.
    if (change["name"].get<std::string>().rfind("ProcessorFeatureBlock.", 0) != 0) continue;
    EXPECT_TRUE(IsHexValue(change["before"])) << change.dump();
    EXPECT_TRUE(IsHexValue(change["after"])) << change.dump();
  }
  const Json explain = Json::parse(RunPeisim({"explain", "--json", "0x1E6"}).out);
  const Json& offset = explain["offsets"][0];
  // Given as 0x1E6 on the command line, the offset comes back in lower case.
  EXPECT_EQ(offset["offset"], "0x1e6");
  EXPECT_EQ(offset["baseline_byte"], "0x1");
  for (const auto& driven : offset["drives"]) {
    EXPECT_TRUE(IsHexValue(driven["baseline"])) << driven.dump();
    for (const auto& [probe, value] : driven["probes"].items()) {
      // The probed value is a member name, hence already a std::string, and is matched without
      // IsHexValue.
      EXPECT_TRUE(std::regex_match(probe, kHexValue)) << probe;
      EXPECT_TRUE(IsHexValue(value)) << driven.dump();
    }
  }
}

}  // namespace

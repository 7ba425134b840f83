// The Setup map as a page and as CSV, apart from the browser: what a user-chosen name or a field value can
// do to them, and the files explain writes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "ExplainPage.h"
#include "PeisimRun.h"

namespace {

// Tests the Setup map's HTML and CSV output at two levels: hand-made offset explanations passed
// straight to the formatters, and runs of the explain command whose files, standard output and
// exit status are examined. The first level gives exact control over names and values that need
// escaping. The second writes into a temporary folder and reads the results back. Counting here
// steps one character past each match, so overlapping matches count too.
size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Binary mode keeps the CSV's \r\n endings as written, which the row searches rely on. A file that
// cannot be opened reads as an empty string, so a search that expects text then fails.
std::string ReadFile(const std::string& file) {
  std::ifstream stream(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

peisim::OffsetExplanation Driving(uint32_t offset, const std::string& name, const std::string& value) {
  peisim::OffsetExplanation explanation{offset, 0x01, {}};
  peisim::DrivenField field{name, value, {}};
  // Each probe gets the baseline's value, so a CSV row built from this helper shows the same value
  // seven times: once for the baseline and once for each of the six probes.
  for (uint8_t probe : peisim::kProbeValues) field.probes.emplace_back(probe, value);
  explanation.driven.push_back(std::move(field));
  return explanation;
}

TEST(ExplainPage, NamesAndValuesCannotEndTheScriptOrAddMarkup) {
  peisim::MapPage page;
  page.platform = "board </script><script>alert(1)</script>";
  page.setupSize = 4;
  page.offsets = {Driving(0, "ProcessorFeatureBlock.Flags", "</script><img src=x>"), {1, 0, {}}};
  const std::string html = peisim::ExplainHtml(page);
  // Both the platform name and the field value carry markup, so an unescaped copy of either would
  // raise these counts or leave an img tag in the page.
  EXPECT_EQ(Count(html, "<script"), 2u) << "the data and the page's own script, nothing else";
  EXPECT_EQ(Count(html, "</script>"), 2u);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_NE(html.find("board &lt;/script&gt;"), std::string::npos) << "the name is shown as text";
}

TEST(ExplainPage, CsvHasOneRowPerDrivenFieldAndQuotesWhatNeedsIt) {
  // An offset that drives nothing still takes a row, with nine empty columns after its byte. A
  // name splits at its dot into block and field, and one without a dot, such as outcome, goes
  // under boot. A value holding a comma or quotes is quoted, with its inner quotes doubled.
  const std::string csv = peisim::ExplainCsv({{0x005, 0x00, {}},
                                              Driving(0x1E6, "ProcessorFeatureBlock.Ratios", "0x1, \"2\""),
                                              Driving(7, "outcome", "reset")});
  EXPECT_EQ(
      csv,
      "offset,baseline_byte,block,field,baseline,0x00,0x01,0x02,0x03,0x80,0xff\r\n"
      "0x005,0x00,,,,,,,,,\r\n"
      "0x1e6,0x01,ProcessorFeatureBlock,Ratios,\"0x1, \"\"2\"\"\",\"0x1, \"\"2\"\"\",\"0x1, \"\"2\"\"\","
      "\"0x1, \"\"2\"\"\",\"0x1, \"\"2\"\"\",\"0x1, \"\"2\"\"\",\"0x1, \"\"2\"\"\"\r\n"
      "0x007,0x01,boot,outcome,reset,reset,reset,reset,reset,reset,reset\r\n");
}

TEST(ExplainPage, ExplainWritesTheFilesItIsGiven) {
  test::TemporaryFolder folder;
  const auto run = test::RunPeisim(
      {"explain", "0x1E6", "5", "--html", folder.File("map.html"), "--csv", folder.File("map.csv")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "explain: wrote " + folder.File("map.html") + " (2 offsets)\nexplain: wrote " +
                         folder.File("map.csv") + " (2 offsets)\n");
  const std::string csv = ReadFile(folder.File("map.csv"));
  // Flags[8] follows the lowest bit of the probed byte: 0x01, 0x03 and 0xff give 1, while 0x00,
  // 0x02 and 0x80 give 0. The leading \r\n pins the match to the start of a row.
  EXPECT_NE(csv.find("\r\n0x1e6,0x01,ProcessorFeatureBlock,Flags[8],0x1,0x0,0x1,0x0,0x1,0x0,0x1\r\n"),
            std::string::npos)
      << csv;
  EXPECT_NE(csv.find("\r\n0x005,0x00,,,"), std::string::npos) << csv;
  const std::string html = ReadFile(folder.File("map.html"));
  EXPECT_NE(html.find("id=\"waits-bar\""), std::string::npos);
  EXPECT_NE(html.find("1 of 4000 Setup offsets drive something"), std::string::npos);

  // The subfolder was never created, so the CSV cannot be written; the command must then exit with
  // 2 and print nothing to standard output.
  const auto bad = test::RunPeisim({"explain", "0x1E6", "--csv", folder.File("missing/map.csv")});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.out.empty()) << bad.out;
}

// Standard output carries one document: a map written to "-" alone, or the JSON alone beside a map file;
// two documents there are refused before any boot.
TEST(ExplainPage, StandardOutputCarriesOneDocument) {
  test::TemporaryFolder folder;
  const auto csv = test::RunPeisim({"explain", "0x1E6", "--csv", "-"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  // rfind with position 0 matches only at the very start, so nothing may precede the header.
  EXPECT_EQ(csv.out.rfind("offset,baseline_byte,", 0), 0u) << csv.out;
  EXPECT_EQ(csv.out.find("explain: wrote"), std::string::npos);

  const auto json = test::RunPeisim({"explain", "0x1E6", "--json", "--html", folder.File("map.html")});
  ASSERT_EQ(json.status, 0) << json.err;
  // The whole output must parse as JSON, so a report line about the HTML file would fail here.
  EXPECT_TRUE(nlohmann::json::accept(json.out)) << json.out;
  EXPECT_NE(ReadFile(folder.File("map.html")).find("id=\"waits-bar\""), std::string::npos);

  for (const auto& both :
       std::vector<std::vector<std::string>>{{"--csv", "-", "--json"}, {"--csv", "-", "--html", "-"}}) {
    std::vector<std::string> arguments = {"explain", "0x1E6"};
    arguments.insert(arguments.end(), both.begin(), both.end());
    const auto refused = test::RunPeisim(arguments);
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(refused.out.empty()) << refused.out;
    EXPECT_NE(refused.err.find("only one of"), std::string::npos) << refused.err;
  }
}

}  // namespace

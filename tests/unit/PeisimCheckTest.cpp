// peisim check: golden cases compared field by field, recorded, written as a matrix, reported for CI.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "PeisimRun.h"
#include "ProgramRun.h"

namespace {

using test::Lines;
using test::RunPeisim;
using test::TemporaryFolder;

// Runs the peisim check command on small TOML cases in a temporary folder and compares its exit
// status, its output and the files it leaves. A status of 0 means the cases passed or were
// recorded, 1 that a boot differs from what a case expects, 2 that the command line or a case was
// refused. Most tests first record a real boot through RecordedCase, then edit the recorded text
// with Replace so that a known field disagrees, and check again. Expected values therefore come
// from the program itself, and the edits decide which differences must appear.
std::string Read(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncates an existing file. The temporary stream is closed at the end of the statement, so a
// following RunPeisim reads the complete text.
void Write(const std::string& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// A recorded case of the default platform with `inputs` (TOML lines of [inputs]).
std::string RecordedCase(const TemporaryFolder& folder, const std::string& name, const std::string& inputs) {
  std::string file = folder.File(name);
  Write(file, "# " + name + "\n[inputs]\n" + inputs);
  const auto recorded = RunPeisim({"check", "--record", "-j", "1", file});
  EXPECT_EQ(recorded.status, 0) << recorded.err;
  return file;
}

// Changes the first match only. A text that is not found fails the test and comes back unedited,
// so a change in the recorded format shows up here and not as a puzzling result later.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(PeisimCheck, RecordThenCheckPassesAndKeepsInputsAndComments) {
  TemporaryFolder folder;
  const std::string file = folder.File("oc.toml");
  // Holds a comment on its own line and one behind a value, because recording has to keep both.
  const std::string inputs = "# why this case exists\n[inputs]\nset = [\"0x2E4=0\"]  # overclocking off\n";
  Write(file, inputs);
  ASSERT_EQ(RunPeisim({"check", "--record", file}).status, 0);
  const std::string recorded = Read(file);
  // The start of the file must match byte for byte: recording may append after the inputs but not
  // reformat them.
  EXPECT_EQ(recorded.substr(0, inputs.size()), inputs);
  EXPECT_NE(recorded.find("\n[expected]\noutcome = \"published\"\n"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("[expected.blocks.OverclockBlock]"), std::string::npos);
  EXPECT_NE(recorded.find("EcAccessCallback = \"code\""), std::string::npos);
  const auto checked = RunPeisim({"check", file});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_EQ(Lines(checked.out),
            (std::vector<std::string>{"ok " + file, "check: 1 cases, 1 passed, 0 failed"}));
  // Recording again changes nothing.
  ASSERT_EQ(RunPeisim({"check", "--record", file}).status, 0);
  EXPECT_EQ(Read(file), recorded);
}

// A field the module sets otherwise, a block no longer published, a status: each is one line in diff's
// form, expected value first; cases print in the order given whatever the workers.
TEST(PeisimCheck, DifferencesAreFieldsInDiffFormInCaseOrder) {
  TemporaryFolder folder;
  const std::string good = RecordedCase(folder, "good.toml", "");
  std::string text = Read(good);
  // The boot gives 0x28 and the case now expects 0x29, so the difference reads 0x29 -> 0x28. The
  // trailing comment must not disturb the parsing of the value.
  text = Replace(text, "PolicyFlags = \"0x28\"", "PolicyFlags = \"0x29\"  # a comment stays");
  text = Replace(text, "status = \"EFI_SUCCESS\"", "status = \"EFI_NOT_FOUND\"");
  const std::string bad = folder.File("bad.toml");
  Write(bad, text);
  // Three workers share eight cases, with passing and failing ones alternating, so output printed
  // in order of completion would be likely to break the expected sequence.
  std::vector<std::string> arguments = {"check", "-j", "3"};
  for (int i = 0; i < 4; ++i) {
    arguments.push_back(good);
    arguments.push_back(bad);
  }
  const auto run = RunPeisim(arguments);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "peisim: error: 4 of 8 cases differ from what they expect\n");
  std::vector<std::string> expected;
  for (int i = 0; i < 4; ++i) {
    // Four lines for each pair of cases, the status before the block fields; with the total line
    // that makes 4 * 4 + 1 = 17 lines.
    expected.insert(expected.end(), {"ok " + good, "FAIL " + bad, "  status: EFI_NOT_FOUND -> EFI_SUCCESS",
                                     "  ProcessorPolicy.PolicyFlags: 0x29 -> 0x28"});
  }
  expected.push_back("check: 8 cases, 4 passed, 4 failed");
  EXPECT_EQ(Lines(run.out), expected);

  const auto json = RunPeisim({"check", "--json", good, bad});
  EXPECT_EQ(json.status, 1);
  const auto document = nlohmann::json::parse(json.out);
  EXPECT_EQ(document["failed"], 1);
  // Both indexes count from 0: the second case is the bad one, and its second difference follows
  // the status. "before" is the value the case expects, "after" the one the boot gave.
  EXPECT_EQ(document["cases"][1]["differences"][1],
            (nlohmann::json{{"name", "ProcessorPolicy.PolicyFlags"}, {"before", "0x29"}, {"after", "0x28"}}));

  // A block the case lists but the boot does not publish, and the other way round.
  Write(bad, Replace(Read(good), "[expected.blocks.OverclockBlock]", "[expected.blocks.OverclockBlok]"));
  const auto renamed = RunPeisim({"check", bad});
  EXPECT_EQ(renamed.status, 2) << "an unknown block is a bad case, not a difference";
  // The expected part still comes from a boot with the default pool. With 0x200 (512) bytes the
  // boot returns without publishing, and a block that is gone is reported as a whole, present ->
  // absent.
  Write(bad, Replace(Read(good), "[inputs]\n", "[inputs]\ndefine = [\"memory.pool_bytes=0x200\"]\n"));
  const auto exhausted = RunPeisim({"check", bad});
  EXPECT_EQ(exhausted.status, 1);
  EXPECT_NE(exhausted.out.find("  outcome: published -> returned\n"), std::string::npos) << exhausted.out;
  EXPECT_NE(exhausted.out.find("  ProcessorFeatureBlock: present -> absent\n"), std::string::npos);
}

// What a case lists is what it compares; recording rewrites what it lists and adds what it lacks, unless
// it says record = "listed"; --only-failing leaves the cases that pass as they are.
TEST(PeisimCheck, RecordingKeepsWhatTheCaseChoseToCompare) {
  TemporaryFolder folder;
  const std::string narrow = folder.File("narrow.toml");
  // The input sets byte 0x1E6 to 0, which makes Flags[8] 0x0, while the case expects 0x1. It
  // therefore fails on the one field it lists.
  Write(narrow,
        "[inputs]\nset = [\"0x1E6=0\"]\n\n[expected]\nrecord = \"listed\"\n# the one field that matters\n"
        "[expected.blocks.ProcessorFeatureBlock]\n\"Flags[8]\" = \"0x1\"\n");
  const std::string wide = RecordedCase(folder, "wide.toml", "");
  // Takes one field out of a full recording. The case must still pass, since nothing else in it
  // changed.
  const std::string trimmed = Replace(Read(wide), "\"Flags[8]\" = \"0x1\"\n", "");
  Write(wide, trimmed);
  EXPECT_EQ(RunPeisim({"check", wide}).status, 0) << "a field the case does not list is not compared";
  const auto failing = RunPeisim({"check", narrow, wide});
  EXPECT_EQ(failing.status, 1);
  // The text searched for runs on to the "ok " of the next case, which proves that the narrow case
  // printed exactly one difference.
  EXPECT_NE(failing.out.find("FAIL " + narrow + "\n  ProcessorFeatureBlock.Flags[8]: 0x1 -> 0x0\nok "),
            std::string::npos)
      << failing.out;

  // The narrow case fails and is rewritten; the wide one passes, so it must keep its gap even
  // though recording would fill it.
  const auto only = RunPeisim({"check", "--record", "--only-failing", narrow, wide});
  EXPECT_EQ(only.status, 0) << only.err;
  EXPECT_EQ(Lines(only.out),
            (std::vector<std::string>{"recorded " + narrow, "  ProcessorFeatureBlock.Flags[8]: 0x1 -> 0x0",
                                      "check: 2 cases, 1 rewritten"}));
  // Only the value has changed, from 0x1 to 0x0. The comment and the record line stay, and no
  // unlisted field is added.
  EXPECT_EQ(Read(narrow),
            "[inputs]\nset = [\"0x1E6=0\"]\n\n[expected]\nrecord = \"listed\"\n# the one field that matters\n"
            "[expected.blocks.ProcessorFeatureBlock]\n\"Flags[8]\" = \"0x0\"\n");
  EXPECT_EQ(Read(wide), trimmed);
  // Without --only-failing the passing case is recorded too, and the field removed above comes
  // back.
  ASSERT_EQ(RunPeisim({"check", "--record", wide}).status, 0);
  EXPECT_NE(Read(wide).find("\"Flags[8]\" = \"0x1\""), std::string::npos)
      << "recording adds what a case lacks";
}

TEST(PeisimCheck, BadCaseFilesExitWithOneLineNamingFileAndKey) {
  // A message starts with line and column, counted from 1, and for a bad value they point at the
  // value: "platfrom = " is 11 characters long, so its value is at 2:12. For an unknown table or
  // block they point at the header.
  const struct {
    const char* text;
    const char* message;  // after "peisim: error: FILE"
  } cases[] = {
      {"[inputs]\nplatfrom = \"x.toml\"\n[expected]\n",
       ":2:12: key 'inputs.platfrom': unknown key (did you mean 'platform'? inputs are platform, setup"},
      {"[inputs]\nset = \"0x2E4=0\"\n[expected]\n", ":2:7: key 'inputs.set': expected an array of strings"},
      {"[inputs]\nset = [\"0x2E4=300\"]\n[expected]\n",
       ":2:7: key 'inputs.set': --set 0x2E4=300: the byte must be a number"},
      {"[inputs]\ntpm = \"hw\"\n[expected]\n", ":2:7: key 'inputs.tpm': expected \"builtin\" or \"swtpm\""},
      {"[inputs]\nengine = \"cpu\"\n[expected]\n",
       ":2:10: key 'inputs.engine': expected \"host\" or \"image\""},
      {"[inputs]\n[expected]\nresult = \"ok\"\n",
       ":3:10: key 'expected.result': unknown key (expected results are outcome"},
      {"[inputs]\n[expected]\npublications = \"1\"\n",
       ":3:16: key 'expected.publications': expected an integer"},
      {"[inputs]\n[expected]\nrecord = \"some\"\n", ":3:10: key 'expected.record': expected \"all\""},
      {"[inputs]\n[expected.blocks.Nothing]\n",
       ":2:1: key 'expected.blocks.Nothing': no such block (blocks are ProcessorPolicy"},
      {"[inputs]\n[expected.blocks.ProcessorPolicy]\nFlags = \"0x1\"\n",
       ":3:9: key 'expected.blocks.ProcessorPolicy.\"Flags\"': no such field of ProcessorPolicy"},
      {"[inputs]\n[expected.blocks.ProcessorPolicy]\nPolicyFlags = 0x28\n",
       ":3:15: key 'expected.blocks.ProcessorPolicy.\"PolicyFlags\"': expected a string"},
      {"[inputs]\n", ": key 'expected': missing: write it with peisim check --record"},
      {"[input]\n", ":1:1: key 'input': unknown table (a case has [inputs] and [expected])"},
      {"[inputs\n", ":1:"},
      {"[inputs]\nplatform = \"missing.toml\"\n[expected]\n", ": "},
  };
  TemporaryFolder folder;
  for (const auto& each : cases) {
    const std::string file = folder.File("bad.toml");
    Write(file, each.text);
    // The plain check must come first: it leaves the file untouched, so the recording run starts
    // from the same text. A recording that succeeds rewrites the file.
    for (const bool record : {false, true}) {
      std::vector<std::string> arguments = {"check", file};
      // Inserts the option behind "check", giving check --record FILE.
      if (record) arguments.insert(arguments.begin() + 1, "--record");
      const auto run = RunPeisim(arguments);
      // True for the unknown block and the unknown field. The value of the wrong type also names
      // expected.blocks but is left out, because recording refuses that one as well.
      const bool layoutCheck = std::string(each.message).find("expected.blocks.") != std::string::npos &&
                               std::string(each.message).find("expected a string") == std::string::npos;
      if (record && (layoutCheck || std::string(each.message).find("missing") != std::string::npos)) {
        // Recording takes such a case: it rewrites the expected part from the boot.
        EXPECT_EQ(run.status, 0) << each.text << run.err;
        // The checks below expect a refusal and an unchanged file, and neither holds after a
        // successful recording.
        continue;
      }
      EXPECT_EQ(run.status, 2) << each.text;
      // rfind with position 0 matches at the start only, so this tests a prefix; the table can
      // leave out the end of long messages.
      EXPECT_EQ(run.err.rfind("peisim: error: " + file + each.message, 0), 0u) << each.text << run.err;
      EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(Read(file), each.text) << "nothing written";
    }
  }
  // One bad case among good ones: nothing is checked or recorded.
  const std::string good = RecordedCase(folder, "good.toml", "");
  const std::string before = Read(good);
  Write(folder.File("bad.toml"), "[inputs]\nx = 1\n");
  // The edit makes the good case fail on purpose. Had it been recorded, the boot's 0x28 would have
  // replaced 0x29, so finding 0x29 afterwards proves that the file was not rewritten.
  Write(good, Replace(before, "PolicyFlags = \"0x28\"", "PolicyFlags = \"0x29\""));
  // The good case is named first, so the bad one has to be found before any recording is written.
  const auto run = RunPeisim({"check", "--record", good, folder.File("bad.toml")});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(Read(good).find("PolicyFlags = \"0x29\""), std::string::npos);
}

TEST(PeisimCheck, OptionsThatDoNotGoTogetherAreRefused) {
  TemporaryFolder folder;
  const std::string good = RecordedCase(folder, "good.toml", "");
  // The case file itself is valid, so a refusal comes from the options: no case at all,
  // --only-failing without --record, --platform without --matrix, --matrix with a case file,
  // --matrix on its own, and --json together with --junit.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"check"},
           {"check", "--only-failing", good},
           {"check", "--platform", "a.toml", good},
           {"check", "--matrix", good, "--out", folder.File("m")},
           {"check", "--matrix"},
           {"check", "--json", "--junit", "-", good},
       }) {
    const auto run = RunPeisim(arguments);
    EXPECT_EQ(run.status, 2) << arguments.size();
    EXPECT_EQ(run.out, "");
  }
}

TEST(PeisimCheck, MatrixWritesARecordedCasePerCombination) {
  TemporaryFolder folder;
  const std::string platform = std::string(PEISIM_SOURCE_DIR) + "/platforms/default.toml";
  const std::string zeros = folder.File("zeros.bin");
  const std::string other = folder.File("other.bin");
  ASSERT_EQ(RunPeisim({"setup", "--out", zeros}).status, 0);
  ASSERT_EQ(RunPeisim({"setup", "--out", other, "--set", "0x1E6=1"}).status, 0);
  const std::string out = folder.File("cases");
  // One platform and two setup files make two combinations. A case is named after the platform and
  // the setup file, so default.toml with zeros.bin becomes default-zeros.toml.
  const auto run = RunPeisim({"check", "--matrix", "--platform", platform, "--setup", zeros, "--setup", other,
                              "--define", "pcd.board_id=0x43", "--out", out});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Lines(run.out), (std::vector<std::string>{"check: wrote " + out + "/default-zeros.toml",
                                                      "check: wrote " + out + "/default-other.toml"}));
  const std::string text = Read(out + "/default-other.toml");
  // The path is written relative to the case file: from the cases folder, other.bin is one level
  // up.
  EXPECT_NE(text.find("setup = \"../other.bin\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("define = [\"pcd.board_id=0x43\"]\n"), std::string::npos);
  // Byte 0x1E6 is 1 in other.bin and shows as Flags[8] = 0x1, while the zeros case has 0x0, so
  // each case was recorded from its own setup.
  EXPECT_NE(text.find("\"Flags[8]\" = \"0x1\""), std::string::npos);
  EXPECT_NE(Read(out + "/default-zeros.toml").find("\"Flags[8]\" = \"0x0\""), std::string::npos);
  // Checking the written cases also proves that their relative setup paths can be followed.
  const auto checked = RunPeisim({"check", out + "/default-zeros.toml", out + "/default-other.toml"});
  EXPECT_EQ(checked.status, 0) << checked.out;

  // The same setup given twice leads to one file name for two combinations, which is refused
  // instead of letting the second overwrite the first.
  const auto twice = RunPeisim({"check", "--matrix", "--setup", zeros, "--setup", zeros, "--out", out});
  EXPECT_EQ(twice.status, 2);
  EXPECT_NE(twice.err.find("would both be default-zeros.toml"), std::string::npos) << twice.err;
}

TEST(PeisimCheck, JunitReportValidatesAgainstTheSchema) {
  const std::optional<std::string> xmllint = test::FindOnPath("xmllint");
  if (!xmllint) GTEST_SKIP() << "no xmllint (libxml2-utils)";
  TemporaryFolder folder;
  const std::string good = RecordedCase(folder, "good.toml", "");
  // The characters & < > have a meaning in XML, and the case name ends up in an attribute, so they
  // must be escaped there.
  const std::string bad = folder.File("bad & <odd>.toml");
  Write(bad, Replace(Read(good), "PolicyFlags = \"0x28\"", "PolicyFlags = \"0x29\""));
  const std::string report = folder.File("report.xml");
  const auto run = RunPeisim({"check", "--junit", report, good, bad});
  // Differences still give status 1 when a report is requested, and the report is written all the
  // same.
  EXPECT_EQ(run.status, 1);
  const std::string xml = Read(report);
  EXPECT_NE(xml.find("<testcase name=\"good\" classname=\""), std::string::npos) << xml;
  EXPECT_NE(
      xml.find("<failure message=\"1 field differs\" type=\"difference\">ProcessorPolicy.PolicyFlags: 0x29 "
               "-&gt; 0x28\n</failure>"),
      std::string::npos)
      << xml;
  EXPECT_NE(xml.find("name=\"bad &amp; &lt;odd&gt;\""), std::string::npos);
  const std::string schema = std::string(PEISIM_SOURCE_DIR) + "/tests/support/junit.xsd";
  // xmllint exits with 0 only if the report is well-formed and matches the schema; --noout keeps
  // it from printing the document.
  const auto validated = test::RunProgram(*xmllint, {"--noout", "--schema", schema, report});
  EXPECT_EQ(validated.status, 0) << validated.err << xml;
}

}  // namespace

// peisim as a user meets it when something is wrong: one clear message and exit status 2.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "PeisimRun.h"

namespace {

using test::RunPeisim;

std::filesystem::path WriteTemp(const std::string& name, const std::string& content) {
  auto path = std::filesystem::temp_directory_path() / ("peisim-test-" + name);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(PeisimErrors, BadInputGivesOneMessageAndStatusTwo) {
  const auto badToml = WriteTemp("bad.toml", "[cpu]\ntsc_hz = \n");
  const auto unknownKey = WriteTemp("unknown.toml", "[cpu]\ntsc_hz = 1000\n[bogus]\nvalue = 1\n");
  const auto misspeltKey = WriteTemp("misspelt.toml", "[ec]\n# the controller\nlantency_us = 5\n");
  const auto outOfRange = WriteTemp("range.toml", "[pcd]\nboard_id = 0x100\n");
  const auto shortSetup = WriteTemp("setup.bin", std::string(3999, '\0'));
  const auto twoSpellings = WriteTemp("two-spellings.toml", "[setup.bytes]\n0x2E4 = 1\n740 = 0\n");
  // Found by fuzzing: the TOML parser's whitespace test has no defined result for some characters.
  const auto presentationForm = WriteTemp("presentation-form.toml", "[pcd]\nboard_id = 1 \xEF\xB9\xB0\n");
  // Found by fuzzing: the parser's message quotes the text up to the next line.
  const auto brokenBoolean = WriteTemp("broken-boolean.toml", "[cpu]\ninterrupts_enabled = fals\nx = 1\n");
  // Found by fuzzing: a '}' where a key or a value starts broke the parser's own checks in debug builds.
  const auto braceKey = WriteTemp("brace-key.toml", "[}msr]\n");
  const auto braceValue = WriteTemp("brace-value.toml", "[cpu]\na = [}1]\n");
  const auto sizeZero = WriteTemp("size-zero.toml", "[setup]\nsize = 0\n[setup.bytes]\n0 = 1\n");
  const auto setupImage = WriteTemp("image.bin", std::string(4000, '\0'));
  const auto setupLink = std::filesystem::temp_directory_path() / "peisim-test-image-link.bin";
  std::filesystem::remove(setupLink);
  std::filesystem::create_symlink(setupImage, setupLink);
  const auto platform = WriteTemp("platform.toml", "[pcd]\nboard_id = 0x42\n");
  const auto fresh = std::filesystem::temp_directory_path() / "peisim-test-not-written.txt";
  std::filesystem::remove(fresh);
  const auto folder = std::filesystem::temp_directory_path() / "peisim-test-folder";
  std::filesystem::create_directories(folder);
  const std::string inFolder = "[\"" + folder.string() + "\"]";
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {{"boot", "--platform", "/nonexistent/platform.toml"},
       "/nonexistent/platform.toml: cannot read the platform description: No such file"},
      {{"boot", "--platform", badToml.string()}, ":2:"},
      {{"boot", "--platform", unknownKey.string()},
       "unknown.toml:3:2: unknown key 'bogus'; see docs/platform-description.md"},
      {{"boot", "--platform", misspeltKey.string()},
       "misspelt.toml:3:1: unknown key 'ec.lantency_us' (did you mean 'latency_us'?); see docs/"},
      {{"boot", "--platform", outOfRange.string()},
       "range.toml:2:1: key 'pcd.board_id': value 256 out of range"},
      {{"boot", "--setup", shortSetup.string()}, shortSetup.string() + ": a Setup file of 3999 bytes"},
      {{"boot", "--set", "0x2E4"}, "expected OFFSET=BYTE"},
      {{"boot", "--set", "0x2E4=0x100"}, "the byte must be a number"},
      {{"boot", "--set", "4000=1"}, "the offset must be a number"},
      {{"boot", "--define", "noequals"}, "expected KEY=VALUE"},
      {{"boot", "--define", "pcd.board_id=\"text\""}, "expected an integer"},
      {{"boot", "--platform", folder.string()},
       folder.string() + ": cannot read the platform description: it is a directory"},
      {{"boot", "--setup", folder.string()}, folder.string() + ": cannot read: it is a directory"},
      {{"boot", "--define", "setup.file=\"" + folder.string() + "\""}, "key 'setup.file'"},
      {{"boot", "--define", "microcode.files=" + inFolder},
       "key 'microcode.files': " + folder.string() + ": cannot read: it is a directory"},
      // A file named on the command line is relative to the current folder, not to the description's.
      {{"boot", "--define", "setup.file=\"peisim-test-nowhere.bin\""},
       "key 'setup.file': peisim-test-nowhere.bin: cannot read: No such file or directory"},
      // A device is read no further than the largest file it could stand for.
      {{"boot", "--setup", "/dev/zero"}, "/dev/zero: cannot read: larger than 4004 bytes"},
      {{"boot", "--define", "microcode.files=[\"/dev/zero\"]"}, "/dev/zero: cannot read: larger than"},
      {{"boot", "--platform", twoSpellings.string()},
       "two-spellings.toml:3:1: key 'setup.bytes.740': 0x2e4 is already given as '0x2E4'"},
      {{"boot", "--define", "setup.bytes.740=0"}, "0x2e4 is already given as '0x2E4'"},
      {{"boot", "--define", "setup.size=0", "--set", "0=1"}, "no bytes to set (size = 0)"},
      {{"boot", "--platform", sizeZero.string()}, "no bytes to set (size = 0)"},
#ifdef PEISIM_DEFAULT_IMAGE_FOR_TESTS
      {{"report", "--callgraphs", folder.string()}, "holds no call graphs"},
#else
      // A build without the image (the sanitizer build) has no default image to report on.
      {{"report", "--callgraphs", folder.string()}, "built without the target image"},
#endif
      // An image is read no further than any input may be.
      {{"report", "--image", "/dev/zero"}, "/dev/zero: cannot read: larger than 16777216 bytes"},
      {{"bot"}, "unknown command 'bot' (did you mean boot? commands: boot,"},
      {{"boot", "--setp", "x.bin"},
       "unknown option '--setp' for peisim boot (did you mean --setup?); see peisim boot --help"},
      {{"explain", "--al"}, "unknown option '--al' for peisim explain (did you mean --all?)"},
      {{"boot", "--jsn"}, "(did you mean --json?)"},
      {{"boot", "--bogus-thing"}, "unknown option '--bogus-thing' for peisim boot; see peisim boot --help"},
      {{"help", "bot"}, "unknown command 'bot'"},
      {{"boot", "--platform", brokenBoolean.string()}, ":2:"},
      {{"boot", "--platform", braceKey.string()}, ":1:2: Error while parsing key"},
      {{"boot", "--platform", braceValue.string()}, ":2:6: Error while parsing value"},
      {{"boot", "--define", "cpu.a=[}1]"}, "unknown key 'cpu.a'"},
      {{"boot", "--platform", presentationForm.string()},
       ":2:14: character U+FE70 outside a string or comment"},
      // A --define value the parser would mishandle is a string, as any other that is not TOML.
      {{"boot", "--define", "pcd.board_id=\xEF\xBB\xBE"}, "key 'pcd.board_id': expected an integer"},
      {{"boot", "--define",
        "pcd.board_id=0x000\xCC\x9A"
        "0"},
       "key 'pcd.board_id': expected an integer"},
      {{"boot", "--define", "setup.present=false", "--set", "0x10=1"},
       "the platform has no Setup variable to change"},
      {{"boot", "--define", "variable_service.present=false", "--set", "0x10=1"},
       "has no variable service to change"},
      {{"boot", "--define", "ppis.variables.install=\"never\""},
       "key 'ppis.variables': no platform PPI has this name"},
      {{"boot", "--define", "ppis.watchdog.install=\"late\""}, "\"late\" is none of \"entry\", \"at\""},
      {{"boot", "--define", "ppis.watchdog.install=\"at\""}, "install = \"at\" needs at_us"},
      {{"boot", "--define", "ppis.pcd.at_us=10"}, "key 'ppis.pcd.at_us': only install = \"at\" takes a time"},
      {{"boot", "--define", "ppis.pcd.install=\"at\"", "--define", "ppis.pcd.at_us=3600000001"},
       "key 'ppis.pcd.at_us': value 3600000001 out of range"},
      // Numbers are digits alone: no blank, no sign.
      {{"boot", "--set", " 0x10=1"}, "the offset must be a number"},
      {{"boot", "--set", "+16=1"}, "the offset must be a number"},
      {{"boot", "--set", "16=+1"}, "the byte must be a number"},
      {{"boot", "--expect", "returned,+0x0"}, "the status is a name"},
      // One value per --set: a word after it is not a second change.
      {{"boot", "--set", "0x1E6=0", "0x8EA"}, "0x8EA"},
      // Two documents on standard output.
      {{"boot", "--timeline", "-", "--json"}, "only one of --json and --timeline -"},
      // An output that is one of the command's inputs (by name, or the same file through a link) would
      // destroy it.
      {{"boot", "--setup", setupImage.string(), "--timeline", setupImage.string()},
       "--timeline " + setupImage.string() + ": the same file as --setup"},
      {{"boot", "--setup", setupImage.string(), "--timeline", setupLink.string()},
       "the same file as --setup"},
      {{"explain", "0x1E6", "--platform", platform.string(), "--html", platform.string()},
       "--html " + platform.string() + ": the same file as --platform"},
      {{"explain", "0x1E6", "--csv", setupLink.string(), "--setup", setupImage.string()},
       "the same file as --setup"},
      {{"explain", "0x1E6", "--html", fresh.string(), "--csv", fresh.string()},
       "one would overwrite the other"},
      {{"boot", "--no-such-option"}, "peisim: error:"},
  };
  for (const auto& c : cases) {
    const auto result = RunPeisim(c.arguments);
    EXPECT_EQ(result.status, 2) << c.message;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << "stderr: " << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_TRUE(result.out.empty()) << "nothing half-written: " << result.out.substr(0, 200);
  }
  EXPECT_EQ(std::filesystem::file_size(setupImage), 4000u);
  EXPECT_EQ(std::filesystem::file_size(platform), 22u);
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

// peisim alone and `peisim help` list the commands; `peisim help COMMAND` is the command's --help; usage
// lines name the program, not the path it was started by.
TEST(PeisimHelp, TheProgramAloneListsTheCommandsAndHelpNamesACommand) {
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"help"}, {"--help"}}) {
    const auto run = RunPeisim(arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("peisim: boot the processor-policy PEIM", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("Usage: peisim [OPTIONS] SUBCOMMAND"), std::string::npos) << run.out;
    for (const char* command : {"boot", "capture", "report", "diff", "explain", "setup"})
      EXPECT_NE(run.out.find(std::string("  ") + command + " "), std::string::npos) << command;
  }
  const auto help = RunPeisim({"help", "boot"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(help.out, RunPeisim({"boot", "--help"}).out);
  EXPECT_NE(help.out.find("Usage: peisim boot [OPTIONS]"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--setup FILE"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--set OFFSET=BYTE"), std::string::npos) << help.out;
}

TEST(PeisimBoot, JsonCarriesTheDocumentedFields) {
  const auto result = RunPeisim({"boot", "--json", "--trace"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto json = nlohmann::json::parse(result.out);
  EXPECT_EQ(json["outcome"], "published");
  EXPECT_EQ(json["status"], "0x0");
  EXPECT_EQ(json["status_name"], "EFI_SUCCESS");
  EXPECT_GT(json["virtual_time_us"].get<double>(), 0.0);
  const auto& feature = json["blocks"]["ProcessorFeatureBlock"];
  EXPECT_EQ(feature["size"], 32);
  EXPECT_EQ(feature["bytes"].get<std::string>().size(), 64u);
  EXPECT_EQ(feature["fields"]["Byte05"], "0x55");
  EXPECT_EQ(json["blocks"]["ProcessorPolicy"]["size"], 0x24);
  ASSERT_FALSE(json["events"].empty());
  for (const char* key : {"t_us", "kind", "address", "width", "value"})
    EXPECT_TRUE(json["events"][0].contains(key));
}

// --set and --define take one value each: the word after it is the command's own (explain's offset).
TEST(PeisimExplain, AnOffsetAfterSetIsAnOffset) {
  const auto run = RunPeisim({"explain", "--set", "0x1E6=0", "0x8EA"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("Setup 0x8ea", 0), 0u) << run.out;
}

TEST(PeisimBoot, SetChangesTheSetupByteTheModuleReads) {
  const auto off = nlohmann::json::parse(RunPeisim({"boot", "--json", "--set", "0x1E6=0"}).out);
  const auto on = nlohmann::json::parse(RunPeisim({"boot", "--json", "--set", "0x1E6=1"}).out);
  EXPECT_EQ(off["blocks"]["ProcessorFeatureBlock"]["fields"]["Flags[8]"], "0x0");
  EXPECT_EQ(on["blocks"]["ProcessorFeatureBlock"]["fields"]["Flags[8]"], "0x1");
}

}  // namespace

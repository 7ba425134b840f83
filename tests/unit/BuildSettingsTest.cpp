/*
 * Checks that the settings the module was built with are the ones reported. The simulator's list
 * is compared with the generated constants first; the boot command's text and JSON are then
 * compared with that list. When both header paths are defined, the settings headers of the two
 * configures are compared as text.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "Commands.h"
#include "Sha256Peer.h"
#include "generated/BuildSettings.h"
#include "reports/ImageBuildSettings.h"

namespace {

struct RunOutput {
  int status;
  std::string out;
  std::string err;
};

// Calls the command in process and captures both streams; argv[0] is the program name, so the
// arguments start at index 1.
RunOutput RunPeisim(std::initializer_list<const char*> arguments) {
  std::vector<const char*> argv = {"peisim"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::ostringstream out, err;
  const int status = peisim::Run(static_cast<int>(argv.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

#if defined(PEIM_HOST_SETTINGS_HEADER) && defined(PEIM_IMAGE_SETTINGS_HEADER)
// A file that cannot be opened gives an empty string. The caller therefore asserts that one text
// is not empty, as two unreadable headers would compare equal.
std::string FileText(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}
#endif

}  // namespace

TEST(BuildSettings, SimulatorReportsTheValuesTheModuleWasBuiltWith) {
  const auto& settings = sim::ImageBuildSettings();
  ASSERT_EQ(settings.size(), 3u);
  EXPECT_EQ(settings[0].name, "PEIM_GUARD_KEY_DIGEST");
  EXPECT_EQ(settings[0].value, test::HexOf(build_settings::kGuardKeyDigest, 32));
  EXPECT_EQ(settings[1].name, "PEIM_GUARD_DEFAULT_TABLE_DIGEST");
  EXPECT_EQ(settings[1].value, test::HexOf(build_settings::kGuardDefaultTableDigest, 32));
  EXPECT_EQ(settings[2].name, "PEIM_GUARD_SETUP_TABLE_DIGEST");
  EXPECT_EQ(settings[2].value, test::HexOf(build_settings::kGuardSetupTableDigest, 32));
}

TEST(BuildSettings, PeisimBootShowsTheBuildSettingsInTextAndJson) {
  const RunOutput text = RunPeisim({"boot"});
  ASSERT_EQ(text.status, 0) << text.err;
  const size_t section = text.out.find("\nbuild:\n");
  ASSERT_NE(section, std::string::npos) << text.out;
  for (const auto& setting : sim::ImageBuildSettings()) {
    // The search starts at the build section, and the trailing space keeps a name from matching a
    // longer one that begins with it.
    const size_t line = text.out.find("  " + setting.name + " ", section);
    ASSERT_NE(line, std::string::npos) << setting.name;
    const size_t end = text.out.find('\n', line);
    // Only the rest of this line is searched, so a value printed for another setting does not
    // count.
    EXPECT_NE(text.out.substr(line, end - line).find(setting.value), std::string::npos) << setting.name;
  }

  const RunOutput json = RunPeisim({"boot", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json document = nlohmann::json::parse(json.out);
  // Indexing a const JSON object requires the key to exist, so this is asserted first.
  ASSERT_TRUE(document.contains("build"));
  for (const auto& setting : sim::ImageBuildSettings()) {
    EXPECT_EQ(document["build"][setting.name], setting.value) << setting.name;
  }
}

#if defined(PEIM_HOST_SETTINGS_HEADER) && defined(PEIM_IMAGE_SETTINGS_HEADER)
// The image is a separate configure; it must be given the same settings as the simulator's build.
TEST(BuildSettings, TargetImageIsConfiguredWithTheSameSettings) {
  const std::string host = FileText(PEIM_HOST_SETTINGS_HEADER);
  const std::string image = FileText(PEIM_IMAGE_SETTINGS_HEADER);
  ASSERT_FALSE(host.empty());
  EXPECT_EQ(image, host);
}
#endif

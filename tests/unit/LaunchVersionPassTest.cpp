// How the pass fills LaunchSecurityBlock from the "VeskSvnSetup" variable and from the platform's TPM.
#include <gtest/gtest.h>

#include <string>

#include "MachineFixture.h"
#include "devices/TpmChip.h"
#include "policy/ProcessorPolicy.h"

namespace {

// The default description with its "VeskSvnSetup" entry changed.
test::PlatformBuilder WithLaunchSvnVariable(const std::string& from, const std::string& to) {
  std::string text(sim::PlatformDescription::DefaultText());
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return test::PlatformBuilder::FromText(text);
}

TEST(LaunchVersionPass, SetupLaunchSvnIsTheVariableByteOrZeroWhenItCannotBeRead) {
  const struct {
    const char* what;
    test::PlatformBuilder platform;
    uint8_t expected;
  } cases[] = {
      {"one byte", WithLaunchSvnVariable("data = [0x03]", "data = [0x07]"), 0x07},
      {"absent", WithLaunchSvnVariable("name = \"VeskSvnSetup\"", "name = \"SomethingElse\""), 0},
      {"two bytes do not fit", WithLaunchSvnVariable("data = [0x03]", "data = [0x03, 0x04]"), 0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    const auto result = test::Boot(row.platform);
    ASSERT_EQ(result.outcome, sim::Outcome::Published) << result.detail;
    EXPECT_EQ(result.Block<LaunchSecurityBlock>("LaunchSecurityBlock")->SetupLaunchSvn, row.expected);
  }
}

TEST(LaunchVersionPass, AnUnknownTpmInstanceReadsNoTpm) {
  for (const char* instance : {"\"none\"", "\"00000000-1111-2222-3333-444444444444\""}) {
    SCOPED_TRACE(instance);
    const auto platform = test::PlatformBuilder::Default()
                              .Set("pcd.tpm_instance", instance)
                              .Set("tis.present", "true")
                              .Set("tpm2_submit.present", "true");
    const auto result = test::Boot(platform);
    ASSERT_EQ(result.outcome, sim::Outcome::Published) << result.detail;
    EXPECT_EQ(result.Block<LaunchSecurityBlock>("LaunchSecurityBlock")->TpmLaunchSvn, 0);
    EXPECT_TRUE(result.machine->Find<sim::TpmChip>()->Commands().empty());
  }
}

// A description may name the instance by its GUID, as a dump of real firmware does; the TPM behind the
// platform is then the one that GUID names, as with the short names.
TEST(LaunchVersionPass, AnInstanceGuidSelectsItsTpm) {
  const struct {
    const char* instance;
    const char* nvData;
  } cases[] = {
      {"\"8B01E5B6-4F19-46E8-AB93-1C53671B90CC\"", "[0x05, 0, 0, 0, 0, 0, 0, 0]"},
      {"\"286bf25a-c2c3-408c-b3b4-25e6758b7317\"", "[0x05, 0, 0, 0, 0, 0, 0, 0]"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.instance);
    const auto platform =
        test::PlatformBuilder::Default().Set("pcd.tpm_instance", row.instance).Set("tpm.nv_data", row.nvData);
    const auto result = test::Boot(platform);
    ASSERT_EQ(result.outcome, sim::Outcome::Published) << result.detail;
    EXPECT_EQ(result.Block<LaunchSecurityBlock>("LaunchSecurityBlock")->TpmLaunchSvn, 0x05);
    EXPECT_EQ(result.machine->Find<sim::TpmChip>()->Commands().size(), 1u);
  }
}

}  // namespace

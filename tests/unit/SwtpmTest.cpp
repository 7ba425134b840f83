// The module against a real software TPM of each family, started privately for each test.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <sstream>

#include "Commands.h"
#include "MachineFixture.h"
#include "devices/SwtpmSession.h"
#include "devices/TisInterface.h"
#include "devices/TpmChip.h"
#include "policy/ProcessorPolicy.h"
#include "security/Tpm12.h"
#include "security/Tpm2.h"

namespace {

// Tests on this fixture need the swtpm program. A skip raised in SetUp keeps the test body from
// running, so a host without swtpm reports these tests as skipped rather than failed. The
// SwtpmMissing tests do not use the fixture and run on every host.
class Swtpm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sim::SwtpmSession::FindProgram())
      GTEST_SKIP() << "swtpm is not installed (packages swtpm, swtpm-tools)";
  }
};

// The family is wrapped in quotes because string values are passed to Set as quoted literals,
// unlike numbers, arrays and booleans.
test::PlatformBuilder SwtpmPlatform(const char* family) {
  return test::PlatformBuilder::Default()
      .Set("pcd.tpm_instance", fmt::format("\"{}\"", family))
      .Set("tpm.backend", "\"swtpm\"");
}

// swtpm started from the state that holds the index answers the first read with TPM_RC_RETRY; the
// module sends it again and publishes what the index holds.
TEST_F(Swtpm, AProvisionedTpm2IndexReachesTpmLaunchSvnThroughThePass) {
  const auto result = test::Boot(SwtpmPlatform("tpm2").Set("tpm.nv_data", "[0x2C, 1, 2, 3, 4, 5, 6, 7]"));
  ASSERT_EQ(result.outcome, sim::Outcome::Published) << result.detail;
  EXPECT_EQ(result.Block<LaunchSecurityBlock>("LaunchSecurityBlock")->TpmLaunchSvn, 0x2C);
  // Exactly two entries: one retry answer and one success, so the command was sent again only
  // once.
  EXPECT_EQ(result.devices["tpm"]["return_codes"], nlohmann::json::array({"0x922", "0x0"}));
}

// Each row turns one property of the index to false. The first two rows map to the same status, so
// only the response code tells them apart.
TEST_F(Swtpm, Tpm2IndexFailuresMapToTheirStatuses) {
  const struct {
    const char* what;
    const char* key;
    EFI_STATUS status;
    uint32_t responseCode;
  } cases[] = {
      {"undefined index", "tpm.nv_defined", EFI_INVALID_PARAMETER, 0x18B},
      {"index without authread", "tpm.nv_read_auth", EFI_INVALID_PARAMETER, 0x12F},
      {"index never written", "tpm.nv_written", EFI_NOT_READY, 0x14A},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    test::MachineFixture fixture(SwtpmPlatform("tpm2").Set(row.key, "false"));
    std::array<uint8_t, 2 + kTpm2NvDataCapacity> output{};
    EXPECT_EQ(fixture.Run([&] { return Tpm2ReadNv(output.data()); }), row.status);
    nlohmann::json report;
    fixture.Device<sim::TpmChip>().Report(report);
    // Only the last code is compared, as a retry answer may come before it.
    EXPECT_EQ(report["return_codes"].back(), fmt::format("{:#x}", row.responseCode));
  }
}

TEST_F(Swtpm, AProvisionedTpm12IndexIsReadThroughTheTisRegisters) {
  test::MachineFixture fixture(SwtpmPlatform("tpm12").Set("tpm.nv_data", "[9, 8, 7, 6, 5, 4, 3, 2]"));
  uint32_t size = 8;
  std::array<uint8_t, 8> buffer{};
  ASSERT_EQ(fixture.Run([&] { return Tpm12ReadNv(&size, buffer.data()); }), EFI_SUCCESS);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(buffer, (std::array<uint8_t, 8>{9, 8, 7, 6, 5, 4, 3, 2}));
  const auto& tis = fixture.Device<sim::TisInterface>();
  // The command is a 10-byte header followed by index, offset and size of 4 bytes each: 10 + 12 =
  // 22.
  EXPECT_EQ(tis.LastCommand().size(), 22u);
  // The response is also 22 bytes: a 10-byte header, a 4-byte data size and the 8 data bytes.
  EXPECT_EQ(tis.FifoReads(), 22u);
}

TEST_F(Swtpm, AnUndefinedTpm12IndexIsADeviceError) {
  test::MachineFixture fixture(SwtpmPlatform("tpm12").Set("tpm.nv_defined", "false"));
  uint32_t size = 8;
  std::array<uint8_t, 8> buffer{};
  EXPECT_EQ(fixture.Run([&] { return Tpm12ReadNv(&size, buffer.data()); }), EFI_DEVICE_ERROR);
  // The caller's size keeps its value when the read fails.
  EXPECT_EQ(size, 8u);
  nlohmann::json report;
  fixture.Device<sim::TpmChip>().Report(report);
  EXPECT_EQ(report["return_codes"].back(), "0x2");
}

TEST_F(Swtpm, ASessionLeavesNoProcessAndNoDirectoryBehind) {
  pid_t pid = 0;
  std::filesystem::path directory;
  {
    // The inner block ends the session's lifetime, so the checks after it see what its destructor
    // left.
    sim::SwtpmSession session(sim::SwtpmSession::Family::Tpm20);
    pid = session.Pid();
    directory = session.Directory();
    // Signal 0 delivers nothing and only tests whether the process exists.
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_TRUE(std::filesystem::exists(directory));
    // TPM2_GetRandom(8) answers at once.
    const auto response = session.Execute({0x80, 0x01, 0, 0, 0, 0x0C, 0, 0, 0x01, 0x7B, 0, 8});
    // A 10-byte header, a 2-byte length and the 8 random bytes make 20.
    EXPECT_EQ(response.size(), 20u);
  }
  // An exited child that nobody has waited for still counts as existing, so this also requires the
  // session to have reaped its process.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(std::filesystem::exists(directory));
}

TEST_F(Swtpm, PeisimBootsAgainstASoftwareTpm) {
  std::ostringstream out, err;
  const char* argv[] = {
      "peisim", "boot", "--tpm", "swtpm", "--define", "tpm.nv_data=[0x33, 0, 0, 0, 0, 0, 0, 0]", "--json"};
  ASSERT_EQ(peisim::Run(7, argv, out, err), 0) << err.str();
  const auto json = nlohmann::json::parse(out.str());
  EXPECT_EQ(json["blocks"]["LaunchSecurityBlock"]["fields"]["TpmLaunchSvn"], "0x33");
  EXPECT_EQ(json["devices"]["tpm"]["backend"], "swtpm");
}

}  // namespace

namespace {

TEST(SwtpmMissing, PeisimSaysWhatToInstallAndFails) {
  // Copied into a string because setenv may invalidate the pointer getenv returned. PATH belongs
  // to the whole process, so it is put back before the first expectation.
  const std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent", 1);
  std::ostringstream out, err;
  const char* argv[] = {"peisim", "boot", "--tpm", "swtpm"};
  const int status = peisim::Run(4, argv, out, err);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.str().find("swtpm is not installed"), std::string::npos) << err.str();
}

// Status 2 marks a rejected setting, where a missing program gives 1.
TEST(SwtpmMissing, ASoftwareTpmNeedsAKnownFamily) {
  std::ostringstream out, err;
  const char* argv[] = {"peisim", "boot", "--tpm", "swtpm", "--define", "pcd.tpm_instance=\"none\""};
  EXPECT_EQ(peisim::Run(6, argv, out, err), 2);
  EXPECT_NE(err.str().find("tpm_instance"), std::string::npos) << err.str();
}

}  // namespace

// A TPM that answers "busy, send it again" gets the identical command again, a bounded number of times,
// for both families; every other answer stands at once.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "MachineFixture.h"
#include "devices/TpmChip.h"
#include "policy/ProcessorPolicy.h"
#include "security/Tpm12.h"
#include "security/Tpm2.h"

namespace {

EFI_STATUS ReadNv(test::MachineFixture& fixture, const char* family) {
  if (std::string(family) == "tpm2") {
    std::array<uint8_t, 2 + kTpm2NvDataCapacity> output{};
    return fixture.Run([&] { return Tpm2ReadNv(output.data()); });
  }
  uint32_t size = 8;
  std::array<uint8_t, 8> buffer{};
  return fixture.Run([&] { return Tpm12ReadNv(&size, buffer.data()); });
}

// Virtual times at which the TPM received its commands.
std::vector<uint64_t> CommandTimes(const sim::Machine& machine) {
  std::vector<uint64_t> times;
  for (const auto& event : machine.Events()) {
    if (event.kind == sim::TraceKind::Note && event.detail.starts_with("TPM command")) {
      times.push_back(event.timeNs);
    }
  }
  return times;
}

TEST(TpmResend, ResendWarningsGetTheIdenticalCommandUpToThreeTimes) {
  const struct {
    const char* family;
    const char* warnings;
    EFI_STATUS status;
    size_t commands;
  } cases[] = {
      {"tpm2", "[0x922]", EFI_SUCCESS, 2},                     // TPM_RC_RETRY
      {"tpm2", "[0x908, 0x90A]", EFI_SUCCESS, 3},              // TPM_RC_YIELDED, TPM_RC_TESTING
      {"tpm2", "[0x922, 0x922, 0x922]", EFI_DEVICE_ERROR, 3},  // the last try's warning maps as any other
      {"tpm2", "[0x90A, 0x90A, 0x14A]", EFI_NOT_READY, 3},  // a mapped code after a warning keeps its result
      {"tpm2", "[0x923]", EFI_DEVICE_ERROR, 1},             // TPM_RC_NV_UNAVAILABLE: not a resend warning
      {"tpm2", "[0x800]", EFI_DEVICE_ERROR, 1},             // the TPM 1.2 warning means nothing here
      {"tpm2", "[0x28B]", EFI_NOT_FOUND, 1},
      {"tpm12", "[0x800]", EFI_SUCCESS, 2},  // TPM_RETRY
      {"tpm12", "[0x800, 0x800]", EFI_SUCCESS, 3},
      {"tpm12", "[0x800, 0x800, 0x800]", EFI_DEVICE_ERROR, 3},
      {"tpm12", "[0x802]", EFI_SUCCESS, 2},  // TPM_DOING_SELFTEST: busy testing, as TPM 2.0's 0x90A
      {"tpm12", "[0x800, 0x802]", EFI_SUCCESS, 3},
      {"tpm12", "[0x802, 0x802, 0x802]", EFI_DEVICE_ERROR, 3},
      {"tpm12", "[0x801]", EFI_DEVICE_ERROR, 1},  // TPM_NEEDS_SELFTEST: waits for a command, not for time
      {"tpm12", "[0x803]", EFI_DEVICE_ERROR, 1},  // TPM_DEFEND_LOCK_RUNNING: outlasts any resend
      {"tpm12", "[0x922]", EFI_DEVICE_ERROR, 1},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(fmt::format("{} {}", row.family, row.warnings));
    test::MachineFixture fixture(test::PlatformBuilder::Default()
                                     .Set("pcd.tpm_instance", fmt::format("\"{}\"", row.family))
                                     .Set("tpm.warnings", row.warnings));
    EXPECT_EQ(ReadNv(fixture, row.family), row.status);
    const auto& commands = fixture.Device<sim::TpmChip>().Commands();
    ASSERT_EQ(commands.size(), row.commands);
    for (const auto& command : commands) EXPECT_EQ(command, commands.front());
    const std::vector<uint64_t> times = CommandTimes(fixture.Machine());
    ASSERT_EQ(times.size(), row.commands);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 1'000'000u) << i;
  }
}

TEST(TpmResend, ThePassPublishesTheVersionReadAfterAWarning) {
  for (const char* family : {"tpm2", "tpm12"}) {
    SCOPED_TRACE(family);
    const auto result =
        test::Boot(test::PlatformBuilder::Default()
                       .Set("pcd.tpm_instance", fmt::format("\"{}\"", family))
                       .Set("tpm.warnings", family == std::string("tpm2") ? "[0x922]" : "[0x800]")
                       .Set("tpm.nv_data", "[0x2D, 0, 0, 0, 0, 0, 0, 0]"));
    ASSERT_EQ(result.outcome, sim::Outcome::Published) << result.detail;
    EXPECT_EQ(result.Block<LaunchSecurityBlock>("LaunchSecurityBlock")->TpmLaunchSvn, 0x2D);
  }
}

}  // namespace

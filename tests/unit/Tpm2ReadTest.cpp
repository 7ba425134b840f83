// The TPM 2.0 NV read through the command-submission PPI, against the built-in TPM.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "MachineFixture.h"
#include "devices/TpmChip.h"
#include "policy/ProcessorPolicy.h"
#include "security/Tpm2.h"

namespace {

// Drives Tpm2ReadNv against a simulated TPM and checks the returned status, the bytes left in the
// output buffer and the commands the TPM received. Tpm2Platform gives the base settings, a test
// adds its own, and ReadNv makes the call inside a fixture over a buffer prefilled with 0xAA, so
// that Untouched can tell whether a failed read wrote anything. The last two tests boot the whole
// machine instead and look at the value that ends up in LaunchSecurityBlock.
constexpr uint8_t kUntouched = 0xAA;

struct ReadResult {
  EFI_STATUS status;
  // Two bytes for the size, then room for the largest data the call may return.
  std::array<uint8_t, 2 + kTpm2NvDataCapacity> output;
};

ReadResult ReadNv(test::MachineFixture& fixture) {
  ReadResult result;
  result.output.fill(kUntouched);
  result.status = fixture.Run([&] { return Tpm2ReadNv(result.output.data()); });
  return result;
}

// A written byte that happens to be 0xAA would go unnoticed, so test data should avoid that value.
bool Untouched(const ReadResult& result) {
  for (uint8_t byte : result.output) {
    if (byte != kUntouched) return false;
  }
  return true;
}

test::PlatformBuilder Tpm2Platform() {
  // The inner quotes belong to the setting's text and make it a string; numbers, arrays and
  // booleans go without them.
  return test::PlatformBuilder::Default().Set("pcd.tpm_instance", "\"tpm2\"");
}

TEST(Tpm2ReadNv, SuccessGivesHostOrderSizeThenTheData) {
  test::MachineFixture fixture(
      Tpm2Platform().Set("tpm.nv_data", "[0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18]"));
  const ReadResult result = ReadNv(fixture);
  ASSERT_EQ(result.status, EFI_SUCCESS);
  // The size 8 comes out low byte first (0x08, 0x00), although the TPM sends its numbers high byte
  // first.
  const uint8_t expected[] = {0x08, 0x00, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
  EXPECT_EQ(0, std::memcmp(result.output.data(), expected, sizeof(expected)));
  EXPECT_EQ(result.output[sizeof(expected)], kUntouched);  // nothing beyond the data
}

TEST(Tpm2ReadNv, SendsTheThirtyFiveByteNvReadWithAnEmptyPasswordSession) {
  test::MachineFixture fixture(Tpm2Platform());
  ASSERT_EQ(ReadNv(fixture).status, EFI_SUCCESS);
  // The parts add up to the size field: 10 bytes of header, 8 of handles, 4 of area size, 9 of
  // authorization and 4 of parameters make 35, or 0x23. The 9 is itself 4 + 2 + 1 + 2.
  const std::vector<uint8_t> expected = {
      0x80, 0x02, 0x00, 0x00, 0x00, 0x23,  // TPM_ST_SESSIONS, size 35
      0x00, 0x00, 0x01, 0x4E,              // TPM_CC_NV_Read
      0x01, 0x80, 0x00, 0x04,              // authorization handle: the index
      0x01, 0x80, 0x00, 0x04,              // the index
      0x00, 0x00, 0x00, 0x09,              // authorization area size
      0x40, 0x00, 0x00, 0x09,              // TPM_RS_PW
      0x00, 0x00, 0x00, 0x00, 0x00,        // empty nonce, attributes 0, empty password
      0x00, 0x08, 0x00, 0x00,              // 8 bytes from offset 0
  };
  const auto& commands = fixture.Device<sim::TpmChip>().Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0], expected);
}

TEST(Tpm2ReadNv, ResponseCodesMapToStatusesAndLeaveTheOutputAlone) {
  // The whole code decides, not just its low bits: 0x18B and 0x28B are the same handle error for
  // the first and the second handle, and of the two only the second, the index, means "not found".
  const struct {
    uint32_t responseCode;
    EFI_STATUS status;
  } cases[] = {
      {0x12F, EFI_INVALID_PARAMETER},  {0x146, EFI_BAD_BUFFER_SIZE},   {0x148, EFI_ACCESS_DENIED},
      {0x149, EFI_SECURITY_VIOLATION}, {0x14A, EFI_NOT_READY},         {0x184, EFI_INVALID_PARAMETER},
      {0x18B, EFI_INVALID_PARAMETER},  {0x284, EFI_INVALID_PARAMETER}, {0x28B, EFI_NOT_FOUND},
      {0x982, EFI_UNSUPPORTED},        {0x98E, EFI_INVALID_PARAMETER}, {0x9A2, EFI_INVALID_PARAMETER},
      {0x101, EFI_DEVICE_ERROR},       {0x922, EFI_DEVICE_ERROR},      {0x80000000, EFI_DEVICE_ERROR},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(fmt::format("response code {:#x}", row.responseCode));
    test::MachineFixture fixture(Tpm2Platform().Set("tpm.return_code", row.responseCode));
    const ReadResult result = ReadNv(fixture);
    EXPECT_EQ(result.status, row.status);
    EXPECT_TRUE(Untouched(result));
  }
}

// What the submitter received bounds what is copied, and the pass's buffer bounds it too.
TEST(Tpm2ReadNv, NeverCopiesMoreThanWasReceivedOrThanTheBufferHolds) {
  // A normal reply to the 8-byte read has 29 bytes: 10 header, 4 parameter size, 2 data size, 8
  // data, 5 session. Data starts at byte 16, so a length of 15 cuts the data size in half, and a
  // data size of 14 is one more than the 13 bytes that follow. Padding of 1145 gives 1174, one
  // past the response buffer.
  const struct {
    const char* what;
    std::vector<std::pair<const char*, std::string>> settings;
    EFI_STATUS status;
  } cases[] = {
      {"a 9-byte response", {{"tpm.response", "\"80 01 00 00 00 09 00 00 00\""}}, EFI_DEVICE_ERROR},
      {"a 10-byte success carries no data size",
       {{"tpm.response", "\"80 02 00 00 00 0A 00 00 00 00\""}},
       EFI_DEVICE_ERROR},
      {"a success cut before its data size", {{"tpm2_submit.response_length", "15"}}, EFI_DEVICE_ERROR},
      {"a data size beyond the received bytes", {{"tpm.data_size", "14"}}, EFI_DEVICE_ERROR},
      {"a data size beyond the 1024-byte buffer",
       {{"tpm.data_size", "1025"}, {"tpm.response_padding", "1100"}},
       EFI_BUFFER_TOO_SMALL},
      {"a response beyond the 1173-byte response buffer",
       {{"tpm.response_padding", "1145"}},
       EFI_BUFFER_TOO_SMALL},
      {"the submitter failing", {{"tpm2_submit.status", "0x80000012"}}, EFI_TIMEOUT},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    auto platform = Tpm2Platform();
    for (const auto& [key, value] : row.settings) platform.Set(key, value);
    test::MachineFixture fixture(platform);
    const ReadResult result = ReadNv(fixture);
    EXPECT_EQ(result.status, row.status);
    EXPECT_TRUE(Untouched(result));
  }
}

TEST(Tpm2ReadNv, ADataSizeThatFillsTheBufferExactlyIsCopied) {
  // The padding supplies enough received bytes, so the 1024-byte buffer is the limit being tested;
  // one byte more is refused in the test above.
  test::MachineFixture fixture(
      Tpm2Platform().Set("tpm.data_size", "1024").Set("tpm.response_padding", "1100"));
  const ReadResult result = ReadNv(fixture);
  ASSERT_EQ(result.status, EFI_SUCCESS);
  EXPECT_EQ(result.output[0], 0x00);
  EXPECT_EQ(result.output[1], 0x04);  // 1024, host order
}

TEST(Tpm2ReadNv, WithoutTheSubmitPpiReturnsTheLocateStatusAndSendsNothing) {
  test::MachineFixture fixture(Tpm2Platform().Set("tpm2_submit.present", "false"));
  const ReadResult result = ReadNv(fixture);
  EXPECT_EQ(result.status, EFI_NOT_FOUND);
  EXPECT_TRUE(Untouched(result));
  // A missing index also gives EFI_NOT_FOUND, so the empty command list is what shows that the
  // status came from the PPI lookup.
  EXPECT_TRUE(fixture.Device<sim::TpmChip>().Commands().empty());
}

TEST(Tpm2ReadNv, ThePassStoresTheFirstDataByteAndLeavesTheTisAlone) {
  const auto result = test::Boot(Tpm2Platform().Set("tpm.nv_data", "[0x2A, 0, 0, 0, 0, 0, 0, 0]"));
  // Must stop the test here on failure, because the block pointer is dereferenced next.
  ASSERT_EQ(result.outcome, sim::Outcome::Published) << result.detail;
  EXPECT_EQ(result.Block<LaunchSecurityBlock>("LaunchSecurityBlock")->TpmLaunchSvn, 0x2A);
  for (const auto& event : result.Events()) {
    // The register window is half-open, 0xFED40000 up to 0xFED44FFF, and reads count as well as
    // writes.
    const bool tisAccess =
        (event.kind == sim::TraceKind::MmioRead || event.kind == sim::TraceKind::MmioWrite) &&
        event.address >= 0xFED40000 && event.address < 0xFED45000;
    EXPECT_FALSE(tisAccess) << fmt::format("{:#x}", event.address);
  }
}

TEST(Tpm2ReadNv, AFailedReadLeavesTpmLaunchSvnZero) {
  const auto result = test::Boot(Tpm2Platform().Set("tpm.nv_defined", "false"));
  // The boot is still expected to publish: a failed NV read costs the version number, not the
  // launch.
  ASSERT_EQ(result.outcome, sim::Outcome::Published) << result.detail;
  EXPECT_EQ(result.Block<LaunchSecurityBlock>("LaunchSecurityBlock")->TpmLaunchSvn, 0);
}

}  // namespace

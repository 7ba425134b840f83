// The TPM 1.2 NV read over the TIS FIFO, against the register model and the built-in TPM.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "MachineFixture.h"
#include "devices/TisInterface.h"
#include "devices/TpmChip.h"
#include "policy/ProcessorPolicy.h"
#include "security/Tpm12.h"

namespace {

// Differs from the data bytes the tests load (0 to 9 and 0x31), so a byte still holding it was not
// written by the read.
constexpr uint8_t kUntouched = 0xAA;
// The commandReady bit of the TIS status register. Written before a command it readies the TPM to
// take one; written after the answer it ends the exchange.
constexpr uint8_t kCommandReady = 0x40;
// The tpmGo bit of the TIS status register, which starts execution of the command now in the FIFO.
constexpr uint8_t kTpmGo = 0x20;

struct ReadResult {
  EFI_STATUS status;
  uint32_t size;
  std::array<uint8_t, 16> buffer;  // more room than asked for, to see that nothing lands beyond the count
};

// The count goes both ways through `result.size`: it enters as the number of bytes wanted and
// comes back as what the read left there. The tests rely on this to see that a failed read keeps
// the caller's count.
ReadResult ReadNv(test::MachineFixture& fixture, uint32_t requested = 8) {
  ReadResult result{0, requested, {}};
  result.buffer.fill(kUntouched);
  result.status = fixture.Run([&] { return Tpm12ReadNv(&result.size, result.buffer.data()); });
  return result;
}

// A string setting carries its own quotes inside the C++ literal, while numbers and lists are
// passed bare.
test::PlatformBuilder Tpm12Platform() {
  return test::PlatformBuilder::Default().Set("pcd.tpm_instance", "\"tpm12\"");
}

TEST(Tpm12ReadNv, ReadsTheDataBytesAndLeavesTheTpmReady) {
  test::MachineFixture fixture(Tpm12Platform().Set("tpm.nv_data", "[1, 2, 3, 4, 5, 6, 7, 8]"));
  const ReadResult result = ReadNv(fixture);
  ASSERT_EQ(result.status, EFI_SUCCESS);
  EXPECT_EQ(result.size, 8u);
  const uint8_t expected[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(0, std::memcmp(result.buffer.data(), expected, sizeof(expected)));
  EXPECT_EQ(result.buffer[8], kUntouched);

  const auto& tis = fixture.Device<sim::TisInterface>();
  // The order matters: ready the TPM, start the command once it is in the FIFO, then release the
  // TPM after its answer has been read.
  EXPECT_EQ(tis.StatusWrites(), (std::vector<uint8_t>{kCommandReady, kTpmGo, kCommandReady}));
  // Big-endian fields: tag 0x00C1, total size 0x16 (22), ordinal 0xCF, NV index 0x50000004, offset
  // 0 and data size 8, so 2 + 4 + 4 + 4 + 4 + 4 = 22 bytes.
  const std::vector<uint8_t> command = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0xCF, 0x50,
                                        0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08};
  EXPECT_EQ(tis.LastCommand(), command);
  // A 10-byte header, a 4-byte data size and 8 data bytes.
  EXPECT_EQ(tis.FifoReads(), 22u);
  EXPECT_EQ(tis.GetState(), sim::TisInterface::State::Ready);
}

TEST(Tpm12ReadNv, ABurstCountOfOneMovesOneBytePerCountRead) {
  test::MachineFixture fixture(Tpm12Platform().Set("tis.burst_count", "1"));
  const ReadResult result = ReadNv(fixture);
  ASSERT_EQ(result.status, EFI_SUCCESS);
  EXPECT_EQ(result.size, 8u);
  const auto& tis = fixture.Device<sim::TisInterface>();
  EXPECT_EQ(tis.FifoWrites(), 22u);
  EXPECT_EQ(tis.FifoReads(), 22u);
  EXPECT_EQ(tis.BurstCountReads(), 2u * (22 + 22));  // low and high byte, once per byte each way
}

TEST(Tpm12ReadNv, FailuresGiveTheirStatusAndEndReadyWhenTheTpmWasReady) {
  const struct {
    const char* what;
    std::vector<std::pair<const char*, const char*>> settings;
    EFI_STATUS status;
    bool commandReadyAtEnd;
  } cases[] = {
      {"never ready", {{"tis.fault", "\"never_ready\""}}, EFI_TIMEOUT, false},
      {"burst count 0", {{"tis.burst_count", "0"}}, EFI_TIMEOUT, true},
      {"Expect stuck", {{"tis.fault", "\"expect_stuck\""}}, EFI_BUFFER_TOO_SMALL, true},
      {"no dataAvail", {{"tis.fault", "\"no_data_avail\""}}, EFI_TIMEOUT, true},
      {"wrong tag", {{"tpm.response_tag", "0x00C1"}}, EFI_UNSUPPORTED, true},
      {"oversize response", {{"tpm.response_padding", "1"}}, EFI_BUFFER_TOO_SMALL, true},
      {"nonzero return code", {{"tpm.return_code", "2"}}, EFI_DEVICE_ERROR, true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    auto platform = Tpm12Platform();
    for (const auto& [key, value] : row.settings) platform.Set(key, value);
    test::MachineFixture fixture(platform);
    const ReadResult result = ReadNv(fixture);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.size, 8u);
    EXPECT_EQ(result.buffer[0], kUntouched);
    const auto& writes = fixture.Device<sim::TisInterface>().StatusWrites();
    // An assertion, not an expectation, because `front()` and `back()` on an empty vector are
    // undefined.
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front(), kCommandReady);
    if (row.commandReadyAtEnd) {
      // With a single write, `back()` would be the opening commandReady itself and would prove
      // nothing about the end.
      EXPECT_GE(writes.size(), 2u);
      EXPECT_EQ(writes.back(), kCommandReady);
    } else {
      // The opening request for ready is the one status write: the read gives up before any
      // command byte goes out, so there is no exchange to end.
      EXPECT_EQ(writes.size(), 1u);
      EXPECT_EQ(fixture.Device<sim::TisInterface>().FifoWrites(), 0u);
    }
  }
}

TEST(Tpm12ReadNv, ABurstCountThatStallsWhileTheResponseIsReadEndsInATimeout) {
  // The command (22 bytes) goes in one burst; then the TPM offers part of its answer and stops: counts of
  // 0 for ever, for the whole wait of each burst-count read.
  const struct {
    const char* what;
    std::vector<uint16_t> counts;
    // The 10-byte header comes first, then 12 bytes of body. 15 is thus the header and 5 body
    // bytes, and 21 leaves one byte of the 22 outstanding.
    uint32_t bytesRead;
  } cases[] = {
      {"inside the header", {22, 4}, 4},
      {"after the whole header", {22, 10}, 10},
      {"inside the body", {22, 10, 5}, 15},
      {"one byte before the end", {22, 21}, 21},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    test::MachineFixture fixture(Tpm12Platform());
    auto& tis = fixture.Device<sim::TisInterface>();
    // Must precede the read, since the first scripted count, 22, is the one that takes the
    // command.
    tis.ScriptBurstCounts(row.counts, true);
    const ReadResult result = ReadNv(fixture);
    EXPECT_EQ(result.status, EFI_TIMEOUT);
    EXPECT_EQ(result.size, 8u);
    // Holds even where 21 bytes arrived, 7 of them data: nothing reaches the caller until the
    // whole response is in.
    EXPECT_EQ(result.buffer[0], kUntouched);
    EXPECT_EQ(tis.FifoWrites(), 22u);
    EXPECT_EQ(tis.FifoReads(), row.bytesRead);
    ASSERT_FALSE(tis.StatusWrites().empty());
    EXPECT_EQ(tis.StatusWrites().back(), kCommandReady);
  }
}

TEST(Tpm12ReadNv, AnOversizeResponseIsRefusedAfterItsHeader) {
  test::MachineFixture fixture(Tpm12Platform().Set("tpm.response_padding", "1"));
  EXPECT_EQ(ReadNv(fixture).status, EFI_BUFFER_TOO_SMALL);
  // The header's size field already tells of 23 bytes, one more than the 22 accepted, so the body
  // is left in the FIFO.
  EXPECT_EQ(fixture.Device<sim::TisInterface>().FifoReads(), 10u);
}

TEST(Tpm12ReadNv, MoreThanEightBytesDoNotFitTheResponse) {
  test::MachineFixture fixture(Tpm12Platform().Set("tpm.nv_data", "[1, 2, 3, 4, 5, 6, 7, 8, 9]"));
  // Nine data bytes make a response of 10 + 4 + 9 = 23 bytes, one over the limit.
  const ReadResult result = ReadNv(fixture, 9);
  EXPECT_EQ(result.status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(result.size, 9u);
}

// The data size of a success must lie within the received bytes and within the caller's count.
TEST(Tpm12ReadNv, NeverCopiesMoreThanWasReceivedOrThanTheCallerAskedFor) {
  // The rows separate the two bounds. A data size of 9 exceeds the 8 bytes received after the size
  // field; 0xFFFFFFF0 would be negative in a signed comparison and slip under a limit; the 10-byte
  // response ends before the size field. In the last row the padding makes room for 8 bytes, so
  // the size agrees with what was received but not with the caller's 4.
  const struct {
    const char* what;
    std::vector<std::pair<const char*, const char*>> settings;
    uint32_t requested;
    EFI_STATUS status;
  } cases[] = {
      {"a data size beyond the received bytes", {{"tpm.data_size", "9"}}, 8, EFI_DEVICE_ERROR},
      {"a huge data size", {{"tpm.data_size", "0xFFFFFFF0"}}, 8, EFI_DEVICE_ERROR},
      {"a success without a data size",
       {{"tpm.response", "\"00 C4 00 00 00 0A 00 00 00 00\""}},
       8,
       EFI_DEVICE_ERROR},
      {"more data than the caller asked for",
       {{"tpm.data_size", "8"}, {"tpm.response_padding", "4"}},
       4,
       EFI_BUFFER_TOO_SMALL},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    auto platform = Tpm12Platform();
    for (const auto& [key, value] : row.settings) platform.Set(key, value);
    test::MachineFixture fixture(platform);
    const ReadResult result = ReadNv(fixture, row.requested);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.size, row.requested);
    // Covers all 16 bytes, so a copy beyond the requested count would show as well.
    for (uint8_t byte : result.buffer) EXPECT_EQ(byte, kUntouched);
    EXPECT_EQ(fixture.Device<sim::TisInterface>().StatusWrites().back(), kCommandReady);
  }
}

TEST(Tpm12ReadNv, AnEmptyAnswerGivesCountZeroAndCopiesNothing) {
  test::MachineFixture fixture(Tpm12Platform());
  const ReadResult result = ReadNv(fixture, 0);
  EXPECT_EQ(result.status, EFI_SUCCESS);
  EXPECT_EQ(result.size, 0u);
  EXPECT_EQ(result.buffer[0], kUntouched);
}

// Timeouts are counted in 30 µs polls, whatever the delay really takes.
TEST(TisPolling, WaitsPollEveryThirtyMicrosecondsUntilTheirBound) {
  {
    test::MachineFixture fixture(Tpm12Platform().Set("tis.fault", "\"never_ready\""));
    EXPECT_EQ(ReadNv(fixture).status, EFI_TIMEOUT);
    // The bound is 2,000,000 µs. 66,666 polls account for 1,999,980 µs, still below it, so one
    // more poll follows: 66,667 reads.
    EXPECT_EQ(fixture.Device<sim::TisInterface>().StatusReads(), 2'000'000u / 30 + 1);
  }
  {
    test::MachineFixture fixture(Tpm12Platform().Set("tis.burst_count", "0"));
    EXPECT_EQ(ReadNv(fixture).status, EFI_TIMEOUT);
    // 25,000 polls of 30 µs make exactly 750,000 µs, so no extra poll is added; each poll reads
    // the low and the high byte.
    EXPECT_EQ(fixture.Device<sim::TisInterface>().BurstCountReads(), 2u * 25'000);
  }
}

TEST(TisPolling, AZeroTimeoutReadsNothingAndANullCountIsRefused) {
  test::MachineFixture fixture(Tpm12Platform());
  // The bound is tested before the first read, so a timeout of 0 ends without touching the
  // register.
  EXPECT_EQ(fixture.Run([] { return TisWaitStatus(0, 0, 0); }), EFI_TIMEOUT);
  EXPECT_EQ(fixture.Device<sim::TisInterface>().StatusReads(), 0u);
  EXPECT_EQ(fixture.Run([] { return TisReadBurstCount(nullptr); }), EFI_INVALID_PARAMETER);
  // The null pointer is refused before the register is read, not when the count would be stored.
  EXPECT_EQ(fixture.Device<sim::TisInterface>().BurstCountReads(), 0u);
}

TEST(TisPolling, ATpmThatBecomesReadyLateIsWaitedFor) {
  test::MachineFixture fixture(Tpm12Platform().Set("tis.ready_us", "200").Set("tis.execution_us", "300"));
  EXPECT_EQ(ReadNv(fixture).status, EFI_SUCCESS);
  // A loose lower bound: both delays outlast several 30 µs polls, but the exact number depends on
  // how long each delay really takes.
  EXPECT_GT(fixture.Device<sim::TisInterface>().StatusReads(), 3u);
}

TEST(Tpm12ReadNv, ThePassStoresTheFirstDataByteAndNeverCallsTheTpm2Ppi) {
  const auto result = test::Boot(Tpm12Platform().Set("tpm.nv_data", "[0x31, 0, 0, 0, 0, 0, 0, 0]"));
  ASSERT_EQ(result.outcome, sim::Outcome::Published) << result.detail;
  // The other seven data bytes are 0, so storing a byte from the wrong offset would not give 0x31.
  EXPECT_EQ(result.Block<LaunchSecurityBlock>("LaunchSecurityBlock")->TpmLaunchSvn, 0x31);
  for (const auto& event : result.Events()) {
    EXPECT_EQ(event.detail.find("Tpm2SubmitCommand"), std::string::npos);
    EXPECT_EQ(event.detail.find("9D910B61"), std::string::npos);  // not even looked for
  }
}

}  // namespace

#include <gtest/gtest.h>

#include "MachineFixture.h"
#include "ec/EcCommand.h"
#include "ec/EcPort.h"
#include "policy/ProcessorPolicy.h"

namespace {

// Accesses of one port in the trace, by kind.
int CountIo(const sim::Machine& machine, sim::TraceKind kind, uint16_t port) {
  int count = 0;
  for (const auto& event : machine.Events()) count += event.kind == kind && event.address == port;
  return count;
}
int EcWrites(const sim::Machine& machine) {
  return CountIo(machine, sim::TraceKind::IoWrite, 0x62) + CountIo(machine, sim::TraceKind::IoWrite, 0x66);
}

test::PlatformBuilder Ec(const std::string& fault) {
  return test::PlatformBuilder::Default().Set("ec.fault", "\"" + fault + "\"");
}

}  // namespace

TEST(EcPort, PollLimitCountsRereadsNotTheLastStatus) {
  // The controller takes its pending byte at the given status read; the first read is not a re-read.
  struct Case {
    uint32_t clearingStatusRead;
    EFI_STATUS expected;
  };
  for (const Case c : {Case{0x20000, EFI_SUCCESS}, Case{0x20001, EFI_TIMEOUT}}) {
    test::MachineFixture fixture(
        Ec("slow").Set("ec.start_busy", "true").Set("ec.slow_status_reads", c.clearingStatusRead), false);
    EFI_STATUS status = 0;
    fixture.RunToEnd([&] {
      EcPresent = 1;
      status = EcSendCommand(0x0D);
    });
    const auto report = fixture.Report("ec");
    EXPECT_EQ(status, c.expected) << std::hex << c.clearingStatusRead;
    EXPECT_EQ(report["status_reads"], c.clearingStatusRead);
    EXPECT_EQ(report["host_writes"], c.expected == EFI_SUCCESS ? 1 : 0);
  }
}

TEST(EcPort, TimeOutsAreReportedPerOperation) {
  struct Case {
    const char* fault;
    int operation;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"ibf_stuck", kEcAccessSendCommand, EFI_TIMEOUT},
      {"ibf_stuck", kEcAccessWriteData,
       EFI_DEVICE_ERROR},  // the data port reports its time-out as a device error
      {"obf_never", kEcAccessReadData, EFI_TIMEOUT},
  };
  for (const Case& c : cases) {
    test::MachineFixture fixture(Ec(c.fault));
    EFI_STATUS status = 0;
    uint8_t byte = 0x5A;
    fixture.RunToEnd([&] {
      EcPresent = 1;
      switch (c.operation) {
        case kEcAccessSendCommand:
          status = EcSendCommand(0x0D);
          break;
        case kEcAccessWriteData:
          status = EcWriteData(0x11);
          break;
        default:
          status = EcReadData(&byte);
          break;
      }
    });
    EXPECT_EQ(status, c.expected) << c.fault << " op " << c.operation;
    EXPECT_EQ(EcWrites(fixture.Machine()), 0) << "nothing written after a time-out";
    EXPECT_EQ(CountIo(fixture.Machine(), sim::TraceKind::IoRead, 0x62), 0) << "data port not read";
    EXPECT_EQ(byte, 0x5A);
    EXPECT_EQ(fixture.Report("ec")["status_reads"], 0x20001) << "first read and 0x20000 re-reads";
    // 0x20000 polls of 15 us: the wait lasts about 1.97 s of virtual time.
    const auto& waits = fixture.Machine().Waits();
    const auto poll =
        std::find_if(waits.begin(), waits.end(), [](const auto& w) { return w.name == "ec status poll"; });
    ASSERT_NE(poll, waits.end());
    EXPECT_GT(poll->totalNs, 1'966'000'000u);
  }
}

TEST(EcPort, AbsenceIsRetestedOnEveryOperation) {
  test::MachineFixture absent(Ec("absent"));
  absent.RunToEnd([&] {
    EcPresent = 0;
    uint8_t byte = 0x5A;
    int context = 0;
    EXPECT_EQ(EcReadStatus(&byte), EFI_DEVICE_ERROR);
    EXPECT_EQ(EcAccess(&context, kEcAccessSendCommand, 0x0D, 0, nullptr), EFI_DEVICE_ERROR);
    EXPECT_EQ(EcAccess(&context, kEcAccessWriteData, 0, 0x11, nullptr), EFI_DEVICE_ERROR);
    EXPECT_EQ(EcAccess(&context, kEcAccessReadData, 0, 0, &byte), EFI_DEVICE_ERROR);
    EXPECT_EQ(byte, 0x5A);
  });
  EXPECT_EQ(CountIo(absent.Machine(), sim::TraceKind::IoRead, 0x66), 4) << "one status read per operation";
  EXPECT_EQ(EcWrites(absent.Machine()), 0);

  // Not seen at entry, but answering now: the operations go through.
  test::MachineFixture late(Ec("none").Set("ec.latency_us", 0));
  late.RunToEnd([&] {
    EcPresent = 0;
    int context = 0;
    uint8_t first = 0, second = 0;
    EXPECT_EQ(EcAccess(&context, kEcAccessSendCommand, 0x0D, 0, nullptr), EFI_SUCCESS);
    EXPECT_EQ(EcAccess(&context, kEcAccessReadData, 0, 0, &first), EFI_SUCCESS);
    EXPECT_EQ(EcAccess(&context, kEcAccessReadData, 0, 0, &second), EFI_SUCCESS);
    EXPECT_EQ(first, 0x06);
    EXPECT_EQ(second, 0x42);
  });
}

TEST(EcPort, ReplyAlreadyWaitingIsReadWithoutDelay) {
  test::MachineFixture fixture(Ec("none").Set("ec.latency_us", 0));
  uint8_t byte = 0;
  fixture.RunToEnd([&] {
    EcPresent = 1;
    ASSERT_EQ(EcSendCommand(0x0D), EFI_SUCCESS);
    ASSERT_EQ(EcReadData(&byte), EFI_SUCCESS);
  });
  EXPECT_EQ(byte, 0x06);
  EXPECT_TRUE(fixture.Machine().Waits().empty()) << "no poll, no delay";
}

// A read with no byte to store into is refused too, before the controller is asked for anything: the byte
// it would take from the data port would be written through a null pointer.
TEST(EcAccess, RefusesNullContextUnknownOperationsAndNullReadOutputWithoutTouchingPorts) {
  struct Case {
    bool context;
    uint32_t operation;
    EFI_STATUS expected;
    bool output = true;
  };
  const Case cases[] = {{false, 1, EFI_OUT_OF_RESOURCES},
                        {false, 3, EFI_OUT_OF_RESOURCES},
                        {false, 7, EFI_OUT_OF_RESOURCES},
                        {true, 0, EFI_DEVICE_ERROR},
                        {true, 4, EFI_DEVICE_ERROR},
                        {true, 0xFFFFFFFF, EFI_DEVICE_ERROR},
                        {true, 3, EFI_INVALID_PARAMETER, false},
                        {false, 3, EFI_OUT_OF_RESOURCES, false}};
  for (const Case& c : cases) {
    test::MachineFixture fixture(test::PlatformBuilder::Default());
    int context = 0;
    uint8_t byte = 0;
    EFI_STATUS status = 0;
    fixture.RunToEnd([&] {
      EcPresent = 0;  // even the presence test would touch port 0x66
      status = EcAccess(c.context ? &context : nullptr, c.operation, 0x0D, 0, c.output ? &byte : nullptr);
    });
    EXPECT_EQ(status, c.expected) << c.context << " " << c.operation << " " << c.output;
    EXPECT_EQ(CountIo(fixture.Machine(), sim::TraceKind::IoRead, 0x66), 0);
  }
}

TEST(EcAccess, LaterModuleReadsTheBoardReplyThroughThePublishedCallback) {
  const auto result = test::Boot(test::PlatformBuilder::Default().Set("ec.board_reply", "[0x0E, 0x09]"));
  ASSERT_EQ(result.outcome, sim::Outcome::Published) << result.detail;
  const auto calls = result.devices["ec_client"]["calls"];
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["command_status"], "0x0");
  EXPECT_EQ(calls[0]["bytes"], nlohmann::json::array({"0x0e", "0x09"}));
}

TEST(EcCommand, RefusesBeforeAnyPortAccess) {
  struct Case {
    uint8_t command;
    bool buffer;
    bool size;
    uint8_t count;
    EFI_STATUS expected;
    uint8_t countAfter;
  };
  const Case cases[] = {
      {0x04, false, false, 0, EFI_UNSUPPORTED, 0},       // in the table, not implemented
      {0x07, true, true, 2, EFI_UNSUPPORTED, 2},         // no row at all
      {0x0D, true, false, 0, EFI_INVALID_PARAMETER, 0},  // needs a count
      {0x0D, false, true, 2, EFI_INVALID_PARAMETER, 2},  // needs a buffer
      {0x0D, true, true, 1, EFI_BUFFER_TOO_SMALL, 2},    // the needed count is handed back
      {0x2F, true, true, 1, EFI_BUFFER_TOO_SMALL, 2},    // two input bytes
      {0x80, true, true, 0, EFI_BUFFER_TOO_SMALL, 1},    // one in, one out: the larger is needed
  };
  for (const Case& c : cases) {
    test::MachineFixture fixture(test::PlatformBuilder::Default());
    uint8_t buffer[4] = {};
    uint8_t count = c.count;
    EFI_STATUS status = 0;
    fixture.RunToEnd([&] {
      EcPresent = 1;
      status = EcCommand(c.command, c.buffer ? buffer : nullptr, c.size ? &count : nullptr);
    });
    EXPECT_EQ(status, c.expected) << std::hex << int(c.command);
    if (c.size) {
      EXPECT_EQ(count, c.countAfter) << std::hex << int(c.command);
    }
    EXPECT_EQ(CountIo(fixture.Machine(), sim::TraceKind::IoRead, 0x66), 0);
    EXPECT_EQ(EcWrites(fixture.Machine()), 0);
  }
}

TEST(EcCommand, MovesTheTableBytesEachWay) {
  test::MachineFixture fixture(test::PlatformBuilder::Default());
  fixture.RunToEnd([&] {
    EcPresent = 1;
    EXPECT_EQ(EcCommand(0x22, nullptr, nullptr), EFI_SUCCESS) << "no data bytes: null buffers accepted";
    uint8_t reply[3] = {0, 0, 0x77};
    uint8_t count = 3;
    EXPECT_EQ(EcCommand(0x0D, reply, &count), EFI_SUCCESS);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(reply[0], 0x06);
    EXPECT_EQ(reply[1], 0x42);
    EXPECT_EQ(reply[2], 0x77);
    uint8_t input[2] = {0xA1, 0xB2};
    count = 2;
    EXPECT_EQ(EcCommand(0x2F, input, &count), EFI_SUCCESS);
  });
  const auto report = fixture.Report("ec");
  EXPECT_EQ(report["commands"], nlohmann::json::array({"0x22", "0x0d", "0x2f"}));
  // The last data byte is still waiting to be taken when the command returns.
  EXPECT_EQ(report["data_written"], nlohmann::json::array({"0xa1"}));
  EXPECT_EQ(report["host_writes"], 5);
}

TEST(BoardIdentity, CodesFollowTheBoardTable) {
  struct Case {
    uint8_t boardId;
    uint8_t family, variant, kind;
  };
  const Case cases[] = {
      {0x21, 1, 2, 8}, {0x22, 0, 0, 0}, {0x23, 1, 2, 8}, {0x09, 1, 1, 8}, {0x45, 1, 1, 2}, {0x46, 2, 1, 2},
      {0x44, 1, 1, 0}, {0x51, 2, 1, 0}, {0x14, 1, 2, 2}, {0x00, 0, 0, 0}, {0xFE, 0, 0, 0},
  };
  for (const Case& c : cases) {
    test::MachineFixture fixture(
        test::PlatformBuilder::Default().Set("ec.board_reply", fmt::format("[0x00, {:#x}]", c.boardId)));
    uint8_t boardId = 0x99, family = 0x99, variant = 0x99, kind = 0x99;
    fixture.RunToEnd([&] {
      EcPresent = 1;
      EXPECT_EQ(GetBoardIdentity(&boardId, &family, &variant, &kind), EFI_SUCCESS);
    });
    EXPECT_EQ(boardId, c.boardId);
    EXPECT_EQ((std::array<int, 3>{family, variant, kind}), (std::array<int, 3>{c.family, c.variant, c.kind}))
        << std::hex << int(c.boardId);
  }
}

TEST(BoardIdentity, BoardIdFFTakesEverythingFromPcd) {
  // An EC that reports 0xFF, and an EC query switched off by PCD token 6, end the same way.
  for (const bool switchedOff : {false, true}) {
    test::MachineFixture fixture(test::PlatformBuilder::Default()
                                     .Set("ec.board_reply", "[0x00, 0xFF]")
                                     .Set("pcd.ec_board_id_disable", switchedOff ? 0xFF : 0x00)
                                     .Set("pcd.board_id", 0x45)
                                     .Set("pcd.kind_code", 6)
                                     .Set("pcd.variant_code", 3)
                                     .Set("pcd.family_code", 5));
    uint8_t boardId = 0, family = 0, variant = 0, kind = 0;
    fixture.RunToEnd([&] {
      EcPresent = 1;
      GetBoardIdentity(&boardId, &family, &variant, &kind);
    });
    EXPECT_EQ(boardId, 0x45);
    EXPECT_EQ((std::array<int, 3>{family, variant, kind}), (std::array<int, 3>{5, 3, 6}));
    EXPECT_EQ(EcWrites(fixture.Machine()), switchedOff ? 0 : 1);
  }
}

TEST(BoardIdentity, ReadBoardIdSplitsTheReply) {
  struct Case {
    const char* reply;
    uint8_t boardId, fabId;
  };
  for (const Case c :
       {Case{"[0x06, 0x42]", 0x42, 3}, Case{"[0x0E, 0x09]", 0x09, 7}, Case{"[0xF1, 0x20]", 0x20, 0}}) {
    test::MachineFixture fixture(test::PlatformBuilder::Default().Set("ec.board_reply", c.reply));
    uint8_t boardId = 0, fabId = 0;
    fixture.RunToEnd([&] {
      EcPresent = 1;
      EXPECT_EQ(ReadBoardId(&boardId, &fabId), EFI_SUCCESS);
    });
    EXPECT_EQ(boardId, c.boardId) << c.reply;
    EXPECT_EQ(fabId, c.fabId) << c.reply;
  }
  // Switched off: both 0xFF and no port touched; absent: an error and nothing written.
  test::MachineFixture off(test::PlatformBuilder::Default().Set("pcd.ec_board_id_disable", 0xFF));
  test::MachineFixture absent(Ec("absent"));
  for (auto* fixture : {&off, &absent}) {
    uint8_t boardId = 0x11, fabId = 0x22;
    EFI_STATUS status = 0;
    fixture->Run([&] {
      EcPresent = 0;
      status = ReadBoardId(&boardId, &fabId);
    });
    if (fixture == &off) {
      EXPECT_EQ(status, EFI_UNSUPPORTED);
      EXPECT_EQ(boardId, 0xFF);
      EXPECT_EQ(fabId, 0xFF);
      EXPECT_EQ(CountIo(off.Machine(), sim::TraceKind::IoRead, 0x66), 0);
    } else {
      EXPECT_EQ(status, EFI_DEVICE_ERROR);
      EXPECT_EQ(boardId, 0x11);
      EXPECT_EQ(fabId, 0x22);
    }
  }
}

// Bytes an earlier user left in the output buffer are dropped before the command, up to the drain limit;
// they never become the board id. An output buffer still full after the limit fails the command before it
// is sent: a stale byte would be read as the reply.
TEST(BoardIdentity, StaleOutputIsDroppedBeforeTheBoardIdCommand) {
  struct Case {
    const char* stale;
    EFI_STATUS status;
    uint8_t boardId, fabId;
    int dropped;
  };
  const Case cases[] = {
      {"[]", EFI_SUCCESS, 0x42, 3, 0},
      {"[0x5A]", EFI_SUCCESS, 0x42, 3, 1},
      {"[0x5A, 0x77]", EFI_SUCCESS, 0x42, 3, 2},
      {"[1, 2, 3, 4, 5, 6, 7, 8]", EFI_SUCCESS, 0x42, 3, 8},
      // Beyond the limit the drain gives up, and so does the command: neither id is written.
      {"[1, 2, 3, 4, 5, 6, 7, 8, 0x0E]", EFI_DEVICE_ERROR, 0xAA, 0xBB, 8},
      {"[0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B]", EFI_DEVICE_ERROR, 0xAA, 0xBB, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stale);
    test::MachineFixture fixture(test::PlatformBuilder::Default().Set("ec.stale_output", c.stale));
    uint8_t boardId = 0xAA, fabId = 0xBB;
    fixture.RunToEnd([&] {
      EcPresent = 1;
      EXPECT_EQ(ReadBoardId(&boardId, &fabId), c.status);
    });
    EXPECT_EQ(boardId, c.boardId);
    EXPECT_EQ(fabId, c.fabId);
    const int replyReads = c.status == EFI_SUCCESS ? 2 : 0;
    EXPECT_EQ(CountIo(fixture.Machine(), sim::TraceKind::IoRead, 0x62), c.dropped + replyReads);
    if (c.status != EFI_SUCCESS) {
      EXPECT_EQ(fixture.Report("ec")["commands"].size(), 0u) << "nothing sent";
    }
  }
}

// Recovery mode clears the field for board 0x42 only when the board id is read right: a stale byte is
// dropped; with more than the drain takes (board id 0x06 read from the stale bytes, reported as success)
// the command fails and the pass takes the configured board id, 0x42 on this platform. The later module
// then reads its own reply.
TEST(BoardIdentity, StaleBytesChangeNothingThePassPublishes) {
  for (const char* stale : {"[0x5A]", "[0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59]"}) {
    SCOPED_TRACE(stale);
    const auto result = test::Boot(test::PlatformBuilder::Default()
                                       .Set("boot.mode", 0x20)
                                       .SetupByte(0x86D, 3)
                                       .Set("ec.board_reply", "[0x06, 0x42]")
                                       .Set("ec.stale_output", stale));
    ASSERT_EQ(result.outcome, sim::Outcome::Published) << result.detail;
    const auto* feature = result.Block<ProcessorFeatureBlock>("ProcessorFeatureBlock");
    ASSERT_NE(feature, nullptr);
    EXPECT_EQ((feature->Flags >> 20) & 3, 0u);
    EXPECT_EQ(result.devices["ec_client"]["calls"].at(0)["bytes"], nlohmann::json::array({"0x06", "0x42"}));
    EXPECT_EQ(result.devices["ec"]["stale_left"], 0);
  }
}

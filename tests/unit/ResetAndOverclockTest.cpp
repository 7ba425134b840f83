/*
 * Runs the policy module against a simulated platform and checks how it handles a pending reset,
 * the watchdog, the overclocking block and the ratio override in MSR 0x194. Most tests boot a
 * configured platform and judge it by the outcome, the published blocks, the device reports and
 * the machine's event trace. The others call one function inside a MachineFixture with a
 * hand-filled Setup buffer, which isolates it from the rest of the boot. Together the cases fix an
 * order: watchdog status first, then the pending-reset check, then the ratio override. A failure
 * or reset at one stage must leave no trace of the later ones.
 */
#include <gtest/gtest.h>

#include "MachineFixture.h"
#include "ec/EcPort.h"
#include "frame/ResetHandling.h"
#include "policy/ProcessorPolicy.h"

namespace {

// A missing block reads as all ones, so bits 20 and 21 come out as 3 and a case that expects them
// cleared cannot pass merely because nothing was published.
uint32_t PublishedFeatureFlags(const sim::BootResult& result) {
  const auto* feature = result.Block<ProcessorFeatureBlock>("ProcessorFeatureBlock");
  return feature == nullptr ? 0xFFFFFFFF : feature->Flags;
}

// Whether the module waited the 2 ms settle delay (no other wait of the boot is that long).
bool SettleDelayTaken(const sim::Machine& machine) {
  // Event values of spans are in nanoseconds, so 2 ms is 2'000'000. The comparison is a lower
  // bound because a wait may overrun what was asked.
  for (const auto& event : machine.Events()) {
    if (event.kind == sim::TraceKind::Span && event.detail == "delay" && event.value >= 2'000'000)
      return true;
  }
  return false;
}

// Gives the values written to one MSR in trace order. An empty result means the register was not
// written, which the tests use as proof that the ratio override did not run.
std::vector<uint64_t> MsrWrites(const sim::Machine& machine, uint32_t index) {
  std::vector<uint64_t> values;
  for (const auto& event : machine.Events()) {
    if (event.kind == sim::TraceKind::MsrWrite && event.address == index) values.push_back(event.value);
  }
  return values;
}
int MsrReads(const sim::Machine& machine, uint32_t index) {
  int count = 0;
  // Each comparison yields 0 or 1, so the sum is the number of reads of this MSR.
  for (const auto& event : machine.Events())
    count += event.kind == sim::TraceKind::MsrRead && event.address == index;
  return count;
}

}  // namespace

// Setup byte 0x86D is 3 in each case and shows up in bits 20 and 21 of the feature flags, so a 0
// there can come only from the recovery rule and not from the input.
TEST(PolicyPass, RecoveryModeClearsTheFieldOnlyForBoards42To44) {
  struct Case {
    uint32_t bootMode;
    const char* reply;  // null: no EC, the board id comes from PCD token 7
    uint8_t pcdBoardId;
    bool cleared;
  };
  // The second byte of the reply is the board id. Boards 0x41 and 0x45 sit just outside the range
  // and keep the field; board 0x43 in modes 0x00 and 0x11 shows that the board alone is not
  // enough. The last two rows repeat one board inside and one outside the range with the id taken
  // from the PCD.
  const Case cases[] = {
      {0x20, "[0x00, 0x42]", 0x00, true},  {0x20, "[0x00, 0x43]", 0x00, true},
      {0x20, "[0x00, 0x44]", 0x00, true},  {0x20, "[0x00, 0x41]", 0x00, false},
      {0x20, "[0x00, 0x45]", 0x00, false}, {0x00, "[0x00, 0x43]", 0x00, false},
      {0x11, "[0x00, 0x43]", 0x00, false}, {0x20, nullptr, 0x42, true},
      {0x20, nullptr, 0x45, false},
  };
  for (const Case& c : cases) {
    auto builder = test::PlatformBuilder::Default()
                       .Set("boot.mode", c.bootMode)
                       .SetupByte(0x86D, 3)
                       .Set("pcd.board_id", c.pcdBoardId);
    if (c.reply != nullptr) {
      builder.Set("ec.board_reply", c.reply);
    } else {
      // Settings are passed as literal text, so a string value needs its own inner quotes, while
      // arrays, numbers and booleans go in bare.
      builder.Set("ec.fault", "\"absent\"");
    }
    const auto result = test::Boot(builder);
    // ASSERT leaves the whole test, so the first case that does not publish also stops the cases
    // after it.
    ASSERT_EQ(result.outcome, sim::Outcome::Published) << result.detail;
    EXPECT_EQ((PublishedFeatureFlags(result) >> 20) & 3, c.cleared ? 0u : 3u)
        << "mode " << c.bootMode << " board " << (c.reply ? c.reply : "pcd") << " " << int(c.pcdBoardId);
  }
}

// The comparison is made at 64 bits with the address zero-extended, so a field that kept just the
// low half of an address above 4 GiB, or sign-extended it, would not match.
TEST(PolicyPass, EcAccessCallbackIsPublishedAsA32BitAddress) {
  const auto result = test::Boot(test::PlatformBuilder::Default());
  const auto* feature = result.Block<ProcessorFeatureBlock>("ProcessorFeatureBlock");
  ASSERT_NE(feature, nullptr);
  EXPECT_EQ(feature->EcAccessCallback, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&EcAccess)));
}

// Each row changes one condition of the pending-reset check: the CMOS flag, the two reply words,
// the mailbox status, whether the reply reaches the buffer, and which services exist.
TEST(PendingReset, ResetsOnlyWithCmosFlagAndReplyBit) {
  struct Case {
    const char* name;
    uint8_t cmosFlag;
    uint32_t word0, word1;
    EFI_STATUS mailboxStatus;
    // Independent of mailboxStatus, so a failing exchange can be tried both with the buffer left
    // alone and with the reply already written into it.
    bool writeReply;
    bool mailboxPresent;
    bool resetPresent;
    sim::Outcome outcome;
    // Mailbox requests expected. Zero proves that the check stopped before the exchange, as it
    // must when the CMOS flag is clear.
    int requests;
  };
  using sim::Outcome;
  // Any nonzero flag starts the exchange, so 0x80 acts like 1. After that bit 0 of the second
  // reply word decides: 1 resets, 0 and 2 do not, and the first word has no say. The returned
  // status does not decide either: with EFI_DEVICE_ERROR a written reply of 1 still resets, while
  // an untouched buffer lets the boot publish.
  const Case cases[] = {
      {"flag clear", 0, 0, 1, 0, true, true, true, Outcome::Published, 0},
      {"pending", 1, 0, 1, 0, true, true, true, Outcome::Reset, 1},
      {"flag 0x80, pending", 0x80, 0, 1, 0, true, true, true, Outcome::Reset, 1},
      {"not pending", 1, 0, 0, 0, true, true, true, Outcome::Published, 1},
      {"other bit only", 1, 0, 2, 0, true, true, true, Outcome::Published, 1},
      {"result code set, bit still decides", 1, 0x01000000, 1, 0, true, true, true, Outcome::Reset, 1},
      {"failed exchange, buffer untouched", 1, 0, 1, EFI_DEVICE_ERROR, false, true, true, Outcome::Published,
       1},
      {"failed status, reply written", 1, 0, 1, EFI_DEVICE_ERROR, true, true, true, Outcome::Reset, 1},
      {"no mailbox", 1, 0, 1, 0, true, false, true, Outcome::Published, 0},
      {"no reset service: dead loop", 1, 0, 1, 0, true, true, false, Outcome::Halted, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = test::Boot(test::PlatformBuilder::Default()
                                       .Set("cmos.bytes.0x12", c.cmosFlag)
                                       .Set("mailbox.reply", fmt::format("[{:#x}, {:#x}]", c.word0, c.word1))
                                       .Set("mailbox.status", c.mailboxStatus)
                                       .Set("mailbox.write_reply", c.writeReply ? "true" : "false")
                                       .Set("mailbox.present", c.mailboxPresent ? "true" : "false")
                                       .Set("platform_reset.present", c.resetPresent ? "true" : "false"));
    EXPECT_EQ(result.outcome, c.outcome) << result.detail;
    const auto& devices = result.devices;
    if (c.mailboxPresent) {
      // Must be an ASSERT: the request at index 0 is read below, and with a wrong count it might
      // not exist.
      ASSERT_EQ(devices["mailbox"]["requests"].size(), static_cast<size_t>(c.requests));
      if (c.requests == 1) {
        const auto request = devices["mailbox"]["requests"][0];
        // The request is two 32-bit words, which is why both the length sent and the reply length
        // offered are 8 bytes.
        EXPECT_EQ(request["words"], nlohmann::json::array({"0x1f1", "0x0"}));
        EXPECT_EQ(request["length"], 8);
        EXPECT_EQ(request["reply_length_in"], 8);
        EXPECT_EQ(request["device"], 0);
        EXPECT_EQ(request["host"], 0);
        EXPECT_EQ(request["target"], 7);
      }
    }
    // Reset and dead loop share these checks because both leave the pass at the same point: the
    // watchdog is already armed with 60, but no block is published and MSR 0x194 is untouched. In
    // the dead loop the armed watchdog is what can still end the wait.
    if (c.outcome == Outcome::Reset || c.outcome == Outcome::Halted) {
      EXPECT_EQ(result.publications, 0u) << "nothing published";
      EXPECT_EQ(devices["watchdog"]["armed"], 60);
      EXPECT_TRUE(MsrWrites(*result.machine, 0x194).empty()) << "reset comes before the ratio change";
    }
    if (c.outcome == Outcome::Reset) {
      EXPECT_EQ(devices["platform_reset"]["reset_type"], 1);
      EXPECT_EQ(devices["platform_reset"]["this_matches"], true);
    }
  }
}

// Both starting states are needed. With interrupts enabled at the start the test shows they are
// masked during the read; with them disabled it shows that the function restores the earlier state
// rather than simply enabling them.
TEST(PendingReset, CmosReadMasksInterruptsAndRestoresThem) {
  for (const bool enabled : {false, true}) {
    test::MachineFixture fixture(test::PlatformBuilder::Default()
                                     .Set("cpu.interrupts_enabled", enabled ? "true" : "false")
                                     .Set("cmos.bytes.0x12", 0x5A));
    uint8_t flag = 0;
    fixture.RunToEnd([&] { flag = ReadResetRequestCmos(); });
    // 0x5A rather than 1 shows that the raw CMOS byte is returned, not a value reduced to true or
    // false.
    EXPECT_EQ(flag, 0x5A);
    const auto reads = fixture.Report("cmos")["reads"];
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0]["index"], "0x12");
    EXPECT_EQ(reads[0]["interrupts_enabled"], false);
    EXPECT_EQ(fixture.Machine().InterruptsEnabled(), enabled);
  }
}

// A reset is made pending and Setup word 0x3EC is nonzero on purpose. Publishing instead of
// resetting shows that the reset check was skipped, and Word0A staying 0 instead of 0x34 shows
// that the overclocking fields were not filled.
TEST(Watchdog, NonzeroStatusKeepsOverclockingOff) {
  const auto result = test::Boot(test::PlatformBuilder::Default()
                                     .Set("watchdog.status", 2)
                                     .Set("cmos.bytes.0x12", 1)
                                     .Set("mailbox.reply", "[0, 1]")
                                     .SetupByte(0x3EC, 0x34));
  ASSERT_EQ(result.outcome, sim::Outcome::Published) << result.detail;
  const auto* overclock = result.Block<OverclockBlock>("OverclockBlock");
  ASSERT_NE(overclock, nullptr);
  EXPECT_EQ(overclock->Flags & 0x4, 0u);
  EXPECT_EQ(overclock->Word0A, 0u) << "overclocking fields not filled";
  const auto& devices = result.devices;
  EXPECT_EQ(devices["watchdog"]["armed"], false);
  // The cmos entry may be missing from the report when nothing touched the device, so an empty
  // object stands in for it and the lookup still works.
  EXPECT_FALSE(devices.value("cmos", nlohmann::json::object()).contains("reads")) << "no pending-reset check";
  EXPECT_TRUE(MsrWrites(*result.machine, 0x194).empty());
}

// The watchdog is there so that a hang caused by a new ratio ends in a reset: without it overclocking and
// the ratio override stay off, whatever Setup asks, while the pending-reset check still runs.
TEST(Watchdog, MissingWatchdogKeepsOverclockingOffAndStillChecksTheReset) {
  for (const bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "reset pending" : "no reset pending");
    const auto result = test::Boot(test::PlatformBuilder::Default()
                                       .Set("watchdog.present", "false")
                                       .Set("cmos.bytes.0x12", pending ? 1 : 0)
                                       .Set("mailbox.reply", "[0, 1]")
                                       .SetupByte(0x2E4, 1)
                                       .SetupByte(0x3EC, 0x34));
    EXPECT_TRUE(result.devices["cmos"].contains("reads")) << "the pending-reset check runs";
    if (pending) {
      EXPECT_EQ(result.outcome, sim::Outcome::Reset) << result.detail;
      EXPECT_EQ(result.publications, 0u);
      // A reset ends the boot before publication, so there is no overclocking block to examine in
      // this case.
      continue;
    }
    ASSERT_EQ(result.outcome, sim::Outcome::Published) << result.detail;
    const auto* overclock = result.Block<OverclockBlock>("OverclockBlock");
    ASSERT_NE(overclock, nullptr);
    EXPECT_EQ(overclock->Flags & 0x4, 0u);
    EXPECT_EQ(overclock->Word0A, 0u) << "overclocking fields not filled";
    EXPECT_TRUE(MsrWrites(*result.machine, 0x194).empty()) << "no ratio override without a watchdog";
  }
}

// A pending reset with neither the reset service nor the watchdog: nothing could end a wait, so the module
// does not wait. It asks to be called when the reset service arrives and resets then; meanwhile the pass
// goes on with overclocking off (the reset comes before any overclocking) and publishes.
TEST(PendingReset, WithNeitherResetServiceNorWatchdogTheResetWaitsForTheService) {
  // Both rows have no reset service during the pass. They differ in whether it arrives afterwards,
  // which decides whether the deferred reset takes place.
  const struct {
    const char* install;
    sim::Outcome outcome;
  } cases[] = {
      {"after_pass", sim::Outcome::Reset},
      {"never", sim::Outcome::Published},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.install);
    const auto result = test::Boot(test::PlatformBuilder::Default()
                                       .Set("watchdog.present", "false")
                                       .Set("ppis.platform_reset.install", fmt::format("\"{}\"", c.install))
                                       .Set("cmos.bytes.0x12", 1)
                                       .Set("mailbox.reply", "[0, 1]")
                                       .SetupByte(0x2E4, 1));
    EXPECT_EQ(result.outcome, c.outcome) << result.detail;
    // Unlike a reset taken during the pass, which leaves 0 publications, the deferred one comes
    // after the blocks are out, so both rows expect exactly one.
    EXPECT_EQ(result.publications, 1u);
    EXPECT_EQ(result.status, EFI_SUCCESS);
    const auto* overclock = result.Block<OverclockBlock>("OverclockBlock");
    ASSERT_NE(overclock, nullptr);
    EXPECT_EQ(overclock->Flags & 0x4, 0u);
    EXPECT_TRUE(MsrWrites(*result.machine, 0x194).empty());
    if (c.outcome == sim::Outcome::Reset) {
      EXPECT_EQ(result.devices["platform_reset"]["reset_type"], 1);
      EXPECT_EQ(result.devices["platform_reset"]["this_matches"], true);
    }
  }
}

// With overclocking off in Setup byte 0x2E4 the CMOS flag is still read, yet the watchdog stays
// unarmed: reading the flag does not by itself arm it.
TEST(Watchdog, ZeroStatusWithOverclockingOffChecksResetOnly) {
  const auto result = test::Boot(test::PlatformBuilder::Default().SetupByte(0x2E4, 0));
  ASSERT_EQ(result.outcome, sim::Outcome::Published) << result.detail;
  const auto& devices = result.devices;
  EXPECT_TRUE(devices["cmos"].contains("reads"));
  EXPECT_EQ(devices["watchdog"]["armed"], false);
  EXPECT_TRUE(MsrWrites(*result.machine, 0x194).empty());
}

TEST(RatioOverride, WritesOnlyBits8To16OfMsr194) {
  struct Case {
    uint8_t enable;
    uint8_t ratio;
    uint64_t before;
    // Empty means that the MSR must be neither written nor read.
    std::optional<uint64_t> written;
  };
  // The ratio replaces bits 8 to 15 and bit 16 is set; all other bits survive. From 0x0001FF33
  // with ratio 0x2A, the byte FF becomes 2A and gives 0x00012A33. The second row has high bits set
  // to catch a write that drops the upper half. Ratio 0 is still written, as bit 16 alone,
  // 0x00010000; it is the enable byte that turns the override off.
  const Case cases[] = {
      {1, 0x2A, 0x0001FF33, 0x00012A33},
      {1, 0x2A, 0x7BCD0000FFFFFFFFull, 0x7BCD0000FFFF2AFFull},
      {1, 0x00, 0x00000000, 0x00010000},
      {0, 0x2A, 0x0001FF33, std::nullopt},
  };
  for (const Case& c : cases) {
    test::MachineFixture fixture(test::PlatformBuilder::Default().Msr(0x194, c.before));
    // The buffer must reach past the highest Setup offset the function reads, such as the delay
    // permission at 0x954 (2388). Zero filling leaves that permission off here.
    uint8_t setup[4000] = {};
    setup[0x2E6] = c.enable;
    setup[0x2E7] = c.ratio;
    fixture.RunToEnd([&] { ApplyRatioOverride(setup); });
    const auto writes = MsrWrites(fixture.Machine(), 0x194);
    if (c.written) {
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0], *c.written) << std::hex << c.before;
      // One read before the one write: the untouched bits come from the current register value.
      EXPECT_EQ(MsrReads(fixture.Machine(), 0x194), 1);
    } else {
      EXPECT_TRUE(writes.empty());
      EXPECT_EQ(MsrReads(fixture.Machine(), 0x194), 0);
    }
    // Either way the watchdog is armed first and the board identity is read.
    EXPECT_EQ(fixture.Report("watchdog")["armed"], 60);
    EXPECT_EQ(fixture.Report("ec")["commands"], nlohmann::json::array({"0x0d"}));
  }
}

// The delay needs permission in Setup byte 0x954 and a board whose family, variant and kind codes
// qualify.
TEST(RatioOverride, SettleDelayFollowsTheBoardCodes) {
  struct Case {
    const char* name;
    const char* reply;  // null: no EC
    uint8_t pcdBoardId, pcdKind, pcdVariant, pcdFamily;
    uint8_t delayAllowed;
    bool delay;
  };
  // Variant 1 with kind 0 or 8 waits in families 1, 2, 3 and 5; family 4, kind 6 and variant 2 do
  // not. With 0xFF as the board byte of the reply, the three codes come from the PCD values, so
  // rows with the same reply can differ. A board that is not known gets codes of 0 and no delay.
  const Case cases[] = {
      {"family 2 variant 1 kind 0", "[0x06, 0x42]", 0, 0, 0, 0, 1, true},
      {"setup forbids", "[0x06, 0x42]", 0, 0, 0, 0, 0, false},
      {"family 1 variant 1 kind 0", "[0x00, 0x44]", 0, 0, 0, 0, 1, true},
      {"family 1 variant 1 kind 8", "[0x00, 0x09]", 0, 0, 0, 0, 1, true},
      {"variant 2", "[0x00, 0x01]", 0, 0, 0, 0, 1, false},
      {"unknown board: codes 0", "[0x00, 0x22]", 0, 0, 0, 0, 1, false},
      {"PCD family 5 variant 1 kind 0", "[0x00, 0xFF]", 0x30, 0, 1, 5, 1, true},
      {"PCD family 3", "[0x00, 0xFF]", 0x30, 0, 1, 3, 1, true},
      {"PCD family 4", "[0x00, 0xFF]", 0x30, 0, 1, 4, 1, false},
      {"PCD kind 6", "[0x00, 0xFF]", 0x30, 6, 1, 1, 1, false},
      // Without an EC the board id is preset from PCD token 7: 0x42 is family 2, so the delay happens.
      {"no EC, PCD board 0x42", nullptr, 0x42, 0, 0, 0, 1, true},
      {"no EC, PCD board 0x01", nullptr, 0x01, 0, 0, 0, 1, false},
  };
  for (const Case& c : cases) {
    auto builder = test::PlatformBuilder::Default()
                       .Set("pcd.board_id", c.pcdBoardId)
                       .Set("pcd.kind_code", c.pcdKind)
                       .Set("pcd.variant_code", c.pcdVariant)
                       .Set("pcd.family_code", c.pcdFamily);
    if (c.reply != nullptr) {
      builder.Set("ec.board_reply", c.reply);
    } else {
      builder.Set("ec.fault", "\"absent\"");
    }
    test::MachineFixture fixture(builder);
    uint8_t setup[4000] = {};
    setup[0x954] = c.delayAllowed;
    fixture.RunToEnd([&] {
      // In a full boot the module's entry records this global. Here the function is called
      // directly, so the test sets it to agree with the simulated EC, and does so inside the run,
      // just before the call.
      EcPresent = c.reply != nullptr ? 1 : 0;
      ApplyRatioOverride(setup);
    });
    EXPECT_EQ(SettleDelayTaken(fixture.Machine()), c.delay) << c.name;
  }
}

TEST(RatioOverride, DefaultPlatformTakesTheSettleDelay) {
  const auto result = test::Boot(test::PlatformBuilder::Default());
  ASSERT_EQ(result.outcome, sim::Outcome::Published) << result.detail;
  EXPECT_TRUE(SettleDelayTaken(*result.machine));
  // Ratio 0x2A shifted left by 8 is 0x2A00, and bit 16 makes it 0x12A00. Comparing whole vectors
  // also requires that the boot writes the register exactly once.
  EXPECT_EQ(MsrWrites(*result.machine, 0x194), std::vector<uint64_t>{0x12A00});
  EXPECT_EQ(result.devices["watchdog"]["armed"], 60);
}

TEST(PolicyPass, EntryRecordsWhetherTheEcAnswers) {
  for (const bool absent : {false, true}) {
    const auto result =
        test::Boot(test::PlatformBuilder::Default().Set("ec.fault", absent ? "\"absent\"" : "\"none\""));
    // The global keeps its value after the boot returns, so it can be read here. An absent EC must
    // be recorded as 0 without stopping publication.
    EXPECT_EQ(EcPresent, absent ? 0 : 1);
    ASSERT_EQ(result.outcome, sim::Outcome::Published) << result.detail;
  }
}

// The block holds two sets of values, each with a mode that picks which of two Setup words is
// copied, leaving the other field 0, and a sign that applies to the set's offset.
TEST(PolicyPass, OverclockingTableFollowsModeAndSign) {
  struct Case {
    const char* name;
    uint8_t enable;      // 0x2E4
    uint8_t firstMode;   // 0x3EE
    uint8_t firstSign;   // 0x3F5
    uint8_t secondMode;  // 0x909
    uint8_t secondSign;  // 0x90E
    uint32_t flagsLow9;  // Flags bits 0..8
    uint16_t word04, word06, word08, word0C, word0E, word10;
  };
  // First set: mode bit 0 set copies 0x1111 to Word06, clear copies 0x2222 to Word08. Second set:
  // mode 1 copies 0x4444 to Word0E, mode 0 copies 0x3333 to Word10. Sign 1 negates in 16 bits, so
  // 0x0064 becomes 0xFF9C and 0x0050 becomes 0xFFB0; signs 0 and 2 leave the value positive. The
  // modes appear in Flags bits 0 and 1, and bit 2 is set for enable 1 but not for enable 2.
  const Case cases[] = {
      {"mode 1 (only bit 0 counts), negative", 1, 3, 1, 0, 2, 0x1 | 0x4 | (0x15 << 3), 0xFF9C, 0x1111, 0,
       0x0050, 0, 0x3333},
      {"mode 0, positive; second set mode 1 negative", 1, 0, 2, 1, 1, 0x2 | 0x4 | (0x15 << 3), 0x0064, 0,
       0x2222, 0xFFB0, 0x4444, 0},
      {"enable 2: table filled, enable bit clear", 2, 1, 0, 0, 0, 0x1 | (0x15 << 3), 0x0064, 0x1111, 0,
       0x0050, 0, 0x3333},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = test::Boot(test::PlatformBuilder::Default()
                                       .SetupByte(0x2E4, c.enable)
                                       .SetupByte(0x3EE, c.firstMode)
                                       .SetupWord(0x3F1, 0x1111)
                                       .SetupWord(0x3EF, 0x2222)
                                       .SetupWord(0x3F3, 0x0064)
                                       .SetupByte(0x3F5, c.firstSign)
                                       .SetupWord(0x3EC, 0xABCD)
                                       .SetupWord(0xF8E, 0xFFD5)
                                       .SetupByte(0x909, c.secondMode)
                                       .SetupWord(0x90A, 0x4444)
                                       .SetupWord(0x90F, 0x3333)
                                       .SetupWord(0x90C, 0x0050)
                                       .SetupByte(0x90E, c.secondSign)
                                       .SetupByte(0x908, 0x5E)
                                       .SetupByte(0xC01, 0x6F));
    ASSERT_EQ(result.outcome, sim::Outcome::Published) << result.detail;
    const auto* block = result.Block<OverclockBlock>("OverclockBlock");
    ASSERT_NE(block, nullptr);
    // The low six bits of Setup word 0xFFD5 are 0x15 and appear at bits 3 to 8, hence the 0x15 <<
    // 3 in each row. The mask leaves the higher flag bits out of this check.
    EXPECT_EQ(block->Flags & 0x1FF, c.flagsLow9);
    EXPECT_EQ(block->Word04, c.word04);
    EXPECT_EQ(block->Word06, c.word06);
    EXPECT_EQ(block->Word08, c.word08);
    EXPECT_EQ(block->Word0A, 0xABCD);
    EXPECT_EQ(block->Word0C, c.word0C);
    EXPECT_EQ(block->Word0E, c.word0E);
    EXPECT_EQ(block->Word10, c.word10);
    EXPECT_EQ(block->Byte12, 0x5E);
    EXPECT_EQ(block->Byte13, 0x6F);
  }
}

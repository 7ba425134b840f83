// Where the enclave settings record comes from: the NVRAM variable first, else the hand-off block.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "MachineFixture.h"
#include "policy/ProcessorPolicy.h"
#include "security/Enclave.h"

namespace {

// Checks which source fills the enclave settings record, first by calling ReadEnclaveSettings
// directly and then through whole boots. Small builders produce TOML for a variable or a HOB whose
// bytes count upward, so the first byte tells which source was copied: 0x10 for the variable, 0x80
// for the HOB. ReadSettings makes the call on a buffer prefilled with this constant, and the
// helpers after it compare the record, the guard bytes behind it or the whole buffer. The last two
// tests boot with policy flags and look at the epoch words in the published block.
constexpr uint8_t kUntouched = 0xAA;
constexpr const char* kVariableGuid = "45B5ACB9-0359-49BE-ADB1-49377BD607F7";
constexpr const char* kHobGuid = "92224ADE-2DCC-414F-9AE0-6F803FAD5C69";

// `count` bytes first, first + 1, ...
std::string ByteList(uint8_t first, size_t count) {
  std::string list = "[";
  for (size_t i = 0; i < count; ++i)
    list += fmt::format("{}{:#x}", i ? ", " : "", static_cast<uint8_t>(first + i));
  return list + "]";
}
// The text ends in a newline, so a HOB table can be appended to it directly. The size sets how
// many data bytes the variable holds, which lets a test go past the 26-byte record.
std::string Variable(uint8_t first, size_t size) {
  return fmt::format("[[variable]]\nname = \"QivSetupVariable\"\nguid = \"{}\"\ndata = {}\n", kVariableGuid,
                     ByteList(first, size));
}
std::string Hob(uint8_t first, size_t size) {
  return fmt::format("[[hobs.guid]]\nname = \"{}\"\ndata = {}\n", kHobGuid, ByteList(first, size));
}

struct ReadResult {
  EFI_STATUS status;
  std::array<uint8_t, 32> bytes;  // the record and a guard area behind it
};

// The buffer is filled before the call, so a byte still reading 0xAA afterwards counts as not
// written. The test data stays clear of that value: the longest HOB runs from 0x80 to 0xA7.
ReadResult ReadSettings(const test::PlatformBuilder& platform) {
  test::MachineFixture fixture(platform);
  ReadResult result;
  result.bytes.fill(kUntouched);
  result.status = fixture.Run(
      [&] { return ReadEnclaveSettings(reinterpret_cast<EnclaveSetupRecord*>(result.bytes.data())); });
  return result;
}

bool RecordStartsAt(const ReadResult& result, uint8_t first) {
  for (size_t i = 0; i < kEnclaveSetupRecordSize; ++i) {
    if (result.bytes[i] != static_cast<uint8_t>(first + i)) return false;
  }
  return true;
}
// The guard is bytes 26 to 31, so a copy of a whole 30-byte variable would show here from byte 26
// on.
bool GuardUntouched(const ReadResult& result) {
  for (size_t i = kEnclaveSetupRecordSize; i < result.bytes.size(); ++i) {
    if (result.bytes[i] != kUntouched) return false;
  }
  return true;
}
bool RecordUntouched(const ReadResult& result) {
  for (uint8_t byte : result.bytes) {
    if (byte != kUntouched) return false;
  }
  return true;
}

TEST(EnclaveSettings, TheVariableWinsOverTheHob) {
  const ReadResult result = ReadSettings(test::DefaultWith(Variable(0x10, 26) + Hob(0x80, 32)));
  EXPECT_EQ(result.status, EFI_SUCCESS);
  EXPECT_TRUE(RecordStartsAt(result, 0x10));
  EXPECT_TRUE(GuardUntouched(result));
}

TEST(EnclaveSettings, WithoutTheVariableTheHobSuppliesTheFirst26Bytes) {
  const ReadResult result = ReadSettings(test::DefaultWith(Hob(0x80, 40)));
  EXPECT_EQ(result.status, EFI_SUCCESS);
  EXPECT_TRUE(RecordStartsAt(result, 0x80));
  EXPECT_TRUE(GuardUntouched(result));
}

TEST(EnclaveSettings, ATooLargeVariableFallsBackToTheHobWithoutOverrunningTheRecord) {
  const ReadResult result = ReadSettings(test::DefaultWith(Variable(0x10, 30) + Hob(0x80, 40)));
  EXPECT_EQ(result.status, EFI_SUCCESS);
  EXPECT_TRUE(RecordStartsAt(result, 0x80));
  EXPECT_TRUE(GuardUntouched(result));
}

TEST(EnclaveSettings, WithoutASourceTheRecordIsNotTouched) {
  // Each row lacks a usable source for its own reason: 30 bytes exceed the record, 16 and 24 fall
  // short of 26, and the last row has 32 bytes, enough for a record, so only its GUID can rule it
  // out.
  const struct {
    const char* what;
    std::string toml;
  } cases[] = {
      {"neither source", ""},
      {"a too-large variable and no HOB", Variable(0x10, 30)},
      {"a HOB too short for a record", Hob(0x80, 16)},
      {"a HOB one 8-byte unit short of a record", Hob(0x80, 24)},
      {"a HOB of another name",
       fmt::format("[[hobs.guid]]\nname = \"{}\"\ndata = {}\n", kVariableGuid, ByteList(0x80, 32))},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    const ReadResult result = ReadSettings(test::DefaultWith(row.toml));
    EXPECT_EQ(result.status, EFI_NOT_FOUND);
    EXPECT_TRUE(RecordUntouched(result));
  }
}

TEST(EnclaveSettings, WithoutTheVariableServiceTheHobIsNotConsulted) {
  // A 32-byte HOB is long enough for a record, so the missing service alone accounts for
  // EFI_NOT_FOUND.
  const ReadResult result =
      ReadSettings(test::DefaultWith(Hob(0x80, 32)).Set("variable_service.present", "false"));
  EXPECT_EQ(result.status, EFI_NOT_FOUND);
  EXPECT_TRUE(RecordUntouched(result));
}

// Epoch words at record offsets 10, 14, 18 and 22, little-endian.
TEST(EnclaveSettings, ThePassCopiesTheEpochWordsOnlyWhenThePolicyAsksForThem) {
  const auto asked = test::Boot(test::DefaultWith(Variable(0x10, 26)).PolicyFlags(0x20));
  ASSERT_EQ(asked.outcome, sim::Outcome::Published) << asked.detail;
  const auto* launch = asked.Block<LaunchSecurityBlock>("LaunchSecurityBlock");
  // The byte at offset n is 0x10 + n, so offsets 10 to 13 hold 0x1A to 0x1D and read as
  // 0x1D1C1B1A. The fourth word ends at offset 25, the record's last byte.
  EXPECT_EQ(launch->EnclaveEpoch[0], 0x1D1C1B1Au);
  EXPECT_EQ(launch->EnclaveEpoch[1], 0x21201F1Eu);
  EXPECT_EQ(launch->EnclaveEpoch[2], 0x25242322u);
  EXPECT_EQ(launch->EnclaveEpoch[3], 0x29282726u);

  const auto notAsked = test::Boot(test::DefaultWith(Variable(0x10, 26)).PolicyFlags(0x08));
  ASSERT_EQ(notAsked.outcome, sim::Outcome::Published) << notAsked.detail;
  for (uint32_t word : notAsked.Block<LaunchSecurityBlock>("LaunchSecurityBlock")->EnclaveEpoch)
    EXPECT_EQ(word, 0u);
}

TEST(EnclaveSettings, ThePassCopiesZerosWhenNoSourceExists) {
  // Sixteen bytes are too few for a record, so the read finds no source; the boot must still
  // publish, with the epoch words at zero.
  const auto result = test::Boot(test::DefaultWith(Hob(0x80, 16)).PolicyFlags(0x20));
  ASSERT_EQ(result.outcome, sim::Outcome::Published) << result.detail;
  for (uint32_t word : result.Block<LaunchSecurityBlock>("LaunchSecurityBlock")->EnclaveEpoch)
    EXPECT_EQ(word, 0u);
}

}  // namespace

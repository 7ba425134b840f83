/*
 * Checks how FillGuardDefaults and FillGuardFromSetup fill a FlashGuardBlock, by comparing its
 * areas byte for byte with images built here from literal offsets. The Image functions write the
 * expected fields into zeroed buffers, and the Of functions cut the matching ranges out of the
 * real block, so a misplaced or leftover byte shows as a mismatch. The fills run inside a
 * MachineFixture, whose platform description sets the PCD identifier and the failures to provoke.
 * Digests are compared with presets from the build settings or with SHA-256 results over table
 * bytes.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "MachineFixture.h"
#include "Sha256Peer.h"
#include "generated/BuildSettings.h"
#include "policy/FlashGuard.h"
#include "support/Sha256.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kDefaultIdentifier[8] = {'T', 'A', 'L', 'V', 'E', 'R', 'N', 0};
constexpr uint8_t kGuardRequested = 0x08;

// Byte images written from the documented offsets, independently of the module's structures.
void Put16(Bytes& bytes, size_t offset, uint16_t value) {
  bytes[offset] = static_cast<uint8_t>(value);
  bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}
void Put32(Bytes& bytes, size_t offset, uint32_t value) {
  // Low byte first: 0x808655AA at 0x2C becomes AA 55 86 80, whose last byte is the final one of
  // the 48-byte header. Nothing checks the offset, so four bytes must exist from it on.
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}
void PutBytes(Bytes& bytes, size_t offset, const uint8_t* source, size_t size) {
  std::memcpy(bytes.data() + offset, source, size);
}

// The inputs that make one expected table differ from another. The defaults describe a setup fill
// without the guard, so a test sets only what its case changes.
struct ExpectedTable {
  Bytes platformId = Bytes(kDefaultIdentifier, kDefaultIdentifier + 8);
  uint32_t dword7C = 0x780000;
  bool guarded = false;
  uint32_t flags84 = 0;
};

// The 680-byte table area as it must be.
Bytes TableImage(const ExpectedTable& expected) {
  Bytes table(680, 0);
  // The size ends right after the last dword in use: 0xB4 + 4 = 0xB8 with the guard, 0xAC + 4 =
  // 0xB0 without. It also sets how many bytes the digest covers.
  Put32(table, 0x00, expected.guarded ? 0xB8 : 0xB0);
  Put16(table, 0x04, 2);
  Put16(table, 0x06, 0);
  PutBytes(table, 0x08, expected.platformId.data(), expected.platformId.size());
  if (expected.guarded) PutBytes(table, 0x18, build_settings::kGuardKeyDigest, 32);
  Put32(table, 0x78, 2);
  Put32(table, 0x7C, expected.dword7C);
  Put32(table, 0x84, expected.flags84);
  if (expected.guarded) {
    table[0xA4] = 1;
    Put32(table, 0xA8, 0x60000);
    Put32(table, 0xAC, 0x33FFFF);
    Put32(table, 0xB0, 0x4C0000);
    Put32(table, 0xB4, 0x5FFFFF);
  } else {
    // Without the guard the dwords at 0xB0 and 0xB4 stay zero. They lie past the table size of
    // 0xB0, yet the comparison of all 680 bytes still requires them to be cleared.
    Put32(table, 0xA8, 0x580000);
    Put32(table, 0xAC, 0x58FFFF);
  }
  return table;
}

Bytes HeaderImage(const Bytes& platformId, uint32_t dword7C) {
  Bytes header(48, 0);
  Put16(header, 0x00, 2);
  PutBytes(header, 0x04, platformId.data(), platformId.size());
  Put16(header, 0x18, 2);
  Put32(header, 0x24, dword7C);
  Put32(header, 0x2C, 0x808655AA);
  return header;
}

Bytes AttributeImage(bool guarded) {
  Bytes attributes(24, 0);
  Put16(attributes, 0x00, 1);
  if (guarded) {
    Put16(attributes, 0x02, 0x1D);
    Put32(attributes, 0x04, 0x3F);
  }
  return attributes;
}

// Reads the block's raw bytes by offset, so a structure field that moved shows up as a mismatch.
// The range must lie inside the block; the largest end used by the area helpers is 0x2FC + 24 =
// 0x314.
Bytes Slice(const FlashGuardBlock& block, size_t offset, size_t size) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&block);
  return Bytes(bytes + offset, bytes + offset + size);
}
Bytes TableOf(const FlashGuardBlock& block) {
  return Slice(block, 0x30, 680);
}
Bytes HeaderOf(const FlashGuardBlock& block) {
  return Slice(block, 0x00, 48);
}
Bytes AttributesOf(const FlashGuardBlock& block) {
  return Slice(block, 0x2FC, 24);
}
std::string DigestOf(const FlashGuardBlock& block) {
  return test::HexOf(block.TableDigest, 32);
}

// A block whose areas hold stale bytes, as a reused allocation might.
FlashGuardBlock StaleBlock() {
  FlashGuardBlock block;
  // A nonzero pattern is needed because many expected bytes are zero: in a cleared block, a field
  // the fill forgot to clear would pass unnoticed.
  std::memset(&block, 0xA5, sizeof(block));
  return block;
}

// Runs one setup fill on a fresh machine and returns the block by value, so the result outlives
// the fixture. The setup image is zero but for the byte at 0x863, which is 2147 and so within its
// 4000 bytes.
FlashGuardBlock RunSetupFill(const test::PlatformBuilder& platform, uint8_t policyFlags,
                             uint8_t guardSetupByte = 0) {
  std::vector<uint8_t> setup(4000, 0);
  setup[0x863] = guardSetupByte;
  FlashGuardBlock block = StaleBlock();
  test::MachineFixture fixture(platform);
  fixture.Run([&] { FillGuardFromSetup(&block, setup.data(), policyFlags); });
  return block;
}

Bytes WithTerminator(const std::string& text) {
  Bytes bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

}  // namespace

TEST(FlashGuard, DefaultFillWritesInactiveTablesWithTheGivenIdentifier) {
  FlashGuardBlock block = StaleBlock();
  // The PCD holds another identifier: the default fill must not ask it.
  test::MachineFixture fixture(test::PlatformBuilder::Default().Set("pcd.platform_id", "\"OTHERID\""));
  const size_t eventsBefore = fixture.Machine().Events().size();
  fixture.Run([&] { FillGuardDefaults(&block, kDefaultIdentifier); });

  ExpectedTable expected;
  expected.dword7C = 0x850000;
  EXPECT_EQ(TableOf(block), TableImage(expected));
  EXPECT_EQ(HeaderOf(block), HeaderImage(expected.platformId, 0x850000));
  EXPECT_EQ(AttributesOf(block), AttributeImage(false));
  EXPECT_EQ(DigestOf(block), test::HexOf(build_settings::kGuardDefaultTableDigest, 32));
  const auto& events = fixture.Machine().Events();
  for (size_t i = eventsBefore; i < events.size(); ++i) {
    EXPECT_NE(events[i].kind, sim::TraceKind::Ppi) << "the default fill asks no PPI: " << events[i].detail;
    EXPECT_NE(events[i].kind, sim::TraceKind::Service)
        << "the default fill calls no service: " << events[i].detail;
  }
  // Computing a digest allocates its hash state, so an empty list shows that the digest checked
  // above was not hashed during the fill.
  EXPECT_TRUE(fixture.Foundation().Allocations().empty());
}

TEST(FlashGuard, SetupFillAddsTheGuardOnlyWhenThePolicyAsksForIt) {
  struct Case {
    const char* name;
    uint8_t policyFlags;
    uint8_t guardSetupByte;  // SetupImage 0x863
    bool guarded;
    uint32_t flags84;
  };
  // Only bit 3 of the policy flags decides on the guard: 0xF7 has every other bit set and still
  // gives none. With the guard on, Flags84 is 0x20, and each nonzero setup byte tested adds 0x10,
  // even 0x80 with its bit 0 clear.
  const Case cases[] = {
      {"flags clear", 0x00, 0x00, false, 0},
      {"bit 3 clear, setup byte set", 0x00, 0x01, false, 0},
      {"every bit but 3", 0xF7, 0x01, false, 0},
      {"bit 3, setup byte 0", kGuardRequested, 0x00, true, 0x20},
      {"bit 3, setup byte 1", kGuardRequested, 0x01, true, 0x30},
      {"bit 3, setup byte with bit 0 clear", kGuardRequested, 0x80, true, 0x30},
      {"bits 3 and 5", 0x28, 0x00, true, 0x20},
  };
  for (const auto& c : cases) {
    const FlashGuardBlock block =
        RunSetupFill(test::PlatformBuilder::Default(), c.policyFlags, c.guardSetupByte);
    ExpectedTable expected;
    expected.guarded = c.guarded;
    expected.flags84 = c.flags84;
    const Bytes table = TableImage(expected);
    EXPECT_EQ(TableOf(block), table) << c.name;
    EXPECT_EQ(HeaderOf(block), HeaderImage(expected.platformId, 0x780000)) << c.name;
    EXPECT_EQ(AttributesOf(block), AttributeImage(c.guarded)) << c.name;
    if (c.guarded) {
      // The digest covers TableSize bytes from the table's first byte: sha256sum of the documented image.
      EXPECT_EQ(DigestOf(block), test::Sha256sumDigest(Bytes(table.begin(), table.begin() + 0xB8))) << c.name;
    } else {
      EXPECT_EQ(DigestOf(block), test::HexOf(build_settings::kGuardSetupTableDigest, 32)) << c.name;
    }
  }
}

// Hashes the table at three lengths, its own size and eight bytes short and long, to pin where the
// hashed range stops. The wrong lengths must give other digests, since even trailing zero bytes
// change a SHA-256 result.
TEST(FlashGuard, TableDigestCoversExactlyTheTableSizeBytes) {
  const FlashGuardBlock block = RunSetupFill(test::PlatformBuilder::Default(), kGuardRequested, 1);
  const Bytes table = TableOf(block);
  ASSERT_EQ(block.Table.TableSize, 0xB8u);
  const std::vector<std::string> digests = test::Sha256sumDigests(
      {Bytes(table.begin(), table.begin() + 0xB8), Bytes(table.begin(), table.begin() + 0xB0),
       Bytes(table.begin(), table.begin() + 0xC0)});
  EXPECT_EQ(DigestOf(block), digests[0]);
  EXPECT_NE(DigestOf(block), digests[1]);
  EXPECT_NE(DigestOf(block), digests[2]);

  // Any hashed byte that the inputs steer moves the digest: Flags84 (setup) and the identifier (PCD).
  const FlashGuardBlock otherFlags = RunSetupFill(test::PlatformBuilder::Default(), kGuardRequested, 0);
  const FlashGuardBlock otherId = RunSetupFill(
      test::PlatformBuilder::Default().Set("pcd.platform_id", "\"TALVERM\""), kGuardRequested, 1);
  EXPECT_NE(DigestOf(otherFlags), DigestOf(block));
  EXPECT_NE(DigestOf(otherId), DigestOf(block));
  EXPECT_NE(DigestOf(otherId), DigestOf(otherFlags));
}

// Both fills run on the same block in turn, so the second must carry 0x780000 into the header as
// well as the table; a header written only by the first would keep 0x850000.
TEST(FlashGuard, HeaderCarriesTheTablesDword7CInBothPasses) {
  std::vector<uint8_t> setup(4000, 0);
  for (uint8_t policyFlags : {uint8_t{0x00}, kGuardRequested}) {
    FlashGuardBlock block = StaleBlock();
    test::MachineFixture fixture;
    fixture.Run([&] { FillGuardDefaults(&block, kDefaultIdentifier); });
    EXPECT_EQ(block.Header.Dword24, block.Table.Dword7C);
    EXPECT_EQ(block.Header.Dword24, 0x850000u);
    fixture.Run([&] { FillGuardFromSetup(&block, setup.data(), policyFlags); });
    EXPECT_EQ(block.Header.Dword24, block.Table.Dword7C);
    EXPECT_EQ(block.Header.Dword24, 0x780000u);
  }
}

TEST(FlashGuard, SetupFillReplacesEverythingTheDefaultFillWrote) {
  std::vector<uint8_t> setup(4000, 0);
  setup[0x863] = 1;
  for (uint8_t policyFlags : {uint8_t{0x00}, kGuardRequested}) {
    // Both start zeroed rather than stale, so bytes that neither fill writes compare equal. A
    // nonzero byte that the default fill set and the setup fill skipped would differ, since
    // setupOnly still holds zero there.
    FlashGuardBlock afterBoth{};
    FlashGuardBlock setupOnly{};
    test::MachineFixture fixture;
    fixture.Run([&] {
      FillGuardDefaults(&afterBoth, kDefaultIdentifier);
      FillGuardFromSetup(&afterBoth, setup.data(), policyFlags);
      FillGuardFromSetup(&setupOnly, setup.data(), policyFlags);
    });
    EXPECT_EQ(Slice(afterBoth, 0, sizeof(FlashGuardBlock)), Slice(setupOnly, 0, sizeof(FlashGuardBlock)))
        << "policy flags " << int{policyFlags};
  }
}

TEST(FlashGuard, PlatformIdentifierFromThePcdIsCutToItsField) {
  struct Case {
    const char* name;
    std::string pcdText;  // the PCD value is the text and its terminating zero
    Bytes expectedId;     // the first bytes of both PlatformId fields; the rest of the 16 stay zero
  };
  // The field holds 16 bytes and the PCD value counts its zero: 15 characters make exactly 16,
  // while 16 characters make 17 and lose the zero, leaving an identifier with no terminator.
  const Case cases[] = {
      {"7 characters and the zero", "TALVERN", WithTerminator("TALVERN")},
      {"empty text: only the zero", "", Bytes{0}},
      {"15 characters and the zero fill the field", "ABCDEFGHIJKLMNO", WithTerminator("ABCDEFGHIJKLMNO")},
      {"16 characters: the zero is cut", "ABCDEFGHIJKLMNOP",
       Bytes{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'}},
      {"40 characters: cut to 16", "0123456789ABCDEFGHIJ0123456789ABCDEFGHIJ",
       Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'}},
  };
  for (const auto& c : cases) {
    for (uint8_t policyFlags : {uint8_t{0x00}, kGuardRequested}) {
      const FlashGuardBlock block = RunSetupFill(
          test::PlatformBuilder::Default().Set("pcd.platform_id", "\"" + c.pcdText + "\""), policyFlags);
      ExpectedTable expected;
      expected.platformId = c.expectedId;
      expected.guarded = policyFlags != 0;
      expected.flags84 = expected.guarded ? 0x20 : 0;
      // Whole areas are compared, so a copy that ran past the identifier shows in the field after it.
      EXPECT_EQ(TableOf(block), TableImage(expected)) << c.name;
      EXPECT_EQ(HeaderOf(block), HeaderImage(c.expectedId, 0x780000)) << c.name;
    }
  }
}

// With no PCD to ask, the fill must clear all 16 identifier bytes: neither the 0xA5 of the stale
// block nor the default identifier may appear.
TEST(FlashGuard, SetupFillWithoutAPcdDatabaseLeavesTheIdentifierZero) {
  const FlashGuardBlock block =
      RunSetupFill(test::PlatformBuilder::Default().Set("pcd.present", "false"), 0x00);
  ExpectedTable expected;
  expected.platformId = Bytes(16, 0);
  EXPECT_EQ(TableOf(block), TableImage(expected));
  EXPECT_EQ(HeaderOf(block), HeaderImage(expected.platformId, 0x780000));
}

TEST(FlashGuard, DigestThatCannotBeComputedLeavesZerosNotThePreset) {
  // The hash state is the routine's only allocation; without pool the digest cannot be computed.
  const FlashGuardBlock block =
      RunSetupFill(test::PlatformBuilder::Default().Set("memory.fail_allocation", 1), kGuardRequested, 1);
  EXPECT_EQ(DigestOf(block), std::string(64, '0'));
  ExpectedTable expected;
  expected.guarded = true;
  expected.flags84 = 0x30;
  EXPECT_EQ(TableOf(block), TableImage(expected));  // the tables themselves are complete
}

// docs/build-settings.md derives the default presets from the inactive tables of the default identifier.
TEST(FlashGuard, DocumentedDefaultPresetsAreTheDigestsOfTheInactiveTables) {
  // The dword at 0x7C is the only difference between the two inactive tables, 0x850000 in the
  // default pass and 0x780000 in the setup pass, which is why each pass needs its own preset.
  ExpectedTable defaultPass;
  defaultPass.dword7C = 0x850000;
  const Bytes defaultTable = TableImage(defaultPass);
  const Bytes setupTable = TableImage(ExpectedTable{});
  const auto digests = test::Sha256sumDigests({Bytes(defaultTable.begin(), defaultTable.begin() + 0xB0),
                                               Bytes(setupTable.begin(), setupTable.begin() + 0xB0)});
  EXPECT_EQ(digests[0], "89492d7376456bb4290b08f385b65a090f13eb6a5b9b58037f7aa943017fb8f6");
  EXPECT_EQ(digests[1], "218a25afd0cae235d0f55c249eae3023c89dbf592d45a38c737824a8b68c0e78");
}

// The builder is checked against the rules of the microcode update format itself, computed here from the
// bytes, so that the locator's tests do not rest on files that share a misreading with it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "MicrocodeBuilder.h"
#include "PlatformMicrocode.h"

namespace {

// Copies the bytes out because the offset need not be aligned for a uint32_t. Nothing checks the
// range: the caller must leave four bytes from the offset on.
uint32_t Dword(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

// The 32-bit wraparound is intended, since the format's checksums are sums modulo 2^32. The range
// must be a whole number of dwords, or the last read runs past its end.
uint32_t Sum(const std::vector<uint8_t>& bytes, size_t begin, size_t end) {
  uint32_t sum = 0;
  for (size_t offset = begin; offset < end; offset += 4) sum += Dword(bytes, offset);
  return sum;
}

// Checks one patch against the format: sizes that add up, and the three kinds of checksum.
void ExpectWellFormed(const std::vector<uint8_t>& patch, size_t entries) {
  // The header fields read below need these 48 bytes. A failed ASSERT leaves only this helper; the
  // calling test carries on.
  ASSERT_GE(patch.size(), 48u);
  const uint32_t dataSize = Dword(patch, 0x1C);
  const uint32_t totalSize = Dword(patch, 0x20);
  EXPECT_EQ(Dword(patch, 0x00), 1u) << "header version";
  EXPECT_EQ(totalSize, patch.size());
  EXPECT_EQ(totalSize % 4, 0u);
  EXPECT_EQ(Sum(patch, 0, patch.size()), 0u) << "the dwords of the whole patch sum to 0";
  // A data size larger than the patch wraps to a huge value here, which the table size assertion
  // below then rejects.
  const size_t tableBytes = totalSize - dataSize - 48;
  // Zero entries allow two shapes: no table at all, or a bare 20-byte table header whose count is
  // 0. The second goes on through the checks.
  if (entries == 0 && tableBytes == 0) return;
  ASSERT_EQ(tableBytes, 20 + 12 * entries) << "the extended table fills the rest of the patch";
  const size_t table = 48 + dataSize;
  EXPECT_EQ(Dword(patch, table), entries);
  EXPECT_EQ(Sum(patch, table, patch.size()), 0u) << "the dwords of the extended table sum to 0";
  const uint32_t headerAndData = Sum(patch, 0, table);
  // Takes out the header's signature, flags and checksum, the three dwords that an extended entry
  // replaces.
  const uint32_t withoutIdentity =
      headerAndData - Dword(patch, 0x0C) - Dword(patch, 0x18) - Dword(patch, 0x10);
  for (size_t i = 0; i < entries; ++i) {
    const size_t entry = table + 20 + 12 * i;
    // With this entry's signature, flags and checksum in the header, the patch sums to 0 again.
    EXPECT_EQ(withoutIdentity + Dword(patch, entry) + Dword(patch, entry + 4) + Dword(patch, entry + 8), 0u)
        << "entry " << i;
  }
}

}  // namespace

TEST(MicrocodeBuilder, PatchesFollowTheFormatsSizeAndChecksumRules) {
  ExpectWellFormed(test::MicrocodeBuilder().Build(), 0);
  ExpectWellFormed(test::MicrocodeBuilder().DataSize(0x7D0).Revision(0x80000001).Build(), 0);
  ExpectWellFormed(test::MicrocodeBuilder().DataSize(0x100, 7).Extended({}).Build(), 0);
  // Three entries make a table of 20 + 3 * 12 = 56 bytes, for a total of 0x23B0 + 48 + 56 =
  // 0x2418. The all-ones entry makes the sums wrap.
  ExpectWellFormed(test::MicrocodeBuilder()
                       .Signature(0x406E3)
                       .Flags(0xC0)
                       .DataSize(0x23B0, 3)
                       .Extended({{0x506E3, 0x02}, {0x506E2, 0xFF}, {0xFFFFFFFF, 0xFFFFFFFF}})
                       .Build(),
                   3);
}

TEST(MicrocodeBuilder, HeaderFieldsSitAtTheirOffsets) {
  const auto patch = test::MicrocodeBuilder()
                         .HeaderVersion(1)
                         .Revision(0xC6)
                         .Date(0x07042026)
                         .Signature(0x506E3)
                         .LoaderRevision(1)
                         .Flags(0x36)
                         .DataSize(0x40)
                         .Build();
  EXPECT_EQ(Dword(patch, 0x04), 0xC6u);
  EXPECT_EQ(Dword(patch, 0x08), 0x07042026u);
  EXPECT_EQ(Dword(patch, 0x0C), 0x506E3u);
  EXPECT_EQ(Dword(patch, 0x14), 1u);
  EXPECT_EQ(Dword(patch, 0x18), 0x36u);
  EXPECT_EQ(Dword(patch, 0x1C), 0x40u);
  // The total size is derived, not set: 48 bytes of header plus 0x40 of data, with no table.
  EXPECT_EQ(Dword(patch, 0x20), 0x70u);
  for (size_t offset = 0x24; offset < 0x30; ++offset)
    EXPECT_EQ(patch[offset], 0) << "reserved byte " << offset;
}

TEST(MicrocodeBuilder, OverridesChangeOnlyTheirField) {
  const auto good = test::MicrocodeBuilder().DataSize(0x80).Extended({{0x506E3, 2}}).Build();
  const auto bad = test::MicrocodeBuilder()
                       .DataSize(0x80)
                       .Extended({{0x506E3, 2}})
                       .TotalSizeField(0x20001)
                       .ExtendedCountField(0x10000000)
                       .Build();
  // The overridden total size changes the field but not the number of bytes built. The loop below
  // relies on this, as it indexes both patches by the length of one.
  ASSERT_EQ(good.size(), bad.size());
  for (size_t offset = 0; offset < good.size(); offset += 4) {
    // Skips the total size and the table's entry count, which sits right after the data. The
    // checksums are still compared, so an override must leave them as they were, and the bad patch
    // no longer sums to 0.
    if (offset == 0x20 || offset == 48 + 0x80) continue;
    EXPECT_EQ(Dword(good, offset), Dword(bad, offset)) << offset;
  }
  EXPECT_EQ(Dword(bad, 0x20), 0x20001u);
  EXPECT_EQ(Dword(bad, 48 + 0x80), 0x10000000u);
}

// The microcode files of platforms/ are made by the builder; PEISIM_WRITE_PLATFORM_MICROCODE=1 rewrites
// them after a change of test::PlatformMicrocodeFiles().
TEST(MicrocodeBuilder, PlatformMicrocodeFilesAreTheBuildersOutput) {
  const std::filesystem::path platforms = std::filesystem::path(PEISIM_SOURCE_DIR) / "platforms";
  const char* rewrite = std::getenv("PEISIM_WRITE_PLATFORM_MICROCODE");
  for (const auto& [name, builder] : test::PlatformMicrocodeFiles()) {
    const auto path = platforms / name;
    // Only the exact value "1" rewrites. The test then continues, so a freshly written file is
    // read back and compared in the same run.
    if (rewrite != nullptr && std::string(rewrite) == "1") {
      std::filesystem::create_directories(path.parent_path());
      builder.WriteFile(path);
    }
    std::ifstream stream(path, std::ios::binary);
    ASSERT_TRUE(stream) << path;
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(stream)),
                                     std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, builder.Build()) << path << " differs from what the builder makes";
    const size_t tableBytes = bytes.size() - 48 - Dword(bytes, 0x1C);
    // Recovers the entry count from the size, e.g. (32 - 20) / 12 = 1. The division rounds down,
    // but ExpectWellFormed demands the exact table size, so leftover bytes still fail. No table is
    // handled apart because 0 - 20 would wrap.
    ExpectWellFormed(bytes, tableBytes == 0 ? 0 : (tableBytes - 20) / 12);
  }
}

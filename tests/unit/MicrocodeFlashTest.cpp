/*
 * Builds machines whose microcode flash is described by files and raw bytes, or programmed
 * afterwards, and reads the mapped region back to see what landed where. Tests write their input
 * files to a ScratchFolder, name them in a platform description, and construct the machine, which
 * loads them or throws ConfigError. FlashBytes then reads through FlashPointer, so tests that use
 * it keep a MachineFixture, or a Machine with an ActiveScope, alive around the call.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "MachineFixture.h"
#include "MicrocodeBuilder.h"
#include "cpu/Cpu.h"
#include "devices/MicrocodeFlash.h"
#include "processor/Microcode.h"

namespace {

// A folder of its own for each test (tests run in parallel processes).
class ScratchFolder {
 public:
  // Needs a running test, since current_test_info() is null outside one. Two folders in the same
  // test would share one path, and the first to be destroyed would delete the other's files.
  ScratchFolder() {
    path_ = std::filesystem::temp_directory_path() /
            fmt::format("microcode-flash-{}-{}",
                        ::testing::UnitTest::GetInstance()->current_test_info()->name(), getpid());
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() { std::filesystem::remove_all(path_); }
  std::filesystem::path Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    auto file = path_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a machine can open the file.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return file;
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Steps by 7 modulo 256. As 7 is odd, 256 successive bytes all differ, so data displaced by fewer
// than 256 bytes cannot compare equal.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// Returns a copy, which stays valid after the machine is gone. Only the first address goes through
// FlashPointer, so the caller must keep offset + size inside the region.
std::vector<uint8_t> FlashBytes(uint32_t offset, uint32_t size) {
  const uint8_t* flash = FlashPointer(kMicrocodeRegionStart + offset);
  return std::vector<uint8_t>(flash, flash + size);
}

}  // namespace

TEST(MicrocodeFlash, FilesSitOnSuccessive2KiBBoundariesWithErasedFlashAround) {
  ScratchFolder folder;
  const auto first = Pattern(0x430, 1), second = Pattern(0x800, 2), third = Pattern(0x10, 3);
  const auto platform = test::PlatformBuilder::Default().Set(
      "microcode.files",
      fmt::format("['{}', '{}', '{}']", folder.Write("a.bin", first).string(),
                  folder.Write("b.bin", second).string(), folder.Write("c.bin", third).string()));
  test::MachineFixture fixture(platform);
  EXPECT_EQ(FlashBytes(0, 0x430), first);
  // The first file ends at 0x430, leaving 0x3D0 erased bytes up to 0x800. The second fills its
  // 0x800 bytes exactly, so the third follows at 0x1000 with no gap.
  EXPECT_EQ(FlashBytes(0x430, 0x3D0), std::vector<uint8_t>(0x3D0, 0xFF));
  EXPECT_EQ(FlashBytes(0x800, 0x800), second);
  EXPECT_EQ(FlashBytes(0x1000, 0x10), third);
  EXPECT_EQ(FlashBytes(0x1010, kMicrocodeRegionSize - 0x1010),
            std::vector<uint8_t>(kMicrocodeRegionSize - 0x1010, 0xFF));

  nlohmann::json report;
  for (const auto& device : fixture.Machine().Devices()) {
    if (device->Name() == "microcode") device->Report(report);
  }
  ASSERT_EQ(report["layout"].size(), 3u);
  EXPECT_EQ(report["layout"][1]["address"], "0xffda0800");
  EXPECT_EQ(report["layout"][2]["address"], "0xffda1000");
  EXPECT_EQ(report["layout"][2]["size"], 0x10);
  // Erased flash is reported from the byte after the last file, 0x1000 + 0x10, not from the next 2
  // KiB boundary.
  EXPECT_EQ(report["erased_from"], "0xffda1010");
}

TEST(MicrocodeFlash, RawBytesGoWhereTheyAreToldAfterTheFiles) {
  const auto patch = test::MicrocodeBuilder().Build();
  // The second piece is four bytes at the region size minus 4, so it ends exactly at the region's
  // end and must still be accepted.
  const auto platform = test::PlatformBuilder::Default().Set(
      "microcode.raw", test::MicrocodeRawValue({{0x1800, patch}, {kMicrocodeRegionSize - 4, {1, 2, 3, 4}}}));
  test::MachineFixture fixture(platform);
  EXPECT_EQ(FlashBytes(0x1800, static_cast<uint32_t>(patch.size())),
            patch);  // over the default's second file
  EXPECT_EQ(FlashBytes(kMicrocodeRegionSize - 4, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(MicrocodeFlash, OnlyTheRegionIsMapped) {
  test::MachineFixture fixture(test::PlatformBuilder::Default());
  // The byte just below the region and the end address itself: the end is exclusive, so it is
  // already unmapped.
  for (uint32_t address : {kMicrocodeRegionStart - 1, kMicrocodeRegionEnd, 0u}) {
    EXPECT_THROW(FlashPointer(address), sim::BootEnded) << std::hex << address;
  }
}

// Bytes programmed into one machine's flash (as the fuzzers do) change that machine only: machines after it
// read what the description places, even when they take over the copy the first one programmed.
TEST(MicrocodeFlash, ProgrammedBytesBelongToTheMachineThatProgrammedThem) {
  // Kept outside the blocks, because each block's closing brace destroys its machine before the
  // next one is built.
  std::vector<uint8_t> described;
  {
    test::MachineFixture first;
    described = FlashBytes(0, 0x3000);
    first.Device<sim::MicrocodeRegion>().Program(0x800, Pattern(0x900, 5));
    EXPECT_EQ(FlashBytes(0x800, 0x900), Pattern(0x900, 5));
    EXPECT_EQ(FlashBytes(0, 0x800), std::vector<uint8_t>(described.begin(), described.begin() + 0x800));
  }
  {
    test::MachineFixture second;
    EXPECT_EQ(FlashBytes(0, 0x3000), described) << "before it programs anything";
    // Programs a different range from the first machine's, so bytes left over at 0x800 would not
    // be hidden by this write.
    second.Device<sim::MicrocodeRegion>().Program(0x2000, Pattern(0x10, 9));
    std::vector<uint8_t> expected = described;
    std::copy_n(Pattern(0x10, 9).begin(), 0x10, expected.begin() + 0x2000);
    EXPECT_EQ(FlashBytes(0, 0x3000), expected) << "the first machine's bytes are gone, its own are there";
  }
  test::MachineFixture third(test::PlatformBuilder::Default().Set("microcode.files", "[]"));
  third.Device<sim::MicrocodeRegion>().Program(0x10, {1, 2});
  EXPECT_EQ(FlashBytes(0, 0x3000)[0x10], 1);
  EXPECT_EQ(FlashBytes(0, 0x10), std::vector<uint8_t>(0x10, 0xFF))
      << "a copy of another layout is rebuilt whole";
  // From 0x12 to 0x3000. Anything other than 0xFF here would be left from the default files or
  // from the second machine's programming.
  EXPECT_EQ(FlashBytes(0x12, 0x2FEE), std::vector<uint8_t>(0x2FEE, 0xFF));
}

TEST(MicrocodeFlash, RelativeFileNamesResolveAgainstTheDescriptionsFolder) {
  ScratchFolder folder;
  const auto patch = test::MicrocodeBuilder().Revision(0x77).Build();
  folder.Write("only.bin", patch);
  std::string text(sim::PlatformDescription::DefaultText());
  const auto description = folder.Path() / "board.toml";
  std::ofstream(description) << text;
  // Loading from a file gives the description a folder; the relative name defined next is looked
  // up there.
  auto platform = sim::PlatformDescription::FromFile(description);
  platform.Define("microcode.files", "['only.bin']");
  sim::Machine machine(platform);
  sim::Machine::ActiveScope active(machine);
  EXPECT_EQ(FlashBytes(0, static_cast<uint32_t>(patch.size())), patch);
}

TEST(MicrocodeFlash, BadContentsAreDescriptionErrors) {
  ScratchFolder folder;
  // Alone at offset 0 this leaves 0x7FF bytes free. Behind the one-byte file it starts at 0x800
  // and would end at 0x800 + size - 0x7FF, one byte past the region.
  const auto big = folder.Write("big.bin", std::vector<uint8_t>(kMicrocodeRegionSize - 0x7FF, 0));
  const auto small = folder.Write("small.bin", std::vector<uint8_t>(1, 0));
  const auto empty = folder.Write("empty.bin", {});
  // Covers a missing file, an empty one, files that do not fit together, and a list element that
  // is not a name. The raw piece of two bytes at the region's last byte runs over by one, and the
  // next lacks its bytes.
  const std::pair<const char*, std::string> cases[] = {
      {"microcode.files", fmt::format("['{}']", (folder.Path() / "missing.bin").string())},
      {"microcode.files", fmt::format("['{}']", empty.string())},
      {"microcode.files",
       fmt::format("['{}', '{}']", small.string(), big.string())},  // does not fit at 0x800
      {"microcode.files", "[1]"},
      {"microcode.raw", fmt::format("[{{ offset = {:#x}, bytes = '0102' }}]", kMicrocodeRegionSize - 1)},
      {"microcode.raw", "[{ offset = 0 }]"},
      {"microcode.erased", "0"},
  };
  for (const auto& [key, value] : cases) {
    EXPECT_THROW(sim::Machine(test::PlatformBuilder::Default().Set(key, value).Build()), sim::ConfigError)
        << key << " = " << value;
  }
  // The same big file alone fits.
  EXPECT_NO_THROW(sim::Machine(
      test::PlatformBuilder::Default().Set("microcode.files", fmt::format("['{}']", big.string())).Build()));
}

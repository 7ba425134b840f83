// An output file that cannot be written whole leaves the old file as it was and no temporary beside it.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "OutputFile.h"
#include "PeisimRun.h"

namespace {

namespace fs = std::filesystem;

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A 64 KiB file system of its own, mounted over a fresh folder for the test's lifetime.
class SmallFileSystem {
 public:
  SmallFileSystem() : mounted_(::mount("tmpfs", folder_.File("").c_str(), "tmpfs", 0, "size=64k") == 0) {}
  ~SmallFileSystem() {
    if (mounted_) ::umount(folder_.File("").c_str());
  }
  bool Mounted() const { return mounted_; }
  fs::path Path() const { return folder_.File(""); }

 private:
  test::TemporaryFolder folder_;
  bool mounted_;
};

TEST(OutputFile, AFullDiskLeavesTheOldFileWholeAndNoTemporary) {
  SmallFileSystem disk;
  if (!disk.Mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root (CI runs as root)";
  const fs::path target = disk.Path() / "image.bin";
  const std::string old(20 * 1024, 'o');
  output_file::WriteFileAtomically(target.string(), old);
  // The new contents do not fit beside the old file: the temporary's write fails part-way.
  const std::string larger(60 * 1024, 'n');
  try {
    output_file::WriteFileAtomically(target.string(), larger);
    FAIL() << "a write larger than the free room succeeded";
  } catch (const output_file::Error& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find(target.string()), std::string::npos) << message;
    EXPECT_NE(message.find(std::strerror(ENOSPC)), std::string::npos) << message;
  }
  EXPECT_EQ(ReadWhole(target), old);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(disk.Path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"image.bin"});
  // What fits is written as usual.
  output_file::WriteFileAtomically(target.string(), std::string(30 * 1024, 'm'));
  EXPECT_EQ(ReadWhole(target), std::string(30 * 1024, 'm'));
}

TEST(OutputFile, NamesThatCannotBeWrittenAreRefusedWithTheirReason) {
  test::TemporaryFolder folder;
  const struct {
    const char* what;
    std::string file;
    const char* says;
  } cases[] = {
      {"empty name", "", "not a file name"},
      {"a folder's name", folder.File(""), ""},
      {"an existing folder", folder.File("."), ""},
      {"a file in a missing folder", folder.File("missing/out.bin"), std::strerror(ENOENT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      output_file::WriteFileAtomically(c.file, "data");
      ADD_FAILURE() << "written";
    } catch (const output_file::Error& error) {
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
    }
  }
  EXPECT_TRUE(folder.Entries().empty());
}

}  // namespace

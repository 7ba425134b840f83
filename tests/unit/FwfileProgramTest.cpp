// The fwfile program as a build runs it: its TE form of the shipped image, and every way it refuses input
// (exit 2, one line on stderr, nothing written).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "DependencyExpression.h"
#include "FirmwareFile.h"
#include "PeisimRun.h"
#include "ProgramRun.h"

namespace {

namespace fs = std::filesystem;

// Well formed, so a refusal in the cases that use it comes from another argument.
constexpr const char* kGuid = "874F3D6C-648F-4A33-AE66-2BE3B3A6C8C9";

// The stream is a temporary, so the file is flushed and closed when the statement ends, before any
// program run reads it.
void Write(const std::string& path, const fwfile::Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

test::ProgramOutput Fwfile(std::vector<std::string> arguments) {
  return test::RunProgram(FWFILE_PROGRAM, std::move(arguments));
}

#ifdef PEISIM_DEFAULT_IMAGE_FOR_TESTS
// A file that cannot be opened reads as empty, so callers check the program's exit status before
// they compare contents.
fwfile::Bytes Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return fwfile::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Chains the two commands: te converts the shipped image and peim packs that output. Both results
// are compared with what the fwfile library functions return for the same input, so the test
// covers how the program passes data through, not the format itself.
TEST(FwfileProgram, TeWritesTheTerseFormOfTheImageThatPeimThenPacks) {
  test::TemporaryFolder folder;
  const std::string te = folder.File("module.te"), file = folder.File("module.ffs");
  const auto made = Fwfile({"te", "--image", PEISIM_DEFAULT_IMAGE_FOR_TESTS, "--output", te});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.err, "");
  EXPECT_EQ(Read(te), fwfile::TerseImage(Read(PEISIM_DEFAULT_IMAGE_FOR_TESTS)));
  const auto packed =
      Fwfile({"peim", "--image", te, "--guid", kGuid, "--name", "ProcessorPolicyPeim", "--output", file});
  ASSERT_EQ(packed.status, 0) << packed.err;
  // No dependency is given on the command line, so the packed file must carry the compiled default
  // one.
  EXPECT_EQ(Read(file), fwfile::BuildPeimFile({fwfile::Guid::Parse(kGuid), Read(te), "ProcessorPolicyPeim",
                                               fwfile::CompileDependency(fwfile::kDefaultDependency)}));
}
#endif

TEST(FwfileProgram, EveryRefusalExitsTwoWithOneLineAndWritesNothing) {
  test::TemporaryFolder folder;
  const std::string junk = folder.File("junk.bin"), ffs = folder.File("wrong-size.ffs");
  Write(junk, fwfile::Bytes(0x200, 0x5A));
  // A firmware file whose 24-bit size field says more than the file holds.
  fwfile::Bytes wrongSize(0x40, 0);
  // The size field starts at byte 20, low byte first, so it claims 0x80 = 128 bytes while the file
  // holds 0x40 = 64.
  wrongSize[20] = 0x80;
  Write(ffs, wrongSize);
  const std::string missing = folder.File("missing.efi");
  const std::string out = folder.File("out.bin");
  const std::string noFolder = folder.File("no-such-folder/out.bin");
  const struct {
    const char* what;
    std::vector<std::string> arguments;
    // Text the error line must contain. An empty string is found in any line, so those cases leave
    // the wording open.
    const char* says;
  } cases[] = {
      {"no command", {}, ""},
      {"unknown command", {"section"}, ""},
      {"peim without --output", {"peim", "--image", junk, "--guid", kGuid, "--name", "X"}, "--output"},
      {"peim of a missing image",
       {"peim", "--image", missing, "--guid", kGuid, "--name", "X", "--output", out},
       "cannot read"},
      {"peim with a malformed GUID",
       {"peim", "--image", junk, "--guid", "874F3D6C", "--name", "X", "--output", out},
       "GUID"},
      {"peim of bytes that are no image",
       {"peim", "--image", junk, "--guid", kGuid, "--name", "X", "--output", out},
       "image"},
      {"peim with a name that is not printable",
       {"peim", "--image", junk, "--guid", kGuid, "--name", "a\tb", "--output", out},
       ""},
      {"te of bytes that are no image", {"te", "--image", junk, "--output", out}, "image"},
      {"te of a missing image", {"te", "--image", missing, "--output", out}, "cannot read"},
      {"volume with block size 0", {"volume", ffs, "--block-size", "0", "--output", out}, "block size"},
      {"volume with block size 12", {"volume", ffs, "--block-size", "12", "--output", out}, "block size"},
      {"volume with a block size that is no number",
       {"volume", ffs, "--block-size", "4k", "--output", out},
       ""},
      {"volume of a file whose size field lies", {"volume", ffs, "--output", out}, "size"},
      {"volume of a missing file", {"volume", missing, "--output", out}, "cannot read"},
      {"output in a folder that does not exist", {"te", "--image", junk, "--output", noFolder}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = Fwfile(c.arguments);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");
    // Fatal when empty, because size() - 1 in the next check would wrap around.
    ASSERT_FALSE(run.err.empty());
    // The first line break must be the last character, which proves there is one line and that it
    // is terminated.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(out));
    // The folder is shared by all cases, so a leftover file under any name, not just out.bin,
    // fails this count; the two entries are junk.bin and wrong-size.ffs.
    EXPECT_EQ(folder.Entries().size(), 2u) << "only the inputs are in the folder";
  }
}

}  // namespace

// What peisim writes and how it ends, as a user or a CI job relies on it: output files of every kind of
// target, the same trace and timeline from two runs of one boot, and an exit status that says whether the
// boot ended as expected.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>

#include "PeisimRun.h"
#include "ProgramRun.h"

using test::RunPeisim;

namespace {

namespace fs = std::filesystem;

std::string ReadWhole(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

// The image `peisim setup --set 16=0x5A` writes: 4000 bytes, one of them set.
std::string ExpectedImage() {
  std::string image(4000, '\0');
  image[16] = '\x5A';
  return image;
}

}  // namespace

// A regular or missing file is replaced whole, through a temporary file that no other name can stand for;
// a link is followed and stays a link; a FIFO or a device gets the data itself and stays what it is.
TEST(PeisimOutput, EveryKindOfTargetGetsTheDataAndKeepsItsKind) {
  test::TemporaryFolder folder;
  const fs::path base = folder.File("");
  std::ofstream(base / "existing.bin") << "old";
  ::chmod((base / "existing.bin").c_str(), 0640);
  std::ofstream(base / "target.bin") << "old";
  fs::create_symlink("target.bin", base / "link.bin");
  fs::create_symlink("created-through-link.bin", base / "dangling.bin");
  ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::mknod((base / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  }
  // A name an older peisim would have opened with truncation: it must not be followed.
  std::ofstream(base / "victim") << "untouched";
  fs::create_symlink("victim", base / fmt::format(".missing.bin.tmp{}", ::getpid()));

  struct Case {
    std::string target;
    std::string readBack;  // the file holding the data afterwards ("" for none)
    fs::file_type kind;    // what the target is afterwards (not following a link)
  };
  std::vector<Case> cases = {
      {"missing.bin", "missing.bin", fs::file_type::regular},
      {"existing.bin", "existing.bin", fs::file_type::regular},
      {"link.bin", "target.bin", fs::file_type::symlink},
      {"dangling.bin", "created-through-link.bin", fs::file_type::symlink},
      {"fifo", "", fs::file_type::fifo},
  };
  if (root) cases.push_back({"null", "", fs::file_type::character});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const fs::path target = base / c.target;
    std::future<std::string> reader;
    if (c.kind == fs::file_type::fifo)
      reader = std::async(std::launch::async, [target] { return ReadWhole(target); });
    const auto run = RunPeisim({"setup", "--out", target.string(), "--set", "16=0x5A"});
    ASSERT_EQ(run.status, 0) << run.err;
    if (reader.valid()) {
      EXPECT_EQ(reader.get(), ExpectedImage());
    }
    if (!c.readBack.empty()) {
      EXPECT_EQ(ReadWhole(base / c.readBack), ExpectedImage());
    }
    EXPECT_EQ(fs::symlink_status(target).type(), c.kind);
  }
  EXPECT_EQ(fs::status(base / "existing.bin").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
      << "a replaced file keeps its permissions";
  EXPECT_EQ(ReadWhole(base / "victim"), "untouched");
  // No temporary file is left behind.
  std::set<std::string> names;
  for (const auto& name : folder.Entries()) names.insert(name);
  std::set<std::string> expected = {
      "missing.bin", "existing.bin", "target.bin",
      "link.bin",    "dangling.bin", "created-through-link.bin",
      "fifo",        "victim",       fmt::format(".missing.bin.tmp{}", ::getpid())};
  if (root) expected.insert("null");
  EXPECT_EQ(names, expected);

  // Standard output: the image alone, the command's own lines left out.
  const auto toStdout = RunPeisim({"setup", "--out", "-", "--set", "16=0x5A"});
  ASSERT_EQ(toStdout.status, 0) << toStdout.err;
  EXPECT_EQ(toStdout.out, ExpectedImage());

  // A folder is refused, and nothing is left beside it.
  fs::create_directory(base / "folder");
  const auto intoFolder = RunPeisim({"setup", "--out", (base / "folder").string()});
  EXPECT_EQ(intoFolder.status, 2);
  EXPECT_NE(intoFolder.err.find("it is a directory"), std::string::npos) << intoFolder.err;
  EXPECT_TRUE(fs::is_empty(base / "folder"));
}

// Two runs of one boot, each its own process (host addresses differ between them), give the same trace and
// the same timeline byte for byte.
TEST(PeisimOutput, TwoRunsOfOneBootGiveIdenticalTraceAndTimeline) {
  test::TemporaryFolder folder;
  std::string traces[2];
  for (int run = 0; run < 2; ++run) {
    const std::string timeline = folder.File(fmt::format("timeline{}.json", run));
    const auto boot = test::RunProgram(PEISIM_PROGRAM, {"boot", "--trace", "--timeline", timeline});
    ASSERT_EQ(boot.status, 0) << boot.err;
    traces[run] = boot.out;
  }
  ASSERT_NE(traces[0].find("GetHobList"), std::string::npos);
  EXPECT_EQ(traces[0], traces[1]);
  EXPECT_EQ(ReadWhole(folder.File("timeline0.json")), ReadWhole(folder.File("timeline1.json")));
}

TEST(PeisimBoot, ExpectEndsWithStatusOneAndOneLineWhenTheBootEndsOtherwise) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"boot", "--expect", "published"}, 0, ""},
      {{"boot", "--expect", "published,EFI_SUCCESS"}, 0, ""},
      {{"boot", "--expect", "published,success"}, 0, ""},
      {{"boot", "--expect", "published,0"}, 0, ""},
      {{"boot", "--expect", "returned"}, 1, "the boot ended published, expected returned"},
      {{"boot", "--expect", "published,EFI_NOT_FOUND"},
       1,
       "the boot ended published,EFI_SUCCESS, expected published,EFI_NOT_FOUND"},
      {{"boot", "--json", "--expect", "fault"}, 1, "the boot ended published, expected fault"},
      // A pass that never returned has no status: the output shows it as none, and only none matches it.
      {{"boot", "--define", "cmos.bytes.0x12=1", "--define", "mailbox.reply=[0, 1]", "--expect",
        "reset,none"},
       0,
       ""},
      {{"boot", "--define", "cmos.bytes.0x12=1", "--define", "mailbox.reply=[0, 1]", "--expect",
        "reset,EFI_SUCCESS"},
       1,
       "the boot ended reset,none, expected reset,EFI_SUCCESS"},
      {{"boot", "--expect", "published,none"},
       1,
       "the boot ended published,EFI_SUCCESS, expected published,none"},
      {{"boot", "--expect", "published,0x0"}, 0, ""},
      {{"boot", "--expect", "published, 0"}, 2, "the status is a name"},
      {{"boot", "--expect", "publishd"}, 2, "the outcome is one of published, returned,"},
      {{"boot", "--expect", "published,EFI_NO_SUCH"}, 2, "the status is a name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const auto run = RunPeisim(c.arguments);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status == 0) continue;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // A mismatch still shows the boot; a bad --expect prints nothing.
    EXPECT_EQ(run.out.empty(), c.status == 2);
  }
}

// The longest name a folder entry may have is an output name like any other: its temporary file's name is
// cut to fit.
TEST(PeisimOutput, TheLongestFileNameCanBeWritten) {
  test::TemporaryFolder folder;
  const std::string name = std::string(NAME_MAX - 4, 'a') + ".bin";
  const auto run = RunPeisim({"setup", "--out", folder.File(name)});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(folder.Entries(), std::vector<std::string>{name});
  EXPECT_EQ(fs::file_size(folder.File(name)), 4000u);
}

// fwfile's inputs and options: a device is not read to its end, a block size past any flash part is
// refused, each with status 2 and one line.
TEST(Fwfile, BadInputsAndOptionsExitWithTwoAndOneLine) {
  test::TemporaryFolder folder;
  const std::string out = folder.File("out.bin");
  const std::string image = folder.File("one-byte.ffs");
  std::ofstream(image) << "x";
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {{"te", "--image", "/dev/zero", "--output", out}, "/dev/zero: cannot read: larger than 16777216 bytes"},
      {{"peim", "--image", "/dev/zero", "--guid", "12345678-1234-1234-1234-123456789abc", "--name", "x",
        "--output", out},
       "/dev/zero: cannot read: larger than 16777216 bytes"},
      {{"volume", "--block-size", "0x80000000", "--output", out, image},
       "the block size must be a nonzero multiple of 8 up to 0x1000000"},
      {{"volume", "--block-size", "0", "--output", out, image}, "the block size must be a nonzero multiple"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front() + " " + c.arguments[2]);
    const auto run = test::RunProgram(FWFILE_PROGRAM, c.arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(out));
  }
  const auto version = test::RunProgram(FWFILE_PROGRAM, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("fwfile 0.", 0), 0u) << version.out;
}

// Standard output that cannot take the output (a full disk, a closed descriptor) fails the command with
// status 1 and one line naming the cause, whichever command wrote it.
TEST(PeisimOutput, AFailedWriteToStandardOutputEndsWithStatusOne) {
  struct Case {
    std::vector<std::string> arguments;
    test::RunOptions output;
    std::string message;
  };
  test::RunOptions full, closed;
  full.outputFile = "/dev/full";
  closed.closeOutput = true;
  const Case cases[] = {
      {{"boot", "--json"}, full, "cannot write standard output: No space left on device"},
      {{"boot"}, full, "cannot write standard output: No space left on device"},
      {{"boot", "--timeline", "-"}, full, "cannot write standard output: No space left on device"},
      {{"setup", "--out", "-"}, full, "cannot write standard output: No space left on device"},
      {{"explain", "0x1E6", "--json"}, closed, "cannot write standard output: it is closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front() + (c.output.closeOutput ? " >&-" : " > /dev/full"));
    const auto run = test::RunProgram(PEISIM_PROGRAM, c.arguments, c.output);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

// A Setup image is read once: from a FIFO, a pipe as standard input ("-" or /dev/stdin) or a process
// substitution, every command boots the same image as from the file itself.
TEST(PeisimInput, ASetupImageIsReadOnceFromAnyKindOfFile) {
  test::TemporaryFolder folder;
  const std::string image = folder.File("s.bin");
  ASSERT_EQ(RunPeisim({"setup", "--out", image, "--set", "0x1E6=0"}).status, 0);
  const std::string fifo = folder.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto blocks = [](const std::string& out) { return nlohmann::json::parse(out)["blocks"].dump(); };
  const std::string program = PEISIM_PROGRAM;
  // A name with a quote, a backslash and a non-ASCII letter, written by setup --out and read back.
  const std::string odd = folder.File("zo\xC3\xAB \"x\" \\y.bin");
  ASSERT_EQ(RunPeisim({"setup", "--out", odd, "--set", "0x1E6=0", "--set", "0x8EA=7"}).status, 0);
  const std::string commands[] = {
      fmt::format("'{}' boot --json --setup '{}'", program, image),
      fmt::format("(cat '{}' > '{}' &); '{}' boot --json --setup '{}'", image, fifo, program, fifo),
      fmt::format("cat '{}' | '{}' boot --json --setup -", image, program),
      fmt::format("cat '{}' | '{}' boot --json --setup /dev/stdin", image, program),
      fmt::format("'{}' boot --json --setup <('{}' setup --out - --set 0x1E6=0)", program, program),
  };
  std::string fromFile;
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    const std::string err = folder.File("err.txt");
    const std::string shell = fmt::format("bash -c \"$(cat <<'END'\n{}\nEND\n)\" 2> '{}'", command, err);
    // NOLINTNEXTLINE(cert-env33-c): the kinds of file only a shell makes (pipe, process substitution)
    FILE* pipe = ::popen(shell.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) out.append(buffer, got);
    ASSERT_EQ(::pclose(pipe), 0) << ReadWhole(err);
    if (fromFile.empty()) fromFile = blocks(out);
    EXPECT_TRUE(blocks(out) == fromFile) << "the same published blocks as from the file itself";
  }
  // diff and explain read it once too.
  const std::string diff =
      fmt::format("(cat '{}' > '{}' &); '{}' diff --setup '{}'", image, fifo, program, fifo);
  // NOLINTNEXTLINE(cert-env33-c): a shell's FIFO fed by a background writer, as a user's script does it
  FILE* pipe = ::popen(diff.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  for (size_t got; (got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) out.append(buffer, got);
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_NE(out.find("Flags[8]: 0x1 -> 0x0"), std::string::npos) << out;

  // The odd name read back by --setup, and by --define setup.file relative to the current folder (the
  // description's own Setup bytes are laid over the file then, so the byte compared is one they leave).
  test::RunOptions inImageFolder;
  inImageFolder.workingDirectory = std::filesystem::path(image).parent_path().string();
  const std::pair<std::vector<std::string>, test::RunOptions> oddRuns[] = {
      {{"boot", "--json", "--setup", odd}, {}},
      {{"boot", "--json", "--define", "setup.file=\"zo\xC3\xAB \\\"x\\\" \\\\y.bin\""}, inImageFolder},
  };
  for (const auto& [arguments, options] : oddRuns) {
    SCOPED_TRACE(arguments.back());
    const auto run = test::RunProgram(program, arguments, options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(nlohmann::json::parse(run.out)["blocks"]["PowerManagementBlock"]["fields"]["Dword100"], "0x7");
  }
}

// A process keeps each command's parser for its later runs: every run starts from the defaults, whatever
// the runs before it gave (options, values, a failed parse) and whichever command they ran.
TEST(PeisimRuns, ARunKeepsNothingOfTheRunsBeforeIt) {
  test::TemporaryFolder folder;
  const std::string setupFile = folder.File("setup.bin");
  ASSERT_EQ(RunPeisim({"setup", "--out", setupFile, "--set", "0x1E6=0"}).status, 0);
  struct Case {
    std::vector<std::string> plain;
    std::vector<std::vector<std::string>> before;  // runs in between, any outcome
  };
  const Case cases[] = {
      {{"boot"},
       {{"boot", "--json"},
        {"boot", "--trace=msr"},
        {"boot", "--define", "pcd.board_id=0x43", "--set", "0x1E6=0", "--setup", setupFile},
        {"boot", "--expect", "returned"},
        {"boot", "--set", "0x1E6=0", "--bogus"},
        {"diff", "--json", "--base-set", "0x1E6=0"},
        {"--version"}}},
      {{"diff", "--set", "0x1E6=0"},
       {{"diff", "--json", "--base-set", "0x1E6=0", "--define", "pcd.board_id=0x43"}}},
      {{"setup", "--out", "-"},
       {{"setup", "--out", "-", "--set", "16=0x5A", "--efivarfs", "--from", setupFile}}},
      {{"explain", "0x1E6"}, {{"explain", "--json", "0x1E6", "0x1E7"}, {"explain", "--all", "--jobs", "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain.front());
    const auto first = RunPeisim(c.plain);
    ASSERT_EQ(first.status, 0) << first.err;
    for (const auto& between : c.before) {
      RunPeisim(between);
      const auto again = RunPeisim(c.plain);
      EXPECT_EQ(again.status, 0) << again.err;
      EXPECT_TRUE(again.out == first.out) << "after " << between.front() << " ... " << between.back();
      EXPECT_EQ(again.err, first.err) << "after " << between.front() << " ... " << between.back();
    }
  }
}

// peisim capture on fake machine trees: what it reads, what it notes, and that the result boots.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <filesystem>
#include <fstream>

#include "PeisimRun.h"

namespace fs = std::filesystem;

namespace {

// A scratch folder with two parts: "tree" stands for the machine's root and goes to --root, "out"
// receives what capture writes. Keeping them apart lets a test look at "out" alone to see whether
// a refused capture left anything behind. Both go away with the object.
class FakeMachine {
 public:
  FakeMachine() {
    // The process id keeps test programs that run at the same time apart, and the counter keeps
    // objects within one program apart.
    root_ = fs::temp_directory_path() /
            fs::path("peisim-capture-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    // A process that ended early may have left a folder under the same id; its files would
    // otherwise show up as sources or outputs.
    fs::remove_all(root_);
    fs::create_directories(root_);
    out_ = root_ / "out";
    // Only "out" is made here. "tree" appears with the first Write or WriteAt, so a machine
    // without any writes passes a root that does not exist.
    fs::create_directories(out_);
  }
  ~FakeMachine() { fs::remove_all(root_); }

  void Write(const std::string& path, const std::string& bytes) {
    // relative_path drops the leading slash: "/proc/cpuinfo" becomes "proc/cpuinfo". Joining an
    // absolute path would discard root_ and address the real machine's file.
    const fs::path file = root_ / "tree" / fs::path(path).relative_path();
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }
  // Puts eight bytes at the given byte offset, the way the msr device takes a register number as
  // file position. Registers less than eight apart would overwrite each other's bytes in this
  // plain file, so the tests choose numbers further apart.
  void WriteAt(const std::string& path, uint64_t offset, uint64_t value) {
    const fs::path file = root_ / "tree" / fs::path(path).relative_path();
    fs::create_directories(file.parent_path());
    // Opening for both reading and writing keeps the registers written before, but fails when the
    // file does not exist. The second open, for output alone, then creates it; used on an existing
    // file it would empty it.
    std::fstream stream(file, std::ios::binary | std::ios::in | std::ios::out);
    if (!stream) stream.open(file, std::ios::binary | std::ios::out);
    stream.seekp(static_cast<std::streamoff>(offset));
    stream.write(reinterpret_cast<const char*>(&value), 8);
  }
  std::string Tree() const { return (root_ / "tree").string(); }
  // An empty name gives the output folder itself, which the tests use to list it.
  std::string Out(const std::string& name) const { return (out_ / name).string(); }

  // A PCI configuration space of 256 bytes with the given vendor/device and one dword.
  static std::string Config(uint16_t vendor, uint16_t device, uint32_t offset = 0, uint32_t value = 0) {
    // The ids are copied in host byte order, which on a little-endian host is the order PCI uses:
    // vendor at offset 0, device at offset 2.
    std::string bytes(256, '\0');
    std::memcpy(&bytes[0], &vendor, 2);
    std::memcpy(&bytes[2], &device, 2);
    // Offset 0 means no extra register, as the ids are already there. Another offset must leave
    // room for four bytes, so 252 is the highest.
    if (offset != 0) std::memcpy(&bytes[offset], &value, 4);
    return bytes;
  }

 private:
  static inline int counter_ = 0;
  fs::path root_;
  fs::path out_;
};

// The vendor id of the fake machine's functions: 0x0000 belongs to no company.
constexpr uint16_t kVendor = 0x0000;
const std::string kEfivars = "/sys/firmware/efi/efivars/";

TEST(Capture, EverySourcePresentGivesABootableDescriptionWithThoseValues) {
  FakeMachine machine;
  machine.Write("/proc/cpuinfo", "processor\t: 0\nmicrocode\t: 0xd6\n");
  // Only bit 51 is set; in the platform id field at bits 50 to 52 that is binary 010, or 2.
  machine.WriteAt("/dev/cpu/0/msr", 0x17, 0x0008000000000000ull);  // platform id 2
  machine.WriteAt("/dev/cpu/0/msr", 0x35, 0x00020004);
  machine.WriteAt("/dev/cpu/0/msr", 0xCE, 0x8000080070031800ull);  // bit 63 set: no TOML integer holds it
  machine.WriteAt("/dev/cpu/0/msr", 0x1AD, 0x20202020);
  machine.WriteAt("/dev/cpu/0/msr", 0x194, 0);
  machine.Write("/sys/bus/pci/devices/0000:00:00.0/config",
                FakeMachine::Config(kVendor, 0x1904, 0x48, 0xFED10001));
  machine.Write("/sys/bus/pci/devices/0000:00:01.0/config", FakeMachine::Config(kVendor, 0x1901));
  std::string lpc = FakeMachine::Config(kVendor, 0x9D21, 0x40, 0x00801801);
  machine.Write("/sys/bus/pci/devices/0000:00:1f.2/config", lpc);
  // efivarfs puts a four-byte attribute word before the data. The file is therefore 4 bytes longer
  // than the variable, and Setup offset 0x1E6 lies at file offset 0x1EA.
  std::string setup(4 + 4000, '\0');
  setup[0] = 7;
  setup[4 + 0x1E6] = 0;  // differs from the default platform's 1
  machine.Write(kEfivars + "Setup-a04a27f4-df00-4d42-b552-39511302113d", setup);
  // The explicit length is needed because the text holds zero bytes, at which a plain C string
  // would end. Four attribute bytes are followed by one data byte, 5, which is expected below as
  // SetupLaunchSvn.
  machine.Write(kEfivars + "VeskSvnSetup-acdc5eee-9014-4da4-820f-d43b78010ec3",
                std::string("\x07\0\0\0\x05", 5));
  machine.Write("/sys/class/tpm/tpm0/tpm_version_major", "2\n");

  const std::string description = machine.Out("board.toml");
  const auto capture = test::RunPeisim({"capture", "--out", description, "--root", machine.Tree()});
  ASSERT_EQ(capture.status, 0) << capture.err;
  std::ifstream stream(description);
  const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("microcode_revision = 0xd6  # /proc/cpuinfo"), std::string::npos) << text;
  EXPECT_NE(text.find("0x17 = 0x8000000000000  # /dev/cpu/0/msr"), std::string::npos) << text;
  // A value that fits a signed 64-bit integer, such as the one for 0x17, is written bare; this one
  // is expected in quotes.
  EXPECT_NE(text.find("0xce = \"0x8000080070031800\"  # /dev/cpu/0/msr"), std::string::npos) << text;
  EXPECT_NE(text.find("device_id = 0x1904"), std::string::npos);
  EXPECT_NE(text.find("tpm_instance = \"tpm2\""), std::string::npos);
  // The "default:" mark stands on values that were not read from the machine, as the next test
  // shows for register 0x17.
  EXPECT_EQ(text.find("default: /dev/cpu/0/msr"), std::string::npos) << "every MSR was readable";

  const auto boot = test::RunPeisim({"boot", "--json", "--platform", description});
  ASSERT_EQ(boot.status, 0) << boot.err;
  const auto json = nlohmann::json::parse(boot.out);
  EXPECT_EQ(json["outcome"], "published");
  // The default platform's Setup would give 0x1 here, so 0x0 shows that the boot used the captured
  // bytes and not the defaults.
  EXPECT_EQ(json["blocks"]["ProcessorFeatureBlock"]["fields"]["Flags[8]"], "0x0")
      << "the captured Setup was booted";
  EXPECT_EQ(json["blocks"]["LaunchSecurityBlock"]["fields"]["SetupLaunchSvn"], "0x5");
}

// Here cpuinfo has no microcode line, there is no msr file, and the PCI configuration is cut
// short. Each gap is written down as a TOML comment, which the boot skips, while a default value
// takes its place.
TEST(Capture, MissingSourcesAreNotedAndTheDescriptionStillBoots) {
  FakeMachine machine;
  machine.Write("/proc/cpuinfo", "processor\t: 0\n");
  // Linux shows a reader without privileges only the first 64 bytes of a configuration space.
  // Register 0x48 is byte 72, so it lies past the end of this file.
  machine.Write("/sys/bus/pci/devices/0000:00:00.0/config",
                FakeMachine::Config(kVendor, 0x1910).substr(0, 64));
  const std::string description = machine.Out("gaps.toml");
  const auto capture = test::RunPeisim({"capture", "--out", description, "--root", machine.Tree()});
  ASSERT_EQ(capture.status, 0) << capture.err;
  std::ifstream stream(description);
  const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("0x17 = 0x4000000000000  # default: /dev/cpu/0/msr"), std::string::npos) << text;
  EXPECT_NE(text.find("register 0x48: not in the readable part"), std::string::npos) << text;
  EXPECT_NE(text.find("# Not read:"), std::string::npos);
  const auto boot = test::RunPeisim({"boot", "--platform", description});
  EXPECT_EQ(boot.status, 0) << boot.err;
  EXPECT_NE(boot.out.find("outcome: published"), std::string::npos) << boot.out.substr(0, 300);
}

// Variables that could not be read leave the default platform's Setup; variables read without a Setup
// among them mean the machine has none.
TEST(Capture, UnreadableVariablesKeepTheDefaultSetupAndAnAbsentSetupIsAbsent) {
  struct Case {
    const char* name;
    bool efivarsFolder;  // the folder exists (empty: efivarfs not mounted)
    bool otherVariable;  // efivarfs lists another variable
    const char* text;    // in the description
    const char* flag8;   // ProcessorFeatureBlock.Flags[8] booted (the default platform's Setup gives 0x1)
  };
  // The three rows differ only in what the efivars folder shows: no folder, an empty one, and one
  // with a variable other than Setup. Only the last proves that variables can be read, so only
  // there may capture conclude that Setup is absent.
  for (const Case& c : {Case{"no UEFI", false, false, "could not be read (not booted through UEFI)", "0x1"},
                        Case{"not mounted", true, false, "efivarfs is not mounted", "0x1"},
                        Case{"no Setup", true, true, "[setup]\npresent = false", "0x0"}}) {
    SCOPED_TRACE(c.name);
    FakeMachine machine;
    machine.Write("/proc/cpuinfo", "processor\t: 0\nmicrocode\t: 0xc2\n");
    if (c.efivarsFolder) fs::create_directories(machine.Tree() + kEfivars);
    // Write creates the folder too. The content is the four attribute bytes and two bytes of data;
    // what counts is that the folder lists something.
    if (c.otherVariable)
      machine.Write(kEfivars + "Boot0000-8be4df61-93ca-11d2-aa0d-00e098032b8c", std::string(6, '\0'));
    const std::string description = machine.Out("board.toml");
    const auto capture = test::RunPeisim({"capture", "--out", description, "--root", machine.Tree()});
    ASSERT_EQ(capture.status, 0) << capture.err;
    std::ifstream stream(description);
    const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    const auto boot = test::RunPeisim({"boot", "--json", "--platform", description});
    ASSERT_EQ(boot.status, 0) << boot.err;
    const auto json = nlohmann::json::parse(boot.out);
    // "0x0" only selects this branch and is not compared with the field; the other rows compare
    // flag8 itself.
    if (std::string(c.flag8) == "0x0") {
      // Without Setup the module keeps its defaults; the field is not the default platform's choice.
      EXPECT_NE(json["blocks"]["ProcessorFeatureBlock"]["fields"]["Flags[8]"], "0x1");
    } else {
      EXPECT_EQ(json["blocks"]["ProcessorFeatureBlock"]["fields"]["Flags[8]"], c.flag8);
    }
  }
}

// The APIC id in CPUID leaf 1 depends on the processor the capture ran on: it is cleared.
TEST(Capture, CpuidLeafOneCarriesNoApicId) {
  FakeMachine machine;
  machine.Write("/proc/cpuinfo", "processor\t: 0\nmicrocode\t: 0xc2\n");
  const std::string description = machine.Out("board.toml");
  ASSERT_EQ(test::RunPeisim({"capture", "--out", description, "--root", machine.Tree()}).status, 0);
  std::ifstream stream(description);
  const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  const auto at = text.find("cpuid1 = [");
  ASSERT_NE(at, std::string::npos) << text;
  // "cpuid1 = [" is 10 characters long, so the text now starts at the first register, EAX.
  const std::string registers = text.substr(at + 10);
  // EBX is the second entry, after the first comma and space. Base 16 accepts the 0x prefix, and
  // the conversion stops at the next comma.
  const uint32_t ebx =
      static_cast<uint32_t>(std::stoul(registers.substr(registers.find(", ") + 2), nullptr, 16));
  // The APIC id is the top byte of EBX: 0x03100800 would give 3 here and fail.
  EXPECT_EQ(ebx >> 24, 0u) << text.substr(at, 80);
}

// A microcode update is copied beside the description and named relative to it; a file that is not one is
// refused before anything is written.
TEST(Capture, MicrocodeUpdatesAreCheckedAndCopiedBesideTheDescription) {
  const std::string update = std::string(PEISIM_SOURCE_DIR) + "/platforms/microcode/sig-506e3-rev-c6.bin";
  std::ifstream updateStream(update, std::ios::binary);
  const std::string updateBytes((std::istreambuf_iterator<char>(updateStream)),
                                std::istreambuf_iterator<char>());
  // A stream that could not be opened yields an empty string; stopping here keeps the variants
  // below from being made out of nothing.
  ASSERT_GT(updateBytes.size(), 48u);
  {
    FakeMachine machine;
    machine.Write("/proc/cpuinfo", "processor\t: 0\nmicrocode\t: 0xc2\n");
    const std::string description = machine.Out("board.toml");
    const auto capture =
        test::RunPeisim({"capture", "--out", description, "--root", machine.Tree(), "--microcode", update});
    ASSERT_EQ(capture.status, 0) << capture.err;
    // The copy's name is built from the description's name without its extension, then
    // ".microcode-", then the update's own file name.
    std::ifstream copied(machine.Out("board.microcode-sig-506e3-rev-c6.bin"), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(copied)), std::istreambuf_iterator<char>()),
              updateBytes);
    std::ifstream stream(description);
    const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("files = [\"board.microcode-sig-506e3-rev-c6.bin\"]"), std::string::npos) << text;
    EXPECT_EQ(test::RunPeisim({"boot", "--platform", description}).status, 0);
  }
  std::string badSum = updateBytes;
  // Byte 100 lies behind the 48-byte header, so the header stays as it was and one flipped bit
  // changes the sum of the update's dwords by one.
  badSum[100] ^= 1;
  std::string badVersion = updateBytes;
  // The header version is the first dword, low byte first, so this makes it 2. The change upsets
  // the checksum as well, yet the message expected is the one about the version.
  badVersion[0] = 2;
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // Each row is meant to get past the checks that are not its subject. The text is longer than 48
  // bytes, so its version is what fails; the four bytes hold the valid version 1, so their length
  // fails; the truncated update keeps its header, whose size no longer fits the file.
  for (const Case& c :
       {Case{"text", "not an update at all, but long enough to hold a header.....", "header version"},
        Case{"short", std::string("\x01\0\0\0", 4), "shorter than its 48-byte header"},
        Case{"version", badVersion, "header version 0x2"}, Case{"checksum", badSum, "checksum"},
        Case{"truncated", updateBytes.substr(0, 4096), "does not fit the file's"}}) {
    SCOPED_TRACE(c.name);
    FakeMachine machine;
    machine.Write("/proc/cpuinfo", "processor\t: 0\n");
    machine.Write("/update.bin", c.bytes);
    const auto capture = test::RunPeisim({"capture", "--out", machine.Out("board.toml"), "--root",
                                          machine.Tree(), "--microcode", machine.Tree() + "/update.bin"});
    EXPECT_EQ(capture.status, 2);
    EXPECT_NE(capture.err.find(c.message), std::string::npos) << capture.err;
    // An empty folder rules out the description, the copy and a temporary file alike.
    EXPECT_TRUE(fs::is_empty(machine.Out(""))) << "nothing written";
  }
}

// Names come from the command line and the file system: a quote, a backslash, a tab or a line break in the
// root, the description's name or an update's name is written as the TOML string it is, and the
// description boots with the files it names.
TEST(Capture, NamesWithQuotesBackslashesTabsAndLineBreaksBoot) {
  const std::string update = std::string(PEISIM_SOURCE_DIR) + "/platforms/microcode/sig-506e3-rev-c6.bin";
  for (const std::string special : {"q\"uote", "back\\slash", "ta\tb", "line\nbreak", "zo\xC3\xAB"}) {
    SCOPED_TRACE(special);
    FakeMachine machine;
    // The tree sits under "out" here because the root's own name has to carry the special
    // character; Tree() has a fixed last part.
    const std::string tree = machine.Out("tree " + special);
    fs::create_directories(tree + "/proc");
    std::ofstream(tree + "/proc/cpuinfo") << "processor\t: 0\nmicrocode\t: 0xc2\n";
    const std::string named = machine.Out("update " + special + ".bin");
    fs::copy_file(update, named);
    const std::string description = machine.Out("board " + special + ".toml");
    const auto capture =
        test::RunPeisim({"capture", "--out", description, "--root", tree, "--microcode", named});
    ASSERT_EQ(capture.status, 0) << capture.err;
    const auto boot = test::RunPeisim({"boot", "--platform", description, "--json"});
    ASSERT_EQ(boot.status, 0) << boot.err;
    const toml::table captured = toml::parse_file(description);
    // The comparison is made on the parsed value, not on the file's text. It holds only if
    // escaping and parsing give back the exact name, whichever way the string was quoted.
    EXPECT_EQ(captured["platform"]["name"].value<std::string>(), "captured: the tree at " + tree);
    const std::string copy = fmt::format("board {}.microcode-update {}.bin", special, special);
    EXPECT_EQ(captured["microcode"]["files"][0].value<std::string>(), copy);
    // file_size throws when the file is missing, so this also shows that the copy exists on disk
    // under the unescaped name.
    EXPECT_EQ(fs::file_size(machine.Out(copy)), fs::file_size(update));
  }
}

// The description and the files beside it are written all or nothing, and an output that is one of the
// inputs is refused before anything is written.
TEST(Capture, WritesAllOrNothingAndNeverOverAnInput) {
  const std::string update = std::string(PEISIM_SOURCE_DIR) + "/platforms/microcode/sig-506e3-rev-c6.bin";
  {
    // The description cannot be written (its name is a folder): the update's copy is not left behind.
    FakeMachine machine;
    machine.Write("/proc/cpuinfo", "processor\t: 0\n");
    // A folder in the way makes the write fail for every user, while permission bits would not
    // stop root.
    fs::create_directories(machine.Out("board.toml"));
    const auto capture = test::RunPeisim(
        {"capture", "--out", machine.Out("board.toml"), "--root", machine.Tree(), "--microcode", update});
    EXPECT_EQ(capture.status, 2);
    EXPECT_NE(capture.err.find("it is a directory"), std::string::npos) << capture.err;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(machine.Out(""))) left.push_back(entry.path().filename());
    // Only the folder made above may remain; a copied update would show up as a second entry.
    EXPECT_EQ(left, std::vector<std::string>{"board.toml"});
  }
  // Naming the input directly could be caught by comparing path texts. The link has a different
  // name and still leads to the same file, so the paths have to be resolved before they are
  // compared.
  for (const bool throughLink : {false, true}) {
    SCOPED_TRACE(throughLink ? "through a link" : "by name");
    FakeMachine machine;
    machine.Write("/proc/cpuinfo", "processor\t: 0\n");
    const std::string input = machine.Out("mc.bin");
    fs::copy_file(update, input);
    std::string out = input;
    if (throughLink) {
      out = machine.Out("link.toml");
      fs::create_symlink(input, out);
    }
    const auto capture =
        test::RunPeisim({"capture", "--out", out, "--root", machine.Tree(), "--microcode", input});
    EXPECT_EQ(capture.status, 2);
    EXPECT_NE(capture.err.find("the same file as --microcode"), std::string::npos) << capture.err;
    EXPECT_EQ(fs::file_size(input), fs::file_size(update)) << "the input is untouched";
  }
}

// Nothing was written to this machine, so the root itself does not exist. A capture with gaps
// succeeds with defaults, but one without a single source must not pass off the default platform
// as a captured one.
TEST(Capture, NothingReadableIsAnErrorAndWritesNothing) {
  FakeMachine machine;
  const std::string description = machine.Out("nothing.toml");
  const auto capture = test::RunPeisim({"capture", "--out", description, "--root", machine.Tree()});
  EXPECT_EQ(capture.status, 2);
  EXPECT_NE(capture.err.find("nothing could be read"), std::string::npos) << capture.err;
  EXPECT_FALSE(fs::exists(description));
}

// Without --root the sources are those of the host running the test, so no value can be expected,
// only that both commands succeed. The host must offer at least one readable source, since a
// capture that reads nothing fails. The fake machine only lends its output folder.
TEST(Capture, ThisMachineCanBeCapturedAndBooted) {
  FakeMachine scratch;
  const std::string description = scratch.Out("this-machine.toml");
  const auto capture = test::RunPeisim({"capture", "--out", description});
  ASSERT_EQ(capture.status, 0) << capture.err;
  const auto boot = test::RunPeisim({"boot", "--platform", description});
  EXPECT_EQ(boot.status, 0) << boot.err;
}

}  // namespace

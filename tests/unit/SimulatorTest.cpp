// The simulated platform itself: PI semantics of the PPI database, the bus, time and fault injection.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "MachineFixture.h"
#include "cpu/Cpu.h"
#include "services/Guids.h"

#if defined(__SANITIZE_ADDRESS__)
#define TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_ASAN 1
#endif
#endif
#if defined(TEST_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr EFI_GUID kTestPpi = {0xAAAA0001, 0x1, 0x2, {1, 1, 1, 1, 1, 1, 1, 1}};

struct NotifyLog {
  static inline std::vector<void*> seen;
  static EFI_STATUS EFIAPI Callback(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void* ppi) {
    seen.push_back(ppi);
    return EFI_SUCCESS;
  }
};

TEST(SimulatedFoundation, PpiDatabaseFollowsPiSemantics) {
  test::MachineFixture booted;
  EFI_PEI_SERVICES_PTR services = booted.Foundation().Services();
  int first = 1, second = 2, replacement = 3;
  const EFI_PEI_PPI_DESCRIPTOR list[] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI, &kTestPpi, &first},
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kTestPpi, &second}};
  NotifyLog::seen.clear();
  const EFI_PEI_NOTIFY_DESCRIPTOR notify = {
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kTestPpi,
      NotifyLog::Callback};
  ASSERT_EQ((*services)->NotifyPpi(services, &notify), EFI_SUCCESS);
  EXPECT_TRUE(NotifyLog::seen.empty()) << "nothing installed yet";

  ASSERT_EQ((*services)->InstallPpi(services, list), EFI_SUCCESS);
  EXPECT_EQ(NotifyLog::seen, (std::vector<void*>{&first, &second})) << "each installed instance signals";

  void* ppi = nullptr;
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  ASSERT_EQ((*services)->LocatePpi(services, &kTestPpi, 1, &descriptor, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, &second);
  EXPECT_EQ(descriptor, &list[1]);
  EXPECT_EQ((*services)->LocatePpi(services, &kTestPpi, 2, nullptr, &ppi), EFI_NOT_FOUND);

  const EFI_PEI_PPI_DESCRIPTOR newer = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                        &kTestPpi, &replacement};
  ASSERT_EQ((*services)->ReInstallPpi(services, &list[0], &newer), EFI_SUCCESS);
  EXPECT_EQ(NotifyLog::seen.back(), &replacement) << "re-installing signals again";
  ASSERT_EQ((*services)->LocatePpi(services, &kTestPpi, 0, nullptr, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, &replacement) << "the new descriptor takes the old one's place";
  EXPECT_EQ((*services)->ReInstallPpi(services, &list[0], &newer), EFI_NOT_FOUND);

  // A notification registered while the PPI is installed fires at once, for every instance.
  NotifyLog::seen.clear();
  ASSERT_EQ((*services)->NotifyPpi(services, &notify), EFI_SUCCESS);
  EXPECT_EQ(NotifyLog::seen, (std::vector<void*>{&replacement, &second}));

  // Descriptors of the wrong kind are refused whole.
  const EFI_PEI_PPI_DESCRIPTOR notAPpi = {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kTestPpi, &first};
  EXPECT_EQ((*services)->InstallPpi(services, &notAPpi), EFI_INVALID_PARAMETER);
  const EFI_PEI_NOTIFY_DESCRIPTOR notANotify = {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kTestPpi,
                                                NotifyLog::Callback};
  EXPECT_EQ((*services)->NotifyPpi(services, &notANotify), EFI_INVALID_PARAMETER);
}

TEST(SimulatedFoundation, AllocationFaultsHitTheChosenRequests) {
  {
    test::MachineFixture booted(test::PlatformBuilder::Default().Set("memory.fail_allocation", 2));
    EFI_PEI_SERVICES_PTR services = booted.Foundation().Services();
    void* buffer = nullptr;
    EXPECT_EQ((*services)->AllocatePool(services, 8, &buffer), EFI_SUCCESS);
    EXPECT_EQ((*services)->AllocatePool(services, 8, &buffer), EFI_OUT_OF_RESOURCES);
    EFI_PHYSICAL_ADDRESS pages = 0;
    EXPECT_EQ((*services)->AllocatePages(services, EfiBootServicesData, 1, &pages), EFI_SUCCESS);
    ASSERT_EQ(booted.Foundation().FailedAllocations().size(), 1u);
    EXPECT_EQ(booted.Foundation().FailedAllocations()[0].ordinal, 2u);
  }
  {
    test::MachineFixture booted(test::PlatformBuilder::Default().Set("memory.fail_from", 2));
    EFI_PEI_SERVICES_PTR services = booted.Foundation().Services();
    void* buffer = nullptr;
    EXPECT_EQ((*services)->AllocatePool(services, 8, &buffer), EFI_SUCCESS);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ((*services)->AllocatePool(services, 8, &buffer), EFI_OUT_OF_RESOURCES);
  }
}

TEST(SimulatedBus, UnmappedAccessesReadAllOnesAndAreRecorded) {
  test::MachineFixture booted;
  EXPECT_EQ(IoRead8(0x99), 0xFF);
  EXPECT_EQ(IoRead16(0x99), 0xFFFF);
  EXPECT_EQ(MmioRead32(0xFEB00000), 0xFFFFFFFFu);
  const auto& events = booted.Machine().Events();
  ASSERT_GE(events.size(), 3u);
  const auto& last = events.back();
  EXPECT_EQ(last.kind, sim::TraceKind::MmioRead);
  EXPECT_EQ(last.address, 0xFEB00000u);
  EXPECT_EQ(last.width, 4);
  EXPECT_EQ(last.detail, "unmapped");
}

TEST(SimulatedBus, AbsentPciFunctionsReadAllOnes) {
  test::MachineFixture booted;
  EXPECT_EQ(MmioRead16(0xE0000002), 0x1910) << "host bridge device id of the default platform";
  EXPECT_EQ(MmioRead16(0xE0000000 + (5u << 15)), 0xFFFF) << "device 0:5.0 is absent";
}

TEST(SimulatedBus, UnmodelledMsrFaultsTheProcessor) {
  test::MachineFixture booted;
  try {
    ReadMsr(0x1234);
    FAIL() << "an unmodelled MSR must not read";
  } catch (const sim::BootEnded& ended) {
    EXPECT_EQ(ended.outcome, sim::Outcome::Fault);
    EXPECT_NE(ended.detail.find("general protection fault: RDMSR 0x1234"), std::string::npos) << ended.detail;
  }
  EXPECT_THROW(WriteMsr(0x1235, 1), sim::BootEnded);
}

TEST(SimulatedTime, EveryBootOfTheSamePlatformIsIdentical) {
  const auto first = test::Boot(test::PlatformBuilder::Default());
  const auto second = test::Boot(test::PlatformBuilder::Default());
  EXPECT_EQ(first.virtualTimeNs, second.virtualTimeNs);
  ASSERT_EQ(first.Events().size(), second.Events().size());
  for (size_t i = 0; i < first.Events().size(); ++i) {
    EXPECT_EQ(first.Events()[i].timeNs, second.Events()[i].timeNs) << i;
    EXPECT_EQ(first.Events()[i].value, second.Events()[i].value) << i;
  }
  ASSERT_EQ(first.blocks.size(), second.blocks.size());
  for (size_t i = 0; i < first.blocks.size(); ++i) {
    EXPECT_EQ(first.blocks[i].bytes, second.blocks[i].bytes) << first.blocks[i].name;
  }
}

TEST(SimulatedTime, HardwareOperationsAdvanceTheClockByTheirCost) {
  test::MachineFixture booted(
      test::PlatformBuilder::Default().Set("timing.io_ns", 700).Set("cpu.tsc_hz", 1'000'000'000));
  const uint64_t start = booted.Machine().NowNs();
  IoRead8(0x80);
  EXPECT_EQ(booted.Machine().NowNs() - start, 700u);
  const uint64_t tsc = ReadTsc();
  EXPECT_EQ(tsc, booted.Machine().NowNs()) << "a 1 GHz TSC counts nanoseconds";
}

TEST(SimulatedCpu, InterruptFlagFollowsCliAndSti) {
  test::MachineFixture booted(test::PlatformBuilder::Default().Set("cpu.interrupts_enabled", "true"));
  EXPECT_EQ(ReadEflags() & kEflagsInterruptEnable, kEflagsInterruptEnable);
  DisableInterrupts();
  EXPECT_EQ(ReadEflags() & kEflagsInterruptEnable, 0u);
  EnableInterrupts();
  EXPECT_TRUE(booted.Machine().InterruptsEnabled());
}

}  // namespace

namespace {

// The counter is carried step by step; it must equal floor(now * hz / 1e9) after any sequence of steps.
TEST(SimulatedTime, TscFollowsVirtualTimeExactly) {
  for (const uint64_t hz :
       {2'400'000'000ull, 2'399'999'999ull, 3'579'545ull, 1'000'000'000ull, 9'999'999'937ull}) {
    test::MachineFixture fixture(test::PlatformBuilder::Default().Set("cpu.tsc_hz", hz));
    sim::Machine& machine = fixture.Machine();
    uint64_t step = 7;
    for (int i = 0; i < 20000; ++i) {
      step = step * 6364136223846793005ull + 1442695040888963407ull;
      machine.Advance((step >> 33) % (i % 100 == 0 ? 5'000'000 : 900));
      const uint64_t now = machine.NowNs();
      const uint64_t expected =
          (now / 1'000'000'000ull) * hz + (now % 1'000'000'000ull) * hz / 1'000'000'000ull;
      ASSERT_EQ(machine.Tsc(), expected) << "hz " << hz << " at " << now << " ns";
    }
  }
}

}  // namespace

// A description found clean is not checked again, but any change to it or to a copy is.
TEST(SimulatedDescription, AnUnknownKeyIsFoundAfterTheSameDescriptionBootedClean) {
  const sim::PlatformDescription clean = sim::PlatformDescription::Default();
  EXPECT_NO_THROW(sim::Machine{clean});
  EXPECT_NO_THROW(sim::Machine{clean});
  sim::PlatformDescription copy = clean;
  copy.Define("ec.bogus", "1");
  EXPECT_THROW(sim::Machine{copy}, sim::ConfigError);
  sim::PlatformDescription changed = sim::PlatformDescription::Default();
  changed.Define("setup.bytes.0x10", "1");  // a known key first: the copy is checked and clean
  EXPECT_NO_THROW(sim::Machine{changed});
  changed.Define("pm_timer.bogus", "1");  // then changed in place
  EXPECT_THROW(sim::Machine{changed}, sim::ConfigError);
}

// A description is compiled by its first boot and its later boots (of copies too, on any thread) build
// their machine from the compiled parts: each must boot exactly as the same description read afresh, a
// change must be compiled again, and a bad description must fail the same way on every boot.
TEST(SimulatedDescription, BootsOfACompiledDescriptionAreThoseOfAFreshOne) {
  const auto fresh = [] {
    return sim::PlatformDescription::FromFile(sim::PlatformDescription::DefaultBaseDirectory() /
                                              "default.toml");
  };
  const auto same = [](const sim::BootResult& a, const sim::BootResult& b, const std::string& what) {
    EXPECT_EQ(a.outcome, b.outcome) << what;
    EXPECT_EQ(a.virtualTimeNs, b.virtualTimeNs) << what;
    EXPECT_EQ(a.devices.dump(), b.devices.dump()) << what;
    ASSERT_EQ(a.blocks.size(), b.blocks.size()) << what;
    for (size_t i = 0; i < a.blocks.size(); ++i) EXPECT_EQ(a.blocks[i].bytes, b.blocks[i].bytes) << what;
  };
  const auto change = [](sim::PlatformDescription& description) {
    description.Define("pcd.tpm_instance", "\"tpm12\"");  // the TPM's interface follows the database's table
    description.Define("ec.fault", "\"slow\"");
    description.DefineNumbered("setup.bytes", 0x10, 1);
    description.Define("hobs.guid", "[{name = \"11111111-2222-3333-4444-555555555555\", data = \"aabb\"}]");
  };
  const sim::PlatformDescription compiled = fresh();
  const sim::BootOptions options{.trace = false};
  const sim::BootResult first = sim::Boot(compiled, options);
  sim::BootResult onAnotherThread;
  std::thread([&] { onAnotherThread = sim::Boot(sim::PlatformDescription(compiled), options); }).join();
  same(first, onAnotherThread, "a copy booted on another thread");
  same(first, sim::Boot(compiled, options), "a later boot");

  sim::PlatformDescription variant = compiled;
  change(variant);
  sim::PlatformDescription freshVariant = fresh();
  change(freshVariant);
  const sim::BootResult changed = sim::Boot(variant, options);
  EXPECT_NE(changed.virtualTimeNs, first.virtualTimeNs) << "the variant's changes were not compiled";
  same(sim::Boot(variant, options), sim::Boot(freshVariant, options), "a changed copy");
  same(first, sim::Boot(compiled, options), "the original after its copy changed");
  // A change of one table of a checked description compiles again only the parts that look at it.
  sim::PlatformDescription setupOnly = compiled;
  setupOnly.DefineNumbered("setup.bytes", 0x10, 1);
  sim::PlatformDescription freshSetupOnly = fresh();
  freshSetupOnly.DefineNumbered("setup.bytes", 0x10, 1);
  same(sim::Boot(setupOnly, options), sim::Boot(freshSetupOnly, options),
       "a copy with one Setup byte changed");
  setupOnly.Define("setup.bogus", "1");
  EXPECT_THROW(sim::Boot(setupOnly, options), sim::ConfigError) << "an unknown key in the changed table";

  sim::PlatformDescription bad = compiled;
  bad.Define("hobs.capacity", "32");
  for (int boot = 0; boot < 3; ++boot) {
    try {
      sim::Boot(bad, options);
      ADD_FAILURE() << "boot " << boot << " of a bad description ran";
    } catch (const sim::ConfigError& error) {
      EXPECT_STREQ(error.what(), "key 'hobs.capacity': too small for the handoff and end HOBs");
    }
  }
}

// Hex bytes are decoded once per description and shared by its boots: a change to the description, in a
// copy or in place, must still give the new bytes, and the original keeps its own.
TEST(SimulatedDescription, DecodedBytesFollowEveryChangeOfTheDescription) {
  using Bytes = std::vector<uint8_t>;
  sim::PlatformDescription original = sim::PlatformDescription::FromString("[t]\nraw = \"01 02\"\n", "test");
  EXPECT_EQ(original.Root().Table("t").Bytes("raw"), Bytes({1, 2}));
  EXPECT_EQ(original.Root().Table("t").Bytes("raw"), Bytes({1, 2}));
  sim::PlatformDescription copy = original;
  copy.Define("t.raw", "\"0304\"");
  EXPECT_EQ(copy.Root().Table("t").Bytes("raw"), Bytes({3, 4}));
  EXPECT_EQ(original.Root().Table("t").Bytes("raw"), Bytes({1, 2}));
  original.Define("t.raw", "\"05\"");
  EXPECT_EQ(original.Root().Table("t").Bytes("raw"), Bytes({5}));
}

// A text read again is not parsed again: its descriptions start from one tree, and what one of them changes
// (in place, or a copy of it) no other sees, nor a description read from the text later. A text refused
// is refused again with the same message, naming the origin of each reading.
TEST(SimulatedDescription, DescriptionsOfOneTextChangeOnlyThemselves) {
  const std::string text = "[t]\nv = 1\nw = 2\n";
  const auto v = [](const sim::PlatformDescription& description) {
    return description.Root().Table("t").Unsigned("v", 0);
  };
  sim::PlatformDescription first = sim::PlatformDescription::FromString(text, "test");
  sim::PlatformDescription second = sim::PlatformDescription::FromString(text, "test");
  first.Define("t.v", "3");
  second.Remove("t.v");
  sim::PlatformDescription copy = second;
  copy.Define("t.v", "4");
  EXPECT_EQ(v(first), 3u);
  EXPECT_EQ(v(second), 0u);
  EXPECT_EQ(v(copy), 4u);
  EXPECT_EQ(v(sim::PlatformDescription::FromString(text, "test")), 1u);

  for (const char* origin : {"one.toml", "two.toml", "one.toml"}) {
    try {
      sim::PlatformDescription::FromString("[t]\nv = tru\n", origin);
      ADD_FAILURE() << "a bad text was taken";
    } catch (const sim::ConfigError& error) {
      EXPECT_EQ(std::string(error.what()).rfind(std::string(origin) + ":2:", 0), 0u) << error.what();
    }
  }
}

// A character the TOML parser mishandles is refused wherever it stands, with its line: at the start, among
// ASCII on either side of every eight-byte boundary, split across one, and at the very end.
// Strings and comments take any text; the characters the TOML parser mishandles where it looks for
// whitespace (outside strings and comments, after a backslash in a """ string) are refused there, with the
// line and column (in characters) of the first one, before the parser sees them.
TEST(SimulatedDescription, TextTakesAnyCharacterWhereTheParserReadsItSoundly) {
  // µs °C ± é, Greek, Cyrillic and characters of each range the parser mishandles elsewhere.
  const std::string words =
      "\xC2\xB5s \xC2\xB0"
      "C \xC2\xB1 \xC3\xA9 \xCE\xB1\xCE\xB2 \xD0\x96\xD0\xB6 \xE2\xB1\xA5 \xEF\xB9\xB0";
  const std::string taken[] = {
      "[platform]\nname = \"" + words + "\"  # " + words + "\n# " + words + "\n",
      "# " + words + "\n[platform]\nname = '" + words + "'\n",
      "[platform]\nname = \"\"\"" + words + "\"\"\"\n",
      "[platform]\nname = '''" + words + "'''\n",
      "[platform]\n\"" + words + "\" = 1\nname = \"" + words + "\"\n",
      // An escape the parser reads for the character after a joined line.
      "[platform]\nname = \"\"\"\\\n   \\u00B5s" + words.substr(3) + "\"\"\"\n",
      // Quotes and backslashes that do not end the string.
      "[platform]\nname = \"\\\"" + words + "\"\n",
  };
  for (const std::string& text : taken) {
    SCOPED_TRACE(text);
    const auto description = sim::PlatformDescription::FromString(text, "test.toml");
    const std::string name = description.Root().Table("platform").String("name", "");
    EXPECT_NE(name.find(words.substr(2)), std::string::npos) << name;
  }
  sim::PlatformDescription defined = sim::PlatformDescription::FromString("", "test.toml");
  defined.Define("platform.name", words);  // not TOML: a string
  EXPECT_EQ(defined.Root().Table("platform").String("name", ""), words);
  defined.Define("platform.name", "0'\xC2\xB5s'");  // what the parser would mishandle: a string
  EXPECT_EQ(defined.Root().Table("platform").String("name", ""), "0'\xC2\xB5s'");

  const std::string outside =
      "outside a string or comment (a key or a value holding it is written in quotes)";
  const std::string backslash = "cannot follow a backslash in a \"\"\" string";
  const std::pair<std::string, std::string> refused[] = {
      {"\xC2\xB5s = 1\n", "test.toml:1:1: character U+00B5 " + outside},
      {"[pcd]\nboard_id = 1 \xEF\xB9\xB0\n", "test.toml:2:14: character U+FE70 " + outside},
      {"# \xC2\xB5\n[a.\xE2\xB1\xA5]\n", "test.toml:2:4: character U+2C65 " + outside},
      // Columns count characters, not bytes.
      {"\"\xC3\xA9\xC3\xA9\" \xC2\xB0\n", "test.toml:1:6: character U+00B0 " + outside},
      {"a = \"x\\\"\xC2\xB5\" \xC2\xB5\n", "test.toml:1:12: character U+00B5 " + outside},
      {"a = 'x\\' \xC2\xB5\n", "test.toml:1:10: character U+00B5 " + outside},
      {"a = \"\"\"\n\"\"\"\"\" \xCE\xB1\n", "test.toml:2:7: character U+03B1 " + outside},
      {"a = '''\n''''' \xCE\xB1\n", "test.toml:2:7: character U+03B1 " + outside},
      {"a = \"\"\"\\\xC3\xA9\"\"\"\n", "test.toml:1:9: character U+00E9 " + backslash},
      {"a = \"\"\"x\\  \n\n  \xC2\xB5\"\"\"\n", "test.toml:3:3: character U+00B5 " + backslash},
      {"a = \"\"\"x\\\n\\\xC2\xB5\"\"\"\n", "test.toml:2:2: character U+00B5 " + backslash},
      // A quote glued to a value opens no string: the parser reads on outside one.
      {"a = 0'\xC2\xB5s'\n", "test.toml:1:7: character U+00B5 " + outside},
  };
  for (const auto& [text, message] : refused) {
    SCOPED_TRACE(text);
    try {
      sim::PlatformDescription::FromString(text, "test.toml");
      ADD_FAILURE() << "taken";
    } catch (const sim::ConfigError& error) {
      EXPECT_EQ(std::string(error.what()).substr(0, message.size()), message);
    }
  }
}

// A file the description names is read when a boot first needs it and kept for the description's later
// boots; a description read again sees the file as it is now.
TEST(SimulatedDescription, NamedFilesAreReadOncePerDescription) {
  const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) / "named-files";
  std::filesystem::create_directories(folder);
  const auto write = [&](uint8_t byte) {
    std::ofstream(folder / "part.bin", std::ios::binary).put(static_cast<char>(byte));
  };
  write(1);
  const std::string text = "[t]\nfile = \"part.bin\"\n";
  const sim::PlatformDescription first = sim::PlatformDescription::FromString(text, "test", folder);
  EXPECT_EQ(first.Root().Table("t").ReadFile("file", "part.bin"), std::vector<uint8_t>{1});
  write(2);
  EXPECT_EQ(first.Root().Table("t").ReadFile("file", "part.bin"), std::vector<uint8_t>{1});
  const sim::PlatformDescription again = sim::PlatformDescription::FromString(text, "test", folder);
  EXPECT_EQ(again.Root().Table("t").ReadFile("file", "part.bin"), std::vector<uint8_t>{2});
  std::filesystem::remove_all(folder);
}

// TOML integers are signed: a register value with bit 63 set is written as a string holding the number,
// in a description and on the command line alike.
TEST(SimulatedDescription, RegisterValuesWithBitSixtyThreeAreDescribable) {
  constexpr uint64_t kValue = 0x8000080070031800ull;
  std::string text(sim::PlatformDescription::DefaultText());
  const std::string line = "0xCE = 0x0000_0800_7003_1800";
  ASSERT_NE(text.find(line), std::string::npos) << "default platform changed";
  text.replace(text.find(line), line.size(), "0xCE = \"0x8000_0800_7003_1800\"");
  const struct {
    const char* what;
    std::function<void(sim::PlatformDescription&)> describe;
  } cases[] = {
      {"string in the description",
       [&](auto& d) {
         d = sim::PlatformDescription::FromString(text, "test",
                                                  sim::PlatformDescription::DefaultBaseDirectory());
       }},
      {"--define with a bare number", [](auto& d) { d.Define("msr.0xCE", "0x8000080070031800"); }},
      {"--define with a decimal string", [](auto& d) { d.Define("msr.0xCE", "\"9223380834827048960\""); }},
      {"numbered definition", [=](auto& d) { d.DefineNumbered("msr", 0xCE, kValue); }},
  };
  for (const auto& c : cases) {
    sim::PlatformDescription description = sim::PlatformDescription::Default();
    c.describe(description);
    sim::Machine machine(description);
    sim::Machine::ActiveScope active(machine);
    machine.StartDevices();
    EXPECT_EQ(ReadMsr(0xCE), kValue) << c.what;
  }
  sim::PlatformDescription tooLarge = sim::PlatformDescription::Default();
  tooLarge.Define("msr.0xCE", "\"0x10000000000000000\"");
  EXPECT_THROW(sim::Machine{tooLarge}, sim::ConfigError) << "65 bits";
}

// Raw HOBs keep the length field they are given and take their own room; pool is carved from the same
// free memory as memory-pool HOBs, so a full list fails pool requests too.
TEST(SimulatedFoundation, RawHobsAndPoolShareTheHobList) {
  test::MachineFixture booted(
      test::DefaultWith("[[hobs.guid]]\nname = \"92224ADE-2DCC-414F-9AE0-6F803FAD5C69\"\ndata = \"01\"\n"
                        "[[hobs.raw]]\ntype = 3\nlength = 0\nbytes = \"0a0b0c\"\nposition = 0\n"
                        "[[hobs.raw]]\nname = \"DBA6A7E3-BB57-4BE7-8AF8-D578DB7E5687\"\nlength = 0xFFF0\n"));
  const auto* list = static_cast<const uint8_t*>(booted.Foundation().HobList());
  auto word = [](const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); };
  const uint8_t* raw = list + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  EXPECT_EQ(word(raw), 3);
  EXPECT_EQ(word(raw + 2), 0) << "the length field as given";
  EXPECT_EQ(raw[8], 0x0a);
  const uint8_t* guid = raw + 16;  // 8 + 3 bytes, rounded up to 8
  EXPECT_EQ(word(guid), EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(word(guid + 2), 0x20);
  const uint8_t* named = guid + 0x20;
  EXPECT_EQ(word(named + 2), 0xFFF0);
  EXPECT_EQ(std::memcmp(named + 8, &kTscFrequencyHobGuid, 16), 0);
  const uint8_t* end = named + 0x18;
  EXPECT_EQ(word(end), EFI_HOB_TYPE_END_OF_HOB_LIST);
  const auto* handoff = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(list);
  EXPECT_EQ(handoff->EfiEndOfHobList, reinterpret_cast<uintptr_t>(end));

  EFI_PEI_SERVICES_PTR services = booted.Foundation().Services();
  void* buffer = nullptr;
  ASSERT_EQ((*services)->AllocatePool(services, 12, &buffer), EFI_SUCCESS);
  EXPECT_EQ(static_cast<const uint8_t*>(buffer), end + 8) << "the block is the body of a pool HOB";
  EXPECT_EQ(word(end), EFI_HOB_TYPE_MEMORY_POOL);
  EXPECT_EQ(word(end + 2), 8 + 16) << "header, 12 bytes rounded to 16";

  test::MachineFixture full(test::PlatformBuilder::Default().Set("hobs.capacity", 0x48));
  services = full.Foundation().Services();
  EXPECT_EQ((*services)->AllocatePool(services, 8, &buffer), EFI_OUT_OF_RESOURCES);
}

// With unhanded memory closed (the fuzz targets), the address sanitizer stops any access to simulated memory
// that no allocation handed out: the HOB list's free room after its end-of-list HOB, the arena's tail, a
// released boot's memory once the next machine takes its arena. The list's own HOBs stay open, pool bodies
// and lying lengths included: a walk may read them.
TEST(SimulatedFoundation, ClosedMemoryIsPoisonedExceptWhatWasHandedOut) {
#if !defined(TEST_ASAN)
  GTEST_SKIP() << "needs the address sanitizer";
#else
  struct Closed {
    Closed() { sim::CloseUnhandedMemory(true); }
    ~Closed() { sim::CloseUnhandedMemory(false); }
  } closed;
  auto poisoned = [](const void* at) { return __asan_address_is_poisoned(at) != 0; };
  uintptr_t pages = 0;
  {
    test::MachineFixture booted(test::DefaultWith(
        "[[hobs.raw]]\nname = \"DBA6A7E3-BB57-4BE7-8AF8-D578DB7E5687\"\nlength = 0xFFF0\n"));
    const auto* list = static_cast<const uint8_t*>(booted.Foundation().HobList());
    const auto* handoff = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(list);
    auto* end = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(handoff->EfiEndOfHobList));
    EXPECT_FALSE(poisoned(list + sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + 8)) << "a HOB with a lying length";
    EXPECT_FALSE(poisoned(end + 7)) << "the end-of-list HOB";
    EXPECT_TRUE(poisoned(end + 8)) << "the free room after it";

    EFI_PEI_SERVICES_PTR services = booted.Foundation().Services();
    void* pool = nullptr;
    ASSERT_EQ((*services)->AllocatePool(services, 12, &pool), EFI_SUCCESS);
    const auto* body = static_cast<const uint8_t*>(pool);
    EXPECT_FALSE(poisoned(body + 15)) << "the pool body, rounded to 8";
    EXPECT_FALSE(poisoned(body + 16 + 7)) << "the end-of-list HOB after it";
    EXPECT_TRUE(poisoned(body + 16 + 8));

    EFI_PHYSICAL_ADDRESS page = 0;
    ASSERT_EQ((*services)->AllocatePages(services, 4, 1, &page), EFI_SUCCESS);
    pages = static_cast<uintptr_t>(page);
    EXPECT_FALSE(poisoned(reinterpret_cast<const void*>(pages + 4095)));
    EXPECT_TRUE(poisoned(reinterpret_cast<const void*>(pages + 4096)));
    const sim::Foundation& foundation = booted.Foundation();
    EXPECT_TRUE(poisoned(reinterpret_cast<const void*>(foundation.ArenaBase() + foundation.ArenaSize() - 1)))
        << "the arena's tail";
  }
  EXPECT_FALSE(poisoned(reinterpret_cast<const void*>(pages))) << "readable until the next machine";
  test::MachineFixture next;
  EXPECT_TRUE(poisoned(reinterpret_cast<const void*>(pages))) << "the next machine took the arena";
  // The second machine of one description lays its HOB list out from the compiled form: closed alike.
  const sim::PlatformDescription described =
      test::DefaultWith("[[hobs.raw]]\nname = \"DBA6A7E3-BB57-4BE7-8AF8-D578DB7E5687\"\nlength = 0xFFF0\n")
          .Build();
  for (int machine = 0; machine < 2; ++machine) {
    sim::Machine again(described);
    const auto* list = static_cast<const uint8_t*>(again.GetFoundation().HobList());
    const auto* handoff = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(list);
    auto* end = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(handoff->EfiEndOfHobList));
    EXPECT_FALSE(poisoned(list + sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + 8)) << "machine " << machine;
    EXPECT_FALSE(poisoned(end + 7)) << "machine " << machine;
    EXPECT_TRUE(poisoned(end + 8)) << "machine " << machine;
  }
#endif
}

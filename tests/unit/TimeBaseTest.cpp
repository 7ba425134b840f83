#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "MachineFixture.h"
#include "devices/PciConfigSpace.h"
#include "processor/TimeBase.h"
#include "services/Guids.h"
#include "services/PlatformServices.h"

namespace {

constexpr uint64_t kTsc2GHz = 2'000'000'000;
constexpr sim::PciAddress kAcpiFunction{0, 0x1F, 2};

test::PlatformBuilder TwoGigahertz() {
  return test::PlatformBuilder::Default().Set("cpu.tsc_hz", kTsc2GHz);
}

// The TSC frequency HOBs in the list (by default those later stages read as measured), in list order.
std::vector<const uint8_t*> FrequencyHobs(sim::Machine& machine,
                                          const EFI_GUID& name = kTscFrequencyHobGuid) {
  std::vector<const uint8_t*> found;
  for (auto* hob = static_cast<const uint8_t*>(machine.GetFoundation().HobList());;) {
    uint16_t type, length;
    std::memcpy(&type, hob, 2);
    std::memcpy(&length, hob + 2, 2);
    if (type == 0xFFFF || length == 0) break;
    if (type == EFI_HOB_TYPE_GUID_EXTENSION && length >= 0x18 && std::memcmp(hob + 8, &name, 16) == 0) {
      found.push_back(hob);
    }
    hob += length;
  }
  return found;
}

uint64_t Frequency(const uint8_t* hob) {
  uint64_t value;
  std::memcpy(&value, hob + 0x18, sizeof(value));
  return value;
}

// The default platform with the ACPI function's base and control registers replaced.
test::PlatformBuilder WithAcpiRegisters(uint16_t base, uint8_t control) {
  std::string text(sim::PlatformDescription::DefaultText());
  auto replace = [&](const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("default platform changed: " + from);
    text.replace(at, from.size(), to);
  };
  replace("words = { 0x40 = 0x1801 }", fmt::format("words = {{ 0x40 = {:#x} }}", base));
  replace("bytes = { 0x44 = 0x80 }", fmt::format("bytes = {{ 0x44 = {:#x} }}", control));
  return test::PlatformBuilder::FromText(text);
}

// Every data-port access of the legacy configuration mechanism must happen with interrupts masked, and
// every masked window must give back the interrupt state it found.
void ExpectMaskedConfigWindows(const sim::Machine& machine, bool initiallyEnabled) {
  bool enabled = initiallyEnabled;
  int accesses = 0;
  for (const auto& event : machine.Events()) {
    if (event.kind == sim::TraceKind::Interrupts) enabled = event.value != 0;
    const bool io = event.kind == sim::TraceKind::IoRead || event.kind == sim::TraceKind::IoWrite;
    if (io && event.address >= 0xCF8 && event.address <= 0xCFF) {
      EXPECT_FALSE(enabled) << "configuration access at " << event.timeNs << " ns with interrupts enabled";
      ++accesses;
    }
  }
  EXPECT_GT(accesses, 0);
  EXPECT_EQ(machine.InterruptsEnabled(), initiallyEnabled);
}

}  // namespace

TEST(TimeBase, MeasuresTheTscAcrossTheTimerWrap) {
  // Started a few hundred ticks below the top, the 24-bit timer wraps inside the millisecond window.
  for (const uint32_t firstRead : {0x000100u, 0xFFFE00u, 0xFFFFFFu}) {
    test::MachineFixture fixture(TwoGigahertz().Set("pm_timer.first_read", firstRead));
    uint64_t frequency = 0;
    fixture.RunToEnd([&] { frequency = MeasureTscFrequency(); });
    EXPECT_NEAR(static_cast<double>(frequency), 2e9, 2e9 * 0.005) << std::hex << firstRead;
    const std::string last = fixture.Report("pm_timer")["last_value"];
    if (firstRead > 0xFFF000) {
      EXPECT_LT(std::stoul(last, nullptr, 16), 0x1000u) << "the timer wrapped";
    }
  }
}

TEST(TimeBase, EnablesAcpiDecodeOnlyWhenItIsOff) {
  struct Case {
    uint16_t base;
    uint8_t control;
    bool interrupts;
    uint16_t expectedBase;
    const char* expectedPort;
    int expectedWrites;
  };
  const Case cases[] = {
      {0x0000, 0x00, false, 0x1800, "0x1808", 2},  // not decoded: base 0x1800 written, then bit 7 set
      {0x0000, 0x00, true, 0x1800, "0x1808", 2},
      {0x2001, 0x80, false, 0x2001, "0x2008", 0},  // already decoded: only read, port from the base as it is
      {0x2001, 0x81, true, 0x2001, "0x2008", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "base " << c.base << " control " << int(c.control) << " IF "
                                    << c.interrupts);
    test::MachineFixture fixture(WithAcpiRegisters(c.base, c.control)
                                     .Set("cpu.interrupts_enabled", c.interrupts ? "true" : "false")
                                     .Set("pci_ports.initial_address", 0x80001234));
    uint64_t frequency = 0;
    fixture.RunToEnd([&] { frequency = MeasureTscFrequency(); });
    auto* space = fixture.Machine().Find<sim::PciConfigSpace>();
    EXPECT_EQ(space->Read(kAcpiFunction, 0x40, 2), c.expectedBase);
    EXPECT_EQ(space->Read(kAcpiFunction, 0x44, 1) & 0x80, 0x80u);
    EXPECT_EQ(space->Read(kAcpiFunction, 0x44, 1) & 0x7F, c.control & 0x7Fu) << "other control bits kept";
    EXPECT_EQ(fixture.Report("pm_timer")["port"], c.expectedPort);
    EXPECT_EQ(fixture.Report("pci_ports")["config_writes"], c.expectedWrites);
    EXPECT_EQ(fixture.Report("pci_ports")["latch_restored"], true);
    EXPECT_GT(frequency, 0u);
    ExpectMaskedConfigWindows(fixture.Machine(), c.interrupts);
  }
}

TEST(TimeBase, FirstDelayMeasuresAndCachesLaterDelaysDoNot) {
  test::MachineFixture fixture(TwoGigahertz());
  fixture.RunToEnd([] { DelayMicroseconds(10); });
  const auto hobs = FrequencyHobs(fixture.Machine());
  ASSERT_EQ(hobs.size(), 1u);
  EXPECT_NEAR(static_cast<double>(Frequency(hobs[0])), 2e9, 2e9 * 0.005);
  const uint64_t timerReads = fixture.Report("pm_timer")["reads"];
  const uint64_t configReads = fixture.Report("pci_ports")["config_reads"];
  fixture.RunToEnd([] { DelayMicroseconds(10); });
  EXPECT_EQ(fixture.Report("pm_timer")["reads"], timerReads) << "the second delay measured again";
  EXPECT_EQ(fixture.Report("pci_ports")["config_reads"], configReads);
  EXPECT_EQ(FrequencyHobs(fixture.Machine()).size(), 1u);
}

TEST(TimeBase, AnExistingHobIsUsedUntouched) {
  test::MachineFixture fixture(TwoGigahertz());
  const uint64_t preset = 1'234'567'890;
  std::vector<uint8_t> data(8);
  std::memcpy(data.data(), &preset, 8);
  auto* hob =
      static_cast<uint8_t*>(fixture.Machine().GetFoundation().AppendGuidHob(kTscFrequencyHobGuid, data));
  ASSERT_NE(hob, nullptr);
  std::vector<uint8_t> before(hob, hob + 0x20);
  uint64_t frequency = 0;
  fixture.RunToEnd([&] { frequency = TscFrequency(); });
  EXPECT_EQ(frequency, preset);
  EXPECT_EQ(std::vector<uint8_t>(hob, hob + 0x20), before);
  EXPECT_EQ(fixture.Report("pm_timer")["reads"], 0);
  EXPECT_EQ(fixture.Report("pci_ports")["config_reads"], 0);
  EXPECT_EQ(FrequencyHobs(fixture.Machine()).size(), 1u);
}

TEST(TimeBase, DelayWaitsMoreThanItsTickCount) {
  // 30 us at 2 GHz is 60,000 ticks; the wait ends only once the TSC is strictly past the target.
  struct Case {
    uint32_t microseconds;
    uint64_t ticks;
  };
  for (const Case c : {Case{30, 60'000}, Case{0, 0}, Case{2000, 4'000'000}}) {
    test::MachineFixture fixture(TwoGigahertz());
    std::vector<uint8_t> data(8);
    std::memcpy(data.data(), &kTsc2GHz, 8);
    fixture.Machine().GetFoundation().AppendGuidHob(kTscFrequencyHobGuid, data);
    uint64_t before = 0, after = 0;
    uint32_t returned = 0;
    fixture.RunToEnd([&] {
      before = fixture.Machine().Tsc();
      returned = DelayMicroseconds(c.microseconds);
      after = fixture.Machine().Tsc();
    });
    EXPECT_EQ(returned, c.microseconds);
    EXPECT_GT(after - before, c.ticks) << c.microseconds << " us";
    EXPECT_LT(after - before, c.ticks + 20'000) << "no needless overshoot";
  }
}

// A rate another module left under either name is taken only when a client processor's counter can run
// at it (100 MHz to 10 GHz); any other is passed over as if the HOB were not there: the rate is measured
// once and cached after it, and the second call finds that cache.
TEST(TimeBase, AnImplausibleRateInAHobIsPassedOver) {
  const struct {
    uint64_t rate;
    bool taken;
  } cases[] = {
      {0, false},
      {1, false},
      {99'999'999, false},
      {100'000'000, true},
      {10'000'000'000, true},
      {10'000'000'001, false},
      {0xFFFF'FFFF'0000'0000, false},
      {~0ull, false},
  };
  for (const EFI_GUID* name : {&kTscFrequencyHobGuid, &kAssumedTscFrequencyHobGuid}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.rate << (name == &kTscFrequencyHobGuid ? " public" : " private"));
      test::MachineFixture fixture(TwoGigahertz());
      std::vector<uint8_t> data(8);
      std::memcpy(data.data(), &c.rate, 8);
      fixture.Machine().GetFoundation().AppendGuidHob(*name, data);
      uint64_t first = 0, second = 0, begin = 0, end = 0;
      fixture.RunToEnd([&] {
        first = TscFrequency();
        second = TscFrequency();
        begin = fixture.Machine().NowNs();
        DelayMicroseconds(30);
        end = fixture.Machine().NowNs();
      });
      if (c.taken) {
        EXPECT_EQ(first, c.rate);
        EXPECT_EQ(fixture.Report("pm_timer")["reads"], 0);
        continue;
      }
      EXPECT_NEAR(static_cast<double>(first), 2e9, 2e9 * 0.005);
      EXPECT_EQ(second, first) << "the second call takes the cache the first one made";
      EXPECT_EQ(fixture.Machine().Waits().size(), 2u) << "one measurement, one delay";
      EXPECT_GE(end - begin, 30'000u) << "a delay lasts at least what it asks";
      EXPECT_LT(end - begin, 40'000u);
    }
  }
}

// The assumed rate of a dead timer is cached under the module's own name: a later stage that reads the
// frequency HOB finds none and measures for itself instead of taking 4 GHz as measured, while the module's
// own delays find the assumption and wait for the timer only once.
TEST(TimeBase, DeadTimerCostsOneBoundedWaitAndUsesTheFallback) {
  test::MachineFixture fixture(TwoGigahertz().Set("pm_timer.dead", "true"));
  uint64_t first = 0, second = 0;
  const void* measuredForLaterStages = nullptr;
  fixture.RunToEnd([&] {
    first = TscFrequency();
    second = TscFrequency();
    for (int i = 0; i < 3; ++i) DelayMicroseconds(15);
    measuredForLaterStages = FindGuidHobData(&kTscFrequencyHobGuid, sizeof(uint64_t));
  });
  EXPECT_EQ(first, 4'000'000'000u);
  EXPECT_EQ(second, first);
  EXPECT_EQ(measuredForLaterStages, nullptr) << "a later stage would take the fallback as measured";
  EXPECT_TRUE(FrequencyHobs(fixture.Machine()).empty());
  const auto hobs = FrequencyHobs(fixture.Machine(), kAssumedTscFrequencyHobGuid);
  ASSERT_EQ(hobs.size(), 1u);
  EXPECT_EQ(Frequency(hobs[0]), 4'000'000'000u) << "the fallback is cached under its own name";
  const auto& waits = fixture.Machine().Waits();
  const auto measurement = std::find_if(waits.begin(), waits.end(),
                                        [](const auto& wait) { return wait.name == "tsc measurement"; });
  ASSERT_NE(measurement, waits.end());
  EXPECT_EQ(measurement->count, 1u) << "measured once, for every call and delay";
  // 0x4000000 TSC ticks at 2 GHz are about 33.6 ms; one poll step adds at most a few microseconds.
  EXPECT_GT(measurement->totalNs, 33'000'000u);
  EXPECT_LT(measurement->totalNs, 34'000'000u);
}

// A cache HOB too short to hold the 8-byte value is no cache: its bytes are never read as a frequency (the
// next HOB's header would read as some 590 kHz). With no data it is passed over, the rate measured and
// cached after it. With 1 to 7 data bytes its length does not lead to the next HOB (the list keeps its HOBs
// 8-byte aligned): the walk ends there, before the end of the list, so a cache made at the end would never
// be found and each call would measure and add another. Nothing is measured then, and the fallback serves.
TEST(TimeBase, AShortCacheHobIsNeverReadAsARate) {
  for (const size_t dataSize : {0u, 1u, 4u, 7u, 8u, 16u}) {
    SCOPED_TRACE(testing::Message() << dataSize << " data bytes");
    std::string data;
    for (size_t i = 0; i < dataSize; ++i)
      data += i < 8 ? fmt::format("{:02x}", (1'234'567'890ull >> (8 * i)) & 0xFF) : "00";
    test::MachineFixture fixture(
        test::DefaultWith(
            fmt::format("[[hobs.raw]]\nname = \"DBA6A7E3-BB57-4BE7-8AF8-D578DB7E5687\"\nbytes = \"{}\"\n",
                        data))
            .Set("cpu.tsc_hz", kTsc2GHz));
    uint64_t first = 0, second = 0;
    fixture.RunToEnd([&] {
      first = TscFrequency();
      second = TscFrequency();
    });
    if (dataSize >= 8) {
      EXPECT_EQ(first, 1'234'567'890u);
      EXPECT_EQ(fixture.Report("pm_timer")["reads"], 0);
    } else if (dataSize == 0) {
      EXPECT_NEAR(static_cast<double>(first), 2e9, 2e9 * 0.005);
      // Its length keeps the list walkable: the second call finds the cache the first one made after it.
      EXPECT_EQ(second, first);
      EXPECT_EQ(fixture.Machine().Waits().size(), 1u) << "measured once";
    } else {
      EXPECT_EQ(first, 4'000'000'000u);
      EXPECT_EQ(second, first);
      EXPECT_EQ(fixture.Report("pm_timer")["reads"], 0);
      EXPECT_TRUE(FrequencyHobs(fixture.Machine()).size() == 1u) << "only the short one";
    }
  }
}

// With no room for the cache, nothing is measured: every delay waits at the 4 GHz fallback rate, at least
// what it asks, where a measurement per delay would add a millisecond to each.
TEST(TimeBase, AFullHobSpaceCostsNoMeasurementPerDelay) {
  for (const bool dead : {false, true}) {
    SCOPED_TRACE(dead ? "dead timer" : "live timer");
    test::MachineFixture fixture(
        TwoGigahertz().Set("hobs.capacity", 0x48).Set("pm_timer.dead", dead ? "true" : "false"));
    uint64_t begin = 0, end = 0;
    fixture.RunToEnd([&] {
      begin = fixture.Machine().NowNs();
      for (int i = 0; i < 100; ++i) DelayMicroseconds(15);
      end = fixture.Machine().NowNs();
    });
    EXPECT_TRUE(FrequencyHobs(fixture.Machine()).empty());
    for (const auto& wait : fixture.Machine().Waits()) EXPECT_NE(wait.name, "tsc measurement");
    // 100 waits of 15 us: at the fallback rate 30 us each on a 2 GHz TSC. A measurement per delay would
    // add 100 ms (a dead timer: 3.3 s).
    EXPECT_GE(end - begin, 3'000'000u);
    EXPECT_LT(end - begin, 3'500'000u);
  }
}

TEST(TimeBase, BootWithDeadTimerStillPublishes) {
  const auto result = test::Boot(test::PlatformBuilder::Default().Set("pm_timer.dead", "true"));
  EXPECT_EQ(result.outcome, sim::Outcome::Published) << result.detail;
  const auto& waits = result.machine->Waits();
  const auto measurement = std::find_if(waits.begin(), waits.end(),
                                        [](const auto& wait) { return wait.name == "tsc measurement"; });
  ASSERT_NE(measurement, waits.end());
  EXPECT_EQ(measurement->count, 1u);
}

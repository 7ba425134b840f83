// Whole boots on HOB lists as earlier modules may hand them over: malformed HOBs around the ones the module
// looks up, a time-base cache too short for its value, and a HOB list with no room left.
#include <gtest/gtest.h>

#include <cstring>

#include "MachineFixture.h"
#include "processor/TimeBase.h"
#include "services/Guids.h"

namespace {

constexpr const char* kTimeBaseName = "DBA6A7E3-BB57-4BE7-8AF8-D578DB7E5687";
constexpr const char* kEnclaveName = "92224ADE-2DCC-414F-9AE0-6F803FAD5C69";

const sim::Machine::WaitSummary* FindWait(const sim::BootResult& boot, const std::string& name) {
  for (const auto& wait : boot.machine->Waits()) {
    if (wait.name == name) return &wait;
  }
  return nullptr;
}

// Time-base HOBs (either name) anywhere in the list's memory, found by their name's bytes: a walk by the
// lengths cannot be trusted on these lists.
size_t TimeBaseHobs(const sim::BootResult& boot) {
  const auto* list = static_cast<const uint8_t*>(boot.machine->GetFoundation().HobList());
  const size_t end = boot.machine->GetFoundation().StateMark()[3];
  size_t found = 0;
  for (const EFI_GUID* name : {&kTscFrequencyHobGuid, &kAssumedTscFrequencyHobGuid}) {
    for (size_t at = 0; at + sizeof(EFI_GUID) <= end; ++at) found += std::memcmp(list + at, name, 16) == 0;
  }
  return found;
}

// Each list ends the module's walk somewhere, or hides the cache, yet the boot publishes with delays that
// last what they ask: the 2000 us settle delay of the pending-reset check is the longest (a millisecond
// more when it measures). A walk cut short before the list's end would never find a cache made at the end:
// no cache is made, nothing is measured, and every delay waits at the 4 GHz fallback rate (the settle
// delay 3.33 ms on the 2.4 GHz processor).
TEST(HandOffList, MalformedHobsNeitherHangTheBootNorShortenItsDelays) {
  const struct {
    const char* what;
    std::string toml;
    bool cutShort;
    size_t ownTimeBaseHobs;  // of the description
  } cases[] = {
      {"a time-base cache with no data",
       fmt::format("[[hobs.guid]]\nname = \"{}\"\ndata = \"\"\n", kTimeBaseName), false, 1},
      {"a GUID HOB of length 0 before the others",
       fmt::format("[[hobs.raw]]\nname = \"{}\"\nlength = 0\nposition = 0\n", kEnclaveName), true, 0},
      {"a HOB of another type and length 0", "[[hobs.raw]]\ntype = 3\nbytes = \"00000000\"\nlength = 0\n",
       true, 0},
      {"a GUID HOB shorter than its name", "[[hobs.raw]]\nbytes = \"0102030405060708\"\nlength = 0x10\n",
       true, 0},
      {"a GUID HOB of odd length",
       fmt::format("[[hobs.raw]]\nname = \"{}\"\nbytes = \"01\"\n", kTimeBaseName), true, 1},
      {"a HOB that runs past the end of the list", "[[hobs.raw]]\ntype = 2\nlength = 0xFFF0\n", true, 0},
      {"an end-of-list HOB before the others", "[[hobs.raw]]\ntype = 0xFFFF\nposition = 0\n", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto boot = test::Boot(test::DefaultWith(c.toml), sim::BootOptions{.trace = false});
    EXPECT_EQ(boot.outcome, sim::Outcome::Published) << boot.detail;
    const auto* delay = FindWait(boot, "delay");
    ASSERT_NE(delay, nullptr);
    EXPECT_GE(delay->longestNs, 2'000'000u) << "a delay built on a wrong rate is too short";
    EXPECT_LT(delay->longestNs, 3'400'000u);
    EXPECT_EQ(FindWait(boot, "tsc measurement") != nullptr, !c.cutShort);
    EXPECT_EQ(TimeBaseHobs(boot), c.ownTimeBaseHobs + (c.cutShort ? 0 : 1)) << "the module's own cache";
  }
}

// One malformed HOB at the head of the list and a device that keeps the module polling: every delay used
// to measure again (1 ms each) and add a cache where no walk finds it, until the list was full and the
// publication's descriptor could not be allocated. Now the pass publishes, with no cache and no
// measurement, and its waits last what they ask at the fallback rate: at least the time-outs, at most
// 4 GHz / 2.4 GHz of them and what each poll costs beyond its delay.
TEST(HandOffList, ACutShortWalkKeepsLongDeviceWaitsBoundedAndPublishes) {
  const struct {
    const char* what;
    std::string hob;
    std::vector<std::pair<std::string, std::string>> defines;
    uint64_t timeOutsNs;  // the device's time-outs in the pass
  } cases[] = {
      {"TPM 1.2 without dataAvail",
       "{type=3,bytes=\"0000000000000000\",length=0,position=0}",
       {{"pcd.tpm_instance", "\"tpm12\""}, {"tis.fault", "\"no_data_avail\""}},
       2'000'000'000},
      {"EC with IBF stuck",
       "{type=3,bytes=\"0000000000000000\",length=0,position=0}",
       {{"ec.fault", "\"ibf_stuck\""}},
       3 * 0x20000ull * 15'000},
      {"a GUID HOB of length 16, TPM 1.2 without dataAvail",
       "{type=4,length=16,position=0}",
       {{"pcd.tpm_instance", "\"tpm12\""}, {"tis.fault", "\"no_data_avail\""}},
       2'000'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto platform = test::PlatformBuilder::Default().Set("hobs.raw", "[" + c.hob + "]");
    for (const auto& [key, value] : c.defines) platform.Set(key, value);
    const auto boot = test::Boot(platform, sim::BootOptions{.trace = false});
    EXPECT_EQ(boot.outcome, sim::Outcome::Published) << boot.detail;
    EXPECT_EQ(boot.status, EFI_SUCCESS);
    EXPECT_EQ(FindWait(boot, "tsc measurement"), nullptr);
    EXPECT_EQ(TimeBaseHobs(boot), 0u);
    EXPECT_GE(boot.virtualTimeNs, c.timeOutsNs);
    EXPECT_LT(boot.virtualTimeNs, c.timeOutsNs * 4 / 2.4 * 1.1);
  }
}

// A time-base HOB whose rate no client processor's counter runs at, left by an earlier module under the
// public name or the module's own: 0 or 1 ended every wait at once (the EC's time-outs immediate), 2^64-1
// made a 15 us delay last hours. Passed over, the rate is measured, and the EC's three time-outs last what
// they ask (131,072 polls of 15 us each), not much more.
TEST(HandOffList, AnImplausibleRateKeepsTheEcTimeOuts) {
  for (const char* name : {kTimeBaseName, "1E9379B2-9FC4-4B7D-A35B-7109CF0DC6C8"}) {
    for (const char* rate : {"0000000000000000", "0100000000000000", "ffffffffffffffff"}) {
      SCOPED_TRACE(testing::Message() << name << " " << rate);
      const auto boot = test::Boot(
          test::DefaultWith(fmt::format("[[hobs.guid]]\nname = \"{}\"\ndata = \"{}\"\n", name, rate))
              .Set("ec.fault", "\"ibf_stuck\""),
          sim::BootOptions{.trace = false});
      EXPECT_EQ(boot.outcome, sim::Outcome::Published) << boot.detail;
      const auto* poll = FindWait(boot, "ec status poll");
      ASSERT_NE(poll, nullptr);
      EXPECT_GE(poll->longestNs, 0x20000ull * 15'000);
      EXPECT_LT(poll->longestNs, 0x20000ull * 15'000 * 11 / 10);
      ASSERT_NE(FindWait(boot, "tsc measurement"), nullptr);
      EXPECT_EQ(FindWait(boot, "tsc measurement")->count, 1u);
    }
  }
}

// With no room left for the time-base cache, a timed-out EC operation lasts its time-out, not a
// measurement per poll (some 133 s, past the simulator's limit).
TEST(HandOffList, NoRoomForTheCacheKeepsTheEcTimeOut) {
  // Where the module's cache lands on the default platform tells how much of the list the pass uses first.
  const auto reference = test::Boot(test::PlatformBuilder::Default(), sim::BootOptions{.trace = true});
  uint32_t cacheOffset = 0;
  for (const auto& event : reference.Events()) {
    if (event.detail == "CreateHob type=0x4 length=0x20") {
      cacheOffset =
          event.address -
          static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reference.machine->GetFoundation().HobList()));
      break;
    }
  }
  ASSERT_NE(cacheOffset, 0u);
  const uint32_t capacity = cacheOffset + 8 + 0x18;  // the end HOB fits, the 0x20-byte cache does not
  const auto boot = test::Boot(
      test::PlatformBuilder::Default().Set("hobs.capacity", capacity).Set("ec.fault", "\"ibf_stuck\""),
      sim::BootOptions{.trace = false});
  EXPECT_NE(boot.outcome, sim::Outcome::Fault) << boot.detail;
  EXPECT_EQ(FindWait(boot, "tsc measurement"), nullptr);
  const auto* poll = FindWait(boot, "ec status poll");
  ASSERT_NE(poll, nullptr);
  // 131,072 polls of 15 us each, at the 4 GHz fallback rate on a 2.4 GHz TSC.
  EXPECT_GT(poll->longestNs, 1'960'000'000u);
  EXPECT_LT(poll->longestNs, 4'000'000'000u);
}

}  // namespace

// Whole boots on HOB lists as earlier modules may hand them over: malformed HOBs around the ones the module
// looks up, a time-base cache too short for its value, and a HOB list with no room left.
#include <gtest/gtest.h>

#include "MachineFixture.h"

namespace {

constexpr const char* kTimeBaseName = "DBA6A7E3-BB57-4BE7-8AF8-D578DB7E5687";
constexpr const char* kEnclaveName = "92224ADE-2DCC-414F-9AE0-6F803FAD5C69";

const sim::Machine::WaitSummary* FindWait(const sim::BootResult& boot, const std::string& name) {
  for (const auto& wait : boot.machine->Waits()) {
    if (wait.name == name) return &wait;
  }
  return nullptr;
}

// Each list ends the module's walk somewhere, or hides the cache, yet the boot publishes with delays that
// last what they ask: the 2000 us settle delay of the pending-reset check is the longest (a millisecond
// more when the walk cannot reach the cache and that delay measures again).
TEST(HandOffList, MalformedHobsNeitherHangTheBootNorShortenItsDelays) {
  const struct {
    const char* what;
    std::string toml;
  } cases[] = {
      {"a time-base cache with no data",
       fmt::format("[[hobs.guid]]\nname = \"{}\"\ndata = \"\"\n", kTimeBaseName)},
      {"a GUID HOB of length 0 before the others",
       fmt::format("[[hobs.raw]]\nname = \"{}\"\nlength = 0\nposition = 0\n", kEnclaveName)},
      {"a HOB of another type and length 0", "[[hobs.raw]]\ntype = 3\nbytes = \"00000000\"\nlength = 0\n"},
      {"a GUID HOB shorter than its name", "[[hobs.raw]]\nbytes = \"0102030405060708\"\nlength = 0x10\n"},
      {"a GUID HOB of odd length",
       fmt::format("[[hobs.raw]]\nname = \"{}\"\nbytes = \"01\"\n", kTimeBaseName)},
      {"a HOB that runs past the end of the list", "[[hobs.raw]]\ntype = 2\nlength = 0xFFF0\n"},
      {"an end-of-list HOB before the others", "[[hobs.raw]]\ntype = 0xFFFF\nposition = 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto boot = test::Boot(test::DefaultWith(c.toml), sim::BootOptions{.trace = false});
    EXPECT_EQ(boot.outcome, sim::Outcome::Published) << boot.detail;
    const auto* delay = FindWait(boot, "delay");
    ASSERT_NE(delay, nullptr);
    EXPECT_GE(delay->longestNs, 2'000'000u) << "a delay built on a wrong rate is too short";
    EXPECT_LT(delay->longestNs, 3'100'000u);
    ASSERT_NE(FindWait(boot, "tsc measurement"), nullptr);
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

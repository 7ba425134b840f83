// Whole boots: the power-management fields as published, where several steps of the pass write the same
// word and the last writer decides.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "Commands.h"
#include "TestPlatform.h"
#include "policy/ProcessorPolicy.h"

namespace {

struct Published {
  sim::BootResult result;
  const PowerManagementBlock& Power() const { return *Get<PowerManagementBlock>("PowerManagementBlock"); }
  const PmBlock48& Pm48() const { return *Get<PmBlock48>("PmBlock48"); }
  const PmBlock58& Pm58() const { return *Get<PmBlock58>("PmBlock58"); }
  template <typename T>
  const T* Get(const char* name) const {
    const T* block = result.Block<T>(name);
    EXPECT_NE(block, nullptr) << name;
    return block;
  }
};

Published BootWith(const test::PlatformBuilder& builder) {
  Published published{test::Boot(builder)};
  EXPECT_EQ(published.result.outcome, sim::Outcome::Published) << published.result.detail;
  return published;
}

TEST(PowerPolicyBoot, LateUpdateReadsSetupAgainThroughTheVariableService) {
  const auto boot = BootWith(test::PlatformBuilder::Default());
  int setupReads = 0;
  for (const auto& event : boot.result.Events()) {
    if (event.kind == sim::TraceKind::Ppi && event.detail.rfind("GetVariable \"Setup\"", 0) == 0)
      ++setupReads;
  }
  EXPECT_EQ(setupReads, 2);
}

TEST(PowerPolicyBoot, LateUpdateIsTheLastWriterOfItsFields) {
  // The core update writes Dword44 = 4 and PmBlock48 bits 3-4 and 8-9 from the low bits of 0x1C7 and 0x1C8;
  // the late update runs after it and its values are the ones published.
  const auto open = BootWith(test::PlatformBuilder::Default()
                                 .SetupByte(0x1C5, 1)
                                 .SetupByte(0x84E, 0xFF)
                                 .SetupByte(0x1C7, 5)
                                 .SetupByte(0x1C8, 3)
                                 .SetupByte(0x849, 0));
  EXPECT_EQ(open.Power().Dword44, 0xFFu);
  EXPECT_EQ(GetBits(open.Pm48().Flags, {3, 4}), 3u);
  EXPECT_EQ(GetBits(open.Pm48().Flags, {8, 9}), 0u);

  const auto zero = BootWith(test::PlatformBuilder::Default().SetupByte(0x84E, 0));
  EXPECT_EQ(zero.Power().Dword44, 0u);
}

TEST(PowerPolicyBoot, ClosedGateLeavesTheEarlierBitsWhateverItsSources) {
  const auto base = test::PlatformBuilder::Default().SetupByte(0x1C5, 0).SetupByte(0x1C8, 2);
  const auto without = BootWith(base);
  const auto with = BootWith(test::PlatformBuilder(base).SetupByte(0x849, 3).SetupByte(0x1CC, 0x77));
  EXPECT_EQ(GetBits(with.Pm48().Flags, {8, 9}), GetBits(without.Pm48().Flags, {8, 9}));
  // Dword28 is the core update's copy of 0x1CC; the closed gate only keeps the late update from copying it
  // again.
  EXPECT_EQ(with.Power().Dword28, 0x77u);
  EXPECT_EQ(without.Power().Dword28, 0u);
  EXPECT_EQ(GetBits(with.Pm48().Flags, {1, 1}), 0u);
}

TEST(PowerPolicyBoot, EnabledLimitGroupReplacesTheCoreDefaults) {
  // The core update leaves PmBlock58 bits 13-20 clear and bit 1 set; an enabled group overrides both.
  const auto boot = BootWith(test::PlatformBuilder::Default()
                                 .SetupByte(0x1B0, 1)
                                 .SetupByte(0x1B6, 0x5A)
                                 .SetupByte(0x1B7, 0)
                                 .SetupDword(0x1B1, 125 * 300));
  EXPECT_EQ(GetBits(boot.Pm58().Flags, {13, 20}), 0x5Au);
  EXPECT_EQ(GetBits(boot.Pm58().Flags, {1, 1}), 0u);
  EXPECT_EQ(boot.Pm58().Word08, 300);
}

TEST(PowerPolicyBoot, PassRowsSurviveTheLaterPowerUpdates) {
  // Rows 6 to 9 of the pass come after the core update and before the power updates, which write other
  // bits of the same Flags word.
  auto builder = test::PlatformBuilder::Default()
                     .SetupByte(0x8F3, 0x0C)
                     .SetupDword(0x8EA, 0x12345678)
                     .SetupByte(0x8EE, 1)
                     .SetupByte(0x8EF, 0)
                     .SetupByte(0x340, 3)
                     .SetupByte(0x850, 3)
                     .SetupByte(0x84D, 1);
  for (uint16_t offset = 0xF92; offset <= 0xF96; ++offset) builder.SetupByte(offset, 0xFF);
  const auto boot = BootWith(builder);
  EXPECT_EQ(boot.Power().Byte10, 0x0C);
  EXPECT_EQ(boot.Power().Dword100, 0x12345678u);
  EXPECT_EQ(GetBits(boot.Power().Flags, {17, 17}), 1u);
  EXPECT_EQ(GetBits(boot.Power().Flags, {18, 18}), 0u);
  EXPECT_EQ(boot.Power().Flags & 0x07FF8007u, 0x07FB8007u);

  const auto cleared = BootWith(test::PlatformBuilder::Default().SetupByte(0x8EE, 0).SetupByte(0x8F3, 0));
  EXPECT_EQ(GetBits(cleared.Power().Flags, {17, 17}), 0u);  // even where the core update sets it
  EXPECT_EQ(cleared.Power().Byte10, 0);
}

TEST(PowerPolicyBoot, DefaultPlatformShowsTheRatioRules) {
  const auto boot = BootWith(test::PlatformBuilder::Default());
  const auto* ratios = boot.Get<RatioTableBlock>("RatioTableBlock");
  EXPECT_EQ(ratios->EntryCount, 4);
  EXPECT_EQ(ratios->Word00, 8);
  EXPECT_EQ(ratios->Entries[0], 8);
  EXPECT_EQ(ratios->Entries[3], 0x20);
  const uint8_t limits[] = {0x2A, 0x28, 0x26, 0x24};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(boot.Power().RatioLimit[k], limits[k]) << k;
}

}  // namespace

namespace {

std::string EntriesLine(uint8_t count) {
  std::ostringstream text;
  const char* arguments[] = {"peisim", "boot", "--set", nullptr};
  const std::string set = fmt::format("0x8F4={:#x}", count);
  arguments[3] = set.c_str();
  std::ostringstream errors;
  EXPECT_EQ(peisim::Run(4, arguments, text, errors), 0) << errors.str();
  std::istringstream lines(text.str());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("  Entries ") == 0) return line;
  }
  return {};
}

TEST(PowerPolicyBoot, PeisimPrintsTheRatioListUpToItsCount) {
  const auto endsWith = [](const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  };
  EXPECT_TRUE(endsWith(EntriesLine(4), " 0x8 0x10 0x18 0x20  (4 of 40 in use)")) << EntriesLine(4);
  EXPECT_TRUE(endsWith(EntriesLine(0), " (0 of 40 in use)")) << EntriesLine(0);
  const std::string full = EntriesLine(0xFF);  // recorded as 40: the whole block, no note
  EXPECT_EQ(full.find("in use"), std::string::npos);
  EXPECT_EQ(std::count(full.begin(), full.end(), 'x'), 40);
}

}  // namespace

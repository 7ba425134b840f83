/*
 * Runs UpdatePowerPolicyFromSetup on a simulated machine and checks which policy bits it changes.
 * Each test fills a setup image, applies it to a fresh PolicyImage and compares fields; a field
 * the update leaves alone still shows the 0xA5 fill pattern. One table-driven test ties every
 * setup offset to the bits it may reach, and the others pin down the values: enables, division,
 * truncation, ratio floor and processor limits. The results also depend on MSR and CPUID values,
 * so the update has to run inside OnPlatform or OnDefaultPlatform.
 */
#include <gtest/gtest.h>

#include <array>

#include "FieldDrive.h"
#include "MachineFixture.h"
#include "PolicyImage.h"
#include "policy/PowerUpdate.h"
#include "policy/SetupCopy.h"

namespace {

using test::Bit;
using test::Bits;
using test::DriveCase;
using test::FieldRef;
using test::PolicyImage;
using test::SetupBytes;
using test::Whole;

using SetupImage = std::array<uint8_t, kSetupImageSize>;

// Offsets that are not listed stay zero, which for most groups means disabled. An offset beyond
// the image throws from at() instead of writing outside the array.
SetupImage ImageOf(const SetupBytes& bytes) {
  SetupImage image{};
  for (const auto& [offset, value] : bytes) image.at(offset) = value;
  return image;
}
// Stores the value low byte first at any alignment. For example, 125 * 7 = 875 = 0x36B is stored
// as 6B 03 00 00.
void PutDword(SetupImage& image, uint16_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) image.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

// The default platform: ratio floor 8 and ratio-limit threshold 0x18 in MSR 0xCE, turbo ratio limits
// 0x28, 0x28, 0x26, 0x24 in MSR 0x1AD, CPUID signature 0x506E3.
template <typename Body>
void OnPlatform(const test::PlatformBuilder& builder, Body&& body) {
  // The machine argument is dropped because the update does not take one. The body has to call the
  // update inside this callback, where the builder's register values are in force.
  test::RunOnMachine(builder, [&](sim::Machine&) { body(); });
}
template <typename Body>
void OnDefaultPlatform(Body&& body) {
  OnPlatform(test::PlatformBuilder::Default(), body);
}

// The update receives a bare pointer without a length, so the setup argument must be a full
// SetupImage and never a shorter buffer.
void Update(PolicyImage& image, const SetupImage& setup) {
  UpdatePowerPolicyFromSetup(image.Policy(), setup.data());
}

// Taken from the struct, so the rows for these bits follow Flags if it moves. The other rows give
// their offsets as plain numbers and have to be changed by hand.
constexpr uint16_t kPowerFlags = offsetof(PowerManagementBlock, Flags);
const char* const kPower = "PowerManagementBlock";
const char* const kPm48 = "PmBlock48";
const char* const kRatios = "RatioTableBlock";
const char* const kPm58 = "PmBlock58";
const char* const kPm68 = "PmBlock68";
const char* const kPm70 = "PmBlock70";

FieldRef Pm58Word(uint16_t offset) {
  return Whole(kPm58, offset, 2);
}

std::vector<FieldRef> LevelRecordFields() {
  std::vector<FieldRef> fields;
  // The three level records are 8 bytes apart. Each has a 32-bit word, of which only bits 0-17 are
  // written, followed by two 16-bit limits at +4 and +6.
  for (uint16_t base : {0x04, 0x0C, 0x14}) {
    fields.push_back(Whole(kPm70, base + 4, 2));
    fields.push_back(Whole(kPm70, base + 6, 2));
    fields.push_back(Bits(kPm70, base, 0, 17));
  }
  return fields;
}

// Every setup offset the update reads, sorted, with the bits it must reach.
std::vector<DriveCase> PowerUpdateDrives() {
  // Without bit 0 of 0x31F the update skips the level records, and driving their source bytes
  // would change nothing.
  const SetupBytes level = {{0x31F, 1}};
  // A row names the source offset, the bits it reaches and the other setup bytes that must be set
  // for the effect to show. The 0x1B0 row needs 0x1B7 = 1 because bit 1 is already clear in the
  // 0xA5 pattern: writing 0 there would go unnoticed. The 0x31E row sets 0x320 and 0x321 to 2 so
  // that both mode fields differ from the 0 and 1 that mode 1 forces.
  std::vector<DriveCase> drives = {
      {0x1A5, {Pm58Word(0x04)}, {{0x1A9, 1}}},
      {0x1A9, {Pm58Word(0x04), Whole(kPm58, 0x10, 4)}},
      {0x1AA, {Whole(kPm58, 0x10, 4)}, {{0x1A9, 1}}},
      {0x1AB, {Bit(kPm48, 0, 6)}},
      {0x1AC, {Pm58Word(0x06)}},
      {0x1B0,
       {Pm58Word(0x08), Whole(kPm58, 0x14, 4), Bits(kPm58, 0, 13, 20), Bit(kPm58, 0, 1)},
       {{0x1B7, 1}}},
      {0x1B1, {Pm58Word(0x08)}, {{0x1B0, 1}}},
      {0x1B5, {Whole(kPm58, 0x14, 4)}, {{0x1B0, 1}}},
      {0x1B6, {Bits(kPm58, 0, 13, 20)}, {{0x1B0, 1}}},
      {0x1B7, {Bit(kPm58, 0, 1)}, {{0x1B0, 1}}},
      {0x1B8, {Pm58Word(0x0A), Bit(kPm58, 0, 2)}},
      {0x1B9, {Pm58Word(0x0A)}, {{0x1B8, 1}}},
      {0x1BD, {Bit(kPm58, 0, 2)}, {{0x1B8, 1}}},
      {0x311, {Bit(kPm58, 0, 4)}, {{0x505, 1}}},
      {0x318, {Bits(kPm58, 0, 5, 12)}},
      {0x31E,
       {Bit(kPm58, 0, 3), Bit(kPm58, 0, 4), Bits(kPm70, 0, 1, 2), Bits(kPm70, 0, 3, 4)},
       {{0x505, 1}, {0x31F, 1}, {0x320, 2}, {0x321, 2}}},
      {0x320, {Bits(kPm70, 0, 3, 4)}, level},
      {0x321, {Bits(kPm70, 0, 1, 2)}, level},
      {0x322, {Whole(kPm70, 0x08, 2)}, level},
      {0x326, {Whole(kPm70, 0x0A, 2)}, level},
      {0x32A, {Bits(kPm70, 0x04, 2, 9)}, level},
      {0x32B, {Bits(kPm70, 0x04, 10, 17)}, level},
      {0x32C, {Bits(kPm70, 0x04, 0, 1)}, level},
      {0x32D, {Whole(kPm70, 0x10, 2)}, level},
      {0x331, {Whole(kPm70, 0x12, 2)}, level},
      {0x335, {Bits(kPm70, 0x0C, 2, 9)}, level},
      {0x336, {Bits(kPm70, 0x0C, 10, 17)}, level},
      {0x337, {Bits(kPm70, 0x0C, 0, 1)}, level},
      {0x340, {Bits(kPower, kPowerFlags, 0, 1)}},
      {0x465, {Whole(kRatios, 0x00, 2), Whole(kRatios, 0x08, 2)}, {{0x8F4, 1}}},
      {0x4B8, {Whole(kPm70, 0x18, 2)}, level},
      {0x4BC, {Whole(kPm70, 0x1A, 2)}, level},
      {0x4C0, {Bits(kPm70, 0x14, 2, 9)}, level},
      {0x4C1, {Bits(kPm70, 0x14, 10, 17)}, level},
      {0x4C2, {Bits(kPm70, 0x14, 0, 1)}, level},
      {0x4C3, {Bit(kPm58, 0, 0)}},
      {0x505, {Bit(kPm58, 0, 4)}},
      {0x510, {Bits(kPm48, 0, 14, 15)}},
      {0x83E, {Bit(kPm48, 0, 16)}},
      {0x83F, {Pm58Word(0x0C)}},
      {0x843, {Bits(kPm58, 0, 21, 28)}},
      {0x844, {Bit(kPm48, 0, 17)}},
      {0x845, {Pm58Word(0x0E)}},
      {0x850, {Bits(kPower, kPowerFlags, 15, 16)}},
      {0x85E, {Whole(kPower, 0x08, 1)}},
      {0x85F, {Whole(kPower, 0x09, 1)}},
      {0x860, {Whole(kPower, 0x0A, 1)}},
      {0x861, {Whole(kPower, 0x0B, 1)}},
      {0x862, {Bit(kPm68, 0, 1)}},
      {0x86E, {Whole(kPower, 0x13, 1)}},
      {0x86F, {Whole(kPower, 0x14, 1)}},
      {0x870, {Whole(kPower, 0x0C, 2)}},
      {0x8F4, {Whole(kRatios, 0x02, 1), Whole(kRatios, 0x08, 2 * kRatioTableCapacity)}},
      {0xDB4, {Bit(kPm48, 0, 18)}},
      {0xF92, {Bit(kPower, kPowerFlags, 19)}},
      {0xF93, {Bit(kPower, kPowerFlags, 20)}},
      {0xF94, {Bits(kPower, kPowerFlags, 21, 22)}},
      {0xF95, {Bits(kPower, kPowerFlags, 23, 24)}},
      {0xF96, {Bits(kPower, kPowerFlags, 25, 26)}},
  };
  // The level-record enable reaches the mode and all three records.
  DriveCase enable{0x31F, LevelRecordFields()};
  // Bit 0 follows the enable even when it is clear, while bits 1-4 are written only when it is
  // set.
  enable.targets.push_back(Bits(kPm70, 0, 0, 4));
  drives.push_back(enable);

  // Describes one per-domain array: the setup offset and the PowerManagementBlock offset of domain
  // 0, and the element width in bytes, which is the stride on both sides.
  struct DomainArray {
    uint16_t source;
    uint16_t target;
    uint8_t width;
  };
  // These arrays are copied only for a domain whose enable byte is nonzero.
  const DomainArray enabledArrays[] = {{0x88B, 0x9E, 2}, {0x895, 0xA8, 2}, {0x89F, 0xB2, 2}, {0x8A9, 0xBC, 1},
                                       {0x8AE, 0xC1, 1}, {0x8B3, 0xC6, 1}, {0x8B8, 0xCB, 1}, {0x8BD, 0xD0, 2},
                                       {0x8C7, 0xDA, 2}, {0x8D1, 0x80, 2}, {0x8DB, 0xE9, 1}, {0x8E0, 0xEE, 1},
                                       {0x8E5, 0xF3, 1}};
  for (uint16_t domain = 0; domain < kDomainCount; ++domain) {
    const auto enableSource = static_cast<uint16_t>(0x872 + domain);
    // The enable byte is itself copied to the block, but only when it is nonzero.
    DriveCase enableDrive{enableSource, {Whole(kPower, 0xE4 + domain, 1)}};
    for (const auto& array : enabledArrays) {
      const auto target = static_cast<uint16_t>(array.target + domain * array.width);
      // Enabling a domain also copies its zero values over the old contents, so every array is a
      // target of the enable as well as of its own source. For domain 3 the first array goes from
      // 0x891 to 0xA4.
      enableDrive.targets.push_back(Whole(kPower, target, array.width));
      drives.push_back({static_cast<uint16_t>(array.source + domain * array.width),
                        {Whole(kPower, target, array.width)},
                        {{enableSource, 1}}});
    }
    drives.push_back(enableDrive);
    // The words from 0x877 and 0x881 do not depend on the enable byte, so these two rows name no
    // prerequisite.
    drives.push_back({static_cast<uint16_t>(0x877 + 2 * domain), {Whole(kPower, 0x8A + 2 * domain, 2)}});
    drives.push_back({static_cast<uint16_t>(0x881 + 2 * domain), {Whole(kPower, 0x94 + 2 * domain, 2)}});
  }
  return drives;
}

TEST(PowerUpdate, EachSetupOffsetDrivesOnlyItsTargetBits) {
  OnDefaultPlatform([] {
    // Every run starts from a new policy image, so two results can differ only because of the
    // setup bytes.
    const auto run = [](const SetupBytes& bytes) {
      PolicyImage image;
      Update(image, ImageOf(bytes));
      return image.Bytes();
    };
    for (const DriveCase& drive : PowerUpdateDrives()) test::ExpectDrivesOnlyItsTargets(drive, run);
  });
}

TEST(PowerUpdate, LimitGroupsWithEnableZeroKeepEarlierValues) {
  OnDefaultPlatform([] {
    SetupImage setup{};
    // A multiple of 125 keeps the expected word easy to read: 875 / 125 = 7. The values below are
    // all set while their three enables stay zero.
    PutDword(setup, 0x1A5, 125 * 7);
    setup[0x1AA] = 9;
    PutDword(setup, 0x1B1, 125 * 7);
    setup[0x1B5] = 9;
    setup[0x1B6] = 0x3C;
    setup[0x1B7] = 0;  // would clear bit 1
    PutDword(setup, 0x1B9, 125 * 7);
    setup[0x1BD] = 1;

    PolicyImage image;
    image.Pm58().Flags = 1u << 1;  // as the core update leaves it: bits 13-20 and 2 clear, bit 1 set
    Update(image, setup);
    EXPECT_EQ(image.Pm58().Word04, 0xA5A5);
    EXPECT_EQ(image.Pm58().Dword10, 0xA5A5A5A5u);
    EXPECT_EQ(image.Pm58().Word08, 0xA5A5);
    EXPECT_EQ(image.Pm58().Dword14, 0xA5A5A5A5u);
    EXPECT_EQ(image.Pm58().Word0A, 0xA5A5);
    EXPECT_EQ(GetBits(image.Pm58().Flags, {13, 20}), 0u);
    // The value 1 means bit 1 is still set and bit 2 still clear, although 0x1B7 = 0 and 0x1BD = 1
    // ask for the opposite.
    EXPECT_EQ(GetBits(image.Pm58().Flags, {1, 2}), 1u);

    setup[0x1A9] = 0x80;  // any nonzero enable, not only bit 0
    setup[0x1B0] = 2;
    setup[0x1B8] = 4;
    PolicyImage enabled;
    Update(enabled, setup);
    EXPECT_EQ(enabled.Pm58().Word04, 7);
    EXPECT_EQ(enabled.Pm58().Dword10, 9u);
    EXPECT_EQ(enabled.Pm58().Word08, 7);
    EXPECT_EQ(enabled.Pm58().Dword14, 9u);
    EXPECT_EQ(enabled.Pm58().Word0A, 7);
    EXPECT_EQ(GetBits(enabled.Pm58().Flags, {13, 20}), 0x3Cu);
    EXPECT_EQ(GetBits(enabled.Pm58().Flags, {1, 1}), 0u);
    EXPECT_EQ(GetBits(enabled.Pm58().Flags, {2, 2}), 1u);
  });
}

TEST(PowerUpdate, DwordLimitsAreDividedBy125AndTruncatedTo16Bits) {
  struct Case {
    uint32_t value;
    uint16_t expected;
  };
  // The quotient wraps and is not capped. 125 * 65535 gives the largest word, 8,192,000 / 125 =
  // 65536 becomes 0, and 0xFFFFFFFF / 125 = 34359738 keeps only its low 16 bits, 18874.
  const Case cases[] = {{250, 2},       {124, 0},
                        {125, 1},       {125 * 65535, 65535},
                        {8'192'000, 0}, {0xFFFFFFFF, static_cast<uint16_t>(0xFFFFFFFFu / 125)}};
  OnDefaultPlatform([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.value);
      SetupImage setup{};
      setup[0x31F] = 1;
      // The first three sources feed PmBlock58 and need no enable. The other six feed the two
      // words of each level record and depend on 0x31F, set above.
      for (uint16_t source : {0x1AC, 0x83F, 0x845, 0x322, 0x326, 0x32D, 0x331, 0x4B8, 0x4BC}) {
        PutDword(setup, source, c.value);
      }
      PolicyImage image;
      Update(image, setup);
      for (uint16_t word : {image.Pm58().Word06, image.Pm58().Word0C, image.Pm58().Word0E}) {
        EXPECT_EQ(word, c.expected);
      }
      for (const LevelRecord& record : image.Pm70().Level) {
        EXPECT_EQ(record.WordA, c.expected);
        EXPECT_EQ(record.WordB, c.expected);
      }
    }
  });
}

TEST(PowerUpdate, LevelRecordsAndModeFollowTheEnableAndTheModeByte) {
  struct Case {
    uint8_t enable;    // 0x31F
    uint8_t mode;      // 0x31E
    uint8_t other;     // 0x311
    uint32_t flags70;  // PmBlock70 bits 0-4 expected
    // This and bit4 are expected in PmBlock58, not in PmBlock70.
    uint32_t bit3;
    uint32_t bit4;
  };
  // 0x320 = 2 and 0x321 = 3 (bits 3-4 = 2, bits 1-2 = 3), 0x505 = 1.
  const Case cases[] = {
      {1, 1, 0, 1u | (1u << 1), 1, 0},              // mode 1: bits 1-2 = 1, bits 3-4 = 0, bit 4 off
      {1, 3, 0, 1u | (3u << 1) | (2u << 3), 1, 1},  // 3 is not 1: the mode bits and bit 4 come from setup
      {1, 3, 1, 1u | (3u << 1) | (2u << 3), 1, 0},  // 0x311 = 1 alone switches bit 4 off
      {1, 2, 3, 1u | (3u << 1) | (2u << 3), 0, 1},  // 0x311 = 3 is not 1 either
      {3, 0, 0, 1u | (3u << 1) | (2u << 3), 0, 1},  // only bit 0 of the enable counts
      {2, 1, 0, 0xA5u & 0x1Eu, 1, 0},               // enable bit clear: mode and records untouched
  };
  OnDefaultPlatform([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("0x31F={} 0x31E={} 0x311={}", c.enable, c.mode, c.other));
      SetupImage setup{};
      setup[0x31F] = c.enable;
      setup[0x31E] = c.mode;
      setup[0x311] = c.other;
      setup[0x320] = 2;
      setup[0x321] = 3;
      setup[0x505] = 1;
      setup[0x32A] = 0x11;
      PolicyImage image;
      Update(image, setup);
      EXPECT_EQ(image.Pm70().Flags & 0x1Fu, c.flags70);
      // The upper bits must keep the fill pattern, which shows that the update changes the word in
      // place and does not rebuild it.
      EXPECT_EQ(image.Pm70().Flags & ~0x1Fu, 0xA5A5A5A5u & ~0x1Fu);
      // Bits 3 and 4 do not depend on 0x31F: the last row has its enable clear and still expects
      // the result of mode 1.
      EXPECT_EQ(GetBits(image.Pm58().Flags, {3, 3}), c.bit3);
      EXPECT_EQ(GetBits(image.Pm58().Flags, {4, 4}), c.bit4);
      const bool programmed = (c.enable & 1) != 0;
      // 0x69 is what the untouched pattern holds in bits 2-9: 0xA5A5 >> 2 = 0x2969, whose low byte
      // is 0x69.
      EXPECT_EQ(GetBits(image.Pm70().Level[0].Bits, {2, 9}), programmed ? 0x11u : 0x69u);
      EXPECT_EQ(image.Pm70().Level[2].WordB, programmed ? 0 : 0xA5A5);
    }
  });
}

TEST(PowerUpdate, RatioListIsRaisedToTheFloorAndCutToTheBlock) {
  struct Case {
    uint8_t count;
    std::vector<uint8_t> list;
    std::vector<uint16_t> entries;  // expected written entries
    uint8_t recordedCount;
  };
  std::vector<uint8_t> longList(255);
  for (size_t i = 0; i < longList.size(); ++i) longList[i] = static_cast<uint8_t>(i);
  std::vector<uint16_t> longEntries(kRatioTableCapacity);
  // Values below the floor are raised to it and the rest pass through, so 5 becomes 8 and 12 stays
  // 12.
  for (size_t i = 0; i < longEntries.size(); ++i) longEntries[i] = static_cast<uint16_t>(i < 8 ? 8 : i);
  // The counts 40 and 41 sit on either side of the capacity, and 255 is the largest a byte can
  // hold. Anything above 40 is recorded as 40, so the count never exceeds the entries present.
  const Case cases[] = {
      {3, {4, 9, 8}, {8, 9, 8}, 3},     {0, {0xFF}, {}, 0},
      {40, longList, longEntries, 40},  {41, longList, longEntries, 40},
      {255, longList, longEntries, 40},
  };
  OnDefaultPlatform([&] {  // floor 8
    for (const Case& c : cases) {
      SCOPED_TRACE(static_cast<int>(c.count));
      SetupImage setup{};
      setup[0x8F4] = c.count;
      // With 255 values the list runs from 0x465 to 0x563 and overlaps setup bytes of other
      // blocks, such as 0x505 and 0x510. That does no harm here because only the ratio block is
      // checked.
      for (size_t i = 0; i < c.list.size(); ++i) setup[0x465 + i] = c.list[i];
      PolicyImage image;
      Update(image, setup);
      const RatioTableBlock& ratios = image.Ratios();
      EXPECT_EQ(ratios.EntryCount, c.recordedCount);
      // Word00 comes from the first list byte, raised to the floor, even when the count is 0: that
      // case expects 0xFF with no entries written.
      EXPECT_EQ(ratios.Word00, c.list[0] < 8 ? 8 : c.list[0]);
      // This is the CPUID signature 0x506E3 with its upper digits cut off.
      EXPECT_EQ(ratios.ProcessorId, 0x6E3u);
      for (uint32_t i = 0; i < kRatioTableCapacity; ++i) {
        // Entries past the count keep the pattern; the update does not clear them.
        EXPECT_EQ(ratios.Entries[i], i < c.entries.size() ? c.entries[i] : 0xA5A5) << "entry " << i;
      }
      // The guard bytes directly follow the block, so writing a 41st entry would show up here.
      for (uint32_t i = 0; i < PolicyImage::kGuardSize; ++i) EXPECT_EQ(image.AfterRatios()[i], 0xA5) << i;
    }
  });
}

TEST(PowerUpdate, RatioLimitsKeepTheProcessorValueBelowTheThreshold) {
  // In MSR 0xCE the floor 8 sits in bits 40-47 and the threshold 0x18 in bits 8-15. The four bytes
  // of 0x1AD all differ, so a limit taken from the wrong position is noticed.
  const auto platform =
      test::PlatformBuilder::Default().Msr(0xCE, 0x0000'0800'0000'1800).Msr(0x1AD, 0x21222324);
  OnPlatform(platform, [] {
    SetupImage setup{};
    const uint8_t chosen[] = {0x17, 0x18, 0x30, 0x00};
    for (int k = 0; k < 4; ++k) setup[0x85E + k] = chosen[k];
    PolicyImage image;
    Update(image, setup);
    // 0x17 and 0x00 are below 0x18 and give way to the processor's bytes, counted from the lowest:
    // 0x24 for index 0 and 0x21 for index 3. A choice equal to the threshold is accepted.
    const uint8_t expected[] = {0x24, 0x18, 0x30, 0x21};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(image.Power().RatioLimit[k], expected[k]) << k;
  });
}

TEST(PowerUpdate, ThresholdZeroLetsSetupChooseAnyRatioLimit) {
  const auto platform =
      test::PlatformBuilder::Default().Msr(0xCE, 0x0000'0800'0000'0000).Msr(0x1AD, 0x21222324);
  OnPlatform(platform, [] {
    SetupImage setup{};
    PolicyImage image;
    Update(image, setup);
    // Zero is not below a zero threshold, so the zeros from setup replace both the fill pattern
    // and the processor's limits.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(image.Power().RatioLimit[k], 0) << k;
  });
}

TEST(PowerUpdate, DomainValuesNeedTheEnableByteExceptTheTwoDefaults) {
  OnDefaultPlatform([] {
    SetupImage setup{};
    // Domain 1 disabled but with values everywhere; domain 3 enabled with 5.
    for (uint16_t domain : {1, 3}) {
      setup[0x877 + 2 * domain] = 0x34;
      setup[0x88B + 2 * domain] = 0x56;
      setup[0x8A9 + domain] = 0x78;
      setup[0x8E5 + domain] = 0x9A;
    }
    // Any nonzero value enables the domain, and 5 also shows that the byte is copied as it is, not
    // reduced to 1.
    setup[0x872 + 3] = 5;
    PolicyImage image;
    // A reference into the image, so the checks below read the block as the update left it.
    const PowerManagementBlock& power = image.Power();
    Update(image, setup);
    EXPECT_EQ(power.Domain8A[1], 0x34);
    // With the enable at zero not even the enable byte is written, so the old contents stay.
    EXPECT_EQ(power.DomainE4[1], 0xA5);
    EXPECT_EQ(power.Domain9E[1], 0xA5A5);
    EXPECT_EQ(power.DomainBC[1], 0xA5);
    EXPECT_EQ(power.DomainF3[1], 0xA5);
    EXPECT_EQ(power.Domain94[1], 0xA5A5);  // a zero word keeps the processor default

    EXPECT_EQ(power.DomainE4[3], 5);
    EXPECT_EQ(power.Domain8A[3], 0x34);
    EXPECT_EQ(power.Domain94[3], 0xA5A5);
    EXPECT_EQ(power.Domain9E[3], 0x56);
    EXPECT_EQ(power.DomainBC[3], 0x78);
    EXPECT_EQ(power.DomainF3[3], 0x9A);
    EXPECT_EQ(power.DomainA8[3], 0);  // an enabled domain takes its zeros too
    EXPECT_EQ(power.DomainEE[3], 0);
  });
}

TEST(PowerUpdate, TwoBitFlagFieldsTakeTheLowBitsOfTheByte) {
  struct Case {
    uint8_t value;
    uint32_t bits;
  };
  // The byte is masked, not capped: 0x04 gives 0 and 0x06 gives 2. Without the mask 0x04 would
  // spill into bit 23, which belongs to 0xF95. None of the expected values equals 1, which is what
  // the fill pattern holds in these bits.
  const Case cases[] = {{0x03, 3}, {0x04, 0}, {0x06, 2}};
  OnDefaultPlatform([&] {
    for (const Case& c : cases) {
      SetupImage setup{};
      setup[0xF94] = c.value;
      PolicyImage image;
      Update(image, setup);
      EXPECT_EQ(GetBits(image.Power().Flags, {21, 22}), c.bits) << static_cast<int>(c.value);
    }
  });
}

}  // namespace

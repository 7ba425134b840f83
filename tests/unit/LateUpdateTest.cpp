/*
 * Runs the late policy update on a simulated machine and checks which bits of the policy blocks
 * each Setup byte reaches. A test gives Setup bytes by offset, PlatformWithSetup turns them into a
 * platform, and RunLateUpdate applies the update to a PolicyImage whose blocks start out filled
 * with 0xA5. Because of that pattern, a field the update skips can be told from one it sets to
 * zero. One table covers the offsets one by one; the other tests cover the gate byte, out-of-range
 * codes, unreadable Setup data and feature bits that must stay untouched.
 */
#include <gtest/gtest.h>

#include "FieldDrive.h"
#include "MachineFixture.h"
#include "PolicyImage.h"
#include "policy/LateUpdate.h"

namespace {

using test::Bit;
using test::Bits;
using test::DriveCase;
using test::PolicyImage;
using test::SetupBytes;
using test::Whole;

// A platform whose Setup variable holds only the bytes a test sets.
const char* const kBarePlatform = R"(
[setup]
present = true
size = 4000
)";

test::PlatformBuilder PlatformWithSetup(const SetupBytes& bytes) {
  auto builder = test::PlatformBuilder::FromText(kBarePlatform);
  for (const auto& [offset, value] : bytes) builder.SetupByte(offset, value);
  return builder;
}

// Leaves nonzero bytes where the routine's frame will lie, so that a buffer it fails to clear shows.
[[gnu::noinline]] void DirtyTheStack() {
  // Volatile keeps the compiler from dropping stores that nothing reads. The function must not be
  // inlined: its frame has to be released on return, so that the next call from the same caller
  // lays its own frame over these bytes.
  volatile uint8_t bytes[16384];
  for (auto& byte : bytes) byte = 0x5A;
}

// Runs the late update on fresh pattern-filled blocks, on a platform built by `builder`.
void RunLateUpdate(const test::PlatformBuilder& builder, PolicyImage& image) {
  test::RunOnMachine(builder, [&](sim::Machine&) {
    // Has to run inside the callback and directly before the update, so that both use the same
    // stack at the same depth.
    DirtyTheStack();
    LatePowerPolicyUpdate(image.Policy());
  });
}

// Starts from a new image on each call, so results for different Setup bytes can be compared
// without one run affecting the next.
test::BlockBytes LateUpdateWith(const SetupBytes& bytes) {
  PolicyImage image;
  RunLateUpdate(PlatformWithSetup(bytes), image);
  return image.Bytes();
}

const char* const kFeature = "ProcessorFeatureBlock";
const char* const kPower = "PowerManagementBlock";
const char* const kPm48 = "PmBlock48";
const char* const kPm68 = "PmBlock68";
const char* const kPm78 = "PmBlock78";

constexpr uint16_t kGate = 0x1C5;

// Every setup offset the late update reads, sorted, with the bits it must reach.
std::vector<DriveCase> LateUpdateDrives() {
  // Entries of the gated group carry this as their third value: with bit 0 of the gate byte clear,
  // the update leaves their target fields alone and the drive would not show.
  const SetupBytes gate = {{kGate, 1}};
  std::vector<DriveCase> drives = {
      {0x197, {Bit(kPm48, 0, 0)}},
      {0x198, {Bits(kFeature, 0, 17, 19)}},
      {0x199, {Bit(kFeature, 0, 0)}},
      {0x19B, {Bit(kFeature, 0, 2)}},
      {0x19C, {Bit(kPm48, 0, 5)}},
      {0x19D, {Bit(kPm78, 0, 1)}},
      {0x19F, {Bit(kPm78, 0, 0)}},
      {0x1A0, {Bit(kPm78, 0, 2)}},
      {0x1A1, {Bit(kFeature, 0, 5)}},
      {0x1A3, {Bit(kPm48, 0, 7)}},
      {0x1C6, {Bit(kPm48, 0, 2)}, gate},
      {0x1C7, {Bits(kPm48, 0, 3, 4)}, gate},
      {0x1C9, {Bit(kPm48, 0, 10)}, gate},
      {0x1CA, {Bit(kPm48, 0, 11)}, gate},
      {0x1CB, {Bit(kPm48, 0, 12)}},
      {0x1CC, {Whole(kPower, 0x28, 4)}, gate},
      {0x1CD, {Whole(kPower, 0x2C, 4)}, gate},
      {0x1CE, {Whole(kPower, 0x30, 4)}, gate},
      {0x1CF, {Whole(kPower, 0x34, 4)}, gate},
      {0x1D0, {Whole(kPower, 0x18, 2)}, gate},
      {0x1D2, {Whole(kPower, 0x1A, 2)}, gate},
      {0x1D4, {Whole(kPower, 0x1C, 2)}, gate},
      {0x1FA, {Bit(kPm78, 0, 5)}},
      {0x204, {Bits(kFeature, 0, 13, 14)}},
      {0x205, {Bits(kFeature, 0, 15, 16)}},
      {0x206, {Bit(kFeature, 0, 7)}},
      {0x207, {Bit(kFeature, 0, 6)}},
      {0x209, {Bit(kFeature, 0, 9)}},
      {0x20B, {Bit(kFeature, 0, 10)}},
      {0x2E6, {Bit(kFeature, 0, 1)}},
      {0x2E7, {Whole(kFeature, 0x04, 1)}},
      {0x33F, {Bit(kFeature, 0, 3)}},
      {0x38E, {Whole(kPower, 0x38, 4)}, gate},
      {0x38F, {Whole(kPower, 0x3C, 4)}, gate},
      {0x390, {Whole(kPower, 0x40, 4)}, gate},
      {0x391, {Whole(kPower, 0x1E, 2)}, gate},
      {0x393, {Whole(kPower, 0x20, 2)}, gate},
      {0x395, {Whole(kPower, 0x22, 2)}, gate},
      {0x4CE, {Bit(kFeature, 0, 4)}},
      {0x849, {Bits(kPm48, 0, 8, 9)}, gate},
      {0x84A, {Bit(kPm68, 0, 0)}},
      {0x84B, {Bit(kPm78, 0, 6)}},
      {0x84C, {Bit(kPm48, 0, 13)}},
      {0x84D, {Bit(kPower, 0, 2)}},
      {0x84E, {Whole(kPower, 0x44, 4)}},
      {0x86A, {Bit(kFeature, 0, 23)}},
      {0x86B, {Whole(kFeature, 0x06, 1)}},
      {0x86C, {Bit(kFeature, 0, 24)}},
      {0x8F0, {Bit(kPm78, 0, 3)}},
      {0x8F1, {Bit(kPm68, 0, 2)}},
      {0x8F2, {Bit(kPm78, 0, 4)}},
      {0x917, {Bit(kFeature, 0, 22)}},
  };
  // The gate drives PmBlock48 bit 1 and opens the whole group: with zero sources the group writes zeros
  // over the earlier values.
  drives.push_back(
      {kGate,
       {Bits(kPm48, 0, 1, 4), Bits(kPm48, 0, 8, 11), Whole(kPower, 0x18, 12), Whole(kPower, 0x28, 28)}});
  // In the gate's own entry, the 12 bytes from 0x18 are the group's six words and the 28 bytes
  // from 0x28 its seven dwords, ending at 0x43. The dword at 0x44 stays out because offset 0x84E
  // drives it without the gate. A new gated field must be added both to the table and to this
  // entry.
  return drives;
}

TEST(LateUpdate, EachSetupOffsetDrivesOnlyItsTargetBits) {
  for (const DriveCase& drive : LateUpdateDrives()) test::ExpectDrivesOnlyItsTargets(drive, LateUpdateWith);
}

TEST(LateUpdate, TwoBitCodesMapByValueAndDifferAboveThree) {
  for (int value = 0; value <= 0xFF; ++value) {
    SCOPED_TRACE(value);
    PolicyImage image;
    const auto byte = static_cast<uint8_t>(value);
    // The same byte feeds both codes. A value of 2 gives 2 in each field, but 4 gives 3 in bits
    // 3-4 and 0 in bits 8-9. Trying all 256 values also rules out plain masking to two bits, which
    // would turn 4 into 0 in bits 3-4 and 5 into 1 in bits 8-9.
    RunLateUpdate(PlatformWithSetup({{kGate, 1}, {0x1C7, byte}, {0x849, byte}}), image);
    const uint32_t expected34 = value > 3 ? 3u : static_cast<uint32_t>(value);
    const uint32_t expected89 = value > 3 ? 0u : static_cast<uint32_t>(value);
    EXPECT_EQ(GetBits(image.Pm48().Flags, {3, 4}), expected34);
    EXPECT_EQ(GetBits(image.Pm48().Flags, {8, 9}), expected89);
  }
}

TEST(LateUpdate, GateByteBit0DecidesWhetherTheGroupIsProgrammed) {
  // 2 and 0xFE are nonzero with bit 0 clear, so they tell a test of bit 0 from a test for any
  // nonzero value.
  for (const uint8_t gate : {0, 1, 2, 3, 0xFE, 0xFF}) {
    SCOPED_TRACE(static_cast<int>(gate));
    PolicyImage image;
    RunLateUpdate(PlatformWithSetup({{kGate, gate},
                                     {0x1C6, 3},
                                     {0x1CC, 0x11},
                                     {0x1D4, 0x22},
                                     {0x395, 0x33},
                                     {0x849, 2},
                                     {0x84E, 0xFF},
                                     {0x197, 1}}),
                  image);
    const bool open = (gate & 1) != 0;
    // Bit 1 is clear in 0xA5, so a closed gate leaves it at 0.
    EXPECT_EQ(GetBits(image.Pm48().Flags, {1, 1}), open ? 1u : 0u);
    EXPECT_EQ(GetBits(image.Pm48().Flags, {2, 2}), 1u);  // set either way: 0xA5 has bit 2 set as well
    EXPECT_EQ(GetBits(image.Pm48().Flags, {8, 9}), open ? 2u : 1u);  // 0xA5 holds 1 in bits 8-9
    EXPECT_EQ(image.Power().Dword28, open ? 0x11u : 0xA5A5A5A5u);
    EXPECT_EQ(image.Power().Word1C, open ? 0x22 : 0xA5A5);
    EXPECT_EQ(image.Power().Word22, open ? 0x33 : 0xA5A5);
    // Outside the group the update runs whatever the gate says.
    EXPECT_EQ(image.Power().Dword44, 0xFFu);
    EXPECT_EQ(GetBits(image.Pm48().Flags, {0, 0}), 1u);
  }
}

TEST(LateUpdate, UnreadableSetupReadsAsAllZeros) {
  PolicyImage zeros;
  // The reference run has a readable Setup variable with no byte set. Its gate is therefore
  // closed, and the gated fields keep their fill pattern in the expected bytes.
  RunLateUpdate(PlatformWithSetup({}), zeros);
  const auto expected = zeros.Bytes();

  struct Case {
    const char* why;
    test::PlatformBuilder platform;
  };
  // Each platform carries setup bytes that would show if any of them reached the policy.
  const SetupBytes visible = {{kGate, 1}, {0x1CC, 0x11}, {0x2E7, 0x2A}, {0x84E, 0x7F}, {0x198, 0x07}};
  // The last case is one byte over the 4000 that the other tests use: a variable too large must
  // count as unreadable as a whole, not be cut to fit.
  const Case cases[] = {
      {"no variable service", PlatformWithSetup(visible).Set("variable_service.present", "false")},
      {"no Setup variable", test::PlatformBuilder::FromText("[setup]\npresent = false\n")},
      {"Setup larger than the buffer", PlatformWithSetup(visible).Set("setup.size", 4001)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    PolicyImage image;
    RunLateUpdate(c.platform, image);
    // Compares whole blocks, so a single stray byte shows, such as 0x11 from offset 0x1CC in the
    // dword at 0x28.
    EXPECT_EQ(image.Bytes(), expected);
  }
}

TEST(LateUpdate, FeatureBitsOutsideItsTableAreLeftAlone) {
  PolicyImage image;
  // Starts from zero instead of the fill pattern, so any bit set afterwards was set by the update.
  image.Feature().Flags = 0;
  SetupBytes all;
  // These are the 16 offsets that the drive table maps to bits of the feature block's first dword.
  // 0x2E7 and 0x86B are absent because they go to separate bytes of that block.
  for (uint16_t offset : {0x205, 0x198, 0x917, 0x86A, 0x86C, 0x2E6, 0x209, 0x20B, 0x204, 0x199, 0x19B, 0x1A1,
                          0x206, 0x207, 0x33F, 0x4CE}) {
    all[offset] = 0xFF;
  }
  RunLateUpdate(PlatformWithSetup(all), image);
  // Covers bits 8, 11-12, 20-21 and 25-31. The complement, bits 0-7, 9-10, 13-19 and 22-24, is
  // exactly what the table's entries reach, so a new feature bit has to leave this mask.
  const uint32_t untouched =
      (1u << 8) | (3u << 11) | (3u << 20) | (1u << 28) | (1u << 29) | 0xC0000000u | (7u << 25);
  EXPECT_EQ(image.Feature().Flags & untouched, 0u);
  // With 0xFF in each source, multi-bit fields must fill up too, for example 3 in bits 13-14 and 7
  // in bits 17-19.
  EXPECT_EQ(image.Feature().Flags, ~untouched);
}

}  // namespace

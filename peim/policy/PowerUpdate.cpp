#include "policy/PowerUpdate.h"

#include "cpu/Cpu.h"
#include "policy/SetupCopy.h"
#include "processor/Identification.h"

namespace {

constexpr uint32_t kMsrPlatformInfo = 0xCE;
constexpr uint32_t kMsrTurboRatioLimit = 0x1AD;
constexpr uint8_t kPowerByte12Value = 0x48;

constexpr uint16_t kRatioListSource = 0x465;
constexpr uint16_t kRatioCountSource = 0x8F4;
constexpr uint16_t kRatioLimitSource = 0x85E;

constexpr uint16_t kPowerFlags = offsetof(PowerManagementBlock, Flags);
constexpr uint16_t kFlags48 = offsetof(PmBlock48, Flags);
constexpr uint16_t kFlags58 = offsetof(PmBlock58, Flags);
constexpr uint16_t kFlags68 = offsetof(PmBlock68, Flags);
constexpr uint16_t kFlags70 = offsetof(PmBlock70, Flags);

// PowerManagementBlock fields outside the domain arrays, in copy order.
constexpr SetupCopy kPowerCopies[] = {
    BitsFrom(0x340, kPowerFlags, 0, 1),
    BitsFrom(0x850, kPowerFlags, 15, 16),
    ConstantTo(kPowerByte12Value, offsetof(PowerManagementBlock, Byte12), 1),
    ByteFrom(0x86E, offsetof(PowerManagementBlock, Byte13), 1),
    ByteFrom(0x86F, offsetof(PowerManagementBlock, Byte14), 1),
    WordFrom(0x870, offsetof(PowerManagementBlock, Word0C)),
    BitFrom(0xF92, kPowerFlags, 19),
    BitFrom(0xF93, kPowerFlags, 20),
    BitsFrom(0xF94, kPowerFlags, 21, 22),
    BitsFrom(0xF95, kPowerFlags, 23, 24),
    BitsFrom(0xF96, kPowerFlags, 25, 26),
};

constexpr SetupCopy kPm48Copies[] = {
    BitFrom(0x1AB, kFlags48, 6),  BitFrom(0x83E, kFlags48, 16),      BitFrom(0x844, kFlags48, 17),
    BitFrom(0xDB4, kFlags48, 18), BitsFrom(0x510, kFlags48, 14, 15),
};

// The power-limit values. A limit group whose enable byte is 0 keeps what the core update left.
constexpr SetupCopy kPm58Copies[] = {
    BitsFrom(0x318, kFlags58, 5, 12),
    BitFrom(0x31E, kFlags58, 3),
    // Bit 4 stays off when either mode byte selects mode 1.
    BitsConstant(0, kFlags58, 4, 4),
    IfByteDiffers(0x31E, 1),
    IfByteDiffers(0x311, 1),
    BitFrom(0x505, kFlags58, 4),
    EndIf(),
    EndIf(),

    IfByteNonZero(0x1A9),
    DwordDiv125From(0x1A5, offsetof(PmBlock58, Word04)),
    ByteFrom(0x1AA, offsetof(PmBlock58, Dword10), 4),
    EndIf(),
    DwordDiv125From(0x1AC, offsetof(PmBlock58, Word06)),
    BitFrom(0x4C3, kFlags58, 0),
    IfByteNonZero(0x1B0),
    DwordDiv125From(0x1B1, offsetof(PmBlock58, Word08)),
    ByteFrom(0x1B5, offsetof(PmBlock58, Dword14), 4),
    BitsFrom(0x1B6, kFlags58, 13, 20),
    BitFrom(0x1B7, kFlags58, 1),
    EndIf(),
    IfByteNonZero(0x1B8),
    DwordDiv125From(0x1B9, offsetof(PmBlock58, Word0A)),
    BitFrom(0x1BD, kFlags58, 2),
    EndIf(),

    DwordDiv125From(0x83F, offsetof(PmBlock58, Word0C)),
    BitsFrom(0x843, kFlags58, 21, 28),
    DwordDiv125From(0x845, offsetof(PmBlock58, Word0E)),
};
static_assert(ConditionsBalanced(kPm58Copies));

// Sources of one level record: two limits, two byte fields and a two-bit field.
struct LevelRecordSources {
  uint16_t WordA;       // dword / 125
  uint16_t WordB;       // dword / 125
  uint16_t Bits2To9;    // byte
  uint16_t Bits10To17;  // byte
  uint16_t Bits0To1;    // low two bits
};

constexpr LevelRecordSources kLevelRecordSources[] = {
    {0x322, 0x326, 0x32A, 0x32B, 0x32C},
    {0x32D, 0x331, 0x335, 0x336, 0x337},
    {0x4B8, 0x4BC, 0x4C0, 0x4C1, 0x4C2},
};
constexpr uint32_t kLevelRecordCount = sizeof(kLevelRecordSources) / sizeof(kLevelRecordSources[0]);
static_assert(kLevelRecordCount == sizeof(PmBlock70::Level) / sizeof(LevelRecord));

// The mode and the level records are programmed only when their enable bit is set; otherwise they keep the
// earlier values.
constexpr SetupCopy kPm70HeadCopies[] = {
    BitFrom(0x31F, kFlags70, 0),     IfBit0Set(0x31F),
    IfByteEquals(0x31E, 1),          BitsConstant(1, kFlags70, 1, 2),
    BitsConstant(0, kFlags70, 3, 4), EndIf(),
    IfByteDiffers(0x31E, 1),         BitsFrom(0x321, kFlags70, 1, 2),
    BitsFrom(0x320, kFlags70, 3, 4), EndIf(),
};
constexpr uint32_t kPm70HeadRows = sizeof(kPm70HeadCopies) / sizeof(kPm70HeadCopies[0]);
constexpr uint32_t kRowsPerLevelRecord = 5;

struct Pm70CopyTable {
  SetupCopy Rows[kPm70HeadRows + kLevelRecordCount * kRowsPerLevelRecord + 1];
};

// Record 0 first, each record in the order WordA, WordB, bits 2-9, bits 10-17, bits 0-1.
constexpr Pm70CopyTable BuildPm70Copies() {
  Pm70CopyTable table{};
  uint32_t row = 0;
  for (const SetupCopy& copy : kPm70HeadCopies) table.Rows[row++] = copy;
  for (uint32_t record = 0; record < kLevelRecordCount; ++record) {
    const LevelRecordSources& sources = kLevelRecordSources[record];
    const auto base = static_cast<uint16_t>(offsetof(PmBlock70, Level) + record * sizeof(LevelRecord));
    table.Rows[row++] =
        DwordDiv125From(sources.WordA, static_cast<uint16_t>(base + offsetof(LevelRecord, WordA)));
    table.Rows[row++] =
        DwordDiv125From(sources.WordB, static_cast<uint16_t>(base + offsetof(LevelRecord, WordB)));
    table.Rows[row++] = BitsFrom(sources.Bits2To9, base, 2, 9);
    table.Rows[row++] = BitsFrom(sources.Bits10To17, base, 10, 17);
    table.Rows[row++] = BitsFrom(sources.Bits0To1, base, 0, 1);
  }
  table.Rows[row++] = EndIf();  // closes IfBit0Set(0x31F)
  return table;
}

constexpr Pm70CopyTable kPm70Copies = BuildPm70Copies();
static_assert(ConditionsBalanced(kPm70Copies.Rows));

constexpr SetupCopy kPm68Copies[] = {
    BitFrom(0x862, kFlags68, 1),
};

// The setup choices of one domain, written for domain 0 and applied to each domain in turn: the setup layout
// and the policy hold one packed array of five values per field, so domain i reads and writes element i of
// every array. The enable byte gates the first group; the two limits replace the processor default only when
// they are not 0, whatever the enable byte.
constexpr SetupCopy kDomainCopies[] = {
    IfByteNonZero(0x872),
    ByteFrom(0x872, offsetof(PowerManagementBlock, DomainE4), 1),
    WordFrom(0x88B, offsetof(PowerManagementBlock, Domain9E)),
    WordFrom(0x895, offsetof(PowerManagementBlock, DomainA8)),
    WordFrom(0x89F, offsetof(PowerManagementBlock, DomainB2)),
    ByteFrom(0x8A9, offsetof(PowerManagementBlock, DomainBC), 1),
    ByteFrom(0x8AE, offsetof(PowerManagementBlock, DomainC1), 1),
    ByteFrom(0x8B3, offsetof(PowerManagementBlock, DomainC6), 1),
    ByteFrom(0x8B8, offsetof(PowerManagementBlock, DomainCB), 1),
    WordFrom(0x8BD, offsetof(PowerManagementBlock, DomainD0)),
    WordFrom(0x8C7, offsetof(PowerManagementBlock, DomainDA)),
    WordFrom(0x8D1, offsetof(PowerManagementBlock, Domain80)),
    ByteFrom(0x8DB, offsetof(PowerManagementBlock, DomainE9), 1),
    ByteFrom(0x8E0, offsetof(PowerManagementBlock, DomainEE), 1),
    ByteFrom(0x8E5, offsetof(PowerManagementBlock, DomainF3), 1),
    EndIf(),
    IfWordNonZero(0x877),
    WordFrom(0x877, offsetof(PowerManagementBlock, Domain8A)),
    EndIf(),
    IfWordNonZero(0x881),
    WordFrom(0x881, offsetof(PowerManagementBlock, Domain94)),
    EndIf(),
};
static_assert(ConditionsBalanced(kDomainCopies));
static_assert(AppliesPerElement(kDomainCopies));

uint8_t ByteOf(uint64_t value, uint32_t index) {
  return static_cast<uint8_t>(value >> (8 * index));
}

// The lowest ratio the processor supports: setup may not list a ratio below it.
uint8_t RatioFloor() {
  return ByteOf(ReadMsr(kMsrPlatformInfo), 5);
}
// The lowest turbo ratio limit setup may choose.
uint8_t RatioLimitThreshold() {
  return ByteOf(ReadMsr(kMsrPlatformInfo), 1);
}

uint16_t RaisedToFloor(uint8_t ratio, uint8_t floor) {
  return ratio < floor ? floor : ratio;
}

void FillRatioList(RatioTableBlock* ratios, const uint8_t* setupImage, uint8_t floor) {
  ratios->ProcessorId = (static_cast<uint16_t>(ProcessorSignature()) | ProcessorStepping()) & 0xFFFu;
  ratios->Word00 = RaisedToFloor(setupImage[kRatioListSource], floor);
  // The count is a full byte but the block holds 40 entries: a longer list is cut to what fits, and the
  // recorded count says how many entries are really there.
  uint8_t count = setupImage[kRatioCountSource];
  if (count > kRatioTableCapacity) count = kRatioTableCapacity;
  ratios->EntryCount = count;
  for (uint32_t i = 0; i < count; ++i)
    ratios->Entries[i] = RaisedToFloor(setupImage[kRatioListSource + i], floor);
}

// The turbo ratio limits default to the processor's own; setup may only replace them with a value not below
// the threshold.
void FillRatioLimits(PowerManagementBlock* power, const uint8_t* setupImage) {
  const uint64_t limits = ReadMsr(kMsrTurboRatioLimit);
  for (uint32_t k = 0; k < 4; ++k) power->RatioLimit[k] = ByteOf(limits, k);
  const uint8_t threshold = RatioLimitThreshold();
  for (uint32_t k = 0; k < 4; ++k) {
    const uint8_t chosen = setupImage[kRatioLimitSource + k];
    if (chosen >= threshold) power->RatioLimit[k] = chosen;
  }
}

}  // namespace

void UpdatePowerPolicyFromSetup(ProcessorPolicy* policy, const uint8_t* setupImage) {
  auto* power = BlockAt32<PowerManagementBlock>(policy->PowerManagementBlockAddress);
  auto* pm48 = BlockAt<PmBlock48>(power->PmBlock48Address);
  auto* ratios = BlockAt<RatioTableBlock>(power->RatioTableBlockAddress);
  auto* pm58 = BlockAt<PmBlock58>(power->PmBlock58Address);
  auto* pm68 = BlockAt<PmBlock68>(power->PmBlock68Address);
  auto* pm70 = BlockAt<PmBlock70>(power->PmBlock70Address);

  // A sub-block whose allocation failed earlier in the pass is not attached (its pointer is zero): it is
  // skipped rather than written through a null pointer.
  const uint8_t floor = RatioFloor();
  ApplySetupCopies(power, setupImage, kPowerCopies);
  if (pm48 != nullptr) ApplySetupCopies(pm48, setupImage, kPm48Copies);
  if (pm58 != nullptr) ApplySetupCopies(pm58, setupImage, kPm58Copies);
  if (pm70 != nullptr) ApplySetupCopies(pm70, setupImage, kPm70Copies.Rows);
  if (ratios != nullptr) FillRatioList(ratios, setupImage, floor);
  FillRatioLimits(power, setupImage);
  if (pm68 != nullptr) ApplySetupCopies(pm68, setupImage, kPm68Copies);
  for (uint32_t domain = 0; domain < kDomainCount; ++domain)
    ApplySetupCopiesToElement(power, setupImage, kDomainCopies, domain);
}

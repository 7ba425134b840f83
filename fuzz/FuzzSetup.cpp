// The Setup variable is writable from the operating system on many platforms: its bytes and its size are
// both the attacker's. The first two input bytes choose the size (0..65535), the rest are the data.
//
// What the module must make of it: the 4000-byte image of the variable, read twice (by the pass and by the
// late update), each time into a zeroed buffer. A shorter variable is its bytes followed by zeros; a larger
// one cannot be read and leaves the image all zeros. So every boot must publish exactly what a boot with
// that image publishes, in the same time.
//
// And what each published field makes of the image: a table of the Setup layout, written here from the
// documented offsets and widths (not from the module's copy tables), says which bytes of the image the last
// writer of each field takes and how. Every boot's published fields must hold what the table computes from
// the image, so a copy row of the module whose offset, width or bits moved is caught on the first input that
// has other bytes there.
#include <cstring>

#include "FuzzBoot.h"
#include "modules/VariableStore.h"
#include "services/Guids.h"

namespace {

constexpr size_t kImageSize = 4000;
constexpr uint64_t kSettleDelayNs = 2'000'000;  // the one timed wait a Setup choice adds

// How a field takes its value from the Setup bytes at the row's offset.
enum class Take : uint8_t {
  Bit0,         // bit 0 of the byte
  Bit1,         // bit 1 of the byte
  LowBits,      // the low bits of the byte, as many as the field has
  Byte,         // the byte, zero-extended
  Word,         // the 16-bit little-endian value
  DwordBy125,   // the 32-bit little-endian value / 125, its low 16 bits
  CodeOrThree,  // a two-bit code by value: 0..3 as they are, 4 and above 3
  CodeOrZero,   // a two-bit code by value: 0..3 as they are, 4 and above 0
};

// When a row's field holds what it takes: always, or only as the byte at the gate's offset says (the
// other case leaves the field to another row, or unchecked).
enum class When : uint8_t { Always, Bit0Set, Bit0Clear, NonZero };

struct LayoutRow {
  const char* block;  // the published block, by the name its snapshot carries
  uint8_t field;      // the field's offset in the block
  uint8_t width;      // its bytes: 1, 2 or 4
  int8_t low, high;   // the bits of the field the row writes; -1: the whole field
  Take take;
  uint16_t setup;  // the Setup offset it reads
  When when = When::Always;
  uint16_t gate = 0;  // the Setup offset the condition reads
};

constexpr const char* kFeature = "ProcessorFeatureBlock";
constexpr const char* kPower = "PowerManagementBlock";

// The Setup layout of the published fields, each row as the field's last writer in the pass leaves it.
constexpr LayoutRow kSetupLayout[] = {
    // The processor features (the late update writes them last).
    {kFeature, 0x00, 4, 0, 0, Take::Bit0, 0x199},
    {kFeature, 0x00, 4, 1, 1, Take::Bit0, 0x2E6},
    {kFeature, 0x00, 4, 2, 2, Take::Bit0, 0x19B},
    {kFeature, 0x00, 4, 3, 3, Take::Bit0, 0x33F},
    {kFeature, 0x00, 4, 4, 4, Take::Bit0, 0x4CE},
    {kFeature, 0x00, 4, 5, 5, Take::Bit0, 0x1A1},
    {kFeature, 0x00, 4, 6, 6, Take::Bit0, 0x207},
    {kFeature, 0x00, 4, 7, 7, Take::Bit0, 0x206},
    {kFeature, 0x00, 4, 8, 8, Take::Bit0, 0x1E6},
    {kFeature, 0x00, 4, 9, 9, Take::Bit0, 0x209},
    {kFeature, 0x00, 4, 10, 10, Take::Bit0, 0x20B},
    {kFeature, 0x00, 4, 13, 14, Take::LowBits, 0x204},
    {kFeature, 0x00, 4, 15, 16, Take::LowBits, 0x205},
    {kFeature, 0x00, 4, 17, 19, Take::LowBits, 0x198},
    {kFeature, 0x00, 4, 22, 22, Take::Bit0, 0x917},
    {kFeature, 0x00, 4, 23, 23, Take::Bit0, 0x86A},
    {kFeature, 0x00, 4, 24, 24, Take::Bit0, 0x86C},
    {kFeature, 0x00, 4, 28, 28, Take::Bit0, 0x918},
    {kFeature, 0x00, 4, 29, 29, Take::Bit0, 0xD7A},
    {kFeature, 0x04, 1, -1, -1, Take::Byte, 0x2E7},
    {kFeature, 0x06, 1, -1, -1, Take::Byte, 0x86B},
    // Power management: the core update's values, which the late update rewrites from the same bytes.
    {kPower, 0x00, 4, 0, 1, Take::LowBits, 0x340},
    {kPower, 0x00, 4, 2, 2, Take::Bit0, 0x84D},
    {kPower, 0x00, 4, 15, 16, Take::LowBits, 0x850},
    {kPower, 0x00, 4, 19, 19, Take::Bit0, 0xF92},
    {kPower, 0x00, 4, 20, 20, Take::Bit0, 0xF93},
    {kPower, 0x00, 4, 21, 22, Take::LowBits, 0xF94},
    {kPower, 0x00, 4, 23, 24, Take::LowBits, 0xF95},
    {kPower, 0x00, 4, 25, 26, Take::LowBits, 0xF96},
    {kPower, 0x0C, 2, -1, -1, Take::Word, 0x870},
    {kPower, 0x13, 1, -1, -1, Take::Byte, 0x86E},
    {kPower, 0x14, 1, -1, -1, Take::Byte, 0x86F},
    {kPower, 0x18, 2, -1, -1, Take::Word, 0x1D0},
    {kPower, 0x1A, 2, -1, -1, Take::Word, 0x1D2},
    {kPower, 0x1C, 2, -1, -1, Take::Word, 0x1D4},
    {kPower, 0x1E, 2, -1, -1, Take::Word, 0x391},
    {kPower, 0x20, 2, -1, -1, Take::Word, 0x393},
    {kPower, 0x22, 2, -1, -1, Take::Word, 0x395},
    {kPower, 0x28, 4, -1, -1, Take::Byte, 0x1CC},
    {kPower, 0x2C, 4, -1, -1, Take::Byte, 0x1CD},
    {kPower, 0x30, 4, -1, -1, Take::Byte, 0x1CE},
    {kPower, 0x34, 4, -1, -1, Take::Byte, 0x1CF},
    {kPower, 0x38, 4, -1, -1, Take::Byte, 0x38E},
    {kPower, 0x3C, 4, -1, -1, Take::Byte, 0x38F},
    {kPower, 0x40, 4, -1, -1, Take::Byte, 0x390},
    {kPower, 0x44, 4, -1, -1, Take::Byte, 0x84E},
    // PmBlock48: bit 1 of it gates the late update's second half, which takes bits 3-4 and 8-9 by value;
    // without it they keep the core update's bit-by-bit copies.
    {"PmBlock48", 0x00, 4, 0, 0, Take::Bit0, 0x197},
    {"PmBlock48", 0x00, 4, 1, 1, Take::Bit0, 0x1C5},
    {"PmBlock48", 0x00, 4, 2, 2, Take::Bit0, 0x1C6},
    {"PmBlock48", 0x00, 4, 3, 4, Take::CodeOrThree, 0x1C7, When::Bit0Set, 0x1C5},
    {"PmBlock48", 0x00, 4, 3, 3, Take::Bit0, 0x1C7, When::Bit0Clear, 0x1C5},
    {"PmBlock48", 0x00, 4, 4, 4, Take::Bit1, 0x1C7, When::Bit0Clear, 0x1C5},
    {"PmBlock48", 0x00, 4, 5, 5, Take::Bit0, 0x19C},
    {"PmBlock48", 0x00, 4, 6, 6, Take::Bit0, 0x1AB},
    {"PmBlock48", 0x00, 4, 7, 7, Take::Bit0, 0x1A3},
    {"PmBlock48", 0x00, 4, 8, 9, Take::CodeOrZero, 0x849, When::Bit0Set, 0x1C5},
    {"PmBlock48", 0x00, 4, 8, 8, Take::Bit0, 0x1C8, When::Bit0Clear, 0x1C5},
    {"PmBlock48", 0x00, 4, 9, 9, Take::Bit1, 0x1C8, When::Bit0Clear, 0x1C5},
    {"PmBlock48", 0x00, 4, 10, 10, Take::Bit0, 0x1C9},
    {"PmBlock48", 0x00, 4, 11, 11, Take::Bit0, 0x1CA},
    {"PmBlock48", 0x00, 4, 12, 12, Take::Bit0, 0x1CB},
    {"PmBlock48", 0x00, 4, 13, 13, Take::Bit0, 0x84C},
    {"PmBlock48", 0x00, 4, 14, 15, Take::LowBits, 0x510},
    {"PmBlock48", 0x00, 4, 16, 16, Take::Bit0, 0x83E},
    {"PmBlock48", 0x00, 4, 17, 17, Take::Bit0, 0x844},
    {"PmBlock48", 0x00, 4, 18, 18, Take::Bit0, 0xDB4},
    // PmBlock58: the power update's, three groups of it only when their enable byte is not 0.
    {"PmBlock58", 0x00, 4, 0, 0, Take::Bit0, 0x4C3},
    {"PmBlock58", 0x00, 4, 1, 1, Take::Bit0, 0x1B7, When::NonZero, 0x1B0},
    {"PmBlock58", 0x00, 4, 2, 2, Take::Bit0, 0x1BD, When::NonZero, 0x1B8},
    {"PmBlock58", 0x00, 4, 3, 3, Take::Bit0, 0x31E},
    {"PmBlock58", 0x00, 4, 5, 12, Take::LowBits, 0x318},
    {"PmBlock58", 0x00, 4, 13, 20, Take::LowBits, 0x1B6, When::NonZero, 0x1B0},
    {"PmBlock58", 0x00, 4, 21, 28, Take::LowBits, 0x843},
    {"PmBlock58", 0x04, 2, -1, -1, Take::DwordBy125, 0x1A5, When::NonZero, 0x1A9},
    {"PmBlock58", 0x06, 2, -1, -1, Take::DwordBy125, 0x1AC},
    {"PmBlock58", 0x08, 2, -1, -1, Take::DwordBy125, 0x1B1, When::NonZero, 0x1B0},
    {"PmBlock58", 0x0A, 2, -1, -1, Take::DwordBy125, 0x1B9, When::NonZero, 0x1B8},
    {"PmBlock58", 0x0C, 2, -1, -1, Take::DwordBy125, 0x83F},
    {"PmBlock58", 0x0E, 2, -1, -1, Take::DwordBy125, 0x845},
    {"PmBlock58", 0x10, 4, -1, -1, Take::Byte, 0x1AA, When::NonZero, 0x1A9},
    {"PmBlock58", 0x14, 4, -1, -1, Take::Byte, 0x1B5, When::NonZero, 0x1B0},
    {"PmBlock68", 0x00, 4, 0, 0, Take::Bit0, 0x84A},
    {"PmBlock68", 0x00, 4, 1, 1, Take::Bit0, 0x862},
    {"PmBlock68", 0x00, 4, 2, 2, Take::Bit0, 0x8F1},
    {"PmBlock78", 0x00, 4, 0, 0, Take::Bit0, 0x19F},
    {"PmBlock78", 0x00, 4, 1, 1, Take::Bit0, 0x19D},
    {"PmBlock78", 0x00, 4, 2, 2, Take::Bit0, 0x1A0},
    {"PmBlock78", 0x00, 4, 3, 3, Take::Bit0, 0x8F0},
    {"PmBlock78", 0x00, 4, 4, 4, Take::Bit0, 0x8F2},
    {"PmBlock78", 0x00, 4, 5, 5, Take::Bit0, 0x1FA},
    {"PmBlock78", 0x00, 4, 6, 6, Take::Bit0, 0x84B},
};

uint32_t LittleEndian(const uint8_t* bytes, unsigned width) {
  uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= uint32_t{bytes[i]} << (8 * i);
  return value;
}

// What the row's bits of the field must hold for `image`.
uint32_t Expected(const LayoutRow& row, const std::vector<uint8_t>& image) {
  const uint8_t byte = image[row.setup];
  const auto code = [&](uint8_t above) { return byte <= 3 ? byte : above; };
  switch (row.take) {
    case Take::Bit0:
      return byte & 1u;
    case Take::Bit1:
      return byte >> 1 & 1u;
    case Take::LowBits:
      return byte & ((1u << (row.high - row.low + 1)) - 1);
    case Take::Byte:
      return byte;
    case Take::Word:
      return LittleEndian(&image[row.setup], 2);
    case Take::DwordBy125:
      return LittleEndian(&image[row.setup], 4) / 125 & 0xFFFFu;
    case Take::CodeOrThree:
      return code(3);
    case Take::CodeOrZero:
      return code(0);
  }
  return 0;
}

bool Applies(const LayoutRow& row, const std::vector<uint8_t>& image) {
  switch (row.when) {
    case When::Always:
      return true;
    case When::Bit0Set:
      return (image[row.gate] & 1u) != 0;
    case When::Bit0Clear:
      return (image[row.gate] & 1u) == 0;
    case When::NonZero:
      return image[row.gate] != 0;
  }
  return true;
}

void CheckSetupLayout(const sim::BootResult& result, const std::vector<uint8_t>& image) {
  for (const LayoutRow& row : kSetupLayout) {
    if (!Applies(row, image)) continue;
    const auto block = std::find_if(result.blocks.begin(), result.blocks.end(),
                                    [&](const sim::BlockSnapshot& b) { return b.name == row.block; });
    if (block == result.blocks.end() || block->bytes.size() < size_t{row.field} + row.width)
      fuzz::Violated(fmt::format("{} (+{:#x}) was not published", row.block, row.field));
    const uint32_t field = LittleEndian(&block->bytes[row.field], row.width);
    const uint32_t held = row.low < 0 ? field : field >> row.low & ((2u << (row.high - row.low)) - 1);
    const uint32_t expected = Expected(row, image);
    if (held != expected) {
      const std::string what =
          row.low < 0 ? fmt::format("{}+{:#x} holds", row.block, row.field)
                      : fmt::format("{}+{:#x} bits {}..{} hold", row.block, row.field, row.low, row.high);
      fuzz::Violated(
          fmt::format("{} {:#x}; the Setup bytes at {:#x} give {:#x}", what, held, row.setup, expected));
    }
  }
}

sim::BootResult BootWithSetup(const std::vector<uint8_t>& setup) {
  std::array<uint8_t, 16> guid;
  std::memcpy(guid.data(), &kSetupVariableGuid, 16);
  return fuzz::BootWith(
      [&](sim::Machine& machine) { machine.Find<sim::VariableStore>()->SetVariable(u"Setup", guid, setup); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const sim::BootResult zeros = BootWithSetup(std::vector<uint8_t>(kImageSize, 0));
  const size_t wanted = data[0] | (data[1] << 8);
  std::vector<uint8_t> setup(data + 2, data + size);
  setup.resize(wanted, 0);
  const auto result = BootWithSetup(setup);
  fuzz::CheckPublished(result);

  std::vector<uint8_t> image = wanted <= kImageSize ? setup : std::vector<uint8_t>{};
  image.resize(kImageSize, 0);
  CheckSetupLayout(result, image);
  const bool allZero = std::all_of(image.begin(), image.end(), [](uint8_t byte) { return byte == 0; });
  if (allZero) {
    fuzz::CheckTime(result, zeros.virtualTimeNs, 0, 0);
    fuzz::CheckBlocks(result, zeros.blocks);
    return 0;
  }
  if (image == setup) {
    // The image itself: its choices may add the settle delay, nothing else timed.
    fuzz::CheckTime(result, zeros.virtualTimeNs, 0, zeros.virtualTimeNs + kSettleDelayNs);
    return 0;
  }
  const sim::BootResult padded = BootWithSetup(image);
  fuzz::CheckPublished(padded);
  if (result.virtualTimeNs != padded.virtualTimeNs) {
    fuzz::Violated(
        fmt::format("{} ns where the image alone takes {} ns", result.virtualTimeNs, padded.virtualTimeNs));
  }
  fuzz::CheckBlocks(result, padded.blocks);
  return 0;
}

/*
 * Describes the memory layout of the policy record as tables of named fields, and uses them to
 * copy and decode a live record. BuildSpecs fills the tables once, and PolicyBlockSpecs keeps them
 * for the rest of the run, so pointers and names taken from them stay valid. SnapshotPolicy
 * follows the record's pointers from the top block down and copies each block it can reach.
 * FieldValue and UsedElements then work on those copies alone, so decoding does not touch the live
 * record again.
 */
#include "reports/PolicyLayout.h"

#include <fmt/format.h>

#include <cstring>

#include "foundation/Foundation.h"
#include "policy/ProcessorPolicy.h"

namespace sim {

namespace {

// The two -1 values mean that the field is the whole element; FieldValue tests low for this and
// skips the bit extraction.
FieldSpec Scalar(std::string name, uint16_t offset, uint8_t width) {
  return {std::move(name), offset, width, 1, -1, -1};
}
FieldSpec Array(std::string name, uint16_t offset, uint8_t width, uint8_t count) {
  return {std::move(name), offset, width, count, -1, -1};
}
// An array whose elements in use are counted by another field of the block.
FieldSpec UsedArray(std::string name, uint16_t offset, uint8_t width, uint8_t count, std::string usedCount) {
  FieldSpec spec = Array(std::move(name), offset, width, count);
  // The name must match a single-element field of the same block exactly, or UsedElements falls
  // back to the full count.
  spec.usedCount = std::move(usedCount);
  return spec;
}
FieldSpec Bytes(std::string name, uint16_t offset, uint8_t count) {
  FieldSpec spec{std::move(name), offset, 1, count, -1, -1};
  spec.bytes = true;
  return spec;
}
// A field of bits inside a 32-bit word, named like "Flags[13..14]" or "Flags[2]".
FieldSpec Bits(const std::string& word, uint16_t offset, int low, int high) {
  const std::string name =
      low == high ? fmt::format("{}[{}]", word, low) : fmt::format("{}[{}..{}]", word, low, high);
  // A bit field keeps the offset and width of its whole word, so FieldValue loads all 32 bits and
  // then cuts out low to high, both inclusive.
  return {name, offset, 4, 1, static_cast<int8_t>(low), static_cast<int8_t>(high)};
}
void AddFlags(std::vector<FieldSpec>& fields, const std::string& word, uint16_t offset,
              std::initializer_list<std::pair<int, int>> ranges) {
  // The whole word goes in ahead of its parts, so bits that no range names can still be seen in
  // its value.
  fields.push_back(Scalar(word, offset, 4));
  for (const auto& [low, high] : ranges) fields.push_back(Bits(word, offset, low, high));
}

// Block names are lookup keys for SnapshotPolicy, and the order here is the order PolicyBlockSpecs
// hands out. Sizes come from sizeof but offsets are written by hand, so a change to a policy
// structure must be carried over here, and to the pointer offsets in SnapshotPolicy too.
std::vector<BlockSpec> BuildSpecs() {
  std::vector<BlockSpec> specs;

  {
    BlockSpec b{"ProcessorPolicy", sizeof(ProcessorPolicy), {}};
    b.fields.push_back(Bytes("Header", 0, 20));
    // This byte lies inside the 20 bytes of Header, so it is listed both there and on its own.
    b.fields.push_back(Scalar("PolicyFlags", 0x04, 1));
    // The four block pointers of the top record are 4 bytes wide, while those in the feature and
    // power blocks take 8. SnapshotPolicy has to read each with the matching width.
    b.fields.push_back(Scalar("ProcessorFeatureBlock", 0x14, 4));
    b.fields.push_back(Scalar("PowerManagementBlock", 0x18, 4));
    b.fields.push_back(Scalar("SecurityBlockPair", 0x1C, 4));
    b.fields.push_back(Scalar("OverclockBlock", 0x20, 4));
    specs.push_back(std::move(b));
  }
  {
    BlockSpec b{"ProcessorFeatureBlock", sizeof(ProcessorFeatureBlock), {}};
    // Bits 25 to 27, 30 and 31 have no field of their own and show only in the value of the whole
    // word.
    AddFlags(b.fields, "Flags", 0, {{0, 0},   {1, 1},   {2, 2},   {3, 3},   {4, 4},   {5, 5},   {6, 6},
                                    {7, 7},   {8, 8},   {9, 9},   {10, 10}, {11, 12}, {13, 14}, {15, 16},
                                    {17, 19}, {20, 21}, {22, 22}, {23, 23}, {24, 24}, {28, 28}, {29, 29}});
    b.fields.push_back(Scalar("Byte04", 0x04, 1));
    b.fields.push_back(Scalar("Byte05", 0x05, 1));
    b.fields.push_back(Scalar("Byte06", 0x06, 1));
    b.fields.push_back(Scalar("MicrocodePatchAddress", 0x08, 8));
    b.fields.push_back(Scalar("EcAccessCallback", 0x10, 8));
    b.fields.push_back(Scalar("FeatureSubBlock", 0x18, 8));
    specs.push_back(std::move(b));
  }
  // The named fields start at 0x20; the bytes before them are still part of the snapshot, because
  // its extent comes from the block size.
  specs.push_back(
      {"FeatureSubBlock", sizeof(FeatureSubBlock), {Scalar("Word20", 0x20, 2), Scalar("Byte22", 0x22, 1)}});
  {
    BlockSpec b{"PowerManagementBlock", sizeof(PowerManagementBlock), {}};
    AddFlags(
        b.fields, "Flags", 0,
        {{0, 1}, {2, 2}, {15, 16}, {17, 17}, {18, 18}, {19, 19}, {20, 20}, {21, 22}, {23, 24}, {25, 26}});
    b.fields.push_back(Array("RatioLimit", 0x08, 1, 4));
    b.fields.push_back(Scalar("Word0C", 0x0C, 2));
    b.fields.push_back(Scalar("Byte10", 0x10, 1));
    b.fields.push_back(Scalar("Byte12", 0x12, 1));
    b.fields.push_back(Scalar("Byte13", 0x13, 1));
    b.fields.push_back(Scalar("Byte14", 0x14, 1));
    // Makes six fields, Word18 to Word22, each named after its own offset in hex.
    for (uint16_t offset = 0x18; offset <= 0x22; offset += 2) {
      b.fields.push_back(Scalar(fmt::format("Word{:02X}", offset), offset, 2));
    }
    // Makes nine fields, Dword24 to Dword44.
    for (uint16_t offset = 0x24; offset <= 0x44; offset += 4) {
      b.fields.push_back(Scalar(fmt::format("Dword{:02X}", offset), offset, 4));
    }
    b.fields.push_back(Scalar("PmBlock48", 0x48, 8));
    b.fields.push_back(Scalar("RatioTableBlock", 0x50, 8));
    b.fields.push_back(Scalar("PmBlock58", 0x58, 8));
    // Listed as a plain value: SnapshotPolicy does not follow this slot, unlike the PmBlock
    // pointers around it.
    b.fields.push_back(Scalar("Slot60", 0x60, 8));
    b.fields.push_back(Scalar("PmBlock68", 0x68, 8));
    b.fields.push_back(Scalar("PmBlock70", 0x70, 8));
    b.fields.push_back(Scalar("PmBlock78", 0x78, 8));
    // Offset and element width of each per-domain array. The arrays lie back to back with room for
    // five elements each: 0x80 + 5 * 2 is 0x8A, and 0xF3 + 5 * 1 is 0xF8, where the next pointer
    // starts.
    const std::pair<uint16_t, uint8_t> domains[] = {
        {0x80, 2}, {0x8A, 2}, {0x94, 2}, {0x9E, 2}, {0xA8, 2}, {0xB2, 2}, {0xBC, 1}, {0xC1, 1},
        {0xC6, 1}, {0xCB, 1}, {0xD0, 2}, {0xDA, 2}, {0xE4, 1}, {0xE9, 1}, {0xEE, 1}, {0xF3, 1}};
    for (const auto& [offset, width] : domains) {
      b.fields.push_back(Array(fmt::format("Domain{:02X}", offset), offset, width, kDomainCount));
    }
    b.fields.push_back(Scalar("PmBlockF8", 0xF8, 8));
    b.fields.push_back(Scalar("Dword100", 0x100, 4));
    specs.push_back(std::move(b));
  }
  {
    BlockSpec b{"PmBlock48", sizeof(PmBlock48), {}};
    AddFlags(b.fields, "Flags", 0,
             {{0, 0},
              {1, 1},
              {2, 2},
              {3, 4},
              {5, 5},
              {6, 6},
              {7, 7},
              {8, 9},
              {10, 10},
              {11, 11},
              {12, 12},
              {13, 13},
              {14, 15},
              {16, 16},
              {17, 17},
              {18, 18}});
    specs.push_back(std::move(b));
  }
  // EntryCount limits how many Entries count as used, and the capacity remains the upper bound
  // whatever the record says.
  specs.push_back({"RatioTableBlock",
                   sizeof(RatioTableBlock),
                   {Scalar("Word00", 0x00, 2), Scalar("EntryCount", 0x02, 1), Scalar("ProcessorId", 0x04, 4),
                    UsedArray("Entries", 0x08, 2, kRatioTableCapacity, "EntryCount")}});
  {
    BlockSpec b{"PmBlock58", sizeof(PmBlock58), {}};
    // The last three ranges are eight bits wide but not byte-aligned, so they can be read only
    // through the word.
    AddFlags(b.fields, "Flags", 0, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 12}, {13, 20}, {21, 28}});
    for (uint16_t offset = 0x04; offset <= 0x0E; offset += 2) {
      b.fields.push_back(Scalar(fmt::format("Word{:02X}", offset), offset, 2));
    }
    b.fields.push_back(Scalar("Dword10", 0x10, 4));
    b.fields.push_back(Scalar("Dword14", 0x14, 4));
    specs.push_back(std::move(b));
  }
  {
    BlockSpec b{"PmBlock68", sizeof(PmBlock68), {}};
    AddFlags(b.fields, "Flags", 0, {{0, 0}, {1, 1}, {2, 2}});
    specs.push_back(std::move(b));
  }
  {
    BlockSpec b{"PmBlock70", sizeof(PmBlock70), {}};
    AddFlags(b.fields, "Flags", 0, {{0, 0}, {1, 2}, {3, 4}});
    for (int record = 0; record < 3; ++record) {
      // Each record takes 8 bytes, a 32-bit word and two 16-bit ones, so the three start at 0x04,
      // 0x0C and 0x14.
      const auto base = static_cast<uint16_t>(0x04 + 8 * record);
      const std::string prefix = fmt::format("LevelRecord{}", record);
      AddFlags(b.fields, prefix + ".Bits", base, {{0, 1}, {2, 9}, {10, 17}});
      b.fields.push_back(Scalar(prefix + ".WordA", static_cast<uint16_t>(base + 4), 2));
      b.fields.push_back(Scalar(prefix + ".WordB", static_cast<uint16_t>(base + 6), 2));
    }
    specs.push_back(std::move(b));
  }
  {
    BlockSpec b{"PmBlock78", sizeof(PmBlock78), {}};
    AddFlags(b.fields, "Flags", 0, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}});
    specs.push_back(std::move(b));
  }
  // With no named fields, this block still gets a snapshot with its address and raw bytes.
  specs.push_back({"PmBlockF8", sizeof(PmBlockF8), {}});
  specs.push_back({"SecurityBlockPair",
                   sizeof(SecurityBlockPair),
                   {Scalar("FlashGuardBlock", 0x00, 4), Scalar("LaunchSecurityBlock", 0x04, 4)}});
  {
    BlockSpec b{"FlashGuardBlock", sizeof(FlashGuardBlock), {}};
    b.fields.push_back(Scalar("UpdateHeader.Word00", 0x00, 2));
    b.fields.push_back(Bytes("UpdateHeader.PlatformId", 0x04, 16));
    b.fields.push_back(Scalar("UpdateHeader.Word14", 0x14, 2));
    b.fields.push_back(Scalar("UpdateHeader.Word18", 0x18, 2));
    b.fields.push_back(Scalar("UpdateHeader.Word1A", 0x1A, 2));
    b.fields.push_back(Scalar("UpdateHeader.Dword24", 0x24, 4));
    b.fields.push_back(Scalar("UpdateHeader.Dword28", 0x28, 4));
    b.fields.push_back(Scalar("UpdateHeader.Tag", 0x2C, 4));
    // Start of the table inside the block. Adding it to the table's own offsets gives block
    // offsets: HashSlot1 at 0x38 becomes 0x68.
    constexpr uint16_t t = 0x30;
    b.fields.push_back(Scalar("PlatformDataTable.TableSize", t + 0x00, 4));
    b.fields.push_back(Scalar("PlatformDataTable.Word04", t + 0x04, 2));
    b.fields.push_back(Scalar("PlatformDataTable.Word06", t + 0x06, 2));
    b.fields.push_back(Bytes("PlatformDataTable.PlatformId", t + 0x08, 16));
    b.fields.push_back(Bytes("PlatformDataTable.HashSlot0", t + 0x18, 32));
    b.fields.push_back(Bytes("PlatformDataTable.HashSlot1", t + 0x38, 32));
    b.fields.push_back(Bytes("PlatformDataTable.HashSlot2", t + 0x58, 32));
    b.fields.push_back(Scalar("PlatformDataTable.Dword78", t + 0x78, 4));
    b.fields.push_back(Scalar("PlatformDataTable.Dword7C", t + 0x7C, 4));
    b.fields.push_back(Scalar("PlatformDataTable.Flags84", t + 0x84, 4));
    b.fields.push_back(Scalar("PlatformDataTable.RangeCount", t + 0xA4, 1));
    b.fields.push_back(Array("PlatformDataTable.Ranges", t + 0xA8, 4, 4));  // first two ranges: first, last
    b.fields.push_back(Bytes("TableDigest", 0x2D8, 32));
    b.fields.push_back(Scalar("AttributeBlock.Word00", 0x2FC, 2));
    b.fields.push_back(Scalar("AttributeBlock.Word02", 0x2FE, 2));
    b.fields.push_back(Scalar("AttributeBlock.Dword04", 0x300, 4));
    specs.push_back(std::move(b));
  }
  specs.push_back({"LaunchSecurityBlock",
                   sizeof(LaunchSecurityBlock),
                   {Array("EnclaveEpoch", 0x00, 4, 4), Scalar("SetupLaunchSvn", 0x10, 1),
                    Scalar("TpmLaunchSvn", 0x11, 1)}});
  {
    BlockSpec b{"OverclockBlock", sizeof(OverclockBlock), {}};
    AddFlags(b.fields, "Flags", 0, {{0, 0}, {1, 1}, {2, 2}, {3, 8}});
    // Makes seven fields, Word04 to Word10.
    for (uint16_t offset = 0x04; offset <= 0x10; offset += 2) {
      b.fields.push_back(Scalar(fmt::format("Word{:02X}", offset), offset, 2));
    }
    b.fields.push_back(Scalar("Byte12", 0x12, 1));
    b.fields.push_back(Scalar("Byte13", 0x13, 1));
    specs.push_back(std::move(b));
  }
  return specs;
}

uint64_t ReadLittleEndian(const uint8_t* bytes, uint8_t width) {
  uint64_t value = 0;
  // Going byte by byte needs no alignment: {0x34, 0x12} with width 2 gives 0x1234. The cast comes
  // before the shift because an int could not hold shifts of up to 56 bits.
  for (uint8_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return value;
}

}  // namespace

const std::vector<BlockSpec>& PolicyBlockSpecs() {
  static const std::vector<BlockSpec> specs = BuildSpecs();
  return specs;
}

// Compares names exactly and returns null for an unknown one. The pointer refers into the static
// table, so the caller must not free it.
const BlockSpec* FindBlockSpec(std::string_view name) {
  for (const auto& spec : PolicyBlockSpecs()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

std::vector<BlockSnapshot> SnapshotPolicy(const Foundation& foundation, uint32_t policyAddress) {
  std::vector<BlockSnapshot> blocks;
  blocks.reserve(PolicyBlockSpecs().size());
  auto take = [&](std::string_view name, uint64_t address) -> const uint8_t* {
    // The name has to be one that BuildSpecs defines, since the size of its spec decides how many
    // bytes are checked and copied.
    const BlockSpec* spec = FindBlockSpec(name);
    // The range test must come before the cast to 32 bits: 0x100001000 would otherwise be cut to
    // 0x1000 and could pass as a different block.
    if (address == 0 || address > 0xFFFFFFFFull ||
        !foundation.InsideAllocation(static_cast<uint32_t>(address), spec->size)) {
      return nullptr;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
    blocks.push_back(
        {spec->name, static_cast<uint32_t>(address), std::vector<uint8_t>(bytes, bytes + spec->size)});
    // Points at the live block, not at the copy; the caller reads the nested pointers through it.
    return bytes;
  };
  auto pointer64 = [](const uint8_t* block, uint16_t offset) { return ReadLittleEndian(block + offset, 8); };
  auto pointer32 = [](const uint8_t* block, uint16_t offset) { return ReadLittleEndian(block + offset, 4); };

  const uint8_t* policy = take("ProcessorPolicy", policyAddress);
  // Without the top block there are no pointers to follow, so the result is empty.
  if (policy == nullptr) return blocks;
  // Nested pointers are read only after their parent was accepted. A rejected parent drops its
  // children too, but the walk goes on with the other branches.
  if (const uint8_t* feature = take("ProcessorFeatureBlock", pointer32(policy, 0x14))) {
    take("FeatureSubBlock", pointer64(feature, 0x18));
  }
  if (const uint8_t* power = take("PowerManagementBlock", pointer32(policy, 0x18))) {
    take("PmBlock48", pointer64(power, 0x48));
    take("RatioTableBlock", pointer64(power, 0x50));
    take("PmBlock58", pointer64(power, 0x58));
    take("PmBlock68", pointer64(power, 0x68));
    take("PmBlock70", pointer64(power, 0x70));
    take("PmBlock78", pointer64(power, 0x78));
    take("PmBlockF8", pointer64(power, 0xF8));
  }
  if (const uint8_t* pair = take("SecurityBlockPair", pointer32(policy, 0x1C))) {
    take("FlashGuardBlock", pointer32(pair, 0x00));
    take("LaunchSecurityBlock", pointer32(pair, 0x04));
  }
  take("OverclockBlock", pointer32(policy, 0x20));
  return blocks;
}

uint32_t UsedElements(const BlockSnapshot& block, const BlockSpec& spec, const FieldSpec& field) {
  if (field.usedCount.empty()) return field.count;
  for (const FieldSpec& counter : spec.fields) {
    if (counter.name == field.usedCount && counter.count == 1) {
      const uint64_t used = FieldValue(block, counter);
      // An EntryCount of 3 gives 3, and one above the array's capacity gives the capacity, so a
      // loop over the result stays inside the array.
      return used < field.count ? static_cast<uint32_t>(used) : field.count;
    }
  }
  return field.count;
}

// The snapshot must be of the block that the field belongs to, and element must be below
// field.count, because the offset is computed from them directly.
uint64_t FieldValue(const BlockSnapshot& block, const FieldSpec& field, uint32_t element) {
  const uint64_t raw =
      ReadLittleEndian(block.bytes.data() + field.offset + element * field.width, field.width);
  if (field.low < 0) return raw;
  const int bits = field.high - field.low + 1;
  // For Flags[13..14] and a raw value of 0x6000, the shift gives 3 and the two-bit mask keeps 3. A
  // width of 64 is handled apart because shifting a 64-bit value by 64 is undefined.
  return (raw >> field.low) & ((bits >= 64) ? ~0ull : ((1ull << bits) - 1));
}

}  // namespace sim

// Checks that one setup byte drives exactly the policy bits it is documented to drive: the byte is set to
// 0, 1, 2 and 0xFF in turn, each run starts from the same blocks, and every bit that differs between
// neighbouring runs must belong to one of the byte's targets, while each target must change at least once.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "PolicyImage.h"

namespace test {

using SetupBytes = std::map<uint16_t, uint8_t>;

// A field of a block: `width` bytes at `offset`, or only bits low..high of it.
struct FieldRef {
  std::string block;
  uint16_t offset;
  uint8_t width;
  int low = -1;
  int high = -1;
};

inline FieldRef Whole(std::string block, uint16_t offset, uint8_t width) {
  return {std::move(block), offset, width};
}
inline FieldRef Bits(std::string block, uint16_t offset, int low, int high) {
  return {std::move(block), offset, 4, low, high};
}
inline FieldRef Bit(std::string block, uint16_t offset, int bit) {
  return Bits(std::move(block), offset, bit, bit);
}

struct DriveCase {
  uint16_t source;
  std::vector<FieldRef> targets;
  SetupBytes context = {};  // other setup bytes the source needs to reach its targets
};

// Byte masks of a field inside its block.
inline std::vector<uint8_t> FieldMask(const FieldRef& field, size_t blockSize) {
  std::vector<uint8_t> mask(blockSize, 0);
  for (int bit = 0; bit < field.width * 8; ++bit) {
    if (field.low >= 0 && (bit < field.low || bit > field.high)) continue;
    mask.at(field.offset + bit / 8) |= static_cast<uint8_t>(1u << (bit % 8));
  }
  return mask;
}

// `run` applies the routine under test to fresh blocks with the given setup bytes (all others 0).
inline void ExpectDrivesOnlyItsTargets(const DriveCase& drive,
                                       const std::function<BlockBytes(const SetupBytes&)>& run) {
  SCOPED_TRACE(fmt::format("setup byte {:#x}", drive.source));
  SetupBytes setup = drive.context;
  setup[drive.source] = 0;
  BlockBytes previous = run(setup);

  BlockBytes allowed;
  for (const auto& [name, bytes] : previous) allowed[name] = std::vector<uint8_t>(bytes.size(), 0);
  for (const FieldRef& target : drive.targets) {
    ASSERT_TRUE(allowed.count(target.block)) << target.block;
    const auto mask = FieldMask(target, allowed[target.block].size());
    for (size_t i = 0; i < mask.size(); ++i) allowed[target.block][i] |= mask[i];
  }
  BlockBytes changed = allowed;
  for (auto& [name, bytes] : changed) std::fill(bytes.begin(), bytes.end(), 0);

  for (const uint8_t value : {0x01, 0x02, 0xFF}) {
    setup[drive.source] = value;
    const BlockBytes current = run(setup);
    for (const auto& [name, bytes] : current) {
      const auto& before = previous.at(name);
      for (size_t i = 0; i < bytes.size(); ++i) {
        const auto diff = static_cast<uint8_t>(bytes[i] ^ before[i]);
        EXPECT_EQ(diff & ~allowed[name][i], 0) << fmt::format(
            "value {:#x} changed {} byte {:#x} bits {:#04x}", value, name, i, diff & ~allowed[name][i]);
        changed[name][i] |= diff;
      }
    }
    previous = current;
  }
  for (const FieldRef& target : drive.targets) {
    const auto mask = FieldMask(target, changed[target.block].size());
    bool any = false;
    for (size_t i = 0; i < mask.size(); ++i) any = any || (changed[target.block][i] & mask[i]) != 0;
    EXPECT_TRUE(any) << fmt::format("{} +{:#x} bits {}..{} never changed", target.block, target.offset,
                                    target.low, target.high);
  }
}

}  // namespace test

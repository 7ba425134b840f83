// The published policy as data: the blocks of the record with their field names and layout, a snapshot
// of their bytes taken by walking the record's pointers, and the decoding of every field.
// Folder reports/: what a boot reports (the policy layout, the function names, the build settings); it
// includes the machine, the foundation and the module (sim/README.md).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class Foundation;

struct FieldSpec {
  std::string name;  // e.g. "Flags", "Flags[13..14]", "Domain8A", "LevelRecord1.WordA"
  uint16_t offset;   // bytes from the block start
  uint8_t width;     // bytes of one element: 1, 2, 4 or 8
  uint8_t count;     // elements (arrays); 1 for scalars
  int8_t low;        // bit range inside the element, or -1 for the whole element
  int8_t high;
  bool bytes = false;          // show as a hex byte string (identifiers, digests)
  std::string usedCount = {};  // arrays: the scalar field of the same block that counts the elements in use
};

struct BlockSpec {
  std::string name;
  uint32_t size;
  std::vector<FieldSpec> fields;
};

// Every block of the record, in the order peisim prints them.
const std::vector<BlockSpec>& PolicyBlockSpecs();
const BlockSpec* FindBlockSpec(std::string_view name);

struct BlockSnapshot {
  std::string_view name;  // the layout's name of the block (the layout lives as long as the program)
  uint32_t address;
  std::vector<uint8_t> bytes;
};

// Walks the record from its address. A block is taken only when its whole extent lies inside a known
// allocation, so a record with stale or missing pointers never makes the walk read wild memory.
std::vector<BlockSnapshot> SnapshotPolicy(const Foundation& foundation, uint32_t policyAddress);

// The value of one field (one element for arrays) in a snapshot.
uint64_t FieldValue(const BlockSnapshot& block, const FieldSpec& field, uint32_t element = 0);
// The elements of an array in use: all of them, or as many as its usedCount field says (at most all).
uint32_t UsedElements(const BlockSnapshot& block, const BlockSpec& spec, const FieldSpec& field);

}  // namespace sim

// What other parts of the simulator may do to the flash microcode region besides reading it: program bytes
// into it after the description was read (fuzzers and tests that build a region the description cannot
// carry cheaply).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

// The copy of a patch the module left in the policy, as the region sees it at the end of a boot.
struct MicrocodeCopy {
  uint64_t address = 0;
  struct Pages {
    uint32_t address;
    uint32_t count;
    uint32_t memoryType;
    uint32_t ordinal;
  };
  std::optional<Pages> pages;  // the page allocation holding the address; none: not the module's memory
  uint32_t size = 0;           // the header's size (2048 for 0), cut to the pages; 0 without pages
  std::optional<uint32_t> totalSize;  // the header's field, when the pages hold a whole header
  std::optional<uint32_t> source;     // the flash address of the requested patch it equals, if any
};

class MicrocodeRegion {
 public:
  virtual ~MicrocodeRegion() = default;
  // The copy the policy points to; none when the policy carries none. Reads the boot's memory: call it
  // before the memory is released (BootOptions::inspect).
  virtual std::optional<MicrocodeCopy> Copy() const = 0;
  // Writes `bytes` at `offset` of the region, over whatever the files placed there; they must fit.
  virtual void Program(uint32_t offset, const std::vector<uint8_t>& bytes) = 0;
};

}  // namespace sim

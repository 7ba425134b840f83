// What other parts of the simulator may do to the flash microcode region besides reading it: program bytes
// into it after the description was read (fuzzers and tests that build a region the description cannot
// carry cheaply).
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

class MicrocodeRegion {
 public:
  virtual ~MicrocodeRegion() = default;
  // Writes `bytes` at `offset` of the region, over whatever the files placed there; they must fit.
  virtual void Program(uint32_t offset, const std::vector<uint8_t>& bytes) = 0;
};

}  // namespace sim

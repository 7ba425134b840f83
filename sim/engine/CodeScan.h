// The instructions of the image that the emulator must not run on its own: those that reach the processor's
// counters, model-specific registers, interrupt flag and idle states, which the simulated platform serves.
// Found by decoding each code section from its start (the image is built without jump tables, so its code
// sections hold instructions only).
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

enum class TrappedKind : uint8_t { Rdtsc, Rdmsr, Wrmsr, Pause, Cli, Sti, Halt, DeadLoop };

struct TrappedInstruction {
  uint32_t offset;  // from the image's base
  uint8_t size;
  TrappedKind kind;
};

// The trapped instructions of the code in [offset, offset + size) of `memory` (an image placed at its base).
std::vector<TrappedInstruction> ScanCode(const uint8_t* memory, uint32_t offset, uint32_t size);

}  // namespace sim

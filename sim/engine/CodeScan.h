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

// A spin on the time-stamp counter, `for (;;) { t = rdtsc; if (t above a bound) break; pause; }`: the
// counter read, then only register instructions up to the pause (one of them the branch out), then a jump
// back to the read. The engine ends such a spin in one step, as the host build's facade does.
struct SpinLoop {
  uint32_t rdtsc;               // offset of the read
  uint32_t pause;               // offset of the pause
  std::vector<uint32_t> exits;  // offsets the branches out of the loop go to
};

struct CodeScan {
  std::vector<TrappedInstruction> trapped;
  std::vector<SpinLoop> spins;
};

// The trapped instructions and spins of the code in [offset, offset + size) of `memory` (an image placed
// at its base).
CodeScan ScanCode(const uint8_t* memory, uint32_t offset, uint32_t size);

}  // namespace sim

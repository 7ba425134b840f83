#include "engine/CodeScan.h"

#include <capstone/capstone.h>

#include <memory>

namespace sim {

std::vector<TrappedInstruction> ScanCode(const uint8_t* memory, uint32_t offset, uint32_t size) {
  std::vector<TrappedInstruction> found;
  csh handle = 0;
  if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle) != CS_ERR_OK) return found;
  std::unique_ptr<csh, void (*)(csh*)> closer(&handle, [](csh* h) { cs_close(h); });
  cs_insn* instruction = cs_malloc(handle);
  std::unique_ptr<cs_insn, void (*)(cs_insn*)> freer(instruction, [](cs_insn* i) { cs_free(i, 1); });
  const uint8_t* code = memory + offset;
  size_t left = size;
  uint64_t address = offset;
  while (left > 0) {
    if (!cs_disasm_iter(handle, &code, &left, &address, instruction)) {
      // Not an instruction (padding the decoder does not know): step over one byte.
      ++code;
      --left;
      ++address;
      continue;
    }
    const auto at = static_cast<uint32_t>(instruction->address);
    const auto bytes = static_cast<uint8_t>(instruction->size);
    auto add = [&](TrappedKind kind) { found.push_back({at, bytes, kind}); };
    switch (instruction->id) {
      case X86_INS_RDTSC: add(TrappedKind::Rdtsc); break;
      case X86_INS_RDMSR: add(TrappedKind::Rdmsr); break;
      case X86_INS_WRMSR: add(TrappedKind::Wrmsr); break;
      case X86_INS_PAUSE: add(TrappedKind::Pause); break;
      case X86_INS_CLI: add(TrappedKind::Cli); break;
      case X86_INS_STI: add(TrappedKind::Sti); break;
      case X86_INS_HLT: add(TrappedKind::Halt); break;
      case X86_INS_JMP:
        // A jump to itself: the dead loop, which runs on the processor until something resets it.
        if ((bytes == 2 && code[-2] == 0xEB && code[-1] == 0xFE) ||
            (bytes == 5 && code[-5] == 0xE9 && code[-4] == 0xFB && code[-3] == 0xFF && code[-2] == 0xFF &&
             code[-1] == 0xFF)) {
          add(TrappedKind::DeadLoop);
        }
        break;
      default: break;
    }
  }
  return found;
}

}  // namespace sim

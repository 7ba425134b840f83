#include "engine/CodeScan.h"

#include <capstone/capstone.h>

#include <cstring>
#include <memory>

namespace sim {

namespace {

// What the spin search keeps of each instruction.
struct Decoded {
  uint32_t at;
  uint8_t size;
  unsigned id;
  bool registersOnly;  // arithmetic or a move without a memory operand
  bool conditional;    // a conditional branch
  int64_t jumpTarget;  // of a direct jump, conditional or not; -1 otherwise
};

bool RegisterArithmetic(unsigned id) {
  switch (id) {
    case X86_INS_CMP:
    case X86_INS_MOV:
    case X86_INS_SUB:
    case X86_INS_SBB:
    case X86_INS_ADD:
    case X86_INS_ADC:
    case X86_INS_TEST:
    case X86_INS_AND:
    case X86_INS_OR:
    case X86_INS_XOR:
      return true;
    default:
      return false;
  }
}

bool ConditionalBranch(unsigned id) {
  switch (id) {
    case X86_INS_JA:
    case X86_INS_JAE:
    case X86_INS_JB:
    case X86_INS_JBE:
    case X86_INS_JE:
    case X86_INS_JNE:
    case X86_INS_JG:
    case X86_INS_JGE:
    case X86_INS_JL:
    case X86_INS_JLE:
    case X86_INS_JS:
    case X86_INS_JNS:
      return true;
    default:
      return false;
  }
}

void FindSpins(const std::vector<Decoded>& code, std::vector<SpinLoop>& spins) {
  for (size_t p = 0; p + 1 < code.size(); ++p) {
    if (code[p].id != X86_INS_PAUSE || code[p + 1].jumpTarget < 0) continue;
    const auto rdtsc = static_cast<uint32_t>(code[p + 1].jumpTarget);
    size_t r = p;
    while (r > 0 && code[r].at > rdtsc) --r;
    if (code[r].at != rdtsc || code[r].id != X86_INS_RDTSC) continue;
    bool plain = true;
    SpinLoop spin{rdtsc, code[p].at, {}};
    for (size_t i = r + 1; i < p; ++i) {
      plain = plain && (code[i].registersOnly || (code[i].conditional && code[i].jumpTarget >= 0));
      if (code[i].conditional) {
        const int64_t target = code[i].jumpTarget;
        // A branch that stays inside the loop's straight line is not one this shape allows.
        plain = plain && (target < rdtsc || target > code[p + 1].at);
        spin.exits.push_back(static_cast<uint32_t>(target));
      }
    }
    if (plain && !spin.exits.empty()) spins.push_back(std::move(spin));
  }
}

}  // namespace

CodeScan ScanCode(const uint8_t* memory, uint32_t offset, uint32_t size) {
  CodeScan scan;
  std::vector<TrappedInstruction>& found = scan.trapped;
  std::vector<Decoded> decoded;
  csh handle = 0;
  if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle) != CS_ERR_OK) return scan;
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
    Decoded entry{at,
                  bytes,
                  instruction->id,
                  RegisterArithmetic(instruction->id) && std::strchr(instruction->op_str, '[') == nullptr,
                  ConditionalBranch(instruction->id),
                  -1};
    const uint8_t* start = code - bytes;
    const bool shortJump = bytes == 2 && (start[0] == 0xEB || (start[0] & 0xF0) == 0x70);
    const bool nearJump =
        (bytes == 5 && start[0] == 0xE9) || (bytes == 6 && start[0] == 0x0F && (start[1] & 0xF0) == 0x80);
    if ((instruction->id == X86_INS_JMP || entry.conditional) && (shortJump || nearJump)) {
      int32_t relative = 0;
      if (shortJump) relative = static_cast<int8_t>(start[1]);
      if (nearJump) std::memcpy(&relative, code - 4, 4);
      entry.jumpTarget = int64_t{at} + bytes + relative;
    }
    decoded.push_back(entry);
    auto add = [&](TrappedKind kind) { found.push_back({at, bytes, kind}); };
    switch (instruction->id) {
      case X86_INS_RDTSC:
        add(TrappedKind::Rdtsc);
        break;
      case X86_INS_RDMSR:
        add(TrappedKind::Rdmsr);
        break;
      case X86_INS_WRMSR:
        add(TrappedKind::Wrmsr);
        break;
      case X86_INS_PAUSE:
        add(TrappedKind::Pause);
        break;
      case X86_INS_CLI:
        add(TrappedKind::Cli);
        break;
      case X86_INS_STI:
        add(TrappedKind::Sti);
        break;
      case X86_INS_HLT:
        add(TrappedKind::Halt);
        break;
      case X86_INS_JMP:
        // A jump to itself: the dead loop, which runs on the processor until something resets it.
        if ((bytes == 2 && code[-2] == 0xEB && code[-1] == 0xFE) ||
            (bytes == 5 && code[-5] == 0xE9 && code[-4] == 0xFB && code[-3] == 0xFF && code[-2] == 0xFF &&
             code[-1] == 0xFF)) {
          add(TrappedKind::DeadLoop);
        }
        break;
      default:
        break;
    }
  }
  FindSpins(decoded, scan.spins);
  return scan;
}

}  // namespace sim

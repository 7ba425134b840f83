/*
 * Decodes a stretch of 32-bit x86 code from its first byte on and reports the instructions that
 * need outside handling, plus the loops that only wait on the time-stamp counter. ScanCode makes
 * one linear pass, noting each trapped instruction as it meets it and keeping a short record of
 * every decoded one. FindSpins then searches those records, which lie in address order, for the
 * shape of a spin. Offsets count from `memory` throughout, jump targets included.
 */
#include "engine/CodeScan.h"

#include <Zydis/Zydis.h>

namespace sim {

namespace {

// What the spin search keeps of each instruction.
struct Decoded {
  uint32_t at;
  uint8_t size;
  ZydisMnemonic mnemonic;
  bool registersOnly;  // arithmetic or a move without a memory operand
  bool conditional;    // a conditional branch
  int64_t jumpTarget;  // of a direct jump, conditional or not; -1 otherwise
};

// Looks at the mnemonic alone. The caller pairs it with HasMemoryOperand, because MOV or ADD with
// a memory operand may touch a device register or another variable, and a loop doing that is not a
// pure wait.
bool RegisterArithmetic(ZydisMnemonic mnemonic) {
  switch (mnemonic) {
    case ZYDIS_MNEMONIC_CMP:
    case ZYDIS_MNEMONIC_MOV:
    case ZYDIS_MNEMONIC_SUB:
    case ZYDIS_MNEMONIC_SBB:
    case ZYDIS_MNEMONIC_ADD:
    case ZYDIS_MNEMONIC_ADC:
    case ZYDIS_MNEMONIC_TEST:
    case ZYDIS_MNEMONIC_AND:
    case ZYDIS_MNEMONIC_OR:
    case ZYDIS_MNEMONIC_XOR:
      return true;
    default:
      return false;
  }
}

// Parity and overflow jumps and the LOOP family are not listed. One of them inside a candidate
// loop is neither conditional nor register-only here, so the loop is not reported as a spin.
bool ConditionalBranch(ZydisMnemonic mnemonic) {
  switch (mnemonic) {
    case ZYDIS_MNEMONIC_JNBE:
    case ZYDIS_MNEMONIC_JNB:
    case ZYDIS_MNEMONIC_JB:
    case ZYDIS_MNEMONIC_JBE:
    case ZYDIS_MNEMONIC_JZ:
    case ZYDIS_MNEMONIC_JNZ:
    case ZYDIS_MNEMONIC_JNLE:
    case ZYDIS_MNEMONIC_JNL:
    case ZYDIS_MNEMONIC_JL:
    case ZYDIS_MNEMONIC_JLE:
    case ZYDIS_MNEMONIC_JS:
    case ZYDIS_MNEMONIC_JNS:
      return true;
    default:
      return false;
  }
}

// Starts from each pause followed by a direct jump and walks back to the jump's target, which must
// be a counter read. Example: rdtsc at 0x100, cmp at 0x102, ja to 0x120 at 0x104, pause at 0x106,
// jmp 0x100 at 0x108. The records between read and pause are the cmp and the ja; 0x120 lies beyond
// 0x108, so the spin is {0x100, 0x106, {0x120}}.
void FindSpins(const std::vector<Decoded>& code, std::vector<SpinLoop>& spins) {
  for (size_t p = 0; p + 1 < code.size(); ++p) {
    if (code[p].mnemonic != ZYDIS_MNEMONIC_PAUSE || code[p + 1].jumpTarget < 0) continue;
    const auto rdtsc = static_cast<uint32_t>(code[p + 1].jumpTarget);
    size_t r = p;
    while (r > 0 && code[r].at > rdtsc) --r;
    // A forward jump, or one into the middle of an instruction, ends here too: the walk back then
    // stops at a record whose offset differs.
    if (code[r].at != rdtsc || code[r].mnemonic != ZYDIS_MNEMONIC_RDTSC) continue;
    bool plain = true;
    SpinLoop spin{rdtsc, code[p].at, {}};
    for (size_t i = r + 1; i < p; ++i) {
      plain = plain && (code[i].registersOnly || (code[i].conditional && code[i].jumpTarget >= 0));
      if (code[i].conditional) {
        const int64_t target = code[i].jumpTarget;
        // A branch that stays inside the loop's straight line is not one this shape allows.
        plain = plain && (target < rdtsc || target > code[p + 1].at);
        // An indirect target of -1 may be pushed here, but `plain` is false by then and the whole
        // spin is dropped.
        spin.exits.push_back(static_cast<uint32_t>(target));
      }
    }
    // Without an exit there is no bound that could end the loop.
    if (plain && !spin.exits.empty()) spins.push_back(std::move(spin));
  }
}

bool HasMemoryOperand(const ZydisDecodedInstruction& instruction, const ZydisDecodedOperand* operands) {
  for (unsigned i = 0; i < instruction.operand_count_visible; ++i) {
    if (operands[i].type == ZYDIS_OPERAND_TYPE_MEMORY) return true;
  }
  return false;
}

// The target of a direct jump or call (relative to the next instruction), -1 for any other instruction.
int64_t DirectTarget(const ZydisDecodedInstruction& instruction, const ZydisDecodedOperand* operands,
                     uint32_t at) {
  ZyanU64 target = 0;
  if (instruction.operand_count_visible == 0 || operands[0].type != ZYDIS_OPERAND_TYPE_IMMEDIATE ||
      !operands[0].imm.is_relative ||
      !ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&instruction, operands, at, &target)))
    return -1;
  // Going through 32 bits first keeps each real target at zero or above, so it cannot be mistaken
  // for the -1 of no target.
  return static_cast<int64_t>(static_cast<uint32_t>(target));
}

}  // namespace

CodeScan ScanCode(const uint8_t* memory, uint32_t offset, uint32_t size) {
  CodeScan scan;
  std::vector<TrappedInstruction>& found = scan.trapped;
  std::vector<Decoded> decoded;
  ZydisDecoder decoder;
  // If the decoder cannot start, the result is empty, which looks the same as code with nothing to
  // trap.
  if (!ZYAN_SUCCESS(ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32)))
    return scan;
  for (uint32_t at = offset; at < offset + size;) {
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    // The length given is what remains of the range, so an instruction cut off by its end fails to
    // decode instead of taking in bytes beyond it.
    if (!ZYAN_SUCCESS(
            ZydisDecoderDecodeFull(&decoder, memory + at, offset + size - at, &instruction, operands))) {
      ++at;  // not an instruction (padding the decoder does not know): step over one byte
      continue;
    }
    const ZydisMnemonic mnemonic = instruction.mnemonic;
    const uint8_t bytes = instruction.length;
    // Calls are left out, so a call after a pause does not look like a loop's closing jump.
    const bool jump = mnemonic == ZYDIS_MNEMONIC_JMP || ConditionalBranch(mnemonic);
    Decoded entry{at,
                  bytes,
                  mnemonic,
                  RegisterArithmetic(mnemonic) && !HasMemoryOperand(instruction, operands),
                  ConditionalBranch(mnemonic),
                  jump ? DirectTarget(instruction, operands, at) : -1};
    decoded.push_back(entry);
    auto add = [&](TrappedKind kind) { found.push_back({at, bytes, kind}); };
    switch (mnemonic) {
      case ZYDIS_MNEMONIC_RDTSC:
        add(TrappedKind::Rdtsc);
        break;
      case ZYDIS_MNEMONIC_RDMSR:
        add(TrappedKind::Rdmsr);
        break;
      case ZYDIS_MNEMONIC_WRMSR:
        add(TrappedKind::Wrmsr);
        break;
      case ZYDIS_MNEMONIC_PAUSE:
        add(TrappedKind::Pause);
        break;
      case ZYDIS_MNEMONIC_CLI:
        add(TrappedKind::Cli);
        break;
      case ZYDIS_MNEMONIC_STI:
        add(TrappedKind::Sti);
        break;
      case ZYDIS_MNEMONIC_HLT:
        add(TrappedKind::Halt);
        break;
      // For example, a two-byte jump at 0x200 with displacement -2 has the target 0x202 - 2 =
      // 0x200, its own offset.
      case ZYDIS_MNEMONIC_JMP:
        // A jump to itself: the dead loop, which runs on the processor until something resets it.
        if (entry.jumpTarget == at) add(TrappedKind::DeadLoop);
        break;
      default:
        break;
    }
    at += bytes;
  }
  FindSpins(decoded, scan.spins);
  return scan;
}

}  // namespace sim

/*
 * Bounds the stack that a routine of an IA32 image can use by walking its machine code. The
 * constructor collects the roots, the callbacks and the known routine starts from the entry point,
 * the relocations and the names read from a linker map. Resolve follows the paths through one
 * routine, recurses into its callees and stores the result for reuse. Deepest asks Resolve for a
 * root's depth and then follows the stored links from caller to callee to list the frames. Resolve
 * also records the indirect calls it meets, so IndirectCalls is complete only after the wanted
 * roots have been resolved.
 */
#include "ImageStack.h"

#include <Zydis/Zydis.h>
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>

#include "reports/FunctionTrace.h"

namespace peisim {

namespace {

// No x86 instruction is longer than 15 bytes, so decoding never needs a larger window.
constexpr uint32_t kLongestInstruction = 15;
constexpr uint32_t kMostStackBytes = 0x10000000;  // far beyond any stack: a count that wrapped below zero

// "_Z11ReadBoardIdPhS_.constprop.0" gives "ReadBoardId"; a C name stays as it is.
std::string Readable(const std::string& symbol) {
  std::string text = sim::Demangle(symbol);
  // An unchanged name was not mangled and skips FunctionName.
  if (text == symbol) return symbol;
  // The call graphs' spelling, which has no blank to cut the name at.
  for (size_t at; (at = text.find("(anonymous namespace)")) != std::string::npos;)
    text.replace(at, 21, "{anonymous}");
  return FunctionName(text);
}

// The operand count includes hidden operands, so an instruction such as `enter`, which does not
// spell out its change of the stack pointer, is found too. SP counts because it is the low half of
// ESP.
bool WritesStackPointer(const ZydisDecodedInstruction& instruction, const ZydisDecodedOperand* operands) {
  for (uint8_t i = 0; i < instruction.operand_count; ++i) {
    const ZydisDecodedOperand& operand = operands[i];
    if (operand.type == ZYDIS_OPERAND_TYPE_REGISTER && (operand.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) &&
        (operand.reg.value == ZYDIS_REGISTER_ESP || operand.reg.value == ZYDIS_REGISTER_SP))
      return true;
  }
  return false;
}

bool IsRegister(const ZydisDecodedOperand& operand, ZydisRegister reg) {
  return operand.type == ZYDIS_OPERAND_TYPE_REGISTER && operand.reg.value == reg;
}

}  // namespace

// A map that does not exist gives an empty list; one that exists but cannot be opened throws. The
// result is ordered by address and may hold several routines at one address.
std::vector<MapRoutine> RoutinesFromMap(const std::filesystem::path& map) {
  std::vector<MapRoutine> routines;
  if (!std::filesystem::exists(map)) return routines;
  std::ifstream in(map);
  if (!in) throw std::runtime_error(fmt::format("{}: cannot read the linker map", map.string()));
  // binutils: " .text$NAME" alone on its line with "0xADDRESS 0xSIZE object" on the next, or both on one
  // line; lld: "ADDRESS SIZE ALIGN object:(.text$NAME)". The image base is 0: addresses are relative.
  static const std::regex kLdSection(R"(^ \.text\$(\S+)(?:\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s.*)?$)");
  static const std::regex kLdAddress(R"(^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s.*$)");
  static const std::regex kLldSection(R"(^([0-9a-f]+) +([0-9a-f]+) +\d+ +\S*:\(\.text\$(\S+)\)$)");
  const auto add = [&](const std::string& address, const std::string& size, const std::string& symbol) {
    routines.push_back({static_cast<uint32_t>(std::stoul(address, nullptr, 16)),
                        static_cast<uint32_t>(std::stoul(size, nullptr, 16)), symbol});
  };
  // A section name that stood alone on the previous line and still waits for its address and size.
  std::string pending;
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (!pending.empty() && std::regex_match(line, match, kLdAddress)) {
      add(match[1].str(), match[2].str(), pending);
    } else if (std::regex_match(line, match, kLldSection)) {
      add(match[1].str(), match[2].str(), match[3].str());
    }
    // The name is good for one line only. Clearing it before the next test also lets a line that
    // was not the expected address start a section of its own.
    pending.clear();
    if (std::regex_match(line, match, kLdSection)) {
      if (match[2].matched) {
        add(match[2].str(), match[3].str(), match[1].str());
      } else {
        pending = match[1].str();
      }
    }
  }
  // Stable, so routines that share an address keep the map's order, and RoutineNamesFromMap, whose
  // emplace ignores later duplicates, takes the first one's name.
  std::stable_sort(routines.begin(), routines.end(),
                   [](const MapRoutine& a, const MapRoutine& b) { return a.address < b.address; });
  return routines;
}

std::map<uint32_t, std::string> RoutineNamesFromMap(const std::filesystem::path& map) {
  std::map<uint32_t, std::string> names;
  for (const MapRoutine& routine : RoutinesFromMap(map))
    names.emplace(routine.address, Readable(routine.symbol));
  return names;
}

ImageStack::ImageStack(const pe_image::Image& image, std::map<uint32_t, std::string> names)
    : image_(image), names_(std::move(names)) {
  // The entry point is the first root; the other code addresses follow it in ascending order.
  roots_.push_back(image.entryPoint);
  std::set<uint32_t> taken;
  for (const pe_image::Relocation& relocation : image.Relocations()) {
    // Padding entries only fill up a relocation block and point at nothing.
    if (relocation.type == pe_image::kRelocationPadding) continue;
    if (relocation.type != pe_image::kRelocationWord)
      throw pe_image::FormatError(
          fmt::format("a base relocation of type {} in an IA32 image", relocation.type));
    // The relocated word holds an absolute address. With an image base of 0x400000, a stored
    // 0x401230 becomes the relative address 0x1230.
    const uint32_t value = pe_image::Read32(image.At(relocation.address, 4), 0) - image.imageBase;
    const pe_image::Section* section = image.SectionAt(value);
    if (section == nullptr || !(section->characteristics & pe_image::kSectionContainsCode)) continue;
    // The entry point is a root already. The set drops addresses that several relocations hold.
    if (value != image.entryPoint) taken.insert(value);
    // An address the code itself takes is one it hands to its own routines (a poll's condition): a call
    // through a pointer may reach it. One that only a data table holds is published for other modules.
    const pe_image::Section* site = image.SectionAt(relocation.address);
    if (site != nullptr && (site->characteristics & pe_image::kSectionContainsCode)) callbacks_.insert(value);
  }
  roots_.insert(roots_.end(), taken.begin(), taken.end());
  // Resolve uses these starts to tell a tail call from a jump inside a routine. The roots are
  // added because the map may be absent or may not name them.
  for (const auto& [address, name] : names_) starts_.insert(address);
  starts_.insert(roots_.begin(), roots_.end());
}

std::string ImageStack::Name(uint32_t address) const {
  const auto found = names_.find(address);
  return found != names_.end() ? found->second : fmt::format("routine at {:#x}", address);
}

std::vector<IndirectCall> ImageStack::IndirectCalls() const {
  std::vector<IndirectCall> calls;
  for (const auto& [address, routine] : indirect_) calls.push_back({routine, address});
  return calls;
}

// Walks the routine's paths depth first, tracking how many bytes lie below the caller's stack
// pointer. The result is the larger of the routine's own deepest point and its deepest call, and
// it is computed once per start address.
const ImageStack::Depth& ImageStack::Resolve(uint32_t start) {
  if (const auto known = depths_.find(start); known != depths_.end()) return known->second;
  ZydisDecoder decoder;
  ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
  const std::string routine = Name(start);
  Depth depth;
  // Only the first reason is kept. The walk can go on afterwards, so the depth of an unbounded
  // routine is what was seen, not a limit.
  const auto notBounded = [&](const std::string& where, const std::string& why) {
    if (depth.bounded) {
      depth.unboundedAt = where;
      depth.unboundedReason = why;
    }
    depth.bounded = false;
  };
  // The deepest call or tail call seen so far: its total, this routine's share below it, the callee.
  struct Best {
    uint32_t total = 0, share = 0, callee = 0;
    std::string note;
  } best;
  // A tie keeps the earlier candidate. A callee of 0 means that there is no further routine to
  // list.
  const auto consider = [&](uint32_t total, uint32_t share, uint32_t callee, const char* note) {
    if (total > best.total) best = {total, share, callee, note};
  };
  // Marks the routine as being walked. It has no stored depth yet, so without this mark a
  // recursive call would make Resolve recurse without end.
  active_.insert(start);
  struct Point {
    uint32_t address;
    uint32_t used;                  // bytes below the caller's stack pointer, the return address included
    std::optional<uint32_t> frame;  // `used` when the frame pointer took the stack pointer
  };
  // The count starts at 4 because the call has already pushed the return address.
  std::vector<Point> pending{{start, 4, std::nullopt}};
  // The byte count at the first visit of each address. It ends loops and exposes paths that
  // disagree.
  std::map<uint32_t, uint32_t> seen;
  while (!pending.empty()) {
    Point point = pending.back();
    pending.pop_back();
    for (bool more = true; more;) {
      const uint32_t at = point.address;
      // An equal count means that paths join or a loop closes, and nothing new can follow. A loop
      // that pushes 4 bytes per pass comes back with, say, 12 instead of 8, so no fixed bound
      // exists.
      if (const auto before = seen.find(at); before != seen.end()) {
        if (before->second != point.used)
          notBounded(routine,
                     fmt::format("the stack at {:#x} holds {} bytes on one path and {} on another: a "
                                 "frame the code sizes at run time",
                                 at, before->second, point.used));
        break;
      }
      seen[at] = point.used;
      const pe_image::Section* section = image_.SectionAt(at);
      if (section == nullptr || !(section->characteristics & pe_image::kSectionContainsCode)) {
        notBounded(routine, fmt::format("a path leaves the code at {:#x}", at));
        break;
      }
      // The window also stops at the end of the section's content, in memory or in the file,
      // whichever is smaller. For a section at 0x1000 with sizes 0x1f5 and 0x200, an instruction
      // at 0x11f0 gets 5 bytes.
      const uint32_t available =
          std::min(kLongestInstruction,
                   section->virtualAddress + std::min(section->virtualSize, section->rawSize) - at);
      const auto bytes = image_.At(at, available);
      ZydisDecodedInstruction instruction;
      ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
      if (!ZYAN_SUCCESS(
              ZydisDecoderDecodeFull(&decoder, bytes.data(), bytes.size(), &instruction, operands))) {
        notBounded(routine, fmt::format("no instruction at {:#x}", at));
        break;
      }
      depth.bytes = std::max(depth.bytes, point.used);
      const uint32_t following = at + instruction.length;
      // The destination of a direct call or jump. Nothing is returned for one through a register
      // or memory, which the cases below treat as a pointer.
      const auto target = [&]() -> std::optional<uint32_t> {
        ZyanU64 address = 0;
        if (operands[0].type != ZYDIS_OPERAND_TYPE_IMMEDIATE || !operands[0].imm.is_relative ||
            !ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&instruction, &operands[0], at, &address)))
          return std::nullopt;
        return static_cast<uint32_t>(address);
      };
      const uint32_t width = instruction.operand_width / 8;
      // Set before the switch, so a case only has to change the address when control goes
      // elsewhere.
      point.address = following;
      switch (instruction.mnemonic) {
        case ZYDIS_MNEMONIC_PUSH:
        case ZYDIS_MNEMONIC_PUSHFD:
          point.used += width;
          break;
        // Eight registers of 4 bytes each.
        case ZYDIS_MNEMONIC_PUSHAD:
          point.used += 32;
          break;
        case ZYDIS_MNEMONIC_POP:
        case ZYDIS_MNEMONIC_POPFD:
          // The count is unsigned and may wrap here; the check after the switch catches that.
          point.used -= width;
          break;
        case ZYDIS_MNEMONIC_POPAD:
          point.used -= 32;
          break;
        case ZYDIS_MNEMONIC_SUB:
        case ZYDIS_MNEMONIC_ADD:
          if (IsRegister(operands[0], ZYDIS_REGISTER_ESP)) {
            if (operands[1].type != ZYDIS_OPERAND_TYPE_IMMEDIATE) {
              notBounded(routine,
                         fmt::format("the stack pointer moves by a register's value at {:#x}: a frame "
                                     "the code sizes at run time",
                                     at));
              more = false;
              break;
            }
            // The immediate is taken as signed, so `add esp, -128` grows the frame: negating the
            // amount adds 128 to the count.
            const auto amount = static_cast<uint32_t>(operands[1].imm.value.s);
            point.used += instruction.mnemonic == ZYDIS_MNEMONIC_SUB ? amount : -amount;
          }
          break;
        case ZYDIS_MNEMONIC_LEA:
          // With a frame recorded at 8 bytes, `lea esp, [ebp-12]` gives 8 + 12 = 20. An index
          // register makes the result unknown, and so does EBP while no frame is recorded.
          if (IsRegister(operands[0], ZYDIS_REGISTER_ESP)) {
            const bool fromStack = operands[1].mem.base == ZYDIS_REGISTER_ESP;
            const bool fromFrame = operands[1].mem.base == ZYDIS_REGISTER_EBP && point.frame;
            if ((!fromStack && !fromFrame) || operands[1].mem.index != ZYDIS_REGISTER_NONE) {
              notBounded(routine, fmt::format("the stack pointer is computed at {:#x}", at));
              more = false;
              break;
            }
            // Relative to the stack pointer, or to the frame pointer that holds it from the prologue.
            point.used =
                (fromStack ? point.used : *point.frame) - static_cast<uint32_t>(operands[1].mem.disp.value);
          }
          break;
        case ZYDIS_MNEMONIC_AND:
          // Realignment of the frame for data aligned beyond the 4 bytes the convention keeps: the stack
          // pointer drops by up to the alignment less those 4 bytes.
          if (IsRegister(operands[0], ZYDIS_REGISTER_ESP)) {
            const int64_t mask = operands[1].imm.value.s;
            // Accepts only masks that clear low bits for a power of two above 4: for -16, 16 & 15
            // is 0.
            if (operands[1].type != ZYDIS_OPERAND_TYPE_IMMEDIATE || mask >= -4 ||
                ((-mask) & (-mask - 1)) != 0) {
              notBounded(routine, fmt::format("the stack pointer is masked at {:#x}", at));
              more = false;
              break;
            }
            // Assumes the largest possible drop, so the count stays an upper bound: `and esp, -16`
            // adds 12.
            point.used += static_cast<uint32_t>(-mask) - 4;
          }
          break;
        case ZYDIS_MNEMONIC_MOV:
          // After `push ebp` the count is 8, and that is what the frame records. A later `mov esp,
          // ebp` returns to 8 whatever was pushed in between.
          if (IsRegister(operands[0], ZYDIS_REGISTER_EBP) && IsRegister(operands[1], ZYDIS_REGISTER_ESP)) {
            point.frame = point.used;
          } else if (IsRegister(operands[0], ZYDIS_REGISTER_ESP)) {
            if (!IsRegister(operands[1], ZYDIS_REGISTER_EBP) || !point.frame) {
              notBounded(routine, fmt::format("the stack pointer is loaded at {:#x}", at));
              more = false;
              break;
            }
            point.used = *point.frame;
          }
          break;
        case ZYDIS_MNEMONIC_LEAVE:
          if (!point.frame) {
            notBounded(routine, fmt::format("leave at {:#x} without a frame pointer set from the stack", at));
            more = false;
            break;
          }
          // `leave` restores the stack pointer and pops EBP: a frame at 8 leaves 4, the return
          // address alone. EBP then belongs to the caller again, so the frame is forgotten.
          point.used = *point.frame - 4;
          point.frame.reset();
          break;
        case ZYDIS_MNEMONIC_CALL:
          if (const auto callee = target()) {
            // A direct call proves that a routine starts there, so a later jump to it counts as a
            // tail call even if the map does not name it.
            starts_.insert(*callee);
            // A callee still being walked has no depth to add. The routine is marked as unbounded
            // and the walk goes on after the call.
            if (active_.count(*callee) != 0) {
              notBounded(routine, fmt::format("recursion through {}", Name(*callee)));
              break;
            }
            const Depth& below = Resolve(*callee);
            // The callee's place and reason are passed up as they are, so a root reports the
            // routine where the bound was lost.
            if (!below.bounded) notBounded(below.unboundedAt, below.unboundedReason);
            // The callee's depth already includes the return address that this call pushes. With
            // 20 bytes in use and a callee of 12, the total is 32 and this routine's share is 20.
            consider(point.used + below.bytes, point.used, *callee, "");
            if (!below.returns) more = false;  // what follows is reached another way, if at all
            // A callee ending in `ret 8` removes 8 bytes of arguments, which the caller must no
            // longer count.
            point.used -= below.popped;
          } else {
            // The callee is in another module or is one of the routines the module hands out as callbacks:
            // the deepest of those that is not running already counts.
            indirect_.emplace(at, routine);
            // Only the return address is added, because the callee's own use is unknown here.
            consider(point.used + 4, point.used + 4, 0,
                     "call through a pointer: the callee runs in another module");
            for (uint32_t callback : callbacks_) {
              if (active_.count(callback) != 0) continue;
              const Depth& below = Resolve(callback);
              if (!below.bounded) notBounded(below.unboundedAt, below.unboundedReason);
              consider(point.used + below.bytes, point.used, callback,
                       "call through a pointer, at most this callback");
            }
          }
          break;
        case ZYDIS_MNEMONIC_RET:
          // A routine in which no path sets this does not return, and its callers stop walking
          // after the call.
          depth.returns = true;
          depth.popped = operands[0].type == ZYDIS_OPERAND_TYPE_IMMEDIATE
                             ? static_cast<uint32_t>(operands[0].imm.value.u)
                             : 0;
          more = false;
          break;
        case ZYDIS_MNEMONIC_JMP:
          if (const auto destination = target()) {
            // A jump to another routine's start is a tail call. Any other target, including this
            // routine's own start, is followed as part of this routine.
            if (starts_.count(*destination) != 0 && *destination != start) {
              // A tail call: the callee takes over this routine's return address.
              if (active_.count(*destination) != 0) {
                notBounded(routine, fmt::format("recursion through {}", Name(*destination)));
              } else {
                const Depth& below = Resolve(*destination);
                if (!below.bounded) notBounded(below.unboundedAt, below.unboundedReason);
                // The return address is in both counts, so 4 is taken off once: a jump with 4
                // bytes in use to a callee of 12 totals 12.
                consider(point.used - 4 + below.bytes, point.used - 4, *destination, "");
                depth.returns |= below.returns;
              }
              more = false;
            } else {
              point.address = *destination;
            }
          } else {
            // A jump through a pointer leaves the module in place of a return (there are no jump tables).
            indirect_.emplace(at, routine);
            // Unlike a call, the jump pushes nothing, so no 4 bytes are added.
            consider(point.used, point.used, 0, "jump through a pointer: the callee runs in another module");
            depth.returns = true;
            more = false;
          }
          break;
        case ZYDIS_MNEMONIC_INT3:
        // Execution does not continue past a trap, so the path ends without counting as a return.
        case ZYDIS_MNEMONIC_UD2:
          more = false;
          break;
        default:
          if (instruction.meta.category == ZYDIS_CATEGORY_COND_BR ||
              instruction.mnemonic == ZYDIS_MNEMONIC_LOOP || instruction.mnemonic == ZYDIS_MNEMONIC_LOOPE ||
              instruction.mnemonic == ZYDIS_MNEMONIC_LOOPNE || instruction.mnemonic == ZYDIS_MNEMONIC_JECXZ ||
              instruction.mnemonic == ZYDIS_MNEMONIC_JCXZ) {
            // The branch target waits with the present stack state while the walk goes on with the
            // fall-through path.
            if (const auto branch = target()) pending.push_back({*branch, point.used, point.frame});
          } else if (WritesStackPointer(instruction, operands)) {
            notBounded(routine,
                       fmt::format("an instruction at {:#x} moves the stack pointer by an amount the "
                                   "walk does not know",
                                   at));
            more = false;
          }
          break;
      }
      // Below the return address (a wrapped count): the code takes back more than the routine put there.
      if (more && point.used > kMostStackBytes) {
        notBounded(routine, fmt::format("the stack pointer rises above the return address at {:#x}", at));
        more = false;
      }
      // Counts the effect of this instruction as well, since the next address may have been seen
      // already and end the path.
      if (more) depth.bytes = std::max(depth.bytes, point.used);
    }
  }
  active_.erase(start);
  // If the deepest call reaches 32 bytes and the routine's own frame 24, the call wins. Its callee
  // becomes the next link, and the share is what this routine holds at that call.
  if (best.total >= depth.bytes) {
    depth.bytes = best.total;
    depth.share = best.share;
    depth.next = best.callee;
    depth.note = best.note;
  } else {
    depth.share = depth.bytes;  // deepest in its own frame, below any call
  }
  return depths_[start] = depth;
}

// The shares of the listed frames add up to the total, for example 20 + 12 = 32. A callee's depth
// is stored before its caller's, so each link finds its entry and the chain ends.
StackPath ImageStack::Deepest(uint32_t root) {
  const Depth top = Resolve(root);
  StackPath path;
  path.totalBytes = top.bytes;
  path.bounded = top.bounded;
  path.unboundedAt = top.unboundedAt;
  path.unboundedReason = top.unboundedReason;
  for (uint32_t at = root; at != 0;) {
    const Depth& depth = depths_.at(at);
    StackFrame frame;
    frame.name = Name(at);
    // Padded to six characters with the prefix: 0x1a0 is shown as 0x01a0.
    frame.location = fmt::format("{:#06x}", at);
    frame.bytes = depth.share;
    frame.note = depth.note;
    path.frames.push_back(frame);
    at = depth.next;
  }
  return path;
}

}  // namespace peisim

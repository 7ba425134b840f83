/*
 * Reduces two finished boots to a list of named before and after texts, empty when nothing
 * differs. CompareBoots appends to one vector in a fixed order: scalar results, notes if asked
 * for, blocks through CompareBlocks, MSR writes, then device reports and virtual time. Field
 * values and device reports are normalised on the way: an arena address becomes an offset from its
 * own boot's base, and between two engines a module code address becomes one shared token. Fields
 * are tested as numbers and formatted only when they differ, while device reports are flattened to
 * path and text and compared as strings.
 */
#include "Compare.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

#include "Commands.h"
#include "devices/MsrFile.h"

namespace peisim {

namespace {

bool InsideArena(const sim::BootResult& boot, uint64_t value) {
  // The lower bound is tested before the unsigned subtraction, which would otherwise wrap, and
  // comparing the offset avoids overflow in base + size. The end is exclusive: with base 0x1000
  // and size 0x100, 0x10ff is inside and 0x1100 is not.
  return boot.arenaSize != 0 && value >= boot.arenaBase && value - boot.arenaBase < boot.arenaSize;
}

bool InsideCode(const sim::BootResult& boot, uint64_t value) {
  return boot.codeSize != 0 && value >= boot.codeBase && value - boot.codeBase < boot.codeSize;
}

// Boots of two engines run the module's code at other addresses (the host build's functions, the image's):
// an address of module code then compares as such.
bool AcrossEngines(const sim::BootResult& before, const sim::BootResult& after) {
  return before.engine != after.engine;
}

// The arena is tested first and keeps its offset: with the base at 0x1000, 0x1010 gives
// "arena+0x10". Code addresses lose theirs, so with codeAsModule two different functions give the
// same text.
std::string AddressText(const sim::BootResult& boot, uint64_t value, bool codeAsModule = false) {
  if (InsideArena(boot, value)) return fmt::format("arena+{:#x}", value - boot.arenaBase);
  if (codeAsModule && InsideCode(boot, value)) return "module code";
  return Hex(value);
}

// A whole 32- or 64-bit element may hold an address; bit fields and narrower ones never do.
bool MayHoldAddress(const sim::FieldSpec& field) {
  return !field.bytes && field.low < 0 && (field.width == 4 || field.width == 8);
}

std::string OutcomeText(const sim::BootResult& boot) {
  std::string text(sim::OutcomeName(boot.outcome));
  if (!boot.detail.empty()) text += " (" + boot.detail + ")";
  return text;
}

std::string StatusText(const sim::BootResult& boot) {
  if (!boot.statusKnown) return "none";
  return sim::StatusName(boot.status);
}

// The values written to each MSR, in order.
std::map<uint32_t, std::vector<uint64_t>> MsrWrites(const sim::BootResult& boot) {
  std::map<uint32_t, std::vector<uint64_t>> writes;
  if (const auto* msrs = boot.machine->Find<sim::MsrFile>()) {
    for (const auto& write : msrs->Writes()) writes[write.index].push_back(write.value);
  }
  return writes;
}

std::string ValuesText(const std::vector<uint64_t>& values) {
  if (values.empty()) return "none";
  std::string text;
  for (uint64_t value : values) text += (text.empty() ? "" : ", ") + Hex(value);
  return text;
}

// Devices report addresses as numbers or as "0x..." strings.
std::optional<uint64_t> HexAddress(const nlohmann::json& json) {
  if (!json.is_string()) return std::nullopt;
  const std::string& text = json.get_ref<const std::string&>();
  // "0x" and 1 to 16 digits, so the value below cannot overflow 64 bits.
  if (text.size() < 3 || text.size() > 18 || text[0] != '0' || text[1] != 'x') return std::nullopt;
  uint64_t value = 0;
  for (size_t i = 2; i < text.size(); ++i) {
    const char c = text[i];
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // Setting bit 0x20 folds upper case to lower: 'B' (0x42) becomes 'b' (0x62), and 'b' - 'a' +
    // 10 is 11.
    value = value * 16 + static_cast<uint64_t>(
                             std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return value;
}

// Device reports as "path: value" leaves, addresses made relative.
void Flatten(const sim::BootResult& boot, const nlohmann::json& json, const std::string& path,
             std::map<std::string, std::string>& leaves, bool codeAsModule) {
  // Recursion extends the path, so a number 5 in {"msr": {"x": [5]}} under "devices" becomes the
  // leaf "devices.msr.x[0]" with the text "5". An empty object or array adds no leaf.
  if (json.is_object()) {
    for (const auto& [key, value] : json.items())
      Flatten(boot, value, fmt::format("{}.{}", path, key), leaves, codeAsModule);
  } else if (json.is_array()) {
    for (size_t i = 0; i < json.size(); ++i)
      Flatten(boot, json[i], fmt::format("{}[{}]", path, i), leaves, codeAsModule);
  } else if (json.is_number_unsigned() && InsideArena(boot, json.get<uint64_t>())) {
    leaves[path] = AddressText(boot, json.get<uint64_t>());
  } else if (const auto address = HexAddress(json);
             address && (InsideArena(boot, *address) || (codeAsModule && InsideCode(boot, *address)))) {
    leaves[path] = AddressText(boot, *address, codeAsModule);
  } else {
    // dump() keeps the quotes of a string, so the string "5" and the number 5 stay different.
    leaves[path] = json.dump();
  }
}

// Whether a field has the same value in both boots, addresses compared relative to each arena.
bool SameValue(const sim::BootResult& before, const sim::BlockSnapshot& a, const sim::BootResult& after,
               const sim::BlockSnapshot& b, const sim::FieldSpec& field) {
  // Byte fields are compared raw, and both snapshots must reach to the end of the field.
  if (field.bytes)
    return std::equal(a.bytes.begin() + field.offset, a.bytes.begin() + field.offset + field.count,
                      b.bytes.begin() + field.offset);
  for (uint8_t i = 0; i < field.count; ++i) {
    uint64_t valueA = sim::FieldValue(a, field, i);
    uint64_t valueB = sim::FieldValue(b, field, i);
    if (MayHoldAddress(field)) {
      // Adding 2^40 keeps an arena offset apart from a plain small number: offset 0x10 becomes
      // 0x10000000010, which a 32-bit element holding the literal 0x10 cannot equal.
      if (InsideArena(before, valueA)) valueA = valueA - before.arenaBase + (1ull << 40);
      if (InsideArena(after, valueB)) valueB = valueB - after.arenaBase + (1ull << 40);
      // Between engines every code address collapses to one value, 2^41, so which function a
      // pointer names is not compared, matching the single text "module code".
      if (AcrossEngines(before, after) && InsideCode(before, valueA)) valueA = 1ull << 41;
      if (AcrossEngines(before, after) && InsideCode(after, valueB)) valueB = 1ull << 41;
    }
    if (valueA != valueB) return false;
  }
  return true;
}

void CompareBlocks(const sim::BootResult& before, const sim::BootResult& after,
                   std::vector<Change>& changes) {
  // Walking the specs rather than the snapshots fixes the order of the changes, whatever order the
  // boots hold their blocks in.
  for (const auto& spec : sim::PolicyBlockSpecs()) {
    const sim::BlockSnapshot* a = before.FindBlock(spec.name);
    const sim::BlockSnapshot* b = after.FindBlock(spec.name);
    if (a == nullptr && b == nullptr) continue;
    // A block that only one boot has gives a single change, without listing its fields.
    if (a == nullptr || b == nullptr) {
      changes.push_back({spec.name, a ? "present" : "absent", b ? "present" : "absent"});
      continue;
    }
    // Same bytes: no field differs (a pointer into another arena slot would differ in its bytes; where the
    // block itself lies shows in the field pointing to it).
    if (a->bytes == b->bytes) continue;
    // Without a field layout there is nothing to tell addresses apart by, so the whole block is
    // shown as raw hex.
    if (spec.fields.empty()) {
      changes.push_back({spec.name + ".bytes", BytesHex(a->bytes), BytesHex(b->bytes)});
      continue;
    }
    for (const auto& field : spec.fields) {
      if (SameValue(before, *a, after, *b, field)) continue;  // formatting only what differs
      std::string textA = FieldTextRelative(before, *a, field, AcrossEngines(before, after));
      std::string textB = FieldTextRelative(after, *b, field, AcrossEngines(before, after));
      // Values that differ but print alike are dropped, as the line would show the same text on
      // both sides.
      if (textA != textB)
        changes.push_back({spec.name + "." + field.name, std::move(textA), std::move(textB)});
    }
    // Bytes outside the fields have no known type, so they are compared as they are, without
    // making addresses relative.
    std::string otherA = OtherBytesText(spec, *a);
    std::string otherB = OtherBytesText(spec, *b);
    if (otherA != otherB)
      changes.push_back({spec.name + "." + kOtherBytes, std::move(otherA), std::move(otherB)});
  }
}

}  // namespace

std::string OtherBytesText(const sim::BlockSpec& spec, const sim::BlockSnapshot& block) {
  std::vector<bool> covered(block.bytes.size(), false);
  for (const auto& field : spec.fields) {
    // The clamp keeps a field that reaches past the end of a shorter snapshot from marking bytes
    // beyond the vector.
    const size_t end = std::min<size_t>(field.offset + size_t{field.width} * field.count, covered.size());
    for (size_t i = field.offset; i < end; ++i) covered[i] = true;
  }
  std::string text;
  // The loop header has no increment: a covered byte steps by one, and an uncovered one starts a
  // run that the inner loop consumes. In an 8-byte block whose only field fills bytes 0 to 3,
  // trailing bytes 00 00 01 00 give "0x4:00000100". Zero bytes are printed too.
  for (size_t i = 0; i < covered.size();) {
    if (covered[i]) {
      ++i;
      continue;
    }
    text += fmt::format("{}{:#x}:", text.empty() ? "" : " ", i);
    for (; i < covered.size() && !covered[i]; ++i) text += fmt::format("{:02x}", block.bytes[i]);
  }
  return text.empty() ? "none" : text;
}

std::string ChangeLine(const Change& change) {
  return fmt::format("{}: {} -> {}", change.name, change.before, change.after);
}

// Starting from array() makes an empty list print as [] rather than null.
nlohmann::ordered_json ChangesJson(const std::vector<Change>& changes) {
  nlohmann::ordered_json json = nlohmann::ordered_json::array();
  for (const auto& change : changes)
    json.push_back({{"name", change.name}, {"before", change.before}, {"after", change.after}});
  return json;
}

std::string FieldTextRelative(const sim::BootResult& boot, const sim::BlockSnapshot& block,
                              const sim::FieldSpec& field, bool codeAsModule) {
  if (!MayHoldAddress(field)) return FieldText(block, field);
  std::string text;
  for (uint8_t i = 0; i < field.count; ++i) {
    text += (i ? " " : "") + AddressText(boot, sim::FieldValue(block, field, i), codeAsModule);
  }
  return text;
}

std::string FieldTextStable(const sim::BootResult& boot, const sim::BlockSnapshot& block,
                            const sim::FieldSpec& field) {
  if (!MayHoldAddress(field)) return FieldText(block, field);
  std::string text;
  for (uint8_t i = 0; i < field.count; ++i) {
    const uint64_t value = sim::FieldValue(block, field, i);
    std::string element = AddressText(boot, value);
    // Tested last, so "code" replaces whatever AddressText returned. Unlike "module code", it
    // applies without regard to which engine ran.
    if (InsideCode(boot, value)) element = "code";
    text += (i ? " " : "") + element;
  }
  return text;
}

std::vector<Change> CompareBoots(const sim::BootResult& before, const sim::BootResult& after,
                                 const CompareOptions& options) {
  std::vector<Change> changes;
  // The detail counts as well, so two boots with the same outcome but different details are
  // reported.
  if (before.outcome != after.outcome || before.detail != after.detail) {
    changes.push_back({"outcome", OutcomeText(before), OutcomeText(after)});
  }
  if (before.statusKnown != after.statusKnown || before.status != after.status) {
    changes.push_back({"status", StatusText(before), StatusText(after)});
  }
  if (before.publications != after.publications) {
    changes.push_back(
        {"publications", fmt::format("{}", before.publications), fmt::format("{}", after.publications)});
  }
  // Notes by code: one that appears, goes, or says something else.
  for (const auto* side : {&before, &after}) {
    if (!options.notes) break;
    for (const auto& note : side->notes) {
      // Both sides are walked so that a note present only in `after` is found too. A changed note
      // that both boots have is met twice, and looking its name up in the changes already made
      // keeps it from being listed again.
      const bool seen = std::any_of(changes.begin(), changes.end(),
                                    [&](const Change& change) { return change.name == "note " + note.code; });
      if (seen) continue;
      auto textIn = [&](const sim::BootResult& boot) -> std::string {
        for (const auto& other : boot.notes) {
          if (other.code == note.code) return other.text;
        }
        return "none";
      };
      const std::string a = textIn(before);
      const std::string b = textIn(after);
      if (a != b) changes.push_back({"note " + note.code, a, b});
    }
  }
  CompareBlocks(before, after, changes);

  const auto writesA = MsrWrites(before);
  const auto writesB = MsrWrites(after);
  if (writesA != writesB) {
    // The union of both register sets, as a sorted map, lists changes by ascending index and
    // includes registers that only one boot wrote.
    std::map<uint32_t, bool> indexes;
    for (const auto& [index, values] : writesA) indexes[index] = true;
    for (const auto& [index, values] : writesB) indexes[index] = true;
    // A named vector lets the conditionals below bind a reference instead of copying a vector.
    static const std::vector<uint64_t> kNone;
    for (const auto& [index, unused] : indexes) {
      const auto itA = writesA.find(index);
      const auto itB = writesB.find(index);
      const auto& valuesA = itA == writesA.end() ? kNone : itA->second;
      const auto& valuesB = itB == writesB.end() ? kNone : itB->second;
      // Order and repetition count: writing 1 then 2 differs from 2 then 1, and writing 1 twice
      // differs from writing it once.
      if (valuesA != valuesB) {
        changes.push_back({fmt::format("msr {:#x} writes", index), ValuesText(valuesA), ValuesText(valuesB)});
      }
    }
  }

  if (options.deviceReports) {
    std::map<std::string, std::string> leavesA, leavesB;
    // The reports taken when each boot ended: its simulated memory has been given back since.
    nlohmann::json reportsA = before.devices;
    // Both are copies, so the erasures below leave the callers' results as they were.
    nlohmann::json reportsB = after.devices;
    // MSR writes are compared above, by register.
    if (reportsA.contains("msr")) reportsA["msr"].erase("writes");
    if (reportsB.contains("msr")) reportsB["msr"].erase("writes");
    const bool across = AcrossEngines(before, after);
    if (across) {
      // Which flash addresses the module asked a pointer for is a fact of the host build's facade call
      // only: the image reads flash as memory.
      for (nlohmann::json* reports : {&reportsA, &reportsB}) {
        if (!reports->contains("microcode")) continue;
        (*reports)["microcode"].erase("candidates");
        // Erasing by key throws on anything but an object, so a "copy" of another kind is left
        // alone.
        if ((*reports)["microcode"].contains("copy") && (*reports)["microcode"]["copy"].is_object())
          (*reports)["microcode"]["copy"].erase("source");
      }
    }
    // Each report is flattened against its own boot, so equal offsets in different arenas give
    // equal text.
    Flatten(before, reportsA, "devices", leavesA, across);
    Flatten(after, reportsB, "devices", leavesB, across);
    std::map<std::string, bool> paths;
    for (const auto& [path, value] : leavesA) paths[path] = true;
    for (const auto& [path, value] : leavesB) paths[path] = true;
    for (const auto& [path, unused] : paths) {
      const auto itA = leavesA.find(path);
      const auto itB = leavesB.find(path);
      // "absent" cannot be mistaken for a reported string, which dump() would have put in quotes.
      const std::string a = itA == leavesA.end() ? "absent" : itA->second;
      const std::string b = itB == leavesB.end() ? "absent" : itB->second;
      if (a != b) changes.push_back({path, a, b});
    }
  }
  if (options.virtualTime && before.virtualTimeNs != after.virtualTimeNs) {
    // Three decimals of a microsecond keep single nanoseconds visible: 1234 ns prints as "1.234
    // us".
    changes.push_back({"virtual time", fmt::format("{:.3f} us", before.virtualTimeNs / 1000.0),
                       fmt::format("{:.3f} us", after.virtualTimeNs / 1000.0)});
  }
  return changes;
}

}  // namespace peisim

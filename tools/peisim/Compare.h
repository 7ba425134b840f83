// Comparison of two boots, field by field, for diff and explain. Addresses inside a boot's simulated
// memory are compared relative to its arena base: a boot that runs while an earlier result is still
// alive may get another arena slot, so its blocks sit at other absolute addresses with the same layout.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "boot/Boot.h"

namespace peisim {

struct Change {
  std::string name;  // "Block.Field", "outcome", "status", "msr 0x1a0 writes", "devices.x.y", ...
  std::string before;
  std::string after;
};

struct CompareOptions {
  bool deviceReports = true;  // compare every device's end-of-boot report too
  bool virtualTime = true;    // compare the virtual time of the boots
  // Compare what the passes went without. Off by default: only two simulated boots both have notes (an
  // emulated boot has none to set against them).
  bool notes = false;
};

// Every difference between the boots, in a stable order: outcome, status, publications, notes ("note
// CODE", the text or "none" on each side), blocks in print order (fields in
// layout order), MSR writes, then device reports and time.
std::vector<Change> CompareBoots(const sim::BootResult& before, const sim::BootResult& after,
                                 const CompareOptions& options = {});

// The bytes of a block that no field covers (reserved room), as "0xOFFSET:HEX" runs in block order, so
// that a write into them shows as a difference too; "none" when every byte belongs to a field. Compared and
// printed as the pseudo-field kOtherBytes.
inline constexpr const char* kOtherBytes = "(other bytes)";
std::string OtherBytesText(const sim::BlockSpec& spec, const sim::BlockSnapshot& block);

// A difference as diff prints it: "Name: before -> after".
std::string ChangeLine(const Change& change);
// Differences as diff's JSON writes them: [{"name", "before", "after"}, ...].
nlohmann::ordered_json ChangesJson(const std::vector<Change>& changes);

// The value of a field as peisim prints it, with addresses inside the arena written as "arena+0x..." (and,
// with `codeAsModule`, addresses of the module's code as "module code").
std::string FieldTextRelative(const sim::BootResult& boot, const sim::BlockSnapshot& block,
                              const sim::FieldSpec& field, bool codeAsModule = false);

// The same, but an address in the program's own code (a callback the module stores) is written "code":
// where the code lies moves whenever peisim is rebuilt.
std::string FieldTextStable(const sim::BootResult& boot, const sim::BlockSnapshot& block,
                            const sim::FieldSpec& field);

}  // namespace peisim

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
};

// Every difference between the boots, in a stable order: outcome, status, blocks in print order (fields in
// layout order), MSR writes, then device reports and time.
std::vector<Change> CompareBoots(const sim::BootResult& before, const sim::BootResult& after,
                                 const CompareOptions& options = {});

// A difference as diff prints it: "Name: before -> after".
std::string ChangeLine(const Change& change);
// Differences as diff's JSON writes them: [{"name", "before", "after"}, ...].
nlohmann::ordered_json ChangesJson(const std::vector<Change>& changes);

// The value of a field as peisim prints it, with addresses inside the arena written as "arena+0x...".
std::string FieldTextRelative(const sim::BootResult& boot, const sim::BlockSnapshot& block,
                              const sim::FieldSpec& field);

}  // namespace peisim

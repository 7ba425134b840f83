// What the module's pass had to do without on this boot: a missing or late PPI, a variable it could not
// read, a device that did not answer, a resource that ran out. The notes are read off what the boot left
// behind (the foundation's records of the module's service calls, the HOB list, the devices' end-of-boot
// reports), never off the module's code, so that they say what happened to the module and not what it
// meant to do.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sim {

class Foundation;

struct BootNote {
  std::string code;  // stable, lowercase words joined by '_' (for tools that compare boots)
  std::string text;  // one line, for people
};

// Called when the boot has ended, before its simulated memory is released (the HOB list is read).
std::vector<BootNote> BootNotes(Foundation& foundation, const nlohmann::json& devices);

}  // namespace sim

// The names of the module's functions that a FunctionRecorder (machine/FunctionRecorder.h) recorded, for
// timelines: resolved only when asked for, from the program's own symbol table.
#pragma once

#include <string>

#include "machine/FunctionRecorder.h"

namespace sim {

// The demangled name of the function at `address`, from the program's own symbol table; the address in
// hex when no symbol covers it.
std::string FunctionName(const void* address);

}  // namespace sim

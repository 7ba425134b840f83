// The names of the module's functions that a FunctionRecorder (machine/FunctionRecorder.h) recorded, for
// timelines: resolved only when asked for, from the program's own symbol table.
#pragma once

#include <string>

#include "machine/FunctionRecorder.h"

namespace sim {

// A symbol demangled ("_Z9ZeroBytesPvj" gives "ZeroBytes(void*, unsigned int)"); as it is when it is not
// a mangled name.
std::string Demangle(const std::string& symbol);

// A demangled name as a timeline shows it: without the clone suffix of a compiler's copy of the function
// ("Name(int) [clone .isra.0]" gives "Name(int)").
std::string TimelineName(const std::string& demangled);

// Whether the host build records calls of the function of this name (its code calls the instrumentation's
// entry hook): the build leaves the byte movers, hashing and other one-line helpers out.
bool HostBuildRecords(const std::string& name);

// The demangled name of the function at `address`, from the program's own symbol table; the address in
// hex when no symbol covers it.
std::string FunctionName(const void* address);

}  // namespace sim

// Worst-case stack depth of the module read from its linked image: the code is decoded from each way into
// the module (the entry point, and every routine whose address the image holds for others to call) along
// every path, adding what each instruction does to the stack pointer and the deepest callee at each call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "StackDepth.h"
#include "image/PeImage.h"

namespace peisim {

// A routine of the image as its linker's map lists it: each is in its own `.text$SYMBOL` section.
struct MapRoutine {
  uint32_t address = 0;  // relative
  uint32_t size = 0;
  std::string symbol;  // as linked: mangled, with the compiler's clone suffix (".isra.0")
};
// Every routine of the linker's map of the image (binutils' ld or lld), by address. Empty when the map
// does not exist; throws std::runtime_error when it cannot be read.
std::vector<MapRoutine> RoutinesFromMap(const std::filesystem::path& map);

// The routines' names by relative address, from the linker's map (RoutinesFromMap), as ReadBoardId.
std::map<uint32_t, std::string> RoutineNamesFromMap(const std::filesystem::path& map);

// A call through a pointer: its callee runs in another module, on top of this module's stack.
struct IndirectCall {
  std::string routine;
  uint32_t address = 0;
};

class ImageStack {
 public:
  ImageStack(const pe_image::Image& image, std::map<uint32_t, std::string> names);

  // The entry point first, then every routine whose address the image stores (found through its base
  // relocations), by address.
  const std::vector<uint32_t>& Roots() const { return roots_; }
  std::string Name(uint32_t address) const;
  // The deepest path from `root`, with each routine's share; calls through pointers end as leaves.
  StackPath Deepest(uint32_t root);
  // Every call through a pointer on a path walked so far, by address.
  std::vector<IndirectCall> IndirectCalls() const;

 private:
  struct Depth {
    uint32_t bytes = 0;  // the deepest use, this routine's return address included
    uint32_t share = 0;  // what this routine holds on the deepest path, below `next`
    uint32_t next = 0;   // callee on the deepest path; 0 for a leaf
    bool bounded = true;
    bool returns = false;  // a path reaches a return (else what follows a call to it is never run)
    uint32_t popped = 0;   // argument bytes its return removes
    std::string note;
    std::string unboundedAt, unboundedReason;  // the first routine that makes the figure no bound, and why
  };
  struct Walk;
  const Depth& Resolve(uint32_t start);

  const pe_image::Image& image_;
  std::map<uint32_t, std::string> names_;
  std::vector<uint32_t> roots_;
  std::set<uint32_t> starts_;     // routine starts known: named, roots and call targets
  std::set<uint32_t> callbacks_;  // routines whose address the code takes
  std::map<uint32_t, Depth> depths_;
  std::set<uint32_t> active_;
  std::map<uint32_t, std::string> indirect_;  // call address -> routine
};

}  // namespace peisim

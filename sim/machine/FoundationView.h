// What the ground floor sees of the PEI foundation that stands on the machine (foundation/ implements
// it): the machine creates the foundation before its devices and destroys it after them, a poll compares
// its state across turns, and a device reads the boot's memory records through this view.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pi/PiTypes.h"

namespace sim {

class ConfigNode;
class Machine;

struct Allocation {
  enum class Kind { Pool, Pages };
  Kind kind;
  uint32_t address;
  uint32_t size;        // bytes (pages × 4096 for pages)
  uint32_t memoryType;  // pages only
  uint64_t timeNs;
  uint32_t ordinal;   // 1-based count among all allocation requests, failed ones included
  std::string owner;  // filled in by whoever identifies the allocation (e.g. the policy decoder)
};

class FoundationView {
 public:
  virtual ~FoundationView() = default;
  // Changes whenever a service changes what the foundation holds (PPIs, notifications, HOBs, memory).
  virtual std::array<uint64_t, 5> StateMark() const = 0;
  // The first installed PPI of `guid`, found without going through the module's services (not traced);
  // null when there is none.
  virtual void* InstalledPpi(const EFI_GUID& guid) const = 0;
  // Whether [address, address + size) lies inside one allocation (module or platform).
  virtual bool InsideAllocation(uint32_t address, uint32_t size) const = 0;
  virtual const std::vector<Allocation>& Allocations() const = 0;
};

// The foundation of `machine`, as its description sets it up (defined by foundation/).
std::unique_ptr<FoundationView> MakeFoundation(Machine& machine, const ConfigNode& root);

}  // namespace sim

// What the host process has mapped, as the kernel lists it: the image engine lets the emulated image read
// the host structures the foundation hands it (the services table, PPIs, GUIDs) and catches its calls into
// host code, and tells both from wild addresses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class HostMemory {
 public:
  struct Range {
    uint32_t begin;
    uint32_t end;  // exclusive; 0 for a range that ends at 4 GiB
    bool readable;
    bool writable;
    bool executable;
    bool program;  // part of the running program's own file
  };
  // The range holding an address, reading the kernel's list again (once until Renew) when the cached one
  // does not have it: most addresses asked about (words that may be pointers) are not host memory.
  const Range* Find(uint32_t address);
  // Lets the next miss read the list again (at each boot: the host's memory changes between boots).
  void Renew() { fresh_ = false; }
  // Whether [address, address + size) lies in readable ranges.
  bool Readable(uint32_t address, uint32_t size);

 private:
  void Refresh();
  const Range* Cached(uint32_t address) const;
  std::vector<Range> ranges_;
  std::string program_;
  bool fresh_ = false;  // the list was read since the last Renew
};

}  // namespace sim

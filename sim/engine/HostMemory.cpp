/*
 * Answers which parts of the 32-bit address space this process has mapped, from a cached copy of
 * /proc/self/maps. Find looks in the cache first and rereads the list on a miss, at most once
 * until Renew; Readable steps through neighbouring ranges with it. A pointer from Find goes into
 * the cached list, so it holds only until the next reread.
 */
#include "engine/HostMemory.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

namespace sim {

void HostMemory::Refresh() {
  if (program_.empty()) {
    char path[PATH_MAX] = {};
    // readlink adds no terminating zero, so the length bounds the copy. If it fails, no range is
    // marked as the program's.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length > 0) program_.assign(path, static_cast<size_t>(length));
  }
  ranges_.clear();
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string span, permissions, offset, device, inode, path;
    fields >> span >> permissions >> offset >> device >> inode;
    // Takes the rest of the line, so a path with spaces stays whole.
    std::getline(fields >> std::ws, path);
    const auto dash = span.find('-');
    if (dash == std::string::npos || permissions.size() < 3) continue;
    const uint64_t begin = std::stoull(span.substr(0, dash), nullptr, 16);
    const uint64_t end = std::stoull(span.substr(dash + 1), nullptr, 16);
    // Emulated addresses have 32 bits; a range starting above them cannot be meant.
    if (begin > UINT32_MAX) continue;
    ranges_.push_back({static_cast<uint32_t>(begin), static_cast<uint32_t>(end > UINT32_MAX ? 0 : end),
                       permissions[0] == 'r', permissions[1] == 'w', permissions[2] == 'x',
                       !program_.empty() && path == program_});
  }
}

const HostMemory::Range* HostMemory::Cached(uint32_t address) const {
  for (const Range& range : ranges_) {
    if (address >= range.begin && (range.end == 0 || address < range.end)) return &range;
  }
  return nullptr;
}

const HostMemory::Range* HostMemory::Find(uint32_t address) {
  if (const Range* range = Cached(address)) return range;
  if (fresh_) return nullptr;
  Refresh();
  fresh_ = true;
  return Cached(address);
}

// Counts in 64 bits so that address + size cannot wrap. A size of 0 is readable anywhere.
bool HostMemory::Readable(uint32_t address, uint32_t size) {
  for (uint64_t at = address; at < uint64_t{address} + size;) {
    const Range* range = Find(static_cast<uint32_t>(at));
    if (range == nullptr || !range->readable) return false;
    if (range->end == 0) return true;
    at = range->end;
  }
  return true;
}

}  // namespace sim

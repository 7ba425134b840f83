// Shared by the fuzz targets: boot the module with one fuzzed input and check what must hold whatever the
// input: a defined outcome, a bounded virtual time, and a published record whose every block pointer
// lands inside an allocation of the right size. Memory errors are the sanitizers' to find.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "machine/Boot.h"
#include "machine/Config.h"
#include "reports/PolicyLayout.h"

namespace fuzz {

// The default platform, with a longer virtual time per PAUSE: busy waits then take fewer turns, which the
// module cannot tell apart (it only compares time-stamp counter values).
inline const sim::PlatformDescription& BasePlatform() {
  static const sim::PlatformDescription description = [] {
    sim::PlatformDescription platform = sim::PlatformDescription::Default();
    platform.Define("timing.pause_ns", "5000");
    return platform;
  }();
  return description;
}

[[noreturn]] inline void Violated(const std::string& what) {
  std::fprintf(stderr, "invariant violated: %s\n", what.c_str());
  std::abort();
}

// Every boot must end within the longest wait the module can make plus the pass itself: the slowest
// bounded polls (embedded controller 2 s per byte, TPM a few seconds) stay far below this bound.
constexpr uint64_t kVirtualTimeBoundNs = 60'000'000'000ull;

// The microcode copy the policy points to must be the start of a page allocation of boot-services data that
// holds the whole patch (its total-size field, 2048 for 0), and must be a copy of a patch in the region.
inline void CheckMicrocodeCopy(const sim::BootResult& result) {
  const nlohmann::json copy =
      result.devices.value("microcode", nlohmann::json::object()).value("copy", nlohmann::json());
  if (copy.is_null()) return;
  if (copy["pages"].is_null()) Violated("microcode copy outside any page allocation");
  if (copy["address"] != copy["pages"]["address"]) Violated("microcode copy not at the start of its pages");
  if (copy["pages"]["memory_type"] != 4) Violated("microcode copy not in boot-services data");
  if (!copy.contains("total_size")) Violated("microcode copy pages hold no whole header");
  const uint32_t totalSize = copy["total_size"].get<uint32_t>();
  const uint32_t bytes = totalSize == 0 ? 2048 : totalSize;
  if (bytes > copy["pages"]["count"].get<uint32_t>() * 4096u)
    Violated("microcode copy larger than its pages");
  if (bytes > 0x20000) Violated("microcode copy above 128 KiB");
  if (copy["source"].is_null()) Violated("microcode copy equals no patch of the region");
}

inline void CheckInvariants(const sim::BootResult& result, uint64_t timeBoundNs = kVirtualTimeBoundNs) {
  if (result.outcome == sim::Outcome::Fault) Violated("fault: " + result.detail);
  if (result.outcome == sim::Outcome::NotRun) Violated("the pass never ran");
  if (result.virtualTimeNs > timeBoundNs) Violated("virtual time above the bound");
  CheckMicrocodeCopy(result);
  if (result.outcome == sim::Outcome::Published) {
    // All fifteen blocks are attached and each lies inside an allocation (the snapshot takes only those).
    if (result.blocks.size() != sim::PolicyBlockSpecs().size()) {
      Violated("published record with " + std::to_string(result.blocks.size()) + " reachable blocks");
    }
  }
}

// Reads the fuzzed input front to back; past its end every read gives zeros.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return position_ < size_ ? data_[position_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  uint32_t Dword() { return Word() | (static_cast<uint32_t>(Word()) << 16); }
  // Up to `count` bytes (fewer when the input ends first).
  std::vector<uint8_t> Bytes(size_t count) {
    const size_t taken = std::min(count, Remaining());
    std::vector<uint8_t> bytes(data_ + position_, data_ + position_ + taken);
    position_ += taken;
    return bytes;
  }
  std::vector<uint8_t> Rest() { return Bytes(Remaining()); }
  size_t Remaining() const { return size_ - position_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

// A normal boot of the default platform takes a few milliseconds of virtual time; this covers it with room.
constexpr uint64_t kPassAllowanceNs = 100'000'000ull;
// A bounded poll counts its delays, not the time each poll really takes (the status read, the delay's own
// overhead); a quarter more than the counted time covers that.
constexpr uint64_t PollBoundNs(uint64_t countedMicroseconds) {
  return countedMicroseconds * 1000 * 5 / 4;
}

inline sim::BootResult BootWith(std::function<void(sim::Machine&)> prepare,
                                const sim::PlatformDescription& description = BasePlatform()) {
  sim::BootOptions options;
  options.trace = false;
  options.reportOnly = {"microcode"};  // the copy's invariants need it; the other reports cost time
  options.prepare = std::move(prepare);
  return sim::Boot(description, options);
}

}  // namespace fuzz

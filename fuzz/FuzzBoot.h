// Shared by the fuzz targets: boot the module with one fuzzed input and check what must hold whatever the
// input: a defined outcome, a bounded virtual time, and a published record whose every block pointer
// lands inside an allocation of the right size. Memory errors are the sanitizers' to find.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Boot.h"
#include "Config.h"
#include "PolicyLayout.h"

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

inline void CheckInvariants(const sim::BootResult& result) {
  if (result.outcome == sim::Outcome::Fault) Violated("fault: " + result.detail);
  if (result.outcome == sim::Outcome::NotRun) Violated("the pass never ran");
  if (result.virtualTimeNs > kVirtualTimeBoundNs) Violated("virtual time above the bound");
  if (result.outcome == sim::Outcome::Published) {
    // All fifteen blocks are attached and each lies inside an allocation (the snapshot takes only those).
    if (result.blocks.size() != sim::PolicyBlockSpecs().size()) {
      Violated("published record with " + std::to_string(result.blocks.size()) + " reachable blocks");
    }
  }
}

inline sim::BootResult BootWith(std::function<void(sim::Machine&)> prepare,
                                const sim::PlatformDescription& description = BasePlatform()) {
  sim::BootOptions options;
  options.trace = false;
  options.reports = false;
  options.prepare = std::move(prepare);
  return sim::Boot(description, options);
}

}  // namespace fuzz

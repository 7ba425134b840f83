// Speed of the simulator, as medians of repeated runs: boots per second of the default platform (with
// and without the trace), the cost of one boot's trace, the whole Setup explanation map, and one case of
// the emulator comparison.
// Usage: peisim_benchmarks [--quick | --profile]   (--profile: a short fixed workload for callgrind/perf)
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <vector>

#include "Explain.h"
#include "QemuFoundation.h"
#include "machine/Boot.h"
#include "machine/Config.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs `body` (which does `work` units) `repeats` times; returns the median seconds per unit.
double MedianSecondsPerUnit(int repeats, int work, const std::function<void()>& body) {
  std::vector<double> samples;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    body();
    samples.push_back(std::chrono::duration<double>(Clock::now() - start).count() / work);
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  if (argc > 1 && std::strcmp(argv[1], "--profile") == 0) {
    const sim::PlatformDescription description = sim::PlatformDescription::Default();
    for (int i = 0; i < 3000; ++i) sim::Boot(description, sim::BootOptions{.trace = false, .reports = false});
    const sim::BootResult baseline = sim::Boot(description, sim::BootOptions{.trace = false});
    for (uint32_t offset = 0x1E0; offset < 0x1F0; ++offset)
      peisim::ExplainOffset(description, baseline, offset);
    return 0;
  }
  const int repeats = quick ? 3 : 7;
  const int boots = quick ? 500 : 5000;
  const sim::PlatformDescription description = sim::PlatformDescription::Default();

  const double untraced = MedianSecondsPerUnit(repeats, boots, [&] {
    for (int i = 0; i < boots; ++i) sim::Boot(description, sim::BootOptions{.trace = false});
  });
  fmt::print("boot, trace off      : {:8.2f} us/boot  {:9.0f} boots/s  (goal >= 20000)\n", untraced * 1e6,
             1 / untraced);

  const double bare = MedianSecondsPerUnit(repeats, boots, [&] {
    for (int i = 0; i < boots; ++i)
      sim::Boot(description, sim::BootOptions{.trace = false, .reports = false});
  });
  fmt::print("boot, no reports     : {:8.2f} us/boot  {:9.0f} boots/s  (what explain and fuzzing pay)\n",
             bare * 1e6, 1 / bare);

  const double traced = MedianSecondsPerUnit(repeats, boots, [&] {
    for (int i = 0; i < boots; ++i) sim::Boot(description, sim::BootOptions{.trace = true});
  });
  const size_t events = sim::Boot(description).Events().size();
  fmt::print("boot, trace on       : {:8.2f} us/boot  {:9.0f} boots/s\n", traced * 1e6, 1 / traced);
  fmt::print("cost of one trace    : {:8.2f} us/boot  ({} events)\n", (traced - untraced) * 1e6, events);

  const double map =
      MedianSecondsPerUnit(quick ? 1 : 3, 1, [&] { peisim::ExplainAll(description, nullptr, 1); });
  fmt::print("explain --all map    : {:8.3f} s        (one process)\n", map);
  const unsigned jobs = peisim::DefaultExplainJobs();
  const double shared =
      MedianSecondsPerUnit(quick ? 1 : 3, 1, [&] { peisim::ExplainAll(description, nullptr, jobs); });
  fmt::print("explain --all map    : {:8.3f} s        ({} workers, as peisim runs it; goal <= 2 s)\n", shared,
             jobs);

  // One case of the emulator comparison (tests/qemu), as peisim boot --foundation qemu runs it: the
  // firmware built with the image, Setup written into its variable store, the boot, the dump.
  struct EmulatedCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> defines;
  };
  const EmulatedCase cases[] = {
      {"emulated boot        ", {}},
      {"emulated boot, TPM1.2", {{"pcd.tpm_instance", "\"tpm12\""}, {"tpm.backend", "\"swtpm\""}}},
  };
  for (const auto& emulatedCase : cases) {
    sim::PlatformDescription variant = description;
    for (const auto& [key, value] : emulatedCase.defines) variant.Define(key, value);
    double emulator = 0;
    try {
      std::ostringstream progress;
      const double whole = MedianSecondsPerUnit(quick ? 1 : 3, 1, [&] {
        const peisim::EmulatedBoot boot = peisim::BootInEmulator(variant, progress);
        emulator = boot.result.devices["emulator"]["seconds"].get<double>();
      });
      fmt::print("{}: {:8.3f} s/case   (the emulator {:.3f} s of it; the rest builds the firmware)\n",
                 emulatedCase.name, whole, emulator);
    } catch (const std::exception& error) {
      fmt::print("{}: skipped ({})\n", emulatedCase.name, error.what());
    }
  }
  return 0;
}

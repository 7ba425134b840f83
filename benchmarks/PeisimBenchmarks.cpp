// Speed of the simulator, as medians of repeated runs, each printed against its goal: boots per second of
// the default platform (embedded, and the same description read from its file; without and with the
// device reports), of the shipped image under the image engine (default, and a stuck device), of the
// emulator comparison's description, traced boots, the whole Setup explanation map
// of every description in one process, and one case of the emulator comparison. Goals are for one core:
// run it as `taskset -c N peisim_benchmarks`. Figures are processor time of the benchmark thread, so a
// busy machine changes them little (the workers' figure is elapsed time).
// Beside them: the instructions one boot executes (callgrind, when valgrind is installed) and a reference
// loop timed in the same run, so that figures compare across machines; 1,000 golden cases checked by
// `peisim check` with 4 workers; and one `peisim boot` process, start to end.
// Usage: peisim_benchmarks [--quick | --profile | --profile-boots default|file|reports [COUNT]] [--emulated
// FILE]
//                          [--fuzz-build DIR]
//   --profile: a short fixed workload for callgrind/perf; --profile-boots: 3000 (or COUNT) boots of one kind
//   only, after one boot that warms the caches
//   --emulated: the emulator comparison's description (default: the one the QEMU tests leave in this build
//   tree, tests/qemu/flags_0x00/emulated.toml)
//   --fuzz-build: the fuzz preset's build folder, whose targets are timed from their seeds (default: the
//   folder beside this build's, build/fuzz)
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Commands.h"
#include "EmulatorProbe.h"
#include "Explain.h"
#include "QemuFoundation.h"
#include "Workers.h"
#include "boot/Boot.h"
#include "engine/ImageBoot.h"
#include "machine/Config.h"
#include "machine/NumberText.h"

namespace {

using Clock = std::chrono::steady_clock;

// The processor time of this thread: on a shared machine, time the core spent on other programs is not
// the benchmark's (the workers' figure, which spans processes, is wall-clock time).
double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Runs `body` (which does `work` units) `repeats` times; returns the median seconds per unit, as
// processor time of this thread or, with `wall`, as elapsed time.
double MedianSecondsPerUnit(int repeats, int work, const std::function<void()>& body, bool wall = false) {
  std::vector<double> samples;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    const double startCpu = ThreadSeconds();
    body();
    const double seconds =
        wall ? std::chrono::duration<double>(Clock::now() - start).count() : ThreadSeconds() - startCpu;
    samples.push_back(seconds / work);
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

enum class Goal { AtLeast, AtMost };

void PrintAgainstGoal(const std::string& what, double value, const char* unit, Goal goal, double target) {
  const bool met = goal == Goal::AtLeast ? value >= target : value <= target;
  fmt::print("{:<52}: {:12.3f} {:<8} goal {} {:g}  {}\n", what, value, unit,
             goal == Goal::AtLeast ? ">=" : "<=", target, met ? "met" : "NOT MET");
}

double BootsPerSecond(const sim::PlatformDescription& description, int repeats, int boots, bool reports) {
  return 1 / MedianSecondsPerUnit(repeats, boots, [&] {
           for (int i = 0; i < boots; ++i)
             sim::Boot(description, sim::BootOptions{.trace = false, .reports = reports});
         });
}

// Runs a program to its end, its standard output and error into `output`; its exit status (-1 when a
// signal ended it), nullopt when it cannot start.
std::optional<int> Spawn(std::vector<std::string> arguments, const std::string& output,
                         rusage* usage = nullptr) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  rusage ignored{};
  ::wait4(child, &status, 0, usage != nullptr ? usage : &ignored);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One fuzz target run from its seeds as a process of its own, as its rate is measured: libFuzzer's count
// of executions over the processor time the process took (the whole process, its start included). New
// inputs go to a scratch folder, never into the seed corpus. nullopt with `why` when it cannot run.
std::optional<double> FuzzExecutionsPerSecond(const std::filesystem::path& target,
                                              const std::filesystem::path& seeds, int runs,
                                              std::string& why) {
  namespace fs = std::filesystem;
  if (!fs::exists(target)) {
    why = "no " + target.string() + "; build the fuzz preset or pass --fuzz-build DIR";
    return std::nullopt;
  }
  std::string scratch = (fs::temp_directory_path() / "peisim-bench-fuzz-XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr) {
    why = "no scratch folder";
    return std::nullopt;
  }
  const fs::path log = fs::path(scratch) / "log";
  const std::string runsArg = fmt::format("-runs={}", runs);
  std::vector<std::string> arguments = {
      target.string(),  "-seed=1",     runsArg, "-print_final_stats=1", "-artifact_prefix=" + scratch + "/",
      scratch + "/new", seeds.string()};
  fs::create_directory(fs::path(scratch) / "new");
  std::optional<double> rate;
  rusage usage{};
  const std::optional<int> status = Spawn(arguments, log.string(), &usage);
  if (!status) {
    why = fmt::format("cannot start {}", target.string());
  } else {
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    std::ifstream lines(log);
    uint64_t executions = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("stat::number_of_executed_units:", 0) == 0) executions = std::stoull(line.substr(31));
    }
    if (*status != 0 || executions == 0 || cpu <= 0) {
      why = fmt::format("{} failed (see its log in {})", target.filename().string(), log.string());
      return std::nullopt;  // the scratch folder stays for the log
    }
    rate = static_cast<double>(executions) / cpu;
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return rate;
}

// A loop of fixed work (a multiply and a rotate per step, each step on the last), timed beside the boots:
// a figure over the loop's time compares across machines better than one in seconds.
constexpr uint32_t kReferenceSteps = 1u << 24;
double ReferenceLoopSeconds(int repeats) {
  return MedianSecondsPerUnit(repeats, 1, [] {
    uint32_t value = 1;
    for (uint32_t i = 0; i < kReferenceSteps; ++i) {
      value = value * 0x9E3779B1u + i;
      value = value << 7 | value >> 25;
      asm volatile("" : "+r"(value));  // each step is done, none folded away
    }
  });
}

// Instructions of one boot of the default platform without reports, counted by callgrind: the benchmark
// run under it with 0 and with 200 boots (after one warm boot each), the difference over 200.
std::optional<double> InstructionsPerBoot(const char* self) {
  const std::string log =
      (std::filesystem::temp_directory_path() / fmt::format("peisim-bench-{}.cg", ::getpid())).string();
  auto count = [&](int boots) -> std::optional<double> {
    const auto status = Spawn({"valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", self,
                               "--profile-boots", "default", std::to_string(boots)},
                              log);
    if (!status || *status != 0) return std::nullopt;
    std::ifstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("Collected : ");
      if (at != std::string::npos) return std::stod(line.substr(at + 12));
    }
    return std::nullopt;
  };
  const auto none = count(0);
  const auto many = none ? count(200) : std::nullopt;
  std::filesystem::remove(log);
  if (!none || !many) return std::nullopt;
  return (*many - *none) / 200;
}

// 1,000 golden cases of the default platform, each with other Setup bytes, recorded once, then checked by
// `peisim check` with `jobs` workers: the elapsed seconds of the check (median of `repeats`).
double CheckSeconds(int repeats, unsigned jobs) {
  namespace fs = std::filesystem;
  std::string folder = (fs::temp_directory_path() / "peisim-bench-check-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) throw std::runtime_error("no scratch folder");
  std::vector<std::string> arguments = {"peisim", "check", "-j", std::to_string(jobs)};
  for (int i = 0; i < 1000; ++i) {
    const std::string file = fmt::format("{}/case{:04}.toml", folder, i);
    std::ofstream(file) << fmt::format("[inputs]\nset = [\"0x1E6={}\", \"0x8EA={}\", \"0x19E={}\"]\n", i % 2,
                                       i % 251, i % 4);
    arguments.push_back(file);
  }
  auto run = [&](const std::vector<std::string>& words) {
    std::vector<const char*> argv;
    argv.reserve(words.size());
    for (const auto& word : words) argv.push_back(word.c_str());
    std::ostringstream out, err;
    if (peisim::Run(static_cast<int>(argv.size()), argv.data(), out, err) != 0)
      throw std::runtime_error("peisim check failed: " + err.str());
  };
  std::vector<std::string> record = arguments;
  record.insert(record.begin() + 2, "--record");
  run(record);
  const double seconds = MedianSecondsPerUnit(
      repeats, 1, [&] { run(arguments); }, true);
  fs::remove_all(folder);
  return seconds;
}

// One `peisim boot` process of the default platform, start to end (median wall time of `runs`).
double BootProcessSeconds(const std::string& peisim, int runs) {
  return MedianSecondsPerUnit(
      runs, 1,
      [&] {
        Spawn({peisim, "boot"}, "/dev/null");
      },
      true);
}

}  // namespace

// The shipped image under the image engine: the default platform, and an embedded controller whose input
// buffer never empties (every poll runs to its bound, 3 × 0x20000 delays, each a real spin of the image).
void PrintImageEngine(const sim::PlatformDescription& description, int repeats, bool quick) {
#ifdef PEISIM_BENCH_IMAGE
  {
    const std::vector<uint8_t> image = sim::ReadBinaryFile(PEISIM_BENCH_IMAGE);
    auto imageBoots = [&](const sim::PlatformDescription& platform, int imageRepeats, int count) {
      sim::BootImage(platform, sim::BootOptions{.trace = false, .reports = false}, image);  // translated once
      return 1 / MedianSecondsPerUnit(imageRepeats, count, [&] {
               for (int i = 0; i < count; ++i)
                 sim::BootImage(platform, sim::BootOptions{.trace = false, .reports = false}, image);
             });
    };
    PrintAgainstGoal("boots/s, default, image engine", imageBoots(description, repeats, quick ? 100 : 1000),
                     "boots/s", Goal::AtLeast, 1'000);
    sim::PlatformDescription stuck = description;
    stuck.Define("ec.fault", "\"ibf_stuck\"");
    PrintAgainstGoal("boots/s, EC input buffer stuck, image engine", imageBoots(stuck, 1, 1), "boots/s",
                     Goal::AtLeast, 0.1);
    // Where the image engine's time goes: the emulator library runs register code fast and takes a slow
    // path on every write to memory (about 16,500 in a default boot, 37 million with the stuck controller).
    const EmulatorCosts emulator = MeasureEmulator();
    fmt::print("{:<52}: {:12.1f} ns       (inc, add, dec, jnz)\n", "emulator, loop turn of registers",
               emulator.registerTurnNs);
    fmt::print("{:<52}: {:12.1f} ns       (the same with a push and a pop: one write to memory)\n",
               "emulator, loop turn with a write", emulator.storeTurnNs);
  }
#else
  (void)description, (void)repeats, (void)quick;
#endif
}

int main(int argc, char** argv) {
  bool quick = false;
  std::filesystem::path emulatedFile =
      std::filesystem::path(argv[0]).parent_path() / "tests" / "qemu" / "flags_0x00" / "emulated.toml";
  std::filesystem::path fuzzBuild = std::filesystem::path(argv[0]).parent_path().parent_path() / "fuzz";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    if (std::strcmp(argv[i], "--emulated") == 0 && i + 1 < argc) emulatedFile = argv[++i];
    if (std::strcmp(argv[i], "--fuzz-build") == 0 && i + 1 < argc) fuzzBuild = argv[++i];
  }
  // The image engine's part alone (taskset -c N peisim_benchmarks --image-engine [--quick]).
  if (std::find_if(argv + 1, argv + argc,
                   [](const char* a) { return std::strcmp(a, "--image-engine") == 0; }) != argv + argc) {
    PrintImageEngine(sim::PlatformDescription::Default(), quick ? 3 : 7, quick);
    return 0;
  }
  // Boots only, for a profile of one kind of boot: --profile-boots default|file|reports|image
  if (argc > 2 && std::strcmp(argv[1], "--profile-boots") == 0) {
    const std::string kind = argv[2];
    const sim::PlatformDescription description =
        kind == "file" ? sim::PlatformDescription::FromFile(sim::PlatformDescription::DefaultBaseDirectory() /
                                                            "default.toml")
                       : sim::PlatformDescription::Default();
    const std::optional<uint64_t> count = argc > 3 ? sim::ParseNumber(argv[3], INT32_MAX) : 3000;
    if (!count) {
      (void)std::fprintf(stderr, "--profile-boots: the count '%s' is not a number (decimal or 0x...)\n",
                         argv[3]);
      return 2;
    }
#ifdef PEISIM_BENCH_IMAGE
    if (kind == "image") {
      const std::vector<uint8_t> image = sim::ReadBinaryFile(PEISIM_BENCH_IMAGE);
      for (uint64_t i = 0; i < *count; ++i)
        sim::BootImage(description, sim::BootOptions{.trace = false, .reports = false}, image);
      return 0;
    }
#endif
    sim::Boot(description, sim::BootOptions{.trace = false, .reports = kind == "reports"});
    for (uint64_t i = 0; i < *count; ++i)
      sim::Boot(description, sim::BootOptions{.trace = false, .reports = kind == "reports"});
    return 0;
  }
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
  const std::filesystem::path defaultFile = sim::PlatformDescription::DefaultBaseDirectory() / "default.toml";
  const sim::PlatformDescription fromFile = sim::PlatformDescription::FromFile(defaultFile);

  const double bootsPerSecond = BootsPerSecond(description, repeats, boots, false);
  PrintAgainstGoal("boots/s, default, no reports", bootsPerSecond, "boots/s", Goal::AtLeast, 50'000);
  const double loop = ReferenceLoopSeconds(repeats);
  fmt::print("{:<52}: {:12.3f} ms       (a fixed loop of {} steps; {:.1f} boots per loop)\n",
             "reference loop", loop * 1e3, kReferenceSteps, bootsPerSecond * loop);
  if (const auto instructions = InstructionsPerBoot(argv[0])) {
    fmt::print("{:<52}: {:12.0f} instr    (callgrind, default, no reports)\n", "instructions per boot",
               *instructions);
  } else {
    fmt::print("{:<52}: skipped (no valgrind: apt-get install valgrind)\n", "instructions per boot");
  }
  PrintAgainstGoal("boots/s, default as a --platform file", BootsPerSecond(fromFile, repeats, boots, false),
                   "boots/s", Goal::AtLeast, 50'000);
  PrintAgainstGoal("boots/s, default, every device report", BootsPerSecond(description, repeats, boots, true),
                   "boots/s", Goal::AtLeast, 20'000);
  PrintImageEngine(description, repeats, quick);
  std::optional<sim::PlatformDescription> emulated;
  try {
    emulated = sim::PlatformDescription::FromFile(emulatedFile);
    sim::Boot(*emulated, sim::BootOptions{.trace = false, .reports = false});
    PrintAgainstGoal("boots/s, the emulator comparison's description",
                     BootsPerSecond(*emulated, quick ? 1 : 3, quick ? 20 : 100, false), "boots/s",
                     Goal::AtLeast, 1'000);
  } catch (const std::exception& error) {
    emulated.reset();
    fmt::print("{:<52}: skipped ({}; run the QEMU tests or pass --emulated FILE)\n",
               "boots/s, the emulator comparison's description", error.what());
  }

  const double traced = MedianSecondsPerUnit(repeats, boots, [&] {
    for (int i = 0; i < boots; ++i) sim::Boot(description, sim::BootOptions{.trace = true});
  });
  const size_t events = sim::Boot(description).Events().size();
  fmt::print("{:<52}: {:12.0f} boots/s  ({:.2f} us/boot, {} events)\n", "boots/s, default, traced",
             1 / traced, traced * 1e6, events);

  // The whole map in one process, for every description of the repository and the emulator's.
  std::vector<std::pair<std::string, sim::PlatformDescription>> maps;
  maps.emplace_back("default (embedded)", description);
  for (const auto& entry :
       std::filesystem::directory_iterator(sim::PlatformDescription::DefaultBaseDirectory())) {
    if (entry.path().extension() == ".toml") {
      maps.emplace_back(entry.path().filename().string(), sim::PlatformDescription::FromFile(entry.path()));
    }
  }
  if (emulated) {
    // Its machine has no Setup variable (the emulator's store has none under that vendor): the map would
    // have no offset to try. It gets the variable service and a Setup of varied bytes.
    sim::PlatformDescription withSetup = *emulated;
    withSetup.Define("variable_service.present", "true");
    withSetup.Define("setup.present", "true");
    withSetup.Define("setup.file", fmt::format("\"{}/tests/golden/setups/varied-a.bin\"", PEIM_SOURCE_DIR));
    maps.emplace_back("the emulator comparison's, with a Setup", std::move(withSetup));
  }
  for (const auto& map : maps) {
    const sim::PlatformDescription& mapped = map.second;
    const double seconds =
        MedianSecondsPerUnit(quick ? 1 : 3, 1, [&] { peisim::ExplainAll(mapped, nullptr, 1); });
    PrintAgainstGoal("explain --all, one process, " + map.first, seconds, "s", Goal::AtMost, 2);
  }
  const unsigned jobs = peisim::DefaultJobs();
  const double shared = MedianSecondsPerUnit(
      quick ? 1 : 3, 1, [&] { peisim::ExplainAll(description, nullptr, jobs); }, true);
  fmt::print("{:<52}: {:12.3f} s        ({} workers, as peisim runs it)\n", "explain --all, default", shared,
             jobs);

  const unsigned checkJobs = std::min(4u, peisim::DefaultJobs());
  PrintAgainstGoal(fmt::format("peisim check, 1,000 cases, {} workers", checkJobs),
                   CheckSeconds(quick ? 1 : 3, checkJobs), "s", Goal::AtMost, 1);
  const std::string peisimProgram = (std::filesystem::path(argv[0]).parent_path() / "peisim").string();
  PrintAgainstGoal("peisim boot, one process (wall)",
                   BootProcessSeconds(peisimProgram, quick ? 11 : 51) * 1e3, "ms", Goal::AtMost, 5);

  // Every fuzz target, one process on this core from its seeds (the fuzz preset: sanitizers on).
  const int fuzzRuns = quick ? 3000 : 8000;
  for (const char* input :
       {"Setup", "Enclave", "HobList", "PlatformId", "Microcode", "Tis", "Tpm2Submit", "Ec", "Description"}) {
    const std::string target = std::string("Fuzz") + input;
    const std::string what = fmt::format("fuzz executions/s, {} ({} runs)", target, fuzzRuns);
    std::string why;
    const auto rate = FuzzExecutionsPerSecond(
        fuzzBuild / "fuzz" / target, std::filesystem::path(PEIM_SOURCE_DIR) / "fuzz" / "corpus" / input,
        fuzzRuns, why);
    if (rate) {
      PrintAgainstGoal(what, *rate, "exec/s", Goal::AtLeast, 2'000);
    } else {
      fmt::print("{:<52}: skipped ({})\n", what, why);
    }
  }

  // One case of the emulator comparison (tests/qemu), as peisim boot --foundation qemu runs it: Setup
  // written into the firmware's variable store, the boot, the dump; the firmware built with the image the
  // first time (a fresh cache folder), then taken from the cache.
  struct EmulatedCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> defines;
  };
  const EmulatedCase cases[] = {
      {"emulated boot        ", {}},
      {"emulated boot, TPM1.2", {{"pcd.tpm_instance", "\"tpm12\""}, {"tpm.backend", "\"swtpm\""}}},
  };
  std::string cache = (std::filesystem::temp_directory_path() / "peisim-bench-qemu-XXXXXX").string();
  const bool haveCache = ::mkdtemp(cache.data()) != nullptr;
  if (haveCache) ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  for (const auto& emulatedCase : cases) {
    sim::PlatformDescription variant = description;
    for (const auto& [key, value] : emulatedCase.defines) variant.Define(key, value);
    double emulator = 0;
    if (haveCache) {  // each case's first boot builds its firmware
      std::filesystem::remove_all(cache);
      std::filesystem::create_directory(cache);
    }
    try {
      std::ostringstream progress;
      auto boot = [&] {
        const peisim::EmulatedBoot emulated = peisim::BootInEmulator(variant, progress);
        emulator = emulated.result.devices["emulator"]["seconds"].get<double>();
      };
      const double first = MedianSecondsPerUnit(1, 1, boot, true);
      const double again = MedianSecondsPerUnit(quick ? 1 : 3, 1, boot, true);
      fmt::print(
          "{}: {:8.3f} s/case   (first, building the firmware; {:.3f} s with it cached, the emulator {:.3f} "
          "s "
          "of it)\n",
          emulatedCase.name, first, again, emulator);
    } catch (const std::exception& error) {
      fmt::print("{}: skipped ({})\n", emulatedCase.name, error.what());
    }
  }
  if (haveCache) std::filesystem::remove_all(cache);
  return 0;
}

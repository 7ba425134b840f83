#include "Explain.h"

#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "Compare.h"
#include "OutputFile.h"
#include "modules/VariableStore.h"
#include "services/Guids.h"

namespace peisim {

namespace {

// Only what the module made of the byte: the devices' reports and the virtual time are left out.
constexpr CompareOptions kExplainCompare{.deviceReports = false, .virtualTime = false};

// The description of the probes: the baseline's, changed in place one byte at a time. Changing one copy
// (and never a shared one) keeps each probe from copying the whole description.
class ProbeDescription {
 public:
  explicit ProbeDescription(const sim::PlatformDescription& baseline) : description_(baseline) {}
  sim::BootResult BootWithByte(uint32_t offset, uint8_t value) {
    description_.DefineNumbered("setup.bytes", offset, value);
    return sim::Boot(description_, sim::BootOptions{.trace = false, .reports = false});
  }
  // Back to the baseline's Setup: the byte the baseline had, from its file, bytes table or zeros.
  void Restore(uint32_t offset, const sim::PlatformDescription& baseline) {
    description_.RemoveNumbered("setup.bytes", offset);
    const sim::ConfigNode bytes = baseline.Root().Table("setup").Table("bytes");
    for (const std::string& key : bytes.Keys()) {
      if (bytes.KeyNumber(key, UINT32_MAX) == offset) {
        description_.DefineNumbered("setup.bytes", offset, bytes.Unsigned(key, 0, 0xFF));
      }
    }
  }

 private:
  sim::PlatformDescription description_;
};

OffsetExplanation Explain(ProbeDescription& probes, const sim::PlatformDescription& description,
                          const sim::BootResult& baseline, uint32_t offset);

}  // namespace

const sim::VariableStore::Variable* SetupVariable(const sim::BootResult& baseline) {
  const auto* store = baseline.machine->Find<sim::VariableStore>();
  if (store == nullptr) return nullptr;
  std::array<uint8_t, 16> guid{};
  std::memcpy(guid.data(), &kSetupVariableGuid, guid.size());
  return store->Find(u"Setup", guid);
}

uint8_t BaselineSetupByte(const sim::BootResult& baseline, uint32_t offset) {
  const auto* setup = SetupVariable(baseline);
  return setup != nullptr && offset < setup->data.size() ? setup->data[offset] : 0;
}

uint32_t SetupSize(const sim::BootResult& baseline) {
  const auto* setup = SetupVariable(baseline);
  return setup != nullptr ? static_cast<uint32_t>(setup->data.size()) : 0;
}

OffsetExplanation ExplainOffset(const sim::PlatformDescription& description, const sim::BootResult& baseline,
                                uint32_t offset) {
  ProbeDescription probes(description);
  return Explain(probes, description, baseline, offset);
}

namespace {

OffsetExplanation Explain(ProbeDescription& probes, const sim::PlatformDescription& description,
                          const sim::BootResult& baseline, uint32_t offset) {
  const uint32_t size = SetupSize(baseline);
  if (offset >= size) {
    throw sim::ConfigError(
        fmt::format("Setup offset {:#x} is beyond the platform's Setup variable ({} bytes)", offset, size));
  }
  OffsetExplanation explanation;
  explanation.offset = offset;
  explanation.baselineByte = BaselineSetupByte(baseline, offset);
  std::vector<std::vector<Change>> changesPerProbe;
  for (uint8_t value : kProbeValues) {
    if (value == explanation.baselineByte) {
      changesPerProbe.emplace_back();
      continue;
    }
    const sim::BootResult probe = probes.BootWithByte(offset, value);
    changesPerProbe.push_back(CompareBoots(baseline, probe, kExplainCompare));
    for (const auto& change : changesPerProbe.back()) {
      bool known = false;
      for (const auto& driven : explanation.driven) known = known || driven.name == change.name;
      if (!known) explanation.driven.push_back({change.name, change.before, {}});
    }
  }
  // Each driven field's value at every probe: what the probe changed it to, or the baseline value.
  for (auto& driven : explanation.driven) {
    for (size_t i = 0; i < std::size(kProbeValues); ++i) {
      std::string value = driven.baselineValue;
      for (const auto& change : changesPerProbe[i]) {
        if (change.name == driven.name) value = change.after;
      }
      driven.probes.emplace_back(kProbeValues[i], std::move(value));
    }
  }
  probes.Restore(offset, description);
  return explanation;
}

}  // namespace

namespace {

void ShowProgress(std::ostream* progress, uint32_t done, uint32_t total) {
  if (progress != nullptr && (done % 50 == 0 || done == total)) {
    *progress << fmt::format("\rexplain: {} of {} offsets", done, total) << std::flush;
  }
}

// The progress line is overwritten with blanks, so that what follows on the terminal starts on a clean line,
// then one line says what was done.
void EndProgress(std::ostream* progress, uint32_t total) {
  if (progress == nullptr) return;
  const std::string last = fmt::format("explain: {} of {} offsets", total, total);
  *progress << '\r' << std::string(last.size(), ' ') << '\r' << fmt::format("explain: {} offsets\n", total)
            << std::flush;
}

// One explanation per line between a worker and the parent.
std::string ToLine(const OffsetExplanation& explanation) {
  nlohmann::json driven = nlohmann::json::array();
  for (const auto& field : explanation.driven) {
    nlohmann::json probes = nlohmann::json::array();
    for (const auto& [value, text] : field.probes) probes.push_back({value, text});
    driven.push_back({field.name, field.baselineValue, std::move(probes)});
  }
  return nlohmann::json{explanation.offset, explanation.baselineByte, std::move(driven)}.dump() + "\n";
}

OffsetExplanation FromLine(const std::string& line) {
  const nlohmann::json parsed = nlohmann::json::parse(line);
  OffsetExplanation explanation;
  explanation.offset = parsed.at(0).get<uint32_t>();
  explanation.baselineByte = parsed.at(1).get<uint8_t>();
  for (const auto& field : parsed.at(2)) {
    DrivenField driven{field.at(0).get<std::string>(), field.at(1).get<std::string>(), {}};
    for (const auto& probe : field.at(2))
      driven.probes.emplace_back(probe.at(0).get<uint8_t>(), probe.at(1).get<std::string>());
    explanation.driven.push_back(std::move(driven));
  }
  return explanation;
}

// A worker: every jobs-th offset from `first`, one line each; a line starting with '!' carries an error.
[[noreturn]] void RunWorker(int fd, const sim::PlatformDescription& description,
                            const sim::BootResult& baseline, uint32_t first, uint32_t total, unsigned jobs) {
  int status = 0;
  try {
    ProbeDescription probes(description);
    for (uint32_t offset = first; offset < total; offset += jobs) {
      if (!output_file::WriteAll(fd, ToLine(Explain(probes, description, baseline, offset)))) {
        status = 1;
        break;
      }
    }
  } catch (const std::exception& error) {
    std::string message = error.what();
    for (char& c : message) c = c == '\n' ? ' ' : c;
    output_file::WriteAll(fd, "!" + message + "\n");
    status = 1;
  }
  ::close(fd);
  ::_exit(status);  // nothing of the parent's (buffers, handlers) runs twice
}

struct Worker {
  pid_t pid = -1;
  int fd = -1;
  std::string pending;
};

std::vector<OffsetExplanation> ExplainInWorkers(const sim::PlatformDescription& description,
                                                const sim::BootResult& baseline, uint32_t total,
                                                unsigned jobs, std::ostream* progress) {
  std::vector<Worker> workers;
  auto stopAll = [&] {
    for (auto& worker : workers) {
      if (worker.fd >= 0) ::close(worker.fd);
      if (worker.pid > 0) {
        ::kill(worker.pid, SIGKILL);
        ::waitpid(worker.pid, nullptr, 0);
      }
    }
  };
  std::cout.flush();
  std::cerr.flush();
  for (unsigned k = 0; k < jobs; ++k) {
    int ends[2];
    if (::pipe(ends) != 0) {
      stopAll();
      throw std::runtime_error(fmt::format("explain: cannot create a pipe: {}", std::strerror(errno)));
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(ends[0]);
      ::close(ends[1]);
      stopAll();
      throw std::runtime_error(fmt::format("explain: cannot start a worker: {}", std::strerror(errno)));
    }
    if (pid == 0) {
      ::close(ends[0]);
      for (auto& worker : workers) ::close(worker.fd);
      RunWorker(ends[1], description, baseline, k, total, jobs);
    }
    ::close(ends[1]);
    workers.push_back({pid, ends[0], {}});
  }

  std::vector<std::optional<OffsetExplanation>> map(total);
  std::string error;
  uint32_t done = 0;
  size_t open = workers.size();
  std::vector<pollfd> fds;
  while (open > 0) {
    fds.clear();
    for (const auto& worker : workers) fds.push_back({worker.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      stopAll();
      throw std::runtime_error(
          fmt::format("explain: waiting for the workers failed: {}", std::strerror(errno)));
    }
    for (size_t i = 0; i < workers.size(); ++i) {
      Worker& worker = workers[i];
      if (worker.fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(worker.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(worker.fd);
        worker.fd = -1;
        --open;
        continue;
      }
      worker.pending.append(buffer, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t end; (end = worker.pending.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = worker.pending.substr(start, end - start);
        if (!line.empty() && line[0] == '!') {
          if (error.empty()) error = line.substr(1);
          continue;
        }
        OffsetExplanation explanation = FromLine(line);
        const uint32_t offset = explanation.offset;
        if (offset < total && !map[offset]) {
          map[offset] = std::move(explanation);
          ShowProgress(progress, ++done, total);
        }
      }
      worker.pending.erase(0, start);
    }
  }
  std::string ended;
  for (auto& worker : workers) {
    int status = 0;
    ::waitpid(worker.pid, &status, 0);
    if (WIFSIGNALED(status) && ended.empty()) {
      ended = fmt::format("explain: a worker was ended by signal {}", WTERMSIG(status));
    }
    worker.pid = -1;
  }
  EndProgress(progress, total);
  if (!error.empty()) throw sim::ConfigError(error);
  if (!ended.empty()) throw std::runtime_error(ended);
  std::vector<OffsetExplanation> result;
  result.reserve(total);
  for (auto& explanation : map) {
    if (!explanation) throw std::runtime_error("explain: a worker ended before its offsets were done");
    result.push_back(std::move(*explanation));
  }
  return result;
}

}  // namespace

std::pair<std::string, std::string> SplitDrivenName(const std::string& name) {
  const auto dot = name.find('.');
  if (dot == std::string::npos || name.find(' ') < dot) return {"boot", name};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

unsigned DefaultExplainJobs() {
  // The processors this process may run on (its affinity mask, as taskset or a container limits it), not
  // every processor online.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const unsigned processors = ::sched_getaffinity(0, sizeof(allowed), &allowed) == 0
                                  ? static_cast<unsigned>(CPU_COUNT(&allowed))
                                  : std::thread::hardware_concurrency();
  return std::clamp(processors, 1u, 32u);
}

std::vector<OffsetExplanation> ExplainAll(const sim::PlatformDescription& description, std::ostream* progress,
                                          unsigned jobs) {
  const sim::BootResult baseline = sim::Boot(description, sim::BootOptions{.trace = false, .reports = false});
  // Every offset the platform's Setup variable has (none without one).
  const uint32_t total = std::min<uint32_t>(SetupSize(baseline), sim::VariableStore::kSetupSize);
  if (jobs > 1 && total > 0)
    return ExplainInWorkers(description, baseline, total, std::min(jobs, total), progress);
  std::vector<OffsetExplanation> map;
  map.reserve(total);
  ProbeDescription probes(description);
  for (uint32_t offset = 0; offset < total; ++offset) {
    map.push_back(Explain(probes, description, baseline, offset));
    ShowProgress(progress, offset + 1, total);
  }
  EndProgress(progress, total);
  return map;
}

}  // namespace peisim

// One boot of the module on a simulated platform: the creator installs the policy, the foundation calls
// the module's entry point, then installs the memory-installed PPI, which runs the post-memory pass.
// Folder boot/: the top floor of sim/ (sim/README.md): one boot assembled and run, and the facade's host
// backend that connects the module to the machine and its foundation; it may include every folder below.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/BootNotes.h"
#include "foundation/Foundation.h"
#include "machine/Machine.h"
#include "reports/PolicyLayout.h"

namespace sim {

struct BootOptions {
  bool trace = true;
  // Every device's end-of-boot report (peisim prints them); fuzzers and benchmarks may skip them, or take
  // only the reports of the devices named here.
  bool reports = true;
  std::vector<std::string> reportOnly = {};
  // Runs after the devices are created and before anything starts: tests and fuzzers use it to hand a
  // device data that a description cannot carry cheaply (e.g. a whole fuzzed Setup image).
  std::function<void(Machine&)> prepare = {};
  // Runs when the boot has ended, before its simulated memory is released: tests and fuzzers read what a
  // device saw there without building its report.
  std::function<void(const Machine&)> inspect = {};
  // Every turn of the module's spin loops taken one by one (see MachineOptions).
  bool spinEveryTurn = false;
  // The trace lists every event of the turns a poll skipped, instead of one note for them.
  bool traceRepeats = false;
  // Runs the module's entry point in place of the host build's (the image engine); null: the host build.
  std::function<EFI_STATUS(Machine&)> entry = {};
  // Runs once the boot has ended, whatever the outcome, before the results are taken (the image engine
  // lets go of the machine there).
  std::function<void(Machine&)> ended = {};
};

struct BootResult {
  Outcome outcome = Outcome::NotRun;
  std::string detail;
  EFI_STATUS entryStatus = 0;
  bool passRan = false;
  EFI_STATUS status = 0;  // the pass's return value, when it returned
  bool statusKnown = false;
  uint64_t virtualTimeNs = 0;
  // The last publication's blocks (empty when nothing was published).
  std::vector<BlockSnapshot> blocks;
  uint32_t policyAddress = 0;
  uint32_t publications = 0;
  // Every device's end-of-boot report, taken before the simulated memory was released.
  nlohmann::json devices;
  // What the pass went without (taken with the full device reports only).
  std::vector<BootNote> notes;
  // The boot's simulated memory: addresses of two boots compare relative to the base.
  uint32_t arenaBase = 0;
  uint32_t arenaSize = 0;
  // The module's code as this boot ran it (the host build's program text, or the image): addresses of
  // module code (a callback the policy carries) compare across engines as such.
  uint32_t codeBase = 0;
  uint32_t codeSize = 0;
  std::string engine = "host";
  // The machine stays alive so that its trace, allocation records and devices can be inspected; its
  // simulated memory is released (the published blocks are kept as snapshots above).
  std::unique_ptr<Machine> machine;

  const BlockSnapshot* FindBlock(std::string_view name) const;
  // The published bytes of a block as its structure; null when the block is not attached.
  template <typename T>
  const T* Block(std::string_view name) const {
    const BlockSnapshot* block = FindBlock(name);
    return block != nullptr && block->bytes.size() >= sizeof(T)
               ? reinterpret_cast<const T*>(block->bytes.data())
               : nullptr;
  }
  const std::vector<TraceEvent>& Events() const { return machine->Events(); }
  const std::vector<Allocation>& Allocations() const { return machine->GetFoundation().Allocations(); }
};

BootResult Boot(const PlatformDescription& description, const BootOptions& options = {});

// Name of an EFI_STATUS value the module produces ("EFI_SUCCESS", ...), or its hex form.
std::string StatusName(EFI_STATUS status);

}  // namespace sim

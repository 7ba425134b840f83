/*
 * Builds a machine from a platform description, runs the module's entry point and then the
 * post-memory pass on it, and gathers what they left behind into one result. A run ends either by
 * falling through or by a BootEnded exception, and both ways meet in the same collection code.
 * That code reads simulated memory, so it has to finish before the memory is released at the end.
 * Afterwards the caller has copies of the blocks, and the machine for its records.
 */
#include "boot/Boot.h"

#include <fmt/format.h>

#include <cstring>

#include "frame/PolicyPass.h"
#include "modules/PolicyConsumer.h"
#include "policy/ProcessorPolicy.h"
#include "services/Guids.h"

// The program's text, as the linker marks it.
extern "C" char __executable_start[];
extern "C" char etext[];

namespace sim {

namespace {

// The memory-installed PPI that the foundation installs once permanent memory is in place.
const EFI_PEI_PPI_DESCRIPTOR kMemoryInstalledDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kPermanentMemoryInstalledPpiGuid,
    nullptr};

// The microcode copy the feature block points to, or 0.
uint64_t MicrocodeCopyAddress(const std::vector<BlockSnapshot>& blocks) {
  for (const auto& block : blocks) {
    // The length check keeps the copy below inside the snapshot; a block that is too short is
    // passed over like one of another name.
    if (block.name == "ProcessorFeatureBlock" && block.bytes.size() >= sizeof(ProcessorFeatureBlock)) {
      uint64_t address = 0;
      // Copied bytewise because the snapshot is a plain byte vector, with no alignment promised
      // for a 64-bit read.
      std::memcpy(&address, block.bytes.data() + offsetof(ProcessorFeatureBlock, MicrocodePatchAddress),
                  sizeof(address));
      return address;
    }
  }
  return 0;
}

// The module's own allocations get the name of the block they became (or "microcode copy").
void NameAllocations(Foundation& foundation, const std::vector<BlockSnapshot>& blocks) {
  const uint64_t microcodeCopy = MicrocodeCopyAddress(blocks);
  for (auto& allocation : foundation.MutableAllocations()) {
    for (const auto& block : blocks) {
      if (block.address == allocation.address) allocation.owner = block.name;
    }
    // Tested after the blocks, so this name wins over a block's for the same page allocation. Zero
    // means that no copy was found and must not match anything.
    if (microcodeCopy != 0 && allocation.kind == Allocation::Kind::Pages &&
        microcodeCopy == allocation.address) {
      allocation.owner = "microcode copy";
    }
  }
}

}  // namespace

// The pointer leads into `blocks` and is good only while that vector is left unchanged.
const BlockSnapshot* BootResult::FindBlock(std::string_view name) const {
  for (const auto& block : blocks) {
    if (block.name == name) return &block;
  }
  return nullptr;
}

BootResult Boot(const PlatformDescription& description, const BootOptions& options) {
  BootResult result;
  MachineOptions machineOptions;
  machineOptions.trace = options.trace;
  machineOptions.spinEveryTurn = options.spinEveryTurn;
  machineOptions.traceRepeats = options.traceRepeats;
  result.machine = std::make_unique<Machine>(description, machineOptions);
  Machine& machine = *result.machine;
  Foundation& foundation = machine.GetFoundation();
  // The facade's functions reach the machine through Machine::Active(), so it must be active
  // before any hook or module code runs. The scope lasts to the end of the function and so covers
  // `inspect` too.
  Machine::ActiveScope active(machine);
  try {
    if (options.prepare) options.prepare(machine);
    machine.StartDevices();
    foundation.SetCurrentCaller(Caller::Module);
    foundation.EnterModule();
    result.entryStatus =
        options.entry ? options.entry(machine) : PolicyModuleEntry(nullptr, foundation.Services());
    foundation.LeaveModule();
    foundation.EndDispatch();  // the module's dispatch ends when its entry point returns
    foundation.SetCurrentCaller(Caller::Platform);
    if (machine.Tracing()) machine.Record(TraceKind::Note, 0, 0, result.entryStatus, "module entry returned");
    foundation.InstallPpi(&kMemoryInstalledDescriptor);
    foundation.InstallAfterPass();
    // Reached only when nothing threw, so a pass cut short by BootEnded leaves statusKnown false
    // and its status is not taken for a return value.
    result.statusKnown = foundation.PassRan();
    result.outcome = Outcome::NotRun;
  } catch (const BootEnded& ended) {
    // If the entry point itself was cut short, entryStatus keeps its initial 0, which then says
    // nothing about success.
    result.outcome = ended.outcome;
    result.detail = ended.detail;
  }
  if (options.ended) options.ended(machine);
  result.passRan = foundation.PassRan();
  result.status = foundation.PassStatus();
  result.virtualTimeNs = machine.NowNs();
  result.arenaBase = foundation.ArenaBase();
  result.arenaSize = foundation.ArenaSize();
  result.codeBase = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__executable_start));
  result.codeSize = static_cast<uint32_t>(etext - __executable_start);
  if (auto* consumer = machine.Find<PolicyConsumer>()) {
    const auto& publications = consumer->Publications();
    result.publications = static_cast<uint32_t>(publications.size());
    if (!publications.empty()) {
      result.policyAddress = publications.back().policyAddress;
      result.blocks = consumer->TakeLastBlocks();
    }
  }
  // Splits a normal end by its publications: a pass that returned after 1 gives Published, after 0
  // Returned. A pass that never ran stays NotRun.
  if (result.outcome == Outcome::NotRun && result.statusKnown) {
    result.outcome = result.publications > 0 ? Outcome::Published : Outcome::Returned;
  }
  if (result.blocks.empty()) {
    // Nothing published: show what the record holds now, so that a failed boot can still be inspected.
    if (void* record = foundation.FindPpi(kProcessorPolicyPpiGuid)) {
      result.blocks = SnapshotPolicy(foundation, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record)));
    }
  }
  NameAllocations(foundation, result.blocks);
  if (options.inspect) options.inspect(machine);
  if (options.reports) result.devices = machine.DeviceReports(options.reportOnly);
  // Notes need the full set of reports, because a device missing from a filtered set would read as
  // absent from the platform.
  if (options.reports && options.reportOnly.empty()) result.notes = BootNotes(foundation, result.devices);
  // Must follow the hooks, reports and notes, which may still read simulated memory such as the
  // HOB list.
  foundation.ReleaseMemory();
  return result;
}

std::string StatusName(EFI_STATUS status) {
  switch (status) {
    case EFI_SUCCESS:
      return "EFI_SUCCESS";
    case EFI_INVALID_PARAMETER:
      return "EFI_INVALID_PARAMETER";
    case EFI_UNSUPPORTED:
      return "EFI_UNSUPPORTED";
    case EFI_BAD_BUFFER_SIZE:
      return "EFI_BAD_BUFFER_SIZE";
    case EFI_BUFFER_TOO_SMALL:
      return "EFI_BUFFER_TOO_SMALL";
    case EFI_NOT_READY:
      return "EFI_NOT_READY";
    case EFI_DEVICE_ERROR:
      return "EFI_DEVICE_ERROR";
    case EFI_OUT_OF_RESOURCES:
      return "EFI_OUT_OF_RESOURCES";
    case EFI_NOT_FOUND:
      return "EFI_NOT_FOUND";
    case EFI_ACCESS_DENIED:
      return "EFI_ACCESS_DENIED";
    case EFI_TIMEOUT:
      return "EFI_TIMEOUT";
    case EFI_SECURITY_VIOLATION:
      return "EFI_SECURITY_VIOLATION";
    default:
      return fmt::format("{:#x}", status);
  }
}

}  // namespace sim

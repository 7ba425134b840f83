// The foundation's PPI database: installation (timed by the description), location and notification.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "foundation/Foundation.h"
#include "foundation/FoundationMemory.h"
#include "frame/ResetHandling.h"
#include "machine/Machine.h"
#include "security/Tpm2.h"
#include "services/Guids.h"
#include "services/PlatformServices.h"

namespace sim {

namespace {
std::string GuidName(const EFI_GUID* guid) {
  return guid ? GuidText::Format(guid) : std::string("(null)");
}
}  // namespace

// When platform PPIs are installed.

namespace {
// The platform PPIs whose installation a description may time, each by the table of the module that
// installs it.
struct TimedPpi {
  // The key of this PPI's table in the description, and the name that errors and trace lines show.
  const char* name;
  const EFI_GUID* guid;
};
constexpr TimedPpi kTimedPpis[] = {
    {"policy", &kProcessorPolicyPpiGuid},
    {"pcd", &kPcdPpiGuid},
    {"variable_service", &kReadOnlyVariable2PpiGuid},
    {"watchdog", &kWatchdogPpiGuid},
    {"platform_reset", &kPlatformResetPpiGuid},
    {"mailbox", &kManagementMailboxPpiGuid},
    {"tpm2_submit", &kTpm2SubmitCommandPpiGuid},
};
// Multiplied by 1000 for nanoseconds this is 3.6e12, which no longer fits 32 bits, so the times
// are kept in 64.
constexpr uint64_t kMaxInstallTimeUs = 3'600'000'000;  // one hour of virtual time
}  // namespace

// Works in two passes: the first rejects any key that is not in kTimedPpis, so a misspelt PPI name
// is an error and not a silent default; the second reads the timing of each known PPI.
void Foundation::ReadPpiTimings(const ConfigNode& ppis) {
  std::string names;
  for (const auto& ppi : kTimedPpis) names += (names.empty() ? "" : ", ") + std::string(ppi.name);
  for (const std::string& key : ppis.Keys()) {
    const bool known = std::any_of(std::begin(kTimedPpis), std::end(kTimedPpis),
                                   [&](const TimedPpi& ppi) { return key == ppi.name; });
    if (!known)
      throw ConfigError(fmt::format("{}: no platform PPI has this name (names: {})", ppis.Where(key), names));
  }
  for (const auto& ppi : kTimedPpis) {
    const ConfigNode table = ppis.Table(ppi.name);
    const std::string install = table.String("install", "entry");
    PpiTiming timing{*ppi.guid, ppi.name, PpiInstall::AtEntry, 0};
    if (install == "entry") {
      timing.install = PpiInstall::AtEntry;
    } else if (install == "at") {
      timing.install = PpiInstall::AtTime;
    } else if (install == "after_pass") {
      timing.install = PpiInstall::AfterPass;
    } else if (install == "never") {
      timing.install = PpiInstall::Never;
    } else {
      throw ConfigError(fmt::format("{}: \"{}\" is none of \"entry\", \"at\", \"after_pass\", \"never\"",
                                    table.Where("install"), install));
    }
    if (timing.install == PpiInstall::AtTime && !table.Has("at_us")) {
      throw ConfigError(fmt::format("{}: install = \"at\" needs at_us, a virtual time in microseconds",
                                    table.Where("install")));
    }
    // An at_us without an install key is rejected here too, because a missing install reads as
    // "entry".
    if (timing.install != PpiInstall::AtTime && table.Has("at_us")) {
      throw ConfigError(fmt::format("{}: only install = \"at\" takes a time", table.Where("at_us")));
    }
    // Microseconds become the nanoseconds of the machine's clock: at_us = 250 is stored as 250000.
    // The default of 0 is reached only by the settings that take no time, since "at" without at_us
    // was refused above.
    timing.atNs = table.Unsigned("at_us", 0, kMaxInstallTimeUs) * 1000;
    // PPIs installed at entry get no record, and HoldBack lets through whatever has none. HoldBack
    // also keeps the addresses of these records in held_, so they must stay in place while a PPI
    // is held.
    if (timing.install != PpiInstall::AtEntry) ppiTimings_.push_back(timing);
  }
}

// Returns true when the caller must not install the list now. Only the GUID of the first
// descriptor is compared, and the answer then holds for the whole list. A null list or GUID is not
// held, so that InsertPpis reports it as an invalid parameter.
bool Foundation::HoldBack(const EFI_PEI_PPI_DESCRIPTOR* list) {
  if (list == nullptr || list->Guid == nullptr) return false;
  for (const PpiTiming& timing : ppiTimings_) {
    if (std::memcmp(&timing.guid, list->Guid, sizeof(EFI_GUID)) != 0) continue;
    // A time that has already come, or is exactly now, needs no waiting: the PPI goes in through
    // the normal path.
    if (timing.install == PpiInstall::AtTime && timing.atNs <= machine_.NowNs()) return false;
    if (machine_.Tracing()) {
      machine_.Record(TraceKind::Note, 0, 0, 0,
                      timing.install == PpiInstall::Never
                          ? fmt::format("PPI {} is never installed", timing.name)
                      : timing.install == PpiInstall::AfterPass
                          ? fmt::format("PPI {} waits for the end of the pass", timing.name)
                          : fmt::format("PPI {} waits until {} us", timing.name, timing.atNs / 1000));
    }
    // A PPI that is never installed is dropped here, yet the result is still true, so its
    // installer sees success. For the others only the pointer to the list is kept: the descriptors
    // must stay valid until InstallHeld uses them.
    if (timing.install != PpiInstall::Never) held_.push_back({list, &timing});
    return true;
  }
  return false;
}

// Installs what is due, one list at a time, and searches held_ afresh after each, because the
// notifications that an installation calls may move the clock or install held PPIs themselves.
// With passEnded the PPIs waiting for the end of the pass count as due; timed ones still in the
// future stay held.
void Foundation::InstallHeld(bool passEnded) {
  // Earliest due first; PPIs due at the same time, and those that waited for the end of the pass, in the
  // order their modules installed them.
  const auto dueNs = [&](const HeldPpi& held) {
    if (held.timing->install == PpiInstall::AtTime) return held.timing->atNs;
    // Before the end of the pass the largest value keeps these entries later than any clock
    // reading. Afterwards they are due exactly now, so timed PPIs that are overdue go first.
    return passEnded ? machine_.NowNs() : UINT64_MAX;
  };
  for (;;) {
    auto next = held_.end();
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (dueNs(*it) > machine_.NowNs()) continue;
      // The strict comparison leaves the earlier entry in place on a tie. With the clock at 120
      // us, entries due at 100, 50 and 50 us go in as the second, the third, then the first.
      if (next == held_.end() || dueNs(*it) < dueNs(*next)) next = it;
    }
    if (next == held_.end()) return;
    // Copied and removed before the installation: a notification that calls a service comes back
    // here through InstallDue and would otherwise find the same entry and install it twice.
    const HeldPpi held = *next;
    held_.erase(next);
    if (machine_.Tracing()) {
      machine_.Record(TraceKind::Note, 0, 0, 0,
                      held.timing->install == PpiInstall::AtTime
                          ? fmt::format("PPI {} is installed now (due at {} us)", held.timing->name,
                                        held.timing->atNs / 1000)
                          : fmt::format("PPI {} is installed after the pass", held.timing->name));
    }
    // Another module's code installs it, in no time of the module's: the notifications see an installation
    // by the platform even when a service call of the module is what found it due.
    const int depth = std::exchange(moduleDepth_, 0);
    const Caller caller = std::exchange(currentCaller_, Caller::Platform);
    // Calls InsertPpis directly, not ServiceInstallPpi, which would charge service time and look
    // for due PPIs again.
    InsertPpis(held.list);
    currentCaller_ = caller;
    moduleDepth_ = depth;
  }
}

// The services call this right after advancing the clock, so a PPI that falls due during a
// service's own cost is in the database before that service does its work.
void Foundation::InstallDue() {
  if (!held_.empty()) InstallHeld(false);
}

void Foundation::InstallAfterPass() {
  InstallHeld(true);
  // Dispatch notifications queued by these installations run now, unless module code is still on
  // the stack; then they stay queued.
  if (!InModule()) EndDispatch();
}

// The PPI database.

EFI_STATUS Foundation::InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list, Caller caller) {
  // The installing module sees EFI_SUCCESS whether its PPI goes in now, later or never.
  if (caller == Caller::Platform && HoldBack(list)) return EFI_SUCCESS;
  // ServiceNotifyPpi stores currentCaller_ with each registration. The old value is put back
  // afterwards, so a call nested in another one leaves the outer caller as it was.
  const Caller saved = currentCaller_;
  currentCaller_ = caller;
  const EFI_STATUS status = ServiceInstallPpi(list);
  currentCaller_ = saved;
  if (!InModule()) EndDispatch();
  return status;
}

// Registrations are not subject to the description's timing; only the installations by the
// platform are.
EFI_STATUS Foundation::NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* list, Caller caller) {
  const Caller saved = currentCaller_;
  currentCaller_ = caller;
  const EFI_STATUS status = ServiceNotifyPpi(list);
  currentCaller_ = saved;
  if (!InModule()) EndDispatch();
  return status;
}

void Foundation::EndDispatch() {
  // A notification that runs here may cause further ones; they run after it, in order.
  for (size_t next = 0; next < pendingDispatch_.size(); ++next) {
    // Taken by value, because the call below may append to the queue and move its elements.
    const auto [entry, ppi] = pendingDispatch_[next];
    CallNotify(entry, ppi);
  }
  // Emptied only after the loop, so that the index stays right while notifications add entries.
  pendingDispatch_.clear();
}

// Instances count the entries with this GUID in database order, from 0. The descriptor is written
// only when one is found, which lets ServiceLocatePpi tell a missing PPI from an installed one
// whose interface pointer is null.
void* Foundation::FindPpi(const EFI_GUID& guid, uint32_t instance,
                          const EFI_PEI_PPI_DESCRIPTOR** descriptor) const {
  for (const auto& entry : ppis_) {
    if (std::memcmp(entry.descriptor->Guid, &guid, sizeof(guid)) != 0) continue;
    // Compares first, then counts down. With entries A, B, A and instance 1 of A, the first A
    // lowers it to 0, B is skipped, and the second A is returned.
    if (instance-- == 0) {
      if (descriptor != nullptr) *descriptor = entry.descriptor;
      return entry.descriptor->Ppi;
    }
  }
  return nullptr;
}

EFI_STATUS Foundation::ServiceInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list) {
  machine_.Advance(machine_.GetCosts().serviceNs);
  InstallDue();
  return InsertPpis(list);
}

// The part of an installation that takes no virtual time, shared by the service and by
// InstallHeld.
EFI_STATUS Foundation::InsertPpis(const EFI_PEI_PPI_DESCRIPTOR* list) {
  if (list == nullptr) {
    if (machine_.Tracing())
      machine_.Record(TraceKind::Service, 0, 0, EFI_INVALID_PARAMETER, "InstallPpi(null)");
    return EFI_INVALID_PARAMETER;
  }
  // Validate the whole list first: a bad descriptor installs nothing.
  size_t count = 0;
  // The list carries no length: its last descriptor must have the terminate flag, and that
  // descriptor is itself an entry. Two descriptors with the flag on the second give a count of 2.
  for (const EFI_PEI_PPI_DESCRIPTOR* d = list;; ++d) {
    if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || d->Guid == nullptr) {
      if (machine_.Tracing())
        machine_.Record(TraceKind::Service, 0, 0, EFI_INVALID_PARAMETER,
                        fmt::format("InstallPpi: descriptor flags {:#x} are not a PPI", d->Flags));
      return EFI_INVALID_PARAMETER;
    }
    ++count;
    if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) break;
  }
  for (const EFI_PEI_PPI_DESCRIPTOR* d = list; d != list + count; ++d) {
    // The database holds the caller's descriptor by address, not a copy, so it must outlive its
    // entry. ServiceReInstallPpi later finds the entry by that same address.
    ppis_.push_back({d});
    if (machine_.Tracing())
      machine_.Record(TraceKind::Service, ShownAddress(d), 0, EFI_SUCCESS,
                      fmt::format("InstallPpi {} flags={:#x}", GuidName(d->Guid), d->Flags));
  }
  // Signalled only once the whole list is in the database, so a callback for the first PPI can
  // already locate the last one.
  for (const EFI_PEI_PPI_DESCRIPTOR* d = list; d != list + count; ++d) SignalNotifications(d->Guid, d, false);
  return EFI_SUCCESS;
}

EFI_STATUS Foundation::ServiceReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* oldPpi,
                                           const EFI_PEI_PPI_DESCRIPTOR* newPpi) {
  machine_.Advance(machine_.GetCosts().serviceNs);
  InstallDue();
  if (oldPpi == nullptr || newPpi == nullptr || (newPpi->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0) {
    if (machine_.Tracing())
      machine_.Record(TraceKind::Service, 0, 0, EFI_INVALID_PARAMETER, "ReInstallPpi: invalid descriptor");
    return EFI_INVALID_PARAMETER;
  }
  for (auto& entry : ppis_) {
    // The old PPI is matched by descriptor address, not by GUID, so another instance with the same
    // GUID is left alone.
    if (entry.descriptor != oldPpi) continue;
    // Replaced in place: the entry keeps its position and with it its place in FindPpi's instance
    // count.
    entry.descriptor = newPpi;
    if (machine_.Tracing())
      machine_.Record(TraceKind::Service, ShownAddress(newPpi), 0, EFI_SUCCESS,
                      fmt::format("ReInstallPpi {} flags={:#x}", GuidName(newPpi->Guid), newPpi->Flags));
    // The callbacks may install PPIs and so move the entries of ppis_; the entry is not used after
    // this call.
    SignalNotifications(newPpi->Guid, newPpi, true);
    return EFI_SUCCESS;
  }
  if (machine_.Tracing())
    machine_.Record(TraceKind::Service, 0, 0, EFI_NOT_FOUND, "ReInstallPpi: old descriptor not installed");
  return EFI_NOT_FOUND;
}

EFI_STATUS Foundation::ServiceLocatePpi(const EFI_GUID* guid, UINTN instance,
                                        EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi) {
  machine_.Advance(machine_.GetCosts().serviceNs);
  InstallDue();
  if (guid == nullptr || ppi == nullptr) {
    if (machine_.Tracing())
      machine_.Record(TraceKind::Service, 0, 0, EFI_INVALID_PARAMETER, "LocatePpi: null argument");
    return EFI_INVALID_PARAMETER;
  }
  const EFI_PEI_PPI_DESCRIPTOR* found = nullptr;
  void* result = FindPpi(*guid, instance, &found);
  const EFI_STATUS status = found != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
  // Failed lookups are recorded as well, with their time, but only those made while module code
  // runs. A call with a null argument returned before this and leaves no record.
  if (InModule()) lookups_.push_back({*guid, machine_.NowNs(), found != nullptr});
  if (machine_.Tracing())
    machine_.Record(TraceKind::Service, ShownAddress(result), 0, status,
                    fmt::format("LocatePpi {} #{}", GuidName(guid), instance));
  // Neither output is written when the PPI is missing.
  if (found == nullptr) return EFI_NOT_FOUND;
  if (descriptor != nullptr) *descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(found);
  *ppi = result;
  return EFI_SUCCESS;
}

EFI_STATUS Foundation::ServiceNotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  machine_.Advance(machine_.GetCosts().serviceNs);
  InstallDue();
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  size_t count = 0;
  for (const EFI_PEI_NOTIFY_DESCRIPTOR* d = list;; ++d) {
    // As with installation, the whole list is checked before anything is registered, so one bad
    // descriptor registers nothing.
    if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0 || d->Guid == nullptr || d->Notify == nullptr) {
      if (machine_.Tracing())
        machine_.Record(TraceKind::Service, 0, 0, EFI_INVALID_PARAMETER,
                        fmt::format("NotifyPpi: descriptor flags {:#x} are not a notification", d->Flags));
      return EFI_INVALID_PARAMETER;
    }
    ++count;
    if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) break;
  }
  for (const EFI_PEI_NOTIFY_DESCRIPTOR* d = list; d != list + count; ++d) {
    // The caller is stored with the entry because the notification may run much later, when
    // currentCaller_ has another value; CallNotify decides by it whether module code is running.
    notifies_.push_back({d, currentCaller_});
    if (machine_.Tracing())
      machine_.Record(TraceKind::Service, 0, 0, EFI_SUCCESS,
                      fmt::format("NotifyPpi {} flags={:#x}", GuidName(d->Guid), d->Flags));
  }
  // A PPI that is already installed is signalled too: a callback at once, a dispatch notification when
  // the registering module's dispatch ends.
  const size_t first = notifies_.size() - count;
  for (size_t i = first; i < notifies_.size(); ++i) {
    // A copy, since a callback may register more notifications and move the elements of notifies_.
    const NotifyEntry entry = notifies_[i];
    for (size_t p = 0; p < ppis_.size(); ++p) {
      if (std::memcmp(ppis_[p].descriptor->Guid, entry.descriptor->Guid, sizeof(EFI_GUID)) == 0) {
        // Runs once per matching instance: two installed PPIs with this GUID give two signals.
        Signal(entry, ppis_[p].descriptor->Ppi);
      }
    }
  }
  return EFI_SUCCESS;
}

void Foundation::SignalNotifications(const EFI_GUID* guid, const EFI_PEI_PPI_DESCRIPTOR* installed,
                                     bool reinstalled) {
  // The notifications registered before this install; a callback may register more (entries are only
  // ever appended), which this install does not signal.
  const size_t registered = notifies_.size();
  for (size_t i = 0; i < registered; ++i) {
    const NotifyEntry entry = notifies_[i];
    if (std::memcmp(entry.descriptor->Guid, guid, sizeof(EFI_GUID)) != 0) continue;
    const bool callback = (entry.descriptor->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0;
    // A reinstallation reaches callbacks only; dispatch notifications are signalled by a first
    // installation or by their own registration.
    if (reinstalled && !callback) continue;
    Signal(entry, installed->Ppi);
  }
}

void Foundation::Signal(const NotifyEntry& entry, void* ppi) {
  if ((entry.descriptor->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0) {
    CallNotify(entry, ppi);
  } else {
    // The interface pointer is fixed at this moment: a reinstallation before the queue runs does
    // not change what this notification receives.
    pendingDispatch_.emplace_back(entry, ppi);
  }
}

void Foundation::CallNotify(const NotifyEntry& entry, void* ppi) {
  if (machine_.Tracing())
    machine_.Record(TraceKind::Service, 0, 0, 0,
                    fmt::format("notify {} ({})", GuidName(entry.descriptor->Guid),
                                entry.caller == Caller::Module ? "module" : "platform"));
  const bool module = entry.caller == Caller::Module;
  // Module code may end the boot from inside the call (reset, dead loop); the pass still counts as run.
  if (module) {
    passRan_ = true;
    // A count and not a flag, because a module callback can install a PPI that calls another
    // module callback before the first returns.
    ++moduleDepth_;
  }
  auto* services = const_cast<EFI_PEI_SERVICES**>(Services());
  auto* descriptor = const_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(entry.descriptor);
  const EFI_STATUS status = machine_.CallModule(entry.descriptor->Notify, services, descriptor, ppi);
  if (module) --moduleDepth_;
  // The last module notification to return sets the status, so with nested calls the outer one's
  // result remains. Platform notifications leave it unchanged.
  if (module) passStatus_ = status;
}

}  // namespace sim

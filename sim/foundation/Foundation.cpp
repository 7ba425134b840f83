#include "foundation/Foundation.h"

#include <fmt/format.h>

#include <sys/mman.h>

#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define SIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_ASAN 1
#endif
#endif
#if defined(SIM_ASAN)
#include <sanitizer/asan_interface.h>
#endif

#include "frame/ResetHandling.h"
#include "machine/Machine.h"
#include "security/Tpm2.h"
#include "services/Guids.h"
#include "services/PlatformServices.h"

// The linker's bounds of the program's own image.
extern "C" const char __executable_start[];
extern "C" const char _end[];

namespace sim {

namespace {

constexpr uint32_t kIdtEntries = 256;
constexpr uint32_t kPageSize = 4096;
constexpr uint64_t kPeiServicesSignature = 0x5652455320494550ull;  // "PEI SERV"

Foundation& Active() { return Machine::Active().GetFoundation(); }

std::string GuidName(const EFI_GUID* guid) { return guid ? GuidText::Format(guid) : std::string("(null)"); }

EFI_STATUS EFIAPI ThunkInstallPpi(EFI_PEI_SERVICES_PTR, const EFI_PEI_PPI_DESCRIPTOR* list) {
  return Active().ServiceInstallPpi(list);
}
EFI_STATUS EFIAPI ThunkReInstallPpi(EFI_PEI_SERVICES_PTR, const EFI_PEI_PPI_DESCRIPTOR* oldPpi,
                                    const EFI_PEI_PPI_DESCRIPTOR* newPpi) {
  return Active().ServiceReInstallPpi(oldPpi, newPpi);
}
EFI_STATUS EFIAPI ThunkLocatePpi(EFI_PEI_SERVICES_PTR, const EFI_GUID* guid, UINTN instance,
                                 EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi) {
  return Active().ServiceLocatePpi(guid, instance, descriptor, ppi);
}
EFI_STATUS EFIAPI ThunkNotifyPpi(EFI_PEI_SERVICES_PTR, const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  return Active().ServiceNotifyPpi(list);
}
EFI_STATUS EFIAPI ThunkGetBootMode(EFI_PEI_SERVICES_PTR, EFI_BOOT_MODE* mode) {
  return Active().ServiceGetBootMode(mode);
}
EFI_STATUS EFIAPI ThunkGetHobList(EFI_PEI_SERVICES_PTR, void** hobList) { return Active().ServiceGetHobList(hobList); }
EFI_STATUS EFIAPI ThunkCreateHob(EFI_PEI_SERVICES_PTR, uint16_t type, uint16_t length, void** hob) {
  return Active().ServiceCreateHob(type, length, hob);
}
EFI_STATUS EFIAPI ThunkAllocatePages(EFI_PEI_SERVICES_PTR, uint32_t memoryType, UINTN pages,
                                     EFI_PHYSICAL_ADDRESS* memory) {
  return Active().ServiceAllocatePages(memoryType, pages, memory);
}
EFI_STATUS EFIAPI ThunkAllocatePool(EFI_PEI_SERVICES_PTR, UINTN size, void** buffer) {
  return Active().ServiceAllocatePool(size, buffer);
}

// Services the module never calls: a call is a finding, so it ends the boot on the record.
template <int Slot>
[[noreturn]] void Unexpected() {
  Machine::Active().EndBoot(Outcome::Fault, fmt::format("unexpected call of PEI service slot {:#x}", Slot));
}
template <int Slot, typename Signature>
struct UnexpectedThunk;
template <int Slot, typename Result, typename... Args>
struct UnexpectedThunk<Slot, Result(EFIAPI*)(Args...)> {
  static Result EFIAPI Call(Args...) { Unexpected<Slot>(); }
};
#define SIM_UNEXPECTED(member) \
  UnexpectedThunk<offsetof(EFI_PEI_SERVICES, member), decltype(EFI_PEI_SERVICES::member)>::Call

}  // namespace

namespace {
constexpr uintptr_t kArenaFirstBase = 0x10000000;
constexpr uint32_t kArenaSize = 8u << 20;
constexpr uint32_t kRedZone = 64;

// Simulated memory the module was not handed is poisoned, so that the address sanitizer stops any access
// to it: always the red zones around each allocation; once CloseUnhandedMemory is on (the fuzz targets)
// also the arena's tail, the HOB list's free room after its end-of-list HOB, and what an arena's last boot
// opened, as soon as the next machine takes that arena (nothing may then read the earlier boot's memory).
std::atomic<bool> gCloseUnhanded{false};

void Poison(void* address, size_t size) {
#if defined(SIM_ASAN)
  ASAN_POISON_MEMORY_REGION(address, size);
#else
  (void)address, (void)size;
#endif
}
void Unpoison(void* address, size_t size) {
#if defined(SIM_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(address, size);
#else
  (void)address, (void)size;
#endif
}
}  // namespace

struct Foundation::CompiledSetup {
  EFI_BOOT_MODE bootMode;
  std::vector<PpiTiming> ppiTimings;
  uint32_t failAt;
  uint32_t failFrom;
  uint64_t poolBudget;
  uint64_t pageBudget;
  uint8_t poolFill;
  uint32_t hobCapacity;
  std::vector<uint8_t> hobs;  // the described HOBs, as they follow the handoff HOB
};

Foundation::Foundation(Machine& machine, const ConfigNode& root)
    : machine_(machine), idt_(1 + kIdtEntries * 2, 0) {
  allocations_.reserve(64);  // a boot of the default platform makes some 25: no regrowth on the way
  ppis_.reserve(32);  // and installs some 12 PPIs, registers some 6 notifications
  notifies_.reserve(16);
  table_.Hdr.Signature = kPeiServicesSignature;
  table_.Hdr.Revision = (1u << 16) | 70;
  table_.Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  table_.InstallPpi = ThunkInstallPpi;
  table_.ReInstallPpi = ThunkReInstallPpi;
  table_.LocatePpi = ThunkLocatePpi;
  table_.NotifyPpi = ThunkNotifyPpi;
  table_.GetBootMode = ThunkGetBootMode;
  table_.SetBootMode = SIM_UNEXPECTED(SetBootMode);
  table_.GetHobList = ThunkGetHobList;
  table_.CreateHob = ThunkCreateHob;
  table_.FfsFindNextVolume = SIM_UNEXPECTED(FfsFindNextVolume);
  table_.FfsFindNextFile = SIM_UNEXPECTED(FfsFindNextFile);
  table_.FfsFindSectionData = SIM_UNEXPECTED(FfsFindSectionData);
  table_.InstallPeiMemory = SIM_UNEXPECTED(InstallPeiMemory);
  table_.AllocatePages = ThunkAllocatePages;
  table_.AllocatePool = ThunkAllocatePool;
  table_.CopyMem = SIM_UNEXPECTED(CopyMem);
  table_.SetMem = SIM_UNEXPECTED(SetMem);
  table_.ReportStatusCode = SIM_UNEXPECTED(ReportStatusCode);
  table_.ResetSystem = SIM_UNEXPECTED(ResetSystem);
  table_.FfsFindFileByName = SIM_UNEXPECTED(FfsFindFileByName);
  table_.FfsGetFileInfo = SIM_UNEXPECTED(FfsGetFileInfo);
  table_.FfsGetVolumeInfo = SIM_UNEXPECTED(FfsGetVolumeInfo);
  table_.RegisterForShadow = SIM_UNEXPECTED(RegisterForShadow);
  table_.FindSectionData3 = SIM_UNEXPECTED(FindSectionData3);
  table_.FfsGetFileInfo2 = SIM_UNEXPECTED(FfsGetFileInfo2);
  table_.ResetSystem2 = SIM_UNEXPECTED(ResetSystem2);
  table_.FreePages = SIM_UNEXPECTED(FreePages);
  // The IDT register points one word past the services pointer.
  idt_[0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&servicesPointer_));

  // The description's part of the foundation is read by the first boots of a content, which build this
  // foundation as they read; later boots replay what they read: the settings, and the HOB list's bytes
  // after the handoff HOB (they hold no address).
  bool read = false;
  const auto compiled = machine.Description().Compiled<CompiledSetup>([&] {
    ReadDescription(root);
    read = true;
    uint8_t* const hobsRead = hobs_ + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
    return CompiledSetup{bootMode_,   ppiTimings_, failAt_,      failFrom_,
                         poolBudget_, pageBudget_, poolFill_,    hobCapacity_,
                         std::vector<uint8_t>(hobsRead, hobs_ + hobEnd_)};
  });
  if (read) return;
  bootMode_ = compiled->bootMode;
  ppiTimings_ = compiled->ppiTimings;
  failAt_ = compiled->failAt;
  failFrom_ = compiled->failFrom;
  poolBudget_ = compiled->poolBudget;
  pageBudget_ = compiled->pageBudget;
  poolFill_ = compiled->poolFill;
  hobCapacity_ = compiled->hobCapacity;
  StartHobList();
  // The described HOBs and the end-of-list HOB after them are open, as if each had been appended.
  Unpoison(hobs_ + hobEnd_, compiled->hobs.size() + sizeof(EFI_HOB_GENERIC_HEADER));
  if (!compiled->hobs.empty()) std::memcpy(hobs_ + hobEnd_, compiled->hobs.data(), compiled->hobs.size());
  hobEnd_ += static_cast<uint32_t>(compiled->hobs.size());
  PlaceEndOfHobList();
}

void Foundation::ReadDescription(const ConfigNode& root) {
  const ConfigNode boot = root.Table("boot");
  bootMode_ = static_cast<EFI_BOOT_MODE>(boot.Unsigned("mode", BOOT_WITH_FULL_CONFIGURATION, 0xFFFFFFFF));

  ReadPpiTimings(root.Table("ppis"));

  const ConfigNode memory = root.Table("memory");
  failAt_ = static_cast<uint32_t>(memory.Unsigned("fail_allocation", 0, 0xFFFFFFFF));
  failFrom_ = static_cast<uint32_t>(memory.Unsigned("fail_from", 0, 0xFFFFFFFF));
  poolBudget_ = memory.Unsigned("pool_bytes", 0x10000, 0x10000000);
  pageBudget_ = memory.Unsigned("pages", 256, 0x10000);
  poolFill_ = static_cast<uint8_t>(memory.Unsigned("pool_fill", 0xAF, 0xFF));

  const ConfigNode hobs = root.Table("hobs");
  hobCapacity_ = static_cast<uint32_t>(hobs.Unsigned("capacity", 0x14000, 0x400000));
  if (hobCapacity_ < sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER)) {
    throw ConfigError(fmt::format("{}: too small for the handoff and end HOBs", hobs.Where("capacity")));
  }
  StartHobList();

  // HOBs that earlier modules left: GUID-extension HOBs, well formed, and raw ones as any module might
  // leave them (any type, any length field, any bytes), each raw one placed before the GUID HOB its
  // position names.
  const std::vector<ConfigNode> guidHobs = hobs.TableArray("guid");
  std::vector<std::pair<uint64_t, ConfigNode>> rawHobs;
  for (const ConfigNode& raw : hobs.TableArray("raw")) {
    rawHobs.emplace_back(raw.Unsigned("position", guidHobs.size(), guidHobs.size()), raw);
  }
  std::stable_sort(rawHobs.begin(), rawHobs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto nextRaw = rawHobs.begin();
  for (size_t index = 0; index <= guidHobs.size(); ++index) {
    for (; nextRaw != rawHobs.end() && nextRaw->first == index; ++nextRaw) AppendDescribedRawHob(nextRaw->second);
    if (index == guidHobs.size()) break;
    const ConfigNode& hob = guidHobs[index];
    const auto name = GuidText::Parse(hob.String("name", ""));
    const auto data = hob.Bytes("data").value_or(std::vector<uint8_t>{});
    EFI_GUID guid;
    std::memcpy(&guid, name.data(), sizeof(guid));
    if (AppendGuidHob(guid, data) == nullptr) {
      throw ConfigError(fmt::format("{}: the HOB list capacity is too small for it", hob.Where("data")));
    }
  }
}

void Foundation::StartHobList() {
  hobs_ = arena_.Take(hobCapacity_, 8);
  std::memset(hobs_, 0, hobCapacity_);
  auto* handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(hobs_);
  handoff->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  handoff->Header.HobLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  handoff->Version = 9;
  handoff->BootMode = bootMode_;
  handoff->EfiMemoryBottom = reinterpret_cast<uintptr_t>(hobs_);
  handoff->EfiMemoryTop = handoff->EfiFreeMemoryTop = reinterpret_cast<uintptr_t>(hobs_) + hobCapacity_;
  hobEnd_ = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  PlaceEndOfHobList();
  // The room after the end-of-list HOB holds no HOB: closed until a HOB is created there. The list's own
  // HOBs stay open, pool blocks among them: a walk that a lying length sends into a pool body still reads
  // memory of the list, as it would on a board.
  if (gCloseUnhanded) {
    const uint32_t listEnd = hobEnd_ + sizeof(EFI_HOB_GENERIC_HEADER);
    Poison(hobs_ + listEnd, hobCapacity_ - listEnd);
  }
}

void Foundation::AppendDescribedRawHob(const ConfigNode& raw) {
  const auto type = static_cast<uint16_t>(raw.Unsigned("type", EFI_HOB_TYPE_GUID_EXTENSION, 0xFFFF));
  // A name, when given, is the first 16 bytes of the body, where a GUID-extension HOB holds it.
  std::vector<uint8_t> body;
  if (const auto name = raw.OptionalString("name")) {
    const auto guid = GuidText::Parse(*name);
    body.assign(guid.begin(), guid.end());
  }
  const auto bytes = raw.Bytes("bytes").value_or(std::vector<uint8_t>{});
  body.insert(body.end(), bytes.begin(), bytes.end());
  const size_t natural = sizeof(EFI_HOB_GENERIC_HEADER) + body.size();
  const auto length = static_cast<uint16_t>(raw.Unsigned("length", std::min<size_t>(natural, 0xFFFF), 0xFFFF));
  const auto reserved = static_cast<uint32_t>(raw.Unsigned("reserved", 0, 0xFFFFFFFF));
  if (AppendRawHob(type, length, body, reserved) == nullptr) {
    throw ConfigError(fmt::format("{}: the HOB list capacity is too small for it", raw.Where("bytes")));
  }
}

void* Foundation::AppendRawHob(uint16_t type, uint16_t length, const std::vector<uint8_t>& body, uint32_t reserved) {
  // The bytes take their own room, rounded to 8 so that the HOBs after them stay aligned, whatever the
  // length field says: a length that lies is what the walk must survive.
  const size_t room = (sizeof(EFI_HOB_GENERIC_HEADER) + body.size() + 7) & ~size_t{7};
  if (hobEnd_ + room + sizeof(EFI_HOB_GENERIC_HEADER) > hobCapacity_) return nullptr;
  uint8_t* hob = hobs_ + hobEnd_;
  Unpoison(hob, room + sizeof(EFI_HOB_GENERIC_HEADER));  // the HOB and the end-of-list HOB after it
  std::memset(hob, 0, room);
  std::memcpy(hob, &type, sizeof(type));
  std::memcpy(hob + offsetof(EFI_HOB_GENERIC_HEADER, HobLength), &length, sizeof(length));
  std::memcpy(hob + offsetof(EFI_HOB_GENERIC_HEADER, Reserved), &reserved, sizeof(reserved));
  if (!body.empty()) std::memcpy(hob + sizeof(EFI_HOB_GENERIC_HEADER), body.data(), body.size());
  hobEnd_ += static_cast<uint32_t>(room);
  PlaceEndOfHobList();
  return hob;
}

void Foundation::PlaceEndOfHobList() {
  auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hobs_ + hobEnd_);
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  end->Reserved = 0;
  auto* handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(hobs_);
  handoff->EfiEndOfHobList = reinterpret_cast<uintptr_t>(end);
  handoff->EfiFreeMemoryBottom = reinterpret_cast<uintptr_t>(end) + sizeof(EFI_HOB_GENERIC_HEADER);
}

Foundation::~Foundation() = default;

std::unique_ptr<FoundationView> MakeFoundation(Machine& machine, const ConfigNode& root) {
  return std::make_unique<Foundation>(machine, root);
}

// --- When platform PPIs are installed --------------------------------------------------------------------

namespace {
// The platform PPIs whose installation a description may time, each by the table of the module that
// installs it.
struct TimedPpi {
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
constexpr uint64_t kMaxInstallTimeUs = 3'600'000'000;  // one hour of virtual time
}  // namespace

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
    if (timing.install != PpiInstall::AtTime && table.Has("at_us")) {
      throw ConfigError(fmt::format("{}: only install = \"at\" takes a time", table.Where("at_us")));
    }
    timing.atNs = table.Unsigned("at_us", 0, kMaxInstallTimeUs) * 1000;
    if (timing.install != PpiInstall::AtEntry) ppiTimings_.push_back(timing);
  }
}

bool Foundation::HoldBack(const EFI_PEI_PPI_DESCRIPTOR* list) {
  if (list == nullptr || list->Guid == nullptr) return false;
  for (const PpiTiming& timing : ppiTimings_) {
    if (std::memcmp(&timing.guid, list->Guid, sizeof(EFI_GUID)) != 0) continue;
    if (timing.install == PpiInstall::AtTime && timing.atNs <= machine_.NowNs()) return false;
    if (machine_.Tracing()) {
      machine_.Record(TraceKind::Note, 0, 0, 0,
                      timing.install == PpiInstall::Never
                          ? fmt::format("PPI {} is never installed", timing.name)
                      : timing.install == PpiInstall::AfterPass
                          ? fmt::format("PPI {} waits for the end of the pass", timing.name)
                          : fmt::format("PPI {} waits until {} us", timing.name, timing.atNs / 1000));
    }
    if (timing.install != PpiInstall::Never) held_.push_back({list, &timing});
    return true;
  }
  return false;
}

void Foundation::InstallHeld(bool passEnded) {
  // Earliest due first; PPIs due at the same time, and those that waited for the end of the pass, in the
  // order their modules installed them.
  const auto dueNs = [&](const HeldPpi& held) {
    if (held.timing->install == PpiInstall::AtTime) return held.timing->atNs;
    return passEnded ? machine_.NowNs() : UINT64_MAX;
  };
  for (;;) {
    auto next = held_.end();
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (dueNs(*it) > machine_.NowNs()) continue;
      if (next == held_.end() || dueNs(*it) < dueNs(*next)) next = it;
    }
    if (next == held_.end()) return;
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
    InsertPpis(held.list);
    currentCaller_ = caller;
    moduleDepth_ = depth;
  }
}

void Foundation::InstallDue() {
  if (!held_.empty()) InstallHeld(false);
}

void Foundation::InstallAfterPass() {
  InstallHeld(true);
  if (!InModule()) EndDispatch();
}

// --- PPI database ------------------------------------------------------------------------------------------

EFI_STATUS Foundation::InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list, Caller caller) {
  // The installing module sees EFI_SUCCESS whether its PPI goes in now, later or never.
  if (caller == Caller::Platform && HoldBack(list)) return EFI_SUCCESS;
  const Caller saved = currentCaller_;
  currentCaller_ = caller;
  const EFI_STATUS status = ServiceInstallPpi(list);
  currentCaller_ = saved;
  if (!InModule()) EndDispatch();
  return status;
}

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
    const auto [entry, ppi] = pendingDispatch_[next];
    CallNotify(entry, ppi);
  }
  pendingDispatch_.clear();
}

void* Foundation::FindPpi(const EFI_GUID& guid, uint32_t instance, const EFI_PEI_PPI_DESCRIPTOR** descriptor) const {
  for (const auto& entry : ppis_) {
    if (std::memcmp(entry.descriptor->Guid, &guid, sizeof(guid)) != 0) continue;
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

EFI_STATUS Foundation::InsertPpis(const EFI_PEI_PPI_DESCRIPTOR* list) {
  if (list == nullptr) {
    if (machine_.Tracing())
      machine_.Record(TraceKind::Service, 0, 0, EFI_INVALID_PARAMETER, "InstallPpi(null)");
    return EFI_INVALID_PARAMETER;
  }
  // Validate the whole list first: a bad descriptor installs nothing.
  size_t count = 0;
  for (const EFI_PEI_PPI_DESCRIPTOR* d = list;; ++d) {
    if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || d->Guid == nullptr) {
      if (machine_.Tracing()) machine_.Record(TraceKind::Service, 0, 0, EFI_INVALID_PARAMETER,
                      fmt::format("InstallPpi: descriptor flags {:#x} are not a PPI", d->Flags));
      return EFI_INVALID_PARAMETER;
    }
    ++count;
    if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) break;
  }
  for (const EFI_PEI_PPI_DESCRIPTOR* d = list; d != list + count; ++d) {
    ppis_.push_back({d});
    if (machine_.Tracing()) machine_.Record(TraceKind::Service, ShownAddress(d), 0, EFI_SUCCESS,
                    fmt::format("InstallPpi {} flags={:#x}", GuidName(d->Guid), d->Flags));
  }
  for (const EFI_PEI_PPI_DESCRIPTOR* d = list; d != list + count; ++d) SignalNotifications(d->Guid, d, false);
  return EFI_SUCCESS;
}

EFI_STATUS Foundation::ServiceReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* oldPpi, const EFI_PEI_PPI_DESCRIPTOR* newPpi) {
  machine_.Advance(machine_.GetCosts().serviceNs);
  InstallDue();
  if (oldPpi == nullptr || newPpi == nullptr || (newPpi->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0) {
    if (machine_.Tracing()) machine_.Record(TraceKind::Service, 0, 0, EFI_INVALID_PARAMETER, "ReInstallPpi: invalid descriptor");
    return EFI_INVALID_PARAMETER;
  }
  for (auto& entry : ppis_) {
    if (entry.descriptor != oldPpi) continue;
    entry.descriptor = newPpi;
    if (machine_.Tracing()) machine_.Record(TraceKind::Service, ShownAddress(newPpi), 0, EFI_SUCCESS,
                    fmt::format("ReInstallPpi {} flags={:#x}", GuidName(newPpi->Guid), newPpi->Flags));
    SignalNotifications(newPpi->Guid, newPpi, true);
    return EFI_SUCCESS;
  }
  if (machine_.Tracing()) machine_.Record(TraceKind::Service, 0, 0, EFI_NOT_FOUND, "ReInstallPpi: old descriptor not installed");
  return EFI_NOT_FOUND;
}

EFI_STATUS Foundation::ServiceLocatePpi(const EFI_GUID* guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor,
                                        void** ppi) {
  machine_.Advance(machine_.GetCosts().serviceNs);
  InstallDue();
  if (guid == nullptr || ppi == nullptr) {
    if (machine_.Tracing()) machine_.Record(TraceKind::Service, 0, 0, EFI_INVALID_PARAMETER, "LocatePpi: null argument");
    return EFI_INVALID_PARAMETER;
  }
  const EFI_PEI_PPI_DESCRIPTOR* found = nullptr;
  void* result = FindPpi(*guid, instance, &found);
  const EFI_STATUS status = found != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
  if (machine_.Tracing()) machine_.Record(TraceKind::Service, ShownAddress(result), 0, status,
                  fmt::format("LocatePpi {} #{}", GuidName(guid), instance));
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
    if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0 || d->Guid == nullptr || d->Notify == nullptr) {
      if (machine_.Tracing()) machine_.Record(TraceKind::Service, 0, 0, EFI_INVALID_PARAMETER,
                      fmt::format("NotifyPpi: descriptor flags {:#x} are not a notification", d->Flags));
      return EFI_INVALID_PARAMETER;
    }
    ++count;
    if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) break;
  }
  for (const EFI_PEI_NOTIFY_DESCRIPTOR* d = list; d != list + count; ++d) {
    notifies_.push_back({d, currentCaller_});
    if (machine_.Tracing()) machine_.Record(TraceKind::Service, 0, 0, EFI_SUCCESS,
                    fmt::format("NotifyPpi {} flags={:#x}", GuidName(d->Guid), d->Flags));
  }
  // A PPI that is already installed is signalled too: a callback at once, a dispatch notification when
  // the registering module's dispatch ends.
  const size_t first = notifies_.size() - count;
  for (size_t i = first; i < notifies_.size(); ++i) {
    const NotifyEntry entry = notifies_[i];
    for (size_t p = 0; p < ppis_.size(); ++p) {
      if (std::memcmp(ppis_[p].descriptor->Guid, entry.descriptor->Guid, sizeof(EFI_GUID)) == 0) {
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
    if (reinstalled && !callback) continue;
    Signal(entry, installed->Ppi);
  }
}

void Foundation::Signal(const NotifyEntry& entry, void* ppi) {
  if ((entry.descriptor->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0) {
    CallNotify(entry, ppi);
  } else {
    pendingDispatch_.emplace_back(entry, ppi);
  }
}

void Foundation::CallNotify(const NotifyEntry& entry, void* ppi) {
  if (machine_.Tracing()) machine_.Record(TraceKind::Service, 0, 0, 0, fmt::format("notify {} ({})", GuidName(entry.descriptor->Guid),
                                                           entry.caller == Caller::Module ? "module" : "platform"));
  const bool module = entry.caller == Caller::Module;
  // Module code may end the boot from inside the call (reset, dead loop); the pass still counts as run.
  if (module) {
    passRan_ = true;
    ++moduleDepth_;
  }
  const EFI_STATUS status = entry.descriptor->Notify(const_cast<EFI_PEI_SERVICES**>(Services()),
                                                     const_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(entry.descriptor), ppi);
  if (module) --moduleDepth_;
  if (module) passStatus_ = status;
}

// --- Boot mode and HOBs ------------------------------------------------------------------------------------

EFI_STATUS Foundation::ServiceGetBootMode(EFI_BOOT_MODE* mode) {
  machine_.Advance(machine_.GetCosts().serviceNs);
  if (mode == nullptr) return EFI_INVALID_PARAMETER;
  *mode = bootMode_;
  if (machine_.Tracing()) machine_.Record(TraceKind::Service, 0, 0, EFI_SUCCESS, fmt::format("GetBootMode -> {:#x}", bootMode_));
  return EFI_SUCCESS;
}

EFI_STATUS Foundation::ServiceGetHobList(void** hobList) {
  machine_.Advance(machine_.GetCosts().serviceNs);
  if (hobList == nullptr) return EFI_INVALID_PARAMETER;
  *hobList = hobs_;
  if (machine_.Tracing()) machine_.Record(TraceKind::Service, ShownAddress(hobs_), 0,
                  EFI_SUCCESS, "GetHobList");
  return EFI_SUCCESS;
}

void* Foundation::AppendHob(uint16_t type, uint16_t length) {
  const uint32_t rounded = (static_cast<uint32_t>(length) + 7u) & ~7u;  // HOBs are 8-byte multiples
  if (length < sizeof(EFI_HOB_GENERIC_HEADER) || rounded > 0xFFF8 ||
      hobEnd_ + rounded + sizeof(EFI_HOB_GENERIC_HEADER) > hobCapacity_) {
    return nullptr;
  }
  uint8_t* hob = hobs_ + hobEnd_;
  Unpoison(hob, rounded + sizeof(EFI_HOB_GENERIC_HEADER));  // the HOB and the end-of-list HOB after it
  std::memset(hob, 0, rounded);
  auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hob);
  header->HobType = type;
  header->HobLength = static_cast<uint16_t>(rounded);
  hobEnd_ += rounded;
  PlaceEndOfHobList();
  return hob;
}

void* Foundation::AppendGuidHob(const EFI_GUID& name, const std::vector<uint8_t>& data) {
  const size_t length = sizeof(EFI_HOB_GUID_TYPE) + data.size();
  if (length > 0xFFF8) return nullptr;
  auto* hob = static_cast<uint8_t*>(AppendHob(EFI_HOB_TYPE_GUID_EXTENSION, static_cast<uint16_t>(length)));
  if (hob == nullptr) return nullptr;
  std::memcpy(hob + offsetof(EFI_HOB_GUID_TYPE, Name), &name, sizeof(name));
  if (!data.empty()) std::memcpy(hob + sizeof(EFI_HOB_GUID_TYPE), data.data(), data.size());
  return hob;
}

EFI_STATUS Foundation::ServiceCreateHob(uint16_t type, uint16_t length, void** hob) {
  machine_.Advance(machine_.GetCosts().serviceNs);
  if (hob == nullptr) return EFI_INVALID_PARAMETER;
  void* created = AppendHob(type, length);
  const EFI_STATUS status = created != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  if (machine_.Tracing()) machine_.Record(TraceKind::Service, ShownAddress(created), 0, status,
                  fmt::format("CreateHob type={:#x} length={:#x}", type, length));
  if (created == nullptr) return EFI_OUT_OF_RESOURCES;
  *hob = created;
  return EFI_SUCCESS;
}

// --- Memory ------------------------------------------------------------------------------------------------


// Arenas live at a fixed sequence of slots. A released arena stays mapped and is handed to the next
// machine, lowest slot first, so that boots in sequence reuse the same addresses without a fresh mapping.
namespace {
std::mutex gArenaMutex;
// Each released arena with the extent its last boot opened (what callers may still read of that boot).
struct FreeArena {
  uint8_t* base;
  uint32_t opened;
  bool closed;  // whether its tail after `opened` is poisoned
  bool operator<(const FreeArena& other) const { return base < other.base; }
};
std::vector<FreeArena> gFreeArenas;
uintptr_t gNextSlot = 0;
}  // namespace

Foundation::Arena::Arena() : size_(kArenaSize) {
  std::lock_guard<std::mutex> lock(gArenaMutex);
  if (!gFreeArenas.empty()) {
    auto lowest = std::min_element(gFreeArenas.begin(), gFreeArenas.end());
    base_ = lowest->base;
    // What the last boot opened is not this boot's memory (nor the tail of an arena taken while open).
    if (gCloseUnhanded) {
      Poison(base_, lowest->closed ? lowest->opened : size_);
      closed_ = true;
    }
    gFreeArenas.erase(lowest);
    return;
  }
  for (; gNextSlot < 64 && base_ == nullptr; ++gNextSlot) {
    void* wanted = reinterpret_cast<void*>(kArenaFirstBase + gNextSlot * kArenaSize);
    void* mapped = mmap(wanted, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (mapped == wanted) {
      base_ = static_cast<uint8_t*>(mapped);
    } else if (mapped != MAP_FAILED) {
      munmap(mapped, size_);
    }
  }
  if (base_ == nullptr) {
    // No fixed slot is free: addresses are then not repeatable, but the boot still works.
    void* mapped = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<uint8_t*>(mapped);
  }
  // No byte of the arena is the module's until an allocation hands it out: the tail after the last block
  // is then as closed as the red zones between blocks.
  closed_ = gCloseUnhanded;
  if (closed_) Poison(base_, size_);
}

Foundation::Arena::~Arena() { Release(); }

void Foundation::Arena::Release() {
  if (base_ == nullptr) return;
  // The boot's memory stays readable (callers look at what the module left) until the next machine takes
  // this arena.
  const uint32_t opened = std::min(size_, used_ + kRedZone);
  Unpoison(base_, opened);
  std::lock_guard<std::mutex> lock(gArenaMutex);
  gFreeArenas.push_back({base_, opened, closed_});
  base_ = nullptr;
  used_ = 0;
}

uint8_t* Foundation::Arena::Take(uint32_t size, uint32_t alignment) {
  if (base_ == nullptr) throw std::logic_error("simulated memory used after the boot released it");
  uint32_t start = (used_ + kRedZone + alignment - 1) / alignment * alignment;
  if (start + size + kRedZone > size_) throw std::bad_alloc();
  // The red zones before and after the block are poisoned; the block itself is open.
  Poison(base_ + used_, start - used_);
  Unpoison(base_ + start, size);
  Poison(base_ + start + size, kRedZone);
  used_ = start + size;
  return base_ + start;
}

bool Foundation::NextAllocationFails() {
  ++requests_;
  return (failAt_ != 0 && requests_ == failAt_) || (failFrom_ != 0 && requests_ >= failFrom_);
}

uint8_t* Foundation::NewBlock(uint32_t size, uint32_t alignment, uint8_t fill) {
  uint8_t* block = arena_.Take(size, alignment);
  std::memset(block, fill, size);
  blocks_.push_back({static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block)), size});
  return block;
}

void* Foundation::PlatformAllocate(uint32_t size, uint8_t fill) { return NewBlock(size, 8, fill); }

bool Foundation::InsideAllocation(uint32_t address, uint32_t size) const {
  if (arena_.Released()) return false;
  for (const auto& block : blocks_) {
    if (address >= block.address && size <= block.size && address - block.address <= block.size - size) return true;
  }
  return false;
}

uint32_t Foundation::ShownAddress(const void* pointer) {
  // The program's static images (code, constants, data) are at fixed addresses: it is linked without
  // position independence.
  const auto value = reinterpret_cast<uintptr_t>(pointer);
  if (pointer == nullptr) return 0;
  if (!arena_.Released() && value >= arena_.Base() && value - arena_.Base() < arena_.Size()) {
    return static_cast<uint32_t>(value);
  }
  if (value >= reinterpret_cast<uintptr_t>(__executable_start) && value < reinterpret_cast<uintptr_t>(_end)) {
    return static_cast<uint32_t>(value);
  }
  auto known = std::find(shownStructures_.begin(), shownStructures_.end(), pointer);
  if (known == shownStructures_.end()) known = shownStructures_.insert(known, pointer);
  return kShownStructuresBase + static_cast<uint32_t>(known - shownStructures_.begin()) * kShownStructureStride;
}

EFI_STATUS Foundation::ServiceAllocatePool(UINTN size, void** buffer) {
  machine_.Advance(machine_.GetCosts().serviceNs);
  const uint32_t ordinal = requests_ + 1;
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  // The block is the body of a memory-pool HOB. Nothing in the list is poisoned: a walk of the list that
  // a lying length sends into a pool body still reads memory of the list, as it would on a board.
  const uint32_t body = (static_cast<uint32_t>(size) + 7u) & ~7u;
  uint8_t* hob = nullptr;
  if (!NextAllocationFails() && size <= 0xFFE0 && poolUsed_ + size <= poolBudget_) {
    hob = static_cast<uint8_t*>(AppendHob(EFI_HOB_TYPE_MEMORY_POOL, static_cast<uint16_t>(
                                                                         sizeof(EFI_HOB_GENERIC_HEADER) + body)));
  }
  if (hob == nullptr) {
    failed_.push_back({Allocation::Kind::Pool, size, ordinal});
    if (machine_.Tracing()) machine_.Record(TraceKind::Service, 0, 0, EFI_OUT_OF_RESOURCES, fmt::format("AllocatePool {:#x} failed", size));
    return EFI_OUT_OF_RESOURCES;
  }
  uint8_t* block = hob + sizeof(EFI_HOB_GENERIC_HEADER);
  std::memset(block, poolFill_, size);
  blocks_.push_back({static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block)), static_cast<uint32_t>(size)});
  poolUsed_ += size;
  const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block));
  allocations_.push_back({Allocation::Kind::Pool, address, static_cast<uint32_t>(size), 0, machine_.NowNs(), ordinal, {}});
  if (machine_.Tracing()) machine_.Record(TraceKind::Service, address, 0, EFI_SUCCESS, fmt::format("AllocatePool {:#x}", size));
  *buffer = block;
  return EFI_SUCCESS;
}

EFI_STATUS Foundation::ServiceAllocatePages(uint32_t memoryType, UINTN pages, EFI_PHYSICAL_ADDRESS* memory) {
  machine_.Advance(machine_.GetCosts().serviceNs);
  const uint32_t ordinal = requests_ + 1;
  if (memory == nullptr) return EFI_INVALID_PARAMETER;
  if (NextAllocationFails() || pages == 0 || pagesUsed_ + pages > pageBudget_) {
    failed_.push_back({Allocation::Kind::Pages, pages * kPageSize, ordinal});
    if (machine_.Tracing()) machine_.Record(TraceKind::Service, 0, 0, EFI_OUT_OF_RESOURCES,
                    fmt::format("AllocatePages type={} pages={} failed", memoryType, pages));
    return EFI_OUT_OF_RESOURCES;
  }
  uint8_t* block = NewBlock(pages * kPageSize, kPageSize, poolFill_);
  pagesUsed_ += pages;
  const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block));
  allocations_.push_back({Allocation::Kind::Pages, address, pages * kPageSize, memoryType, machine_.NowNs(), ordinal, {}});
  if (machine_.Tracing()) machine_.Record(TraceKind::Service, address, 0, EFI_SUCCESS,
                  fmt::format("AllocatePages type={} pages={}", memoryType, pages));
  *memory = address;
  return EFI_SUCCESS;
}

void CloseUnhandedMemory(bool close) { gCloseUnhanded = close; }

}  // namespace sim

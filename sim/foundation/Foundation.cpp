// The foundation's services table (each service reaches the machine's active foundation through a thunk)
// and its setup from the description.
#include "foundation/Foundation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "foundation/FoundationMemory.h"
#include "frame/ResetHandling.h"
#include "machine/Machine.h"
#include "security/Tpm2.h"
#include "services/Guids.h"
#include "services/PlatformServices.h"

namespace sim {

namespace {

constexpr uint32_t kIdtEntries = 256;
constexpr uint64_t kPeiServicesSignature = 0x5652455320494550ull;  // "PEI SERV"

Foundation& Active() {
  return Machine::Active().GetFoundation();
}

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
EFI_STATUS EFIAPI ThunkGetHobList(EFI_PEI_SERVICES_PTR, void** hobList) {
  return Active().ServiceGetHobList(hobList);
}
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
  ppis_.reserve(32);         // and installs some 12 PPIs, registers some 6 notifications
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
    return CompiledSetup{bootMode_, ppiTimings_,  failAt_,
                         failFrom_, poolBudget_,  pageBudget_,
                         poolFill_, hobCapacity_, std::vector<uint8_t>(hobsRead, hobs_ + hobEnd_)};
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
  std::stable_sort(rawHobs.begin(), rawHobs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto nextRaw = rawHobs.begin();
  for (size_t index = 0; index <= guidHobs.size(); ++index) {
    for (; nextRaw != rawHobs.end() && nextRaw->first == index; ++nextRaw)
      AppendDescribedRawHob(nextRaw->second);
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

Foundation::~Foundation() = default;

std::unique_ptr<FoundationView> MakeFoundation(Machine& machine, const ConfigNode& root) {
  return std::make_unique<Foundation>(machine, root);
}

}  // namespace sim

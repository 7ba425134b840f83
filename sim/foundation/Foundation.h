// The simulated PEI foundation: the services table (reached through a simulated IDT whose base - 4 holds
// the services pointer), the PPI database with PI install / re-install / locate / notify semantics, the
// HOB list, the boot mode, and pool and page allocation from a recorded memory with fault injection. As on
// a real foundation, pool is carved from the free memory the HOB list grows into (each pool block is a
// memory-pool HOB), so that running out of it fails both.
// Folder foundation/: the PEI foundation alone (services, PPIs, HOBs, memory); it includes the machine and
// the module, never the devices beside it (sim/README.md).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "machine/Config.h"
#include "machine/FoundationView.h"
#include "machine/Machine.h"
#include "pi/PiTypes.h"

namespace sim {

// Poisons (under the address sanitizer) every byte of simulated memory no boot was handed, not only the red
// zones between allocations: the fuzz targets turn it on before their first boot. Off, the memory of a
// released boot stays readable until another boot writes it (peisim diff reads the first boot's reports
// after the second began).
void CloseUnhandedMemory(bool close);

struct FailedAllocation {
  Allocation::Kind kind;
  uint32_t size;
  uint32_t ordinal;
};

// One PPI lookup the policy module made, as the foundation answered it.
struct PpiLookup {
  EFI_GUID guid;
  uint64_t timeNs;
  bool found;
};

// Who registered a notification, so that the boot runner can find the status of the module's pass.
enum class Caller { Module, Platform };

class Foundation final : public FoundationView {
 public:
  Foundation(Machine& machine, const ConfigNode& root);
  ~Foundation();

  EFI_PEI_SERVICES_PTR Services() { return &servicesPointer_; }
  // Base of the simulated IDT; the 32-bit word below it holds the services pointer.
  uint32_t IdtBase() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&idt_[1])); }
  Machine& GetMachine() { return machine_; }

  // Installs a PPI on behalf of a simulated module (descriptor must outlive the boot). A platform PPI whose
  // description ([ppis.NAME] install) says so is installed later instead (at a virtual time, after the
  // module's pass) or never; the installer sees EFI_SUCCESS either way.
  EFI_STATUS InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list, Caller caller = Caller::Platform);
  // Installs the platform PPIs held back until after the module's pass (called by the boot runner).
  void InstallAfterPass();
  EFI_STATUS NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* list, Caller caller = Caller::Platform);
  // Ends the dispatch of the module that is running: the dispatch notifications its installations and
  // registrations caused run now, in order, and so do those that they cause in turn. A real foundation
  // runs them between two module dispatches, never inside the service call. The platform-side
  // InstallPpi and NotifyPpi above end their own dispatch when no module code is running.
  void EndDispatch();
  // Finds instance `instance` of a PPI without going through the module's services (not traced).
  void* FindPpi(const EFI_GUID& guid, uint32_t instance = 0,
                const EFI_PEI_PPI_DESCRIPTOR** descriptor = nullptr) const;
  void* InstalledPpi(const EFI_GUID& guid) const override { return FindPpi(guid); }
  // Every installed PPI's descriptor, in the order of installation.
  size_t PpiCount() const { return ppis_.size(); }
  const EFI_PEI_PPI_DESCRIPTOR* PpiAt(size_t index) const { return ppis_[index].descriptor; }

  // HOB list.
  void* HobList() { return hobs_; }
  // Offset of the end-of-list HOB: the list's HOBs lie before it.
  uint32_t HobListEnd() const { return hobEnd_; }
  // Appends a HOB before the end marker; null when there is no room.
  void* AppendHob(uint16_t type, uint16_t length);
  void* AppendGuidHob(const EFI_GUID& name, const std::vector<uint8_t>& data);
  // Appends a HOB as any module might leave it: the length field says what it says, the bytes after the
  // header take their own room (rounded up to 8). Null when there is no room.
  void* AppendRawHob(uint16_t type, uint16_t length, const std::vector<uint8_t>& body, uint32_t reserved = 0);
  EFI_BOOT_MODE BootMode() const { return bootMode_; }

  // Memory owned by the foundation for simulated modules (not counted as module allocations).
  void* PlatformAllocate(uint32_t size, uint8_t fill = 0);
  // Gives the simulated memory back once a boot's results are taken, so that the next boot gets the same
  // fixed addresses. Allocation records stay; the memory itself must not be touched afterwards.
  void ReleaseMemory() { arena_.Release(); }
  // Whether [address, address + size) lies inside one allocation (module or platform).
  bool InsideAllocation(uint32_t address, uint32_t size) const override;
  // The address a trace shows for a pointer the foundation hands out or is given. Simulated memory (the
  // HOB list among it) and the program's own images are where the module sees them. The simulator's own
  // structures (the PPIs and descriptors of the other modules) are in host memory, whose addresses change
  // from run to run: each is shown at the next kShownStructureStride step from kShownStructuresBase in the
  // order it first appears, so that two runs of one boot show the same addresses.
  uint32_t ShownAddress(const void* pointer);
  static constexpr uint32_t kShownStructuresBase = 0x7F100000;
  static constexpr uint32_t kShownStructureStride = 0x100;
  const std::vector<Allocation>& Allocations() const override { return allocations_; }
  std::vector<Allocation>& MutableAllocations() { return allocations_; }
  const std::vector<FailedAllocation>& FailedAllocations() const { return failed_; }
  // What the module asked of the foundation beyond memory, kept whether or not the boot is traced: every
  // PPI lookup, the HOBs it created (offsets into the list), the CreateHob calls that found no room, and
  // how often it took the HOB list.
  const std::vector<PpiLookup>& PpiLookups() const { return lookups_; }
  const std::vector<uint32_t>& CreatedHobOffsets() const { return createdHobs_; }
  uint32_t FailedHobCreations() const { return failedHobCreations_; }
  uint32_t HobListReads() const { return hobListReads_; }
  // Where this boot's simulated memory lies. The base depends on which arena slot the boot got, so tools
  // compare addresses of two boots relative to it.
  uint32_t ArenaBase() const { return arena_.Base(); }
  uint32_t ArenaSize() const { return arena_.Size(); }

  // Changes whenever a service changes what the foundation holds (PPIs, notifications, HOBs, memory).
  std::array<uint64_t, 5> StateMark() const override {
    return {ppis_.size(), notifies_.size(), pendingDispatch_.size(), hobEnd_, requests_};
  }

  // The status the module's post-memory notification returned, when it ran.
  bool PassRan() const { return passRan_; }
  EFI_STATUS PassStatus() const { return passStatus_; }
  // Called by the boot runner around the module's entry point.
  void SetCurrentCaller(Caller caller) { currentCaller_ = caller; }
  // True while module code runs (its entry point, or a notification it registered).
  bool InModule() const { return moduleDepth_ > 0; }
  void EnterModule() { ++moduleDepth_; }
  void LeaveModule() { --moduleDepth_; }

  // Service implementations (EFIAPI thunks call these).
  EFI_STATUS ServiceInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list);
  EFI_STATUS ServiceReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* oldPpi, const EFI_PEI_PPI_DESCRIPTOR* newPpi);
  EFI_STATUS ServiceLocatePpi(const EFI_GUID* guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor,
                              void** ppi);
  EFI_STATUS ServiceNotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* list);
  EFI_STATUS ServiceGetBootMode(EFI_BOOT_MODE* mode);
  EFI_STATUS ServiceGetHobList(void** hobList);
  EFI_STATUS ServiceCreateHob(uint16_t type, uint16_t length, void** hob);
  EFI_STATUS ServiceAllocatePages(uint32_t memoryType, UINTN pages, EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS ServiceAllocatePool(UINTN size, void** buffer);

 private:
  struct PpiEntry {
    const EFI_PEI_PPI_DESCRIPTOR* descriptor;
  };
  struct NotifyEntry {
    const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor;
    Caller caller;
  };
  struct Block {
    uint32_t address;
    uint32_t size;
  };
  // Simulated memory: one arena at a fixed address, so that every boot places its allocations at the
  // same addresses; allocations are separated by red zones that the address sanitizer watches.
  class Arena {
   public:
    Arena();
    ~Arena();
    uint8_t* Take(uint32_t size, uint32_t alignment);
    void Release();
    bool Released() const { return base_ == nullptr; }
    uint32_t Base() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base_)); }
    uint32_t Size() const { return size_; }

   private:
    uint8_t* base_ = nullptr;
    uint32_t size_ = 0;
    uint32_t used_ = 0;
    bool closed_ = false;  // taken with unhanded memory closed: every byte it has not handed out is poisoned
  };

  // Callback notifications run at once; dispatch notifications wait for EndDispatch. A re-installation
  // signals callback notifications only, as a real foundation does.
  void SignalNotifications(const EFI_GUID* guid, const EFI_PEI_PPI_DESCRIPTOR* installed, bool reinstalled);
  void Signal(const NotifyEntry& entry, void* ppi);
  void CallNotify(const NotifyEntry& entry, void* ppi);
  bool NextAllocationFails();
  uint8_t* NewBlock(uint32_t size, uint32_t alignment, uint8_t fill);

  Machine& machine_;
  EFI_PEI_SERVICES table_{};
  const EFI_PEI_SERVICES* servicesPointer_ = &table_;
  std::vector<uint32_t> idt_;  // word 0 holds the services pointer; the IDT starts at word 1
  std::vector<PpiEntry> ppis_;
  std::vector<NotifyEntry> notifies_;
  std::vector<std::pair<NotifyEntry, void*>> pendingDispatch_;  // dispatch notifications not yet run
  // When the platform PPIs are installed ([ppis.NAME] of the description). A PPI held back goes in at the
  // first PPI service call (of any module) at or after its time, or once the module's pass has returned;
  // a PPI due by a service call is there when the call looks.
  enum class PpiInstall { AtEntry, AtTime, AfterPass, Never };
  struct PpiTiming {
    EFI_GUID guid;
    std::string name;
    PpiInstall install = PpiInstall::AtEntry;
    uint64_t atNs = 0;
  };
  struct HeldPpi {
    const EFI_PEI_PPI_DESCRIPTOR* list;
    const PpiTiming* timing;  // into ppiTimings_, fixed once the description is read
  };
  void ReadPpiTimings(const ConfigNode& ppis);
  bool HoldBack(const EFI_PEI_PPI_DESCRIPTOR* list);  // true: not installed now
  void InstallHeld(bool passEnded);
  void InstallDue();
  EFI_STATUS InsertPpis(const EFI_PEI_PPI_DESCRIPTOR* list);  // InstallPpi without its cost
  std::vector<PpiTiming> ppiTimings_;
  std::vector<HeldPpi> held_;

  struct CompiledSetup;
  void ReadDescription(const ConfigNode& root);
  void StartHobList();  // the handoff HOB and the end of the list, in the arena
  void PlaceEndOfHobList();
  void AppendDescribedRawHob(const ConfigNode& raw);
  uint8_t* hobs_ = nullptr;                   // the free memory the HOB list grows into, in the arena
  uint32_t hobCapacity_ = 0;                  // its size in bytes
  uint32_t hobEnd_ = 0;                       // offset of the end-of-list HOB
  std::vector<const void*> shownStructures_;  // host structures in the order their address was first shown
  EFI_BOOT_MODE bootMode_ = 0;

  // Memory accounting and fault injection.
  Arena arena_;
  std::vector<Block> blocks_;
  std::vector<Allocation> allocations_;
  std::vector<FailedAllocation> failed_;
  uint32_t requests_ = 0;
  uint32_t failAt_ = 0;    // 1-based; 0 = never
  uint32_t failFrom_ = 0;  // 1-based; 0 = never
  uint64_t poolBudget_ = 0;
  uint64_t poolUsed_ = 0;
  uint64_t pageBudget_ = 0;
  uint64_t pagesUsed_ = 0;
  uint8_t poolFill_ = 0xAF;
  std::vector<PpiLookup> lookups_;
  std::vector<uint32_t> createdHobs_;
  uint32_t failedHobCreations_ = 0;
  uint32_t hobListReads_ = 0;

  Caller currentCaller_ = Caller::Platform;
  int moduleDepth_ = 0;
  bool passRan_ = false;
  EFI_STATUS passStatus_ = 0;
};

// The machine's foundation is this one (made by MakeFoundation).
inline Foundation& Machine::GetFoundation() {
  return static_cast<Foundation&>(*foundation_);
}

}  // namespace sim

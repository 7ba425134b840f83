// The module's shipped image run inside a CPU emulator against the simulated platform. The image is
// placed and relocated at a fixed address of the host process and mapped into the emulator there; so are
// the boot's simulated memory (the arena: HOBs, pool, pages) and a stack, at the addresses the host sees,
// so that everything the foundation and the devices hand the image, and everything it hands them, is
// shared rather than copied. Whatever else of the host the image touches (the services table, the PPIs and
// GUIDs of the other modules, an output buffer a module hands it) is mapped at first touch, with the
// host's own protection.
//
// The image calls host code (services, other modules' PPIs) through addresses the foundation gave it: the
// page of such an address is mapped as a trap page, and a call landing there is made on the host with the
// arguments from the emulated stack (the IA32 calling convention of the interfaces is the host's), its
// result in EAX:EDX, before the trap page's return instruction runs. The host calls image code (the entry
// point, the notifications the image registered) by running the emulator on a frame of its own, nested
// inside the hook that made the host call when there is one.
//
// The instructions that reach the processor (the time-stamp counter, model-specific registers, CPUID, I/O
// ports, the interrupt flag, pause) and the memory-mapped windows go to the machine's devices exactly as
// the host build's facade calls do, with the same costs in virtual time and the same trace events.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/CodeScan.h"
#include "engine/HostMemory.h"
#include "engine/PeImage.h"
#include "machine/Machine.h"

struct uc_struct;
struct uc_context;

namespace sim {

// Image code someone watches run (a timeline's function calls): before the instruction at each offset
// (relative to the image) runs, `reached` is told the offset and the stack pointer; when a call the host
// made into the image has returned (also through a jump to host code), `returned` is told the stack
// pointer the image was entered with.
struct CodeWatch {
  std::vector<uint32_t> offsets;
  std::function<void(uint32_t offset, uint32_t esp)> reached;
  std::function<void(uint32_t esp)> returned;
};

class ImageEngine final : public ModuleCode {
 public:
  // Reads the image and prepares the emulator for it; throws ImageError for a file it cannot run.
  explicit ImageEngine(std::vector<uint8_t> file);
  ~ImageEngine() override;
  ImageEngine(const ImageEngine&) = delete;
  ImageEngine& operator=(const ImageEngine&) = delete;

  // This thread's engine for the image, prepared again only when the image's bytes change (the emulator
  // keeps its translated code from boot to boot).
  static ImageEngine& ForImage(const std::vector<uint8_t>& file);

  // Starts a boot on `machine` (the host's calls into module code come to the engine) and ends it.
  void Attach(Machine& machine);
  void Detach();
  // Watches the image's code from the next boot on, until Watch(nullptr); unwatched boots pay nothing.
  void Watch(const CodeWatch* watch);
  // The entry point, as the foundation calls it.
  EFI_STATUS RunEntry();
  bool Holds(uint32_t address) const override { return InImage(address); }
  // Runs image code on a frame of its own; the boot ends (BootEnded) when the image faults.
  uint32_t Call(uint32_t function, const std::vector<uint32_t>& arguments) override;

  uint32_t Base() const { return base_; }
  const LoadedImage& Image() const { return image_; }
  bool InImage(uint32_t address) const { return address - base_ < image_.imageSize; }

 private:
  struct Mapping {
    uint32_t begin;
    uint32_t size;
  };
  // A page mapped at the image's first touch, kept from boot to boot while it stays what it was (dropping
  // a mapping makes the emulator drop translated code).
  enum class PageKind : uint8_t { HostData, Window, Flash };
  struct Page {
    uint32_t address;
    PageKind kind;
  };
  void RenewPages();
  static void OnTrapped(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  static void OnAfterCounterRead(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  static void OnSpinExit(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  static void OnBlock(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  static void OnHostCode(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  static void OnWatched(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  static bool OnUnmapped(uc_struct* uc, int type, uint64_t address, int size, int64_t value, void* self);
  static uint32_t OnIn(uc_struct* uc, uint32_t port, int size, void* self);
  static void OnOut(uc_struct* uc, uint32_t port, int size, uint32_t value, void* self);
  static int OnCpuid(uc_struct* uc, void* self);
  static void OnInterrupt(uc_struct* uc, uint32_t number, void* self);
  static bool OnInvalid(uc_struct* uc, void* self);
  static uint64_t OnMmioRead(uc_struct* uc, uint64_t offset, unsigned size, void* page);
  static void OnMmioWrite(uc_struct* uc, uint64_t offset, unsigned size, uint64_t value, void* page);

  // Runs a hook's work; an exception (the boot ending) is kept and stops the emulator, to be thrown again
  // once the emulator has returned.
  template <typename Work>
  void Guard(Work&& work);
  // Stops the emulator with a fault of the boot.
  void Fault(std::string reason);
  void Trapped(uint32_t address);
  // Ends a spin on the counter in one step when its bound can be found; false: take the turn as it is.
  bool EndSpin(uint32_t address, uint8_t size);
  bool SpinGoesOn(uint32_t rdtsc, uint8_t size, uint32_t pause, uint64_t counter);
  void HostCall(uint32_t address);
  bool Unmapped(int type, uint32_t address, int size);
  // Whether the address lies in a host structure the foundation handed the image (see Unmapped).
  bool Handed(uint32_t address);
  bool MapHostData(uint32_t page, bool writable);
  bool MapTrapPage(uint32_t page);
  void MapMmioPage(uint32_t page);
  bool MapFlashPage(uint32_t page);
  // Whether the foundation offered host code at this address to the image (a service, a PPI's function).
  bool Offered(uint32_t address);
  static uint32_t Address(const void* pointer) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
  }
  uint32_t Register(int reg) const;
  void SetRegister(int reg, uint32_t value);

  std::vector<uint8_t> file_;
  LoadedImage image_;
  uc_struct* uc_ = nullptr;
  uint8_t* memory_ = nullptr;  // the image, at base_
  uint32_t base_ = 0;
  uint32_t mappedSize_ = 0;
  uint8_t* stack_ = nullptr;
  uint32_t stackSize_ = 0;
  uint32_t sentinel_ = 0;  // the return address of every call the host makes into the image
  std::unordered_map<uint32_t, TrappedInstruction> trapped_;  // by address
  struct Spin {
    uint32_t pause;
    int boundLow = -1;  // the registers that held the bound the last time
    int boundHigh = -1;
  };
  std::unordered_map<uint32_t, Spin> spins_;  // by the address of the counter read
  ::uc_context* spinContext_ = nullptr;
  bool speculating_ = false;  // a spin's check runs on a trial counter value
  bool exited_ = false;
  uint32_t pausedAt_ = 0;
  uint32_t endedSpin_ = 0;
  uint64_t quietBlocks_ = 0;     // blocks run since the image last reached the platform
  uint64_t counterRead_ = 0;     // the platform's counter for the read that runs now
  bool counterPending_ = false;  // the pause of the spin just ended, until the next trapped instruction
  Mapping arena_{0, 0};
  Mapping hostText_{0, 0};  // the program's own code, where the image's calls into the host land
  std::vector<Page> pages_;
  std::vector<::uc_context*> contexts_;  // one per nesting depth, for the host's calls into the image
  std::vector<uint32_t> trapPages_;
  std::unordered_set<uint32_t> offered_;
  HostMemory host_;
  Machine* machine_ = nullptr;
  int depth_ = 0;
  std::exception_ptr pending_;
  std::string fault_;
  const CodeWatch* watch_ = nullptr;
  std::vector<size_t> watchHooks_;  // uc_hook handles
};

}  // namespace sim

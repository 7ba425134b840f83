/*
 * Runs a 32-bit x86 module image in the Unicorn emulator against a simulated Machine. The
 * constructor places the image, scans its code and hooks what the platform must serve; ForImage
 * keeps that engine on its thread for later boots of the same bytes. Each boot needs Attach before
 * RunEntry and Detach at its end. Call builds a stack frame and emulates until the return page,
 * while hooks pass ports, registers, counters and host calls to the machine. Exceptions and faults
 * met in hooks are parked in pending_ and fault_, and Call raises them once the emulator has
 * stopped.
 */
#include "engine/ImageEngine.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <cstring>

#include "cpu/Cpu.h"
#include "foundation/Foundation.h"
#include "machine/Machine.h"

namespace sim {

namespace {

constexpr uint32_t kPage = 0x1000;
// Fixed places below the arena's first slot, so that every run places the image at the same addresses.
constexpr uintptr_t kImageBase = 0x0F000000;
// 8 MiB is the room between the fixed places: 0x0F000000 + 0x800000 = 0x0F800000, where the stack
// begins. A larger limit needs the stack and the return page moved.
constexpr uint32_t kLargestMappedImage = 8u << 20;
constexpr uintptr_t kStackBase = 0x0F800000;
// The stack ends at 0x0F810000, exactly where the return page starts.
constexpr uint32_t kStackSize = 0x10000;
constexpr uintptr_t kSentinelBase = 0x0F810000;
// Fills trap pages: once the hook on a host function's address has done its work, this instruction
// takes the image back to its caller.
constexpr uint8_t kReturn = 0xC3;
// Fills the return page, which is there as a return address and holds no code meant to run.
constexpr uint8_t kHalt = 0xF4;
// Translated blocks of the image's code that may run one after another without the image reaching the
// platform (a port, a counter, a register window, a service): virtual time stands still meanwhile, so the
// boot's time limit cannot end such a loop. The longest stretch of a boot of the default platform or a
// golden case is under 4,000 blocks (hashing a 128 KiB patch in one go would be some 150,000); this many
// take the emulator about a tenth of a second.
constexpr uint64_t kQuietBlocks = 10'000'000;

uint32_t PageOf(uint32_t address) {
  return address & ~(kPage - 1);
}
// Rounds up to whole pages: 0x1001 gives 0x2000, 0x1000 stays, 0 gives 0. The sum would wrap for
// sizes near 4 GiB, so the image's size is checked against its limit first.
uint32_t PagesFor(uint32_t bytes) {
  return (bytes + kPage - 1) & ~(kPage - 1);
}

// Host memory at a fixed address when it is free, anywhere otherwise.
uint8_t* MapHost(uintptr_t wanted, uint32_t size) {
  // MAP_FIXED_NOREPLACE fails when the place is taken, where plain MAP_FIXED would silently
  // replace what is mapped there.
  void* mapped = mmap(reinterpret_cast<void*>(wanted), size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  // A kernel that does not know the flag treats the address as a hint and may map elsewhere; that
  // mapping is given back before the fallback below.
  if (mapped != MAP_FAILED && reinterpret_cast<uintptr_t>(mapped) != wanted) {
    munmap(mapped, size);
    mapped = MAP_FAILED;
  }
  if (mapped == MAP_FAILED)
    mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  return static_cast<uint8_t*>(mapped);
}

// The engine whose boot runs on this thread: the memory-mapped windows' callbacks carry their page instead.
thread_local ImageEngine* tAttached = nullptr;

void Check(uc_err error, const char* what) {
  if (error != UC_ERR_OK)
    throw ImageError(fmt::format("the CPU emulator could not {}: {}", what, uc_strerror(error)));
}

}  // namespace

ImageEngine::ImageEngine(std::vector<uint8_t> file) : file_(std::move(file)), image_(ParseImage(file_)) {
  if (image_.imageSize > kLargestMappedImage)
    throw ImageError(fmt::format("the image's {:#x} bytes are more than the {:#x} the engine maps",
                                 image_.imageSize, kLargestMappedImage));
  mappedSize_ = PagesFor(image_.imageSize);
  memory_ = MapHost(kImageBase, mappedSize_);
  base_ = Address(memory_);
  // Without relocations the code works only at the address it was linked for, so a fallback
  // address from MapHost cannot be used.
  if (image_.relocations.empty() && base_ != image_.linkedBase)
    throw ImageError(fmt::format("the image has no relocations and is linked for {:#x}", image_.linkedBase));
  // Has to come before the scan below, which decodes the code from this memory.
  PlaceImage(file_, image_, base_, memory_);
  stackSize_ = kStackSize;
  stack_ = MapHost(kStackBase, stackSize_);
  uint8_t* sentinel = MapHost(kSentinelBase, kPage);
  std::memset(sentinel, kHalt, kPage);
  sentinel_ = Address(sentinel);

  Check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc_), "start");
  Check(uc_context_alloc(uc_, &spinContext_), "keep a context");
  // The emulator works on the host's own bytes at the same address, so pointers mean the same on
  // both sides and need no translation. That is why memory_ must outlive the emulator.
  Check(uc_mem_map_ptr(uc_, base_, mappedSize_, UC_PROT_ALL, memory_), "map the image");
  // Not executable: a jump into the stack becomes a fetch-protection fault.
  Check(uc_mem_map_ptr(uc_, Address(stack_), stackSize_, UC_PROT_READ | UC_PROT_WRITE, stack_),
        "map the stack");
  Check(uc_mem_map_ptr(uc_, sentinel_, kPage, UC_PROT_READ | UC_PROT_EXEC, sentinel), "map the return page");

  uc_hook hook = 0;
  for (const ImageSection& section : image_.sections) {
    if (!section.code) continue;
    const CodeScan scan = ScanCode(memory_, section.offset, section.size);
    // First, so that it runs before any other hook on the same instruction.
    for (const TrappedInstruction& found : scan.trapped) {
      if (found.kind != TrappedKind::Rdtsc) continue;
      // The address just after the read: a two-byte instruction at offset 0x100 gives base +
      // 0x102.
      const uint64_t next = uint64_t{base_} + found.offset + found.size;
      Check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&OnAfterCounterRead), this, next,
                        next),
            "hook a counter read");
    }
    for (const TrappedInstruction& found : scan.trapped) {
      // Trapped looks the instruction up by the address its hook reports, so this key and the
      // hook's range must be the same address.
      trapped_.emplace(base_ + found.offset, found);
      Check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&OnTrapped), this,
                        uint64_t{base_} + found.offset, uint64_t{base_} + found.offset),
            "hook an instruction");
    }
    for (const SpinLoop& spin : scan.spins) {
      // Keyed by the absolute address of the counter read, with the pause's address as the value;
      // the scan's offsets have the base added here.
      spins_.emplace(base_ + spin.rdtsc, Spin{base_ + spin.pause});
      for (uint32_t exit : spin.exits) {
        Check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&OnSpinExit), this,
                          uint64_t{base_} + exit, uint64_t{base_} + exit),
              "hook a spin's exit");
      }
    }
  }
  // Host code is caught wherever it runs: its pages are mapped as trap pages only when the image calls there.
  if (const HostMemory::Range* text = host_.Find(Address(reinterpret_cast<const void*>(&OnHostCode)))) {
    hostText_ = {text->begin, text->end - text->begin};
    // Hook ranges include their last address, while the range's end is exclusive, hence the -1.
    Check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&OnHostCode), this,
                      uint64_t{text->begin}, uint64_t{text->end} - 1),
          "hook host code");
  }
  // Limited to the image's own range, so blocks run on trap pages do not count towards
  // kQuietBlocks.
  Check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&OnBlock), this, uint64_t{base_},
                    uint64_t{base_} + mappedSize_ - 1),
        "hook the image's blocks");
  // For Unicorn a begin above the end (1, 0) means every address.
  Check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(&OnUnmapped), this, 1, 0),
        "hook unmapped memory");
  // Shares its callback with unmapped accesses; Unmapped tells the cases apart by the access type.
  Check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_WRITE_PROT | UC_HOOK_MEM_FETCH_PROT,
                    reinterpret_cast<void*>(&OnUnmapped), this, 1, 0),
        "hook protected memory");
  Check(uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&OnIn), this, 1, 0, UC_X86_INS_IN),
        "hook IN");
  Check(uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&OnOut), this, 1, 0, UC_X86_INS_OUT),
        "hook OUT");
  Check(
      uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&OnCpuid), this, 1, 0, UC_X86_INS_CPUID),
      "hook CPUID");
  Check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&OnInterrupt), this, 1, 0),
        "hook interrupts");
  Check(uc_hook_add(uc_, &hook, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(&OnInvalid), this, 1, 0),
        "hook invalid instructions");
}

// The emulator is closed before the memory it was given by pointer is unmapped, and the contexts
// are freed before the emulator they were taken from.
ImageEngine::~ImageEngine() {
  if (spinContext_ != nullptr) uc_context_free(spinContext_);
  for (uc_context* context : contexts_) uc_context_free(context);
  if (uc_ != nullptr) uc_close(uc_);
  munmap(memory_, mappedSize_);
  munmap(stack_, stackSize_);
  munmap(reinterpret_cast<void*>(uintptr_t{sentinel_}), kPage);
}

// The comparison covers the whole file, so any changed byte builds a new engine and ends the old
// one; a reference from an earlier call on this thread is then dead. If the constructor throws,
// nothing is kept and the next call tries again.
ImageEngine& ImageEngine::ForImage(const std::vector<uint8_t>& file) {
  static thread_local std::unique_ptr<ImageEngine> engine;
  if (!engine || engine->file_ != file) {
    engine.reset();  // its fixed addresses are free for the next one
    engine = std::make_unique<ImageEngine>(file);
  }
  return *engine;
}

// Brings an engine that may have run other boots back to its starting state. The machine must
// outlive the attachment, as the hooks reach it through machine_.
void ImageEngine::Attach(Machine& machine) {
  machine_ = &machine;
  tAttached = this;
  Foundation& foundation = machine.GetFoundation();
  machine.SetModuleCode(this);
  PlaceImage(file_, image_, base_, memory_);  // the image's data as the file has it, at every boot
  const Mapping arena{foundation.ArenaBase(), foundation.ArenaSize()};
  // An arena at the same place with the same size stays mapped from the last boot; it is mapped by
  // pointer, so its new contents are already visible.
  if (arena.begin != arena_.begin || arena.size != arena_.size) {
    if (arena_.size != 0) uc_mem_unmap(uc_, arena_.begin, arena_.size);
    // Cleared before the new mapping, so that if Check throws, the next Attach does not try to
    // unmap an arena that is not there.
    arena_ = {0, 0};
    Check(uc_mem_map_ptr(uc_, arena.begin, arena.size, UC_PROT_ALL,
                         reinterpret_cast<void*>(uintptr_t{arena.begin})),
          "map the simulated memory");
    arena_ = arena;
  }
  // The limit is the table's last byte: 256 gates of 8 bytes give 2048, so 2047.
  uc_x86_mmr idtr{0, foundation.IdtBase(), 256 * 8 - 1, 0};
  uc_reg_write(uc_, UC_X86_REG_IDTR, &idtr);
  SetRegister(UC_X86_REG_EFLAGS, machine.Eflags());
  pending_ = nullptr;
  // Fault keeps the first reason it is given, so one left from an earlier boot would hide this
  // boot's.
  fault_.clear();
  depth_ = 0;
  endedSpin_ = 0;
  quietBlocks_ = 0;
  counterPending_ = false;
  // Allows one new reading of the host's memory map, which may have changed since the last boot.
  host_.Renew();
  // Needs machine_ set above, since it asks the new machine about its windows and flash.
  RenewPages();
}

namespace {
bool HostPageMapped(uint32_t page) {
  // mincore fails for an address with nothing mapped. Only that matters here; whether the page is
  // resident is ignored.
  unsigned char resident = 0;
  return mincore(reinterpret_cast<void*>(uintptr_t{page}), kPage, &resident) == 0;
}
}  // namespace

// Pages mapped on demand survive from boot to boot where the new machine would still have them as
// the same kind. The others are unmapped, so that the next access misses and Unmapped sorts them
// afresh.
void ImageEngine::RenewPages() {
  std::vector<Page> kept;
  for (const Page& page : pages_) {
    bool keep = false;
    const uint8_t* flash = machine_->FlashBytes(page.address);
    // The first and last byte must lie kPage - 1 apart in the host's copy too; otherwise the page
    // is only partly flash, or not in one piece.
    const bool wholeFlash =
        flash != nullptr && machine_->FlashBytes(page.address + kPage - 1) == flash + kPage - 1;
    switch (page.kind) {
      case PageKind::HostData:
        // The page aliases host memory, so it must go once the host has unmapped it, or when a
        // window or flash now lies there.
        keep = HostPageMapped(page.address) && !machine_->MmioMapped(page.address) && flash == nullptr;
        break;
      case PageKind::Window:
        // Windows also stand in for addresses where nothing answers, so one stays valid when the
        // machine has no window there and the host has nothing mapped either.
        keep = flash == nullptr && (machine_->MmioMapped(page.address) || !HostPageMapped(page.address));
        break;
      case PageKind::Flash:
        keep = wholeFlash && !machine_->MmioMapped(page.address);
        // Flash pages hold a copy, unlike host data, so keeping one means filling it again.
        if (keep) uc_mem_write(uc_, page.address, flash, kPage);  // this boot's flash
        break;
    }
    if (keep) {
      kept.push_back(page);
    } else {
      uc_mem_unmap(uc_, page.address, kPage);
    }
  }
  pages_ = std::move(kept);
}

// Also works when the engine was never attached, as when a boot ends before the entry is run.
void ImageEngine::Detach() {
  offered_.clear();
  if (machine_ != nullptr) machine_->SetModuleCode(nullptr);
  machine_ = nullptr;
  tAttached = nullptr;
}

void ImageEngine::Watch(const CodeWatch* watch) {
  // Compares pointers only: a watch changed in place keeps its old hooks until another one, or
  // null, is set in between.
  if (watch == watch_) return;
  for (const size_t hook : watchHooks_) uc_hook_del(uc_, hook);
  watchHooks_.clear();
  watch_ = watch;
  for (const uint32_t offset : watch != nullptr ? watch->offsets : std::vector<uint32_t>{}) {
    // An offset outside the image is skipped without an error and is never reported.
    if (offset >= image_.imageSize) continue;
    uc_hook hook = 0;
    Check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&OnWatched), this,
                      uint64_t{base_} + offset, uint64_t{base_} + offset),
          "watch the image's code");
    watchHooks_.push_back(hook);
  }
  // Code translated before carries the hooks it was translated with.
  uc_ctl_flush_tlb(uc_);
}

// The entry point gets a null first argument and the address of the services table as its second.
EFI_STATUS ImageEngine::RunEntry() {
  return Call(base_ + image_.entryOffset,
              std::vector<uint32_t>{0, Address(machine_->GetFoundation().Services())});
}

uint32_t ImageEngine::Register(int reg) const {
  uint32_t value = 0;
  uc_reg_read(uc_, reg, &value);
  return value;
}

void ImageEngine::SetRegister(int reg, uint32_t value) {
  uc_reg_write(uc_, reg, &value);
}

// Calls a function of the image and returns its EAX. It may be entered again from a hook, when the
// host code the image called calls back into the image; depth_ tells the outermost call from such
// nested ones.
uint32_t ImageEngine::Call(uint32_t function, const std::vector<uint32_t>& arguments) {
  // With the stack at its fixed place the top is 0x0F80FFC0. A call with two arguments puts them
  // at 0x0F80FFB8 and 0x0F80FFBC and the return address at 0x0F80FFB4.
  const uint32_t stackTop = Address(stack_) + stackSize_ - 64;
  // A nested call runs below the frame of the image code that made the host call.
  uint32_t esp = depth_ == 0 ? stackTop : Register(UC_X86_REG_ESP) - 128;
  const uint32_t frame = 4 * static_cast<uint32_t>(arguments.size() + 1);
  if (esp - Address(stack_) < frame + 256 || esp > stackTop)
    machine_->EndBoot(Outcome::Fault, fmt::format("the image's stack is used up (esp {:#x})", esp));
  // Pushed from last to first, as the C calling convention wants, so the first argument ends up
  // right above the return address.
  for (size_t i = arguments.size(); i-- > 0;) {
    esp -= 4;
    std::memcpy(reinterpret_cast<void*>(uintptr_t{esp}), &arguments[i], 4);
  }
  esp -= 4;
  // The function's final return goes to the return page, which is also the address where
  // uc_emu_start is told to stop.
  std::memcpy(reinterpret_cast<void*>(uintptr_t{esp}), &sentinel_, 4);
  uc_context* saved = nullptr;
  if (depth_ > 0) {
    // One context for each level of nesting, made on first need and kept for later calls: depth 1
    // uses contexts_[0], depth 2 contexts_[1].
    while (contexts_.size() < static_cast<size_t>(depth_)) {
      contexts_.push_back(nullptr);
      uc_context_alloc(uc_, &contexts_.back());
    }
    saved = contexts_[depth_ - 1];
    uc_context_save(uc_, saved);
  }
  SetRegister(UC_X86_REG_ESP, esp);
  const uint32_t entryEsp = esp;
  ++depth_;
  const uc_err error = uc_emu_start(uc_, function, sentinel_, 0, 0);
  // EIP and EAX have to be read before the restore below, which puts the interrupted caller's
  // registers back.
  const uint32_t eip = Register(UC_X86_REG_EIP);
  --depth_;
  const uint32_t eax = Register(UC_X86_REG_EAX);
  if (saved != nullptr) uc_context_restore(uc_, saved);
  // An exception from a hook comes before anything else, because the emulator's own state after a
  // forced stop says nothing about the cause. In a nested call it travels on through the host code
  // to the outer Guard, which parks it again for the outer Call.
  if (pending_) {
    std::exception_ptr pending = pending_;
    // Cleared before rethrowing, so that a later call does not raise the same exception again.
    pending_ = nullptr;
    std::rethrow_exception(pending);
  }
  if (!fault_.empty()) machine_->EndBoot(Outcome::Fault, std::exchange(fault_, {}));
  if (error != UC_ERR_OK)
    machine_->EndBoot(Outcome::Fault, fmt::format("the image stopped at {:#x}: {}", eip, uc_strerror(error)));
  // The emulator can stop without an error and still not have reached the return page, in which
  // case EAX is no result.
  if (eip != sentinel_)
    machine_->EndBoot(Outcome::Fault, fmt::format("the image stopped at {:#x} before returning", eip));
  // Reached only after a normal return. The stack pointer passed is the one at entry, pointing at
  // the return address.
  if (watch_ != nullptr && watch_->returned) watch_->returned(entryEsp);
  return eax;
}

// Wraps the work of hooks that may throw. A C++ exception must not unwind through the emulator's C
// frames, so it is stored and the emulator asked to stop; the callback itself returns normally,
// with whatever result it had set so far.
template <typename Work>
void ImageEngine::Guard(Work&& work) {
  quietBlocks_ = 0;  // the image reached the platform
  try {
    work();
  } catch (...) {
    pending_ = std::current_exception();
    uc_emu_stop(uc_);
  }
}

void ImageEngine::Fault(std::string reason) {
  // Later faults are often consequences of the first, so only the first reason is kept.
  if (fault_.empty()) fault_ = std::move(reason);
  uc_emu_stop(uc_);
}

// --- Hooks
// ---------------------------------------------------------------------------------------------------

void ImageEngine::OnTrapped(uc_struct*, uint64_t address, uint32_t, void* self) {
  auto* engine = static_cast<ImageEngine*>(self);
  engine->Guard([&] { engine->Trapped(static_cast<uint32_t>(address)); });
}

// Runs before the trapped instruction. A plain return lets the emulator execute it as well, while
// a break leads to the end, where EIP is moved past it.
void ImageEngine::Trapped(uint32_t address) {
  const TrappedInstruction& found = trapped_.at(address);
  if (speculating_) {
    // A trial of a spin's check reached an instruction of the platform's: the trial ends there.
    pausedAt_ = address;
    uc_emu_stop(uc_);
    return;
  }
  // Coming back to the same counter read right after its spin was ended means the loop was not
  // left, and ending it again would go on forever. Any other trapped instruction shows that the
  // image has moved on.
  if (endedSpin_ != 0) {
    if (address == endedSpin_) {
      Fault(
          fmt::format("the image engine ended the spin at {:#x} on a bound its check does not use", address));
      return;
    }
    endedSpin_ = 0;
  }
  Machine& machine = *machine_;
  // RDTSC and RDMSR return their 64 bits in EDX:EAX: 0x112345678 gives EAX 0x12345678 and EDX 1.
  auto result64 = [&](uint64_t value) {
    SetRegister(UC_X86_REG_EAX, static_cast<uint32_t>(value));
    SetRegister(UC_X86_REG_EDX, static_cast<uint32_t>(value >> 32));
  };
  switch (found.kind) {
    case TrappedKind::Rdtsc:
      if (EndSpin(address, found.size)) return;
      // The instruction runs as it is; the hook on the next one gives it the platform's counter (setting
      // the instruction pointer from a hook costs the emulator far more than setting two registers).
      counterRead_ = machine.ReadTsc();
      counterPending_ = true;
      return;
    // The MSR instructions must not run in the emulator, whose registers are not the platform's,
    // so both are skipped once the machine has served them.
    case TrappedKind::Rdmsr:
      result64(machine.MsrRead(Register(UC_X86_REG_ECX)));
      break;
    case TrappedKind::Wrmsr:
      machine.MsrWrite(Register(UC_X86_REG_ECX),
                       uint64_t{Register(UC_X86_REG_EDX)} << 32 | Register(UC_X86_REG_EAX));
      break;
    case TrappedKind::Pause:
      machine.Pause();
      return;  // the emulator's pause does nothing
    case TrappedKind::Cli:
    case TrappedKind::Sti:
      machine.SetInterrupts(found.kind == TrappedKind::Sti);
      return;  // and it runs
    // Neither this case nor the next has a break: they rely on EndBoot not returning.
    case TrappedKind::Halt:
      machine.EndBoot(Outcome::Halted, fmt::format("the module halted the processor at {:#x}", address));
    case TrappedKind::DeadLoop:
      machine.EndBoot(Outcome::Halted, "the module entered its dead loop");
  }
  SetRegister(UC_X86_REG_EIP, address + found.size);
}

void ImageEngine::OnBlock(uc_struct*, uint64_t address, uint32_t, void* self) {
  auto* engine = static_cast<ImageEngine*>(self);
  // Guard sets the count back to zero whenever a hook reaches the platform, so only an unbroken
  // stretch of more than kQuietBlocks ends the boot.
  if (++engine->quietBlocks_ <= kQuietBlocks) return;
  engine->Fault(
      fmt::format("the image ran {} blocks of its code without reaching the platform (a loop that reads "
                  "no counter or port), the last at {:#x}",
                  kQuietBlocks, address));
}

void ImageEngine::OnHostCode(uc_struct*, uint64_t address, uint32_t, void* self) {
  auto* engine = static_cast<ImageEngine*>(self);
  engine->Guard([&] { engine->HostCall(static_cast<uint32_t>(address)); });
}

void ImageEngine::OnWatched(uc_struct*, uint64_t address, uint32_t, void* self) {
  auto* engine = static_cast<ImageEngine*>(self);
  // Code run as a trial of a spin's check is not real progress of the image and is not reported.
  if (engine->watch_ == nullptr || engine->speculating_) return;
  engine->Guard([&] {
    engine->watch_->reached(static_cast<uint32_t>(address) - engine->base_, engine->Register(UC_X86_REG_ESP));
  });
}

// Returning true makes the emulator retry the access on the page now mapped; false ends the run
// with an error. An exception inside leaves `mapped` false.
bool ImageEngine::OnUnmapped(uc_struct*, int type, uint64_t address, int size, int64_t, void* self) {
  auto* engine = static_cast<ImageEngine*>(self);
  bool mapped = false;
  engine->Guard([&] { mapped = engine->Unmapped(type, static_cast<uint32_t>(address), size); });
  return mapped;
}

// Decides what an address is when the emulator has no usable mapping for it, and maps its whole
// page on that first touch. The order of the tests sets the priority: memory handed to the image,
// device windows, flash, other host memory, and last an empty bus.
bool ImageEngine::Unmapped(int type, uint32_t address, int size) {
  const uint32_t page = PageOf(address);
  const uint32_t eip = Register(UC_X86_REG_EIP);
  switch (type) {
    case UC_MEM_FETCH_UNMAPPED:
    case UC_MEM_FETCH_PROT: {
      const HostMemory::Range* range = host_.Find(address);
      // A call into host code is accepted only on an unmapped page, in the program's own
      // executable file, and at an address that was offered. A protected page is already mapped as
      // something else, so it always faults.
      if (type == UC_MEM_FETCH_UNMAPPED && range != nullptr && range->executable && range->program &&
          Offered(address))
        return MapTrapPage(page);
      Fault(fmt::format("the image jumped to {:#x}, outside its mapped memory ({})", address,
                        range == nullptr    ? "nothing there"
                        : range->executable ? "host code the foundation did not hand it"
                                            : "host data"));
      return false;
    }
    case UC_MEM_READ_UNMAPPED:
    case UC_MEM_WRITE_UNMAPPED: {
      // What the foundation handed the image is memory wherever the host placed it, even inside a
      // window of the platform's (a heap that lies high in the address space, as under a sanitizer).
      if (Handed(address)) {
        // Host code is excluded even when it was handed over, and a write needs a writable range;
        // otherwise the address falls through to the tests below.
        const HostMemory::Range* range = host_.Find(address);
        if (range != nullptr && range->readable && !range->executable &&
            (type == UC_MEM_READ_UNMAPPED || range->writable))
          return MapHostData(page, range->writable);
      }
      // Then physical windows: the devices' registers and the flash are where the platform puts them.
      if (machine_->MmioMapped(address)) {
        MapMmioPage(page);
        return true;
      }
      if (type == UC_MEM_READ_UNMAPPED && MapFlashPage(page)) return true;
      const HostMemory::Range* range = host_.Find(address);
      if (range != nullptr && range->readable) {
        // Host memory the foundation or a module handed the image (a structure, an output buffer).
        if (!range->executable && (type == UC_MEM_READ_UNMAPPED || range->writable))
          return MapHostData(page, range->writable);
        Fault(fmt::format("the image {} {} bytes at {:#x} (at {:#x}), host {}",
                          type == UC_MEM_READ_UNMAPPED ? "read" : "wrote", size, address, eip,
                          range->executable ? "code" : "memory that is read-only"));
        return false;
      }
      // Nothing there: as on the bus, an access no device answers (reads give all ones).
      MapMmioPage(page);
      return true;
    }
    // The page is mapped, but without write permission, as flash copies, trap pages and read-only
    // host data are.
    case UC_MEM_WRITE_PROT:
      Fault(
          fmt::format("the image wrote {} bytes at {:#x} (at {:#x}), read-only memory", size, address, eip));
      return false;
    default:
      Fault(fmt::format("the image touched {:#x} (at {:#x}), outside its mapped memory", address, eip));
      return false;
  }
}

// Maps the page at its own host address, so what the image writes lands directly in the host's
// structure.
bool ImageEngine::MapHostData(uint32_t page, bool writable) {
  const uint32_t protection = writable ? UC_PROT_READ | UC_PROT_WRITE : UC_PROT_READ;
  if (uc_mem_map_ptr(uc_, page, kPage, protection, reinterpret_cast<void*>(uintptr_t{page})) != UC_ERR_OK)
    return false;
  pages_.push_back({page, PageKind::HostData});
  return true;
}

// The page belongs to the emulator and holds only return instructions, never the host's real code.
// It is not entered in pages_, so RenewPages leaves it mapped for later boots.
bool ImageEngine::MapTrapPage(uint32_t page) {
  if (uc_mem_map(uc_, page, kPage, UC_PROT_READ | UC_PROT_EXEC) != UC_ERR_OK) return false;
  static const std::vector<uint8_t> returns(kPage, kReturn);
  uc_mem_write(uc_, page, returns.data(), kPage);
  trapPages_.push_back(page);
  return true;
}

void ImageEngine::MapMmioPage(uint32_t page) {
  // The callbacks get an offset into the mapping, so the page's address takes the place of the
  // usual engine pointer as their user data, and they find the engine through tAttached.
  const uc_err error = uc_mmio_map(uc_, page, kPage, reinterpret_cast<uc_cb_mmio_read_t>(&OnMmioRead),
                                   reinterpret_cast<void*>(uintptr_t{page}),
                                   reinterpret_cast<uc_cb_mmio_write_t>(&OnMmioWrite),
                                   reinterpret_cast<void*>(uintptr_t{page}));
  if (error != UC_ERR_OK) {
    Fault(fmt::format("the CPU emulator could not map the window at {:#x}: {}", page, uc_strerror(error)));
    return;
  }
  pages_.push_back({page, PageKind::Window});
}

bool ImageEngine::MapFlashPage(uint32_t page) {
  const uint8_t* first = machine_->FlashBytes(page);
  if (first == nullptr) return false;
  const uint8_t* last = machine_->FlashBytes(page + kPage - 1);
  // A page that flash covers only in part is refused, since the copy below takes a full page from
  // `first`.
  if (last != first + kPage - 1) return false;
  if (uc_mem_map(uc_, page, kPage, UC_PROT_READ) != UC_ERR_OK) return false;
  // Copies the flash as it is at this moment; the copy is filled again only by RenewPages at the
  // next boot.
  uc_mem_write(uc_, page, first, kPage);
  pages_.push_back({page, PageKind::Flash});
  return true;
}

uint64_t ImageEngine::OnMmioRead(uc_struct*, uint64_t offset, unsigned size, void* page) {
  ImageEngine* engine = tAttached;
  const auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(page) + offset);
  uint64_t value = 0;
  engine->Guard([&] {
    // The machine is asked for 4 bytes at a time here: an 8-byte read at 0x1010 becomes reads at
    // 0x1010 and 0x1014, the second giving the high half.
    if (size == 8) {
      value = engine->machine_->MmioRead(address, 4) | uint64_t{engine->machine_->MmioRead(address + 4, 4)}
                                                           << 32;
    } else {
      value = engine->machine_->MmioRead(address, size);
    }
  });
  return value;
}

void ImageEngine::OnMmioWrite(uc_struct*, uint64_t offset, unsigned size, uint64_t value, void* page) {
  ImageEngine* engine = tAttached;
  const auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(page) + offset);
  engine->Guard([&] {
    if (size == 8) {
      // Low half first, then the high half at the next 4 bytes.
      engine->machine_->MmioWrite(address, 4, static_cast<uint32_t>(value));
      engine->machine_->MmioWrite(address + 4, 4, static_cast<uint32_t>(value >> 32));
    } else {
      engine->machine_->MmioWrite(address, size, static_cast<uint32_t>(value));
    }
  });
}

uint32_t ImageEngine::OnIn(uc_struct*, uint32_t port, int size, void* self) {
  auto* engine = static_cast<ImageEngine*>(self);
  uint32_t value = 0;
  // If the port read throws, the image sees 0, but the stop already requested keeps that value
  // from mattering.
  engine->Guard(
      [&] { value = engine->machine_->PortRead(static_cast<uint16_t>(port), static_cast<unsigned>(size)); });
  return value;
}

void ImageEngine::OnOut(uc_struct*, uint32_t port, int size, uint32_t value, void* self) {
  auto* engine = static_cast<ImageEngine*>(self);
  engine->Guard(
      [&] { engine->machine_->PortWrite(static_cast<uint16_t>(port), static_cast<unsigned>(size), value); });
}

int ImageEngine::OnCpuid(uc_struct*, void* self) {
  auto* engine = static_cast<ImageEngine*>(self);
  engine->Guard([&] {
    // Only the leaf in EAX selects the answer; ECX is not passed on.
    const auto registers = engine->machine_->Cpuid(engine->Register(UC_X86_REG_EAX));
    engine->SetRegister(UC_X86_REG_EAX, registers[0]);
    engine->SetRegister(UC_X86_REG_EBX, registers[1]);
    engine->SetRegister(UC_X86_REG_ECX, registers[2]);
    engine->SetRegister(UC_X86_REG_EDX, registers[3]);
  });
  return 1;  // the instruction's own work is done
}

// Exceptions and software interrupts are not delivered through the image's interrupt table: each
// one ends the run, with its vector number in the reason.
void ImageEngine::OnInterrupt(uc_struct*, uint32_t number, void* self) {
  auto* engine = static_cast<ImageEngine*>(self);
  engine->Fault(
      fmt::format("the image raised exception {} at {:#x}", number, engine->Register(UC_X86_REG_EIP)));
}

bool ImageEngine::OnInvalid(uc_struct*, void* self) {
  auto* engine = static_cast<ImageEngine*>(self);
  const uint32_t eip = engine->Register(UC_X86_REG_EIP);
  // Zeroed first, so the message still has defined bytes if the read below fails.
  uint8_t bytes[4] = {};
  uc_mem_read(engine->uc_, eip, bytes, sizeof(bytes));
  engine->Fault(fmt::format("the image ran an invalid instruction at {:#x} ({:02x} {:02x} {:02x} {:02x})",
                            eip, bytes[0], bytes[1], bytes[2], bytes[3]));
  return false;
}

}  // namespace sim

// The foundation's memory: the arenas at fixed addresses, pool and pages with fault injection.
#include "foundation/FoundationMemory.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "foundation/Foundation.h"
#include "machine/Machine.h"

// The linker's bounds of the program's own image.
extern "C" const char __executable_start[];
extern "C" const char _end[];

namespace sim {

std::atomic<bool> gCloseUnhanded{false};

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
    void* mapped =
        mmap(wanted, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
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

Foundation::Arena::~Arena() {
  Release();
}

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

void* Foundation::PlatformAllocate(uint32_t size, uint8_t fill) {
  return NewBlock(size, 8, fill);
}

bool Foundation::InsideAllocation(uint32_t address, uint32_t size) const {
  if (arena_.Released()) return false;
  for (const auto& block : blocks_) {
    if (address >= block.address && size <= block.size && address - block.address <= block.size - size)
      return true;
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
  return kShownStructuresBase +
         static_cast<uint32_t>(known - shownStructures_.begin()) * kShownStructureStride;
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
    hob = static_cast<uint8_t*>(
        AppendHob(EFI_HOB_TYPE_MEMORY_POOL, static_cast<uint16_t>(sizeof(EFI_HOB_GENERIC_HEADER) + body)));
  }
  if (hob == nullptr) {
    failed_.push_back({Allocation::Kind::Pool, size, ordinal});
    if (machine_.Tracing())
      machine_.Record(TraceKind::Service, 0, 0, EFI_OUT_OF_RESOURCES,
                      fmt::format("AllocatePool {:#x} failed", size));
    return EFI_OUT_OF_RESOURCES;
  }
  uint8_t* block = hob + sizeof(EFI_HOB_GENERIC_HEADER);
  std::memset(block, poolFill_, size);
  blocks_.push_back({static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block)), static_cast<uint32_t>(size)});
  poolUsed_ += size;
  const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block));
  allocations_.push_back(
      {Allocation::Kind::Pool, address, static_cast<uint32_t>(size), 0, machine_.NowNs(), ordinal, {}});
  if (machine_.Tracing())
    machine_.Record(TraceKind::Service, address, 0, EFI_SUCCESS, fmt::format("AllocatePool {:#x}", size));
  *buffer = block;
  return EFI_SUCCESS;
}

EFI_STATUS Foundation::ServiceAllocatePages(uint32_t memoryType, UINTN pages, EFI_PHYSICAL_ADDRESS* memory) {
  machine_.Advance(machine_.GetCosts().serviceNs);
  const uint32_t ordinal = requests_ + 1;
  if (memory == nullptr) return EFI_INVALID_PARAMETER;
  if (NextAllocationFails() || pages == 0 || pagesUsed_ + pages > pageBudget_) {
    failed_.push_back({Allocation::Kind::Pages, pages * kPageSize, ordinal});
    if (machine_.Tracing())
      machine_.Record(TraceKind::Service, 0, 0, EFI_OUT_OF_RESOURCES,
                      fmt::format("AllocatePages type={} pages={} failed", memoryType, pages));
    return EFI_OUT_OF_RESOURCES;
  }
  uint8_t* block = NewBlock(pages * kPageSize, kPageSize, poolFill_);
  pagesUsed_ += pages;
  const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block));
  allocations_.push_back(
      {Allocation::Kind::Pages, address, pages * kPageSize, memoryType, machine_.NowNs(), ordinal, {}});
  if (machine_.Tracing())
    machine_.Record(TraceKind::Service, address, 0, EFI_SUCCESS,
                    fmt::format("AllocatePages type={} pages={}", memoryType, pages));
  *memory = address;
  return EFI_SUCCESS;
}

void CloseUnhandedMemory(bool close) {
  gCloseUnhanded = close;
}

}  // namespace sim

// What the files of the foundation share (its services, PPIs, HOBs and memory): the simulated memory's
// place and red zones, and its poisoning under the address sanitizer. Private to foundation/.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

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

namespace sim {

inline constexpr uint32_t kPageSize = 4096;

inline constexpr uintptr_t kArenaFirstBase = 0x10000000;
inline constexpr uint32_t kArenaSize = 8u << 20;
inline constexpr uint32_t kRedZone = 64;

// Simulated memory the module was not handed is poisoned, so that the address sanitizer stops any access
// to it: always the red zones around each allocation; once CloseUnhandedMemory is on (the fuzz targets)
// also the arena's tail, the HOB list's free room after its end-of-list HOB, and what an arena's last boot
// opened, as soon as the next machine takes that arena (nothing may then read the earlier boot's memory).
extern std::atomic<bool> gCloseUnhanded;

inline void Poison(void* address, size_t size) {
#if defined(SIM_ASAN)
  ASAN_POISON_MEMORY_REGION(address, size);
#else
  (void)address, (void)size;
#endif
}
inline void Unpoison(void* address, size_t size) {
#if defined(SIM_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(address, size);
#else
  (void)address, (void)size;
#endif
}

}  // namespace sim

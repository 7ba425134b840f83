// The hardware-access facade. Module code reaches the processor, I/O ports, memory-mapped registers and the
// flash part only through these functions. Two backends implement them: inline assembly for the IA32 image
// (target/) and the simulated platform (sim/); the build selects one.
// Folder cpu/: the facade alone; includes nothing of the module, and everything above reaches hardware here.
#pragma once

#include <cstdint>

#pragma pack(push, 1)
// Image of the interrupt descriptor table register as SIDT stores it.
struct IdtRegister {
  uint16_t Limit;
  uint32_t Base;
};
#pragma pack(pop)
static_assert(sizeof(IdtRegister) == 6);
static_assert(__builtin_offsetof(IdtRegister, Limit) == 0);
static_assert(__builtin_offsetof(IdtRegister, Base) == 2);

constexpr uint32_t kEflagsInterruptEnable = 0x200;  // IF

// Kinds of timed wait, for MarkWaitBegin/MarkWaitEnd.
enum WaitKind : uint32_t {
  kWaitTscMeasurement = 1,  // the one-millisecond window against the ACPI timer
  kWaitDelay = 2,           // one DelayMicroseconds
  kWaitEcStatus = 3,        // one bounded poll of the embedded controller's status
};

extern "C" {

uint8_t IoRead8(uint16_t port);
uint16_t IoRead16(uint16_t port);
uint32_t IoRead32(uint16_t port);
void IoWrite8(uint16_t port, uint8_t value);
void IoWrite16(uint16_t port, uint16_t value);
void IoWrite32(uint16_t port, uint32_t value);

// Uncached memory-mapped register accesses; each call is exactly one bus access of its width.
uint8_t MmioRead8(uint32_t address);
uint16_t MmioRead16(uint32_t address);
uint32_t MmioRead32(uint32_t address);
void MmioWrite8(uint32_t address, uint8_t value);
void MmioWrite32(uint32_t address, uint32_t value);

uint64_t ReadMsr(uint32_t index);
void WriteMsr(uint32_t index, uint64_t value);

// CPUID with EAX = leaf; ECX is not loaded. Every output pointer must be valid.
void CpuidRaw(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);

uint64_t ReadTsc();
void CpuPause();
// Spins until the time-stamp counter reads above `target`: reads it, and pauses after every read that is
// not above. Exactly `while (ReadTsc() <= target) CpuPause();`, as one operation so that the simulated
// platform can give the loop's end without taking every turn.
void SpinUntilTscAbove(uint64_t target);
// Polls a 32-bit I/O port against a time bound, as one operation for the same reason:
//   for (;;) {
//     if (passed(IoRead32(port), context)) return true;
//     *tscNow = ReadTsc();
//     if (*tscNow - tscStart > tscBound) return false;
//     CpuPause();
//   }
bool PollIo32(uint16_t port, bool (*passed)(uint32_t value, const void* context), const void* context,
              uint64_t tscStart, uint64_t tscBound, uint64_t* tscNow);
// Waits for a device with at most `maxDelays` delays, reading it again after each one, as one operation so
// that the simulated platform can skip the turns in which the device's answers cannot change:
//   for (*delays = 0; *delays < maxDelays;) {
//     delay(context);
//     ++*delays;
//     if (probe(context)) return true;
//   }
//   return false;
// `probe` reads the device and decides; it and `delay` must do the same in every turn that reads the same.
bool PollAfterDelays(bool (*probe)(void* context), void (*delay)(void* context), void* context,
                     uint32_t maxDelays, uint32_t* delays);
void ReadIdtr(IdtRegister* idtr);
uint32_t ReadEflags();
void DisableInterrupts();
void EnableInterrupts();
[[noreturn]] void CpuDeadLoop();

// Marks the begin and end of a timed wait (a kind from WaitKind) so that the simulated platform can record
// how much virtual time each wait took. The IA32 backend does nothing.
void MarkWaitBegin(uint32_t kind);
void MarkWaitEnd(uint32_t kind);

// Pointer through which the module reads memory-mapped flash at a 32-bit physical address.
const uint8_t* FlashPointer(uint32_t physicalAddress);

}  // extern "C"

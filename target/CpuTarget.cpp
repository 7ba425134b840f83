// IA32 backend of the hardware-access facade: each routine is the one instruction it names.
#include "cpu/Cpu.h"

extern "C" {

// The "Nd" constraint lets a constant port up to 255 go into the instruction itself and puts any
// other in DX. Volatile keeps the read even when its value is unused.
uint8_t IoRead8(uint16_t port) {
  uint8_t value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(value) : "Nd"(port));
  return value;
}
uint16_t IoRead16(uint16_t port) {
  uint16_t value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(value) : "Nd"(port));
  return value;
}
uint32_t IoRead32(uint16_t port) {
  uint32_t value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(value) : "Nd"(port));
  return value;
}
void IoWrite8(uint16_t port, uint8_t value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(value), "Nd"(port));
}
void IoWrite16(uint16_t port, uint16_t value) {
  __asm__ __volatile__("outw %w0, %w1" : : "a"(value), "Nd"(port));
}
void IoWrite32(uint16_t port, uint32_t value) {
  __asm__ __volatile__("outl %0, %w1" : : "a"(value), "Nd"(port));
}

// The volatile access keeps the compiler from dropping or merging reads, which matters where a
// register changes by itself.
uint8_t MmioRead8(uint32_t address) {
  return *reinterpret_cast<volatile const uint8_t*>(address);
}
uint16_t MmioRead16(uint32_t address) {
  return *reinterpret_cast<volatile const uint16_t*>(address);
}
uint32_t MmioRead32(uint32_t address) {
  return *reinterpret_cast<volatile const uint32_t*>(address);
}
void MmioWrite8(uint32_t address, uint8_t value) {
  *reinterpret_cast<volatile uint8_t*>(address) = value;
}
void MmioWrite32(uint32_t address, uint32_t value) {
  *reinterpret_cast<volatile uint32_t*>(address) = value;
}

uint64_t ReadMsr(uint32_t index) {
  uint64_t value;
  // On IA32 "A" means the EDX:EAX pair, just where rdmsr leaves the two halves, so no shifting is
  // needed.
  __asm__ __volatile__("rdmsr" : "=A"(value) : "c"(index));
  return value;
}
void WriteMsr(uint32_t index, uint64_t value) {
  __asm__ __volatile__("wrmsr" : : "c"(index), "A"(value));
}

void CpuidRaw(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
  uint32_t a, b, c, d;
  __asm__ __volatile__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf));
  *eax = a;
  *ebx = b;
  *ecx = c;
  *edx = d;
}

uint64_t ReadTsc() {
  uint64_t value;
  __asm__ __volatile__("rdtsc" : "=A"(value));
  return value;
}
void CpuPause() {
  __asm__ __volatile__("pause");
}
// The end is strict: with a target of 1000 the loop leaves at 1001 or later.
void SpinUntilTscAbove(uint64_t target) {
  while (ReadTsc() <= target) CpuPause();
}
bool PollIo32(uint16_t port, bool (*passed)(uint32_t value, const void* context), const void* context,
              uint64_t tscStart, uint64_t tscBound, uint64_t* tscNow) {
  // The port is read before the clock, so even a bound of 0 gets one test, and *tscNow stays
  // unwritten if that test passes. With start 1000 and bound 500, a failed test at 1500 goes on
  // and one at 1501 gives up.
  for (;;) {
    if (passed(IoRead32(port), context)) return true;
    *tscNow = ReadTsc();
    if (*tscNow - tscStart > tscBound) return false;
    CpuPause();
  }
}
bool PollAfterDelays(bool (*probe)(void* context), void (*delay)(void* context), void* context,
                     uint32_t maxDelays, uint32_t* delays) {
  // Each probe follows a delay, so a maxDelays of 0 returns false without probing. A pass on the
  // second probe leaves *delays at 2.
  for (*delays = 0; *delays < maxDelays;) {
    delay(context);
    ++*delays;
    if (probe(context)) return true;
  }
  return false;
}
void ReadIdtr(IdtRegister* idtr) {
  __asm__ __volatile__("sidt %0" : "=m"(*idtr));
}
uint32_t ReadEflags() {
  uint32_t flags;
  __asm__ __volatile__("pushfl; popl %0" : "=r"(flags));
  return flags;
}
void DisableInterrupts() {
  // The memory clobber stops the compiler from moving memory accesses across this point, out of
  // the section that runs with interrupts off.
  __asm__ __volatile__("cli" : : : "memory");
}
void EnableInterrupts() {
  __asm__ __volatile__("sti" : : : "memory");
}
void MarkWaitBegin(uint32_t) {}
void MarkWaitEnd(uint32_t) {}

void CpuDeadLoop() {
  // The empty volatile asm counts as a side effect, so the compiler cannot assume that the loop
  // ends and remove it.
  for (;;) __asm__ __volatile__("" : : : "memory");
}

// The physical address is used as the pointer itself, so the flash must be mapped there one to
// one.
const uint8_t* FlashPointer(uint32_t physicalAddress) {
  return reinterpret_cast<const uint8_t*>(physicalAddress);
}

}  // extern "C"

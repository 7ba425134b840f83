// Host backend of the hardware-access facade: every operation goes to the active simulated machine.
#include "cpu/Cpu.h"
#include "foundation/Foundation.h"
#include "machine/Machine.h"

using sim::Machine;

extern "C" {

// The second argument of the port and MMIO calls is the access width in bytes. The narrow reads
// cast the machine's result down to that width.
uint8_t IoRead8(uint16_t port) {
  return static_cast<uint8_t>(Machine::Active().PortRead(port, 1));
}
uint16_t IoRead16(uint16_t port) {
  return static_cast<uint16_t>(Machine::Active().PortRead(port, 2));
}
uint32_t IoRead32(uint16_t port) {
  return Machine::Active().PortRead(port, 4);
}
void IoWrite8(uint16_t port, uint8_t value) {
  Machine::Active().PortWrite(port, 1, value);
}
void IoWrite16(uint16_t port, uint16_t value) {
  Machine::Active().PortWrite(port, 2, value);
}
void IoWrite32(uint16_t port, uint32_t value) {
  Machine::Active().PortWrite(port, 4, value);
}

uint8_t MmioRead8(uint32_t address) {
  return static_cast<uint8_t>(Machine::Active().MmioRead(address, 1));
}
uint16_t MmioRead16(uint32_t address) {
  return static_cast<uint16_t>(Machine::Active().MmioRead(address, 2));
}
uint32_t MmioRead32(uint32_t address) {
  return Machine::Active().MmioRead(address, 4);
}
void MmioWrite8(uint32_t address, uint8_t value) {
  Machine::Active().MmioWrite(address, 1, value);
}
void MmioWrite32(uint32_t address, uint32_t value) {
  Machine::Active().MmioWrite(address, 4, value);
}

uint64_t ReadMsr(uint32_t index) {
  return Machine::Active().MsrRead(index);
}
void WriteMsr(uint32_t index, uint64_t value) {
  Machine::Active().MsrWrite(index, value);
}

// Takes a leaf but no subleaf, and writes all four outputs without a check, so none of the
// pointers may be null.
void CpuidRaw(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
  const auto registers = Machine::Active().Cpuid(leaf);
  *eax = registers[0];
  *ebx = registers[1];
  *ecx = registers[2];
  *edx = registers[3];
}

uint64_t ReadTsc() {
  return Machine::Active().ReadTsc();
}
void CpuPause() {
  Machine::Active().Pause();
}
// The wait is handed over whole instead of as single TSC reads, which leaves it to the machine how
// the turns are taken; see spinEveryTurn in BootOptions.
void SpinUntilTscAbove(uint64_t target) {
  Machine::Active().SpinUntilTscAbove(target);
}
// The predicate runs on the host with the caller's `context`, which must stay valid until the call
// returns.
bool PollIo32(uint16_t port, bool (*passed)(uint32_t value, const void* context), const void* context,
              uint64_t tscStart, uint64_t tscBound, uint64_t* tscNow) {
  return Machine::Active().PollIo32(port, passed, context, tscStart, tscBound, tscNow);
}

bool PollAfterDelays(bool (*probe)(void* context), void (*delay)(void* context), void* context,
                     uint32_t maxDelays, uint32_t* delays) {
  return Machine::Active().PollAfterDelays(probe, delay, context, maxDelays, delays);
}

void ReadIdtr(IdtRegister* idtr) {
  // An IDT limit is the offset of the last valid byte, not the size: 256 gates of 8 bytes take
  // 2048 bytes, so 2047.
  idtr->Limit = 256 * 8 - 1;
  idtr->Base = Machine::Active().GetFoundation().IdtBase();
}

uint32_t ReadEflags() {
  return Machine::Active().Eflags();
}
void DisableInterrupts() {
  Machine::Active().SetInterrupts(false);
}
void EnableInterrupts() {
  Machine::Active().SetInterrupts(true);
}

void MarkWaitBegin(uint32_t kind) {
  Machine::Active().BeginWait(kind);
}
void MarkWaitEnd(uint32_t kind) {
  Machine::Active().EndWait(kind);
}

// A real dead loop would never hand control back to Boot, so it is turned into the end of the
// boot, with the outcome Halted.
void CpuDeadLoop() {
  Machine::Active().EndBoot(sim::Outcome::Halted, "the module entered its dead loop");
}

// Reads made through the returned pointer are plain host memory reads and do not pass through
// MmioRead.
const uint8_t* FlashPointer(uint32_t physicalAddress) {
  return Machine::Active().FlashPointer(physicalAddress);
}

}  // extern "C"

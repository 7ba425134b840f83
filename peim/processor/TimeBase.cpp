#include "processor/TimeBase.h"

#include "cpu/Cpu.h"
#include "services/Guids.h"
#include "services/PlatformServices.h"
#include "support/MemoryHelpers.h"

namespace {

// Legacy configuration access to the power-management function 0:31:2.
constexpr uint16_t kPciAddressPort = 0xCF8;
constexpr uint16_t kPciDataPort = 0xCFC;
constexpr uint32_t kAcpiBaseAddress = 0x8000FA40;     // register 0x40, 16-bit
constexpr uint32_t kAcpiControlAddress = 0x8000FA44;  // register 0x44, 8-bit
constexpr uint8_t kAcpiDecodeEnable = 0x80;
constexpr uint16_t kAcpiBaseValue = 0x1800;
constexpr uint16_t kAcpiBaseAddressMask = 0xFFFC;  // bits 1..0 are not part of the I/O address
constexpr uint16_t kPmTimerOffset = 8;

// 3579 ticks of the 3.579545 MHz timer: about one millisecond; the window is scaled by 1000 to a second.
constexpr uint32_t kPmTimerTicksPerWindow = 0xDFB;
constexpr uint32_t kWindowsPerSecond = 1000;
constexpr uint32_t kPmTimerPassedBit = 0x800000;  // bit 23 of (target - now): the 24-bit timer is past target

// A timer that never reaches its target (not decoded, or stopped) must not hang the boot. A real
// one-millisecond window spans at most a few million TSC ticks even on the fastest parts; 0x4000000
// (about 67 million) ticks is far beyond that, yet only some 28 ms of a 2.4 GHz processor.
constexpr uint64_t kMeasurementTscBound = 0x4000000;
// The frequency assumed when the timer gave no measurement. It is chosen high so that every delay built
// on it lasts at least as long as asked on any processor up to 4 GHz. It is cached under a name of its own
// (kAssumedTscFrequencyHobGuid): later stages read the frequency HOB as a measurement and must measure for
// themselves, while this module finds its own cache, so that a dead timer costs one bounded wait per boot.
constexpr uint64_t kFallbackTscFrequency = 4'000'000'000ull;

constexpr uint32_t kMicrosecondsPerSecond = 1'000'000;

// A rate another module left in a time-base HOB is taken only when an IA32 client processor's counter can
// run at it. The counter runs at the reference clock (100 or 133 MHz) times a ratio: the nominal ratio when
// it is invariant, the current one on older parts; that gives about 0.4 GHz (the lowest ratios) to some
// 5 GHz. The range keeps a margin on either side: no counter runs below its reference clock, and 10 GHz is
// twice the fastest. Outside it (0 or 1 would end every wait at once, 2^64-1 make a 15 us delay last hours)
// the HOB is passed over as if it were not there.
constexpr uint64_t kLowestPlausibleTscFrequency = 100'000'000ull;
constexpr uint64_t kHighestPlausibleTscFrequency = 10'000'000'000ull;

// One interrupt-masked configuration access: the previous address latch and interrupt state come back.
struct ConfigWindow {
  uint32_t Flags;
  uint32_t SavedAddress;
};

ConfigWindow OpenConfigWindow(uint32_t address) {
  ConfigWindow window;
  window.Flags = ReadEflags();
  DisableInterrupts();
  window.SavedAddress = IoRead32(kPciAddressPort);
  IoWrite32(kPciAddressPort, address);
  return window;
}

void CloseConfigWindow(const ConfigWindow& window) {
  IoWrite32(kPciAddressPort, window.SavedAddress);
  if ((window.Flags & kEflagsInterruptEnable) != 0) {
    EnableInterrupts();
  } else {
    DisableInterrupts();
  }
}

// The read-modify-write of the control byte happens inside one masked window.
void EnableAcpiDecode() {
  const ConfigWindow window = OpenConfigWindow(kAcpiControlAddress);
  const uint8_t control = IoRead8(kPciDataPort);
  IoWrite8(kPciDataPort, static_cast<uint8_t>(control | kAcpiDecodeEnable));
  CloseConfigWindow(window);
}

// The test on bit 23 of the difference stays right when the 24-bit timer wraps inside the window.
bool PmTimerPassed(uint32_t value, const void* target) {
  return ((*static_cast<const uint32_t*>(target) - value) & kPmTimerPassedBit) != 0;
}

}  // namespace

uint8_t ReadAcpiControl() {
  const ConfigWindow window = OpenConfigWindow(kAcpiControlAddress);
  const uint8_t control = IoRead8(kPciDataPort);
  CloseConfigWindow(window);
  return control;
}

uint16_t ReadAcpiBase() {
  const ConfigWindow window = OpenConfigWindow(kAcpiBaseAddress);
  const uint16_t base = IoRead16(kPciDataPort);
  CloseConfigWindow(window);
  return base;
}

uint16_t WriteAcpiBase() {
  const ConfigWindow window = OpenConfigWindow(kAcpiBaseAddress);
  IoWrite16(kPciDataPort, kAcpiBaseValue);
  CloseConfigWindow(window);
  return kAcpiBaseValue;
}

namespace {

// The timer port, with the ACPI I/O range decoded first when it is not.
uint16_t PmTimerPort() {
  if ((ReadAcpiControl() & kAcpiDecodeEnable) == 0) {
    WriteAcpiBase();
    EnableAcpiDecode();
  }
  return static_cast<uint16_t>((ReadAcpiBase() & kAcpiBaseAddressMask) + kPmTimerOffset);
}

// One millisecond window of the timer against the TSC; false, with the fallback, when the timer never
// reached the end of the window.
bool MeasureWindow(uint64_t* frequency) {
  const uint16_t timerPort = PmTimerPort();
  MarkWaitBegin(kWaitTscMeasurement);
  const uint32_t target = IoRead32(timerPort) + kPmTimerTicksPerWindow;
  const uint64_t start = ReadTsc();
  uint64_t now = start;
  const bool passed = PollIo32(timerPort, PmTimerPassed, &target, start, kMeasurementTscBound, &now);
  const uint64_t end = passed ? ReadTsc() : now;
  MarkWaitEnd(kWaitTscMeasurement);
  *frequency = passed ? (end - start) * kWindowsPerSecond : kFallbackTscFrequency;
  return passed;
}

bool PlausibleTscFrequency(const uint8_t* data) {
  const uint64_t frequency = ReadUnaligned32(data) | static_cast<uint64_t>(ReadUnaligned32(data + 4)) << 32;
  return frequency - kLowestPlausibleTscFrequency <=
         kHighestPlausibleTscFrequency - kLowestPlausibleTscFrequency;
}

// The frequency from the cache, or measured into a new one. The room for the cache is taken before the
// measurement: when there is none, nothing is measured and the fallback rate serves (every delay lasts at
// least what it asks), so that a full HOB space does not cost a measurement on every delay; the module has
// no writable memory of its own to keep a measurement in. A walk cut short by a malformed HOB would never
// reach a cache made now (it lands at the list's end), so the fallback serves then too, for the same reason.
uint64_t CachedTscFrequency() {
  uint64_t frequency = kFallbackTscFrequency;
  bool cutShort = false;
  const auto* hob = static_cast<const uint8_t*>(
      FindGuidHobData(&kTscFrequencyHobGuid, sizeof(frequency), &cutShort, PlausibleTscFrequency));
  if (hob == nullptr) {
    hob = static_cast<const uint8_t*>(
        FindGuidHobData(&kAssumedTscFrequencyHobGuid, sizeof(frequency), &cutShort, PlausibleTscFrequency));
  }
  if (hob != nullptr) {
    CopyBytes(&frequency, hob + kTscFrequencyHobValueOffset, sizeof(frequency));
    return frequency;
  }
  if (cutShort) return frequency;
  auto* created = static_cast<uint8_t*>(CreateGuidExtensionHob(kTscFrequencyHobLength));
  if (created == nullptr) return frequency;
  const EFI_GUID* name = MeasureWindow(&frequency) ? &kTscFrequencyHobGuid : &kAssumedTscFrequencyHobGuid;
  CopyBytes(created + offsetof(EFI_HOB_GUID_TYPE, Name), name, sizeof(*name));
  CopyBytes(created + kTscFrequencyHobValueOffset, &frequency, sizeof(frequency));
  return frequency;
}

}  // namespace

uint64_t MeasureTscFrequency() {
  uint64_t frequency = 0;
  MeasureWindow(&frequency);
  return frequency;
}

uint64_t TscFrequency() {
  return CachedTscFrequency();
}

void WaitTscTicks(uint64_t ticks) {
  SpinUntilTscAbove(ReadTsc() + ticks);
}

uint32_t DelayMicroseconds(uint32_t microseconds) {
  MarkWaitBegin(kWaitDelay);
  const uint64_t frequency = TscFrequency();
  uint32_t remainder = 0;
  WaitTscTicks(
      DivideU64ByU32(static_cast<uint64_t>(microseconds) * frequency, kMicrosecondsPerSecond, &remainder));
  MarkWaitEnd(kWaitDelay);
  return microseconds;
}

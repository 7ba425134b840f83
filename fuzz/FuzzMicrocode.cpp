// The flash microcode region: whatever was written into flash is read in place by the locator. The first
// input byte chooses the form. Even: the rest of the input is the start of the region, erased flash after it.
// Odd: the rest is a list of patch headers, 24 input bytes each, programmed at 2 KiB slots of an erased
// region, with switches that make the processor's signature, a loadable revision and an extended signature
// table likely, so that the search reaches matches, copies and the tables' bounds.
#include "FuzzBoot.h"
#include "devices/MicrocodeFlash.h"
#include "processor/Microcode.h"

namespace {

constexpr uint32_t kProcessorSignature = 0x000506E3;  // the default platform's CPUID leaf 1 EAX
constexpr uint32_t kPlatformMask = 1u << 1;           // its platform id 1

void Put32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  if (offset + 4 > bytes.size()) return;
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

std::vector<uint8_t> StructuredRegion(fuzz::InputReader& input) {
  std::vector<uint8_t> region(kMicrocodeRegionSize, 0xFF);
  while (input.Remaining() >= 24) {
    const uint32_t slot = input.Word() % (kMicrocodeRegionSize / kMicrocodeAlignment);
    const uint8_t switches = input.Byte();
    const uint8_t flags = input.Byte();
    const uint32_t revision = input.Dword();
    const uint32_t dataSize = input.Dword();
    const uint32_t totalSize = input.Dword();
    const uint32_t entryCount = input.Dword();
    const uint32_t signature = input.Dword();
    const size_t at = static_cast<size_t>(slot) * kMicrocodeAlignment;
    std::fill(region.begin() + at, region.begin() + at + sizeof(MicrocodePatchHeader), 0);
    Put32(region, at + 0x00, (switches & 1) != 0 ? 1 : switches >> 4);
    Put32(region, at + 0x04, (switches & 2) != 0 ? 0xC7 + (revision & 0xFF) : revision);
    Put32(region, at + 0x0C, (switches & 4) != 0 ? kProcessorSignature : signature);
    Put32(region, at + 0x18, (switches & 8) != 0 ? kPlatformMask : flags);
    // Sizes near the interesting scale: a few KiB, or as they come.
    Put32(region, at + 0x1C, (switches & 0x10) != 0 ? dataSize % 0x4000 : dataSize);
    Put32(region, at + 0x20, (switches & 0x20) != 0 ? totalSize % 0x21000 : totalSize);
    if ((switches & 0x40) != 0) {
      // An extended table after the data, with one entry naming this processor.
      const size_t table = at + sizeof(MicrocodePatchHeader) + dataSize % 0x4000;
      Put32(region, table, entryCount % 64);
      Put32(region, table + 20, kProcessorSignature);
      Put32(region, table + 24, kPlatformMask);
    }
  }
  return region;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMicrocodeRegionSize + 1) return 0;
  fuzz::InputReader input(data, size);
  const bool structured = (input.Byte() & 1) != 0;
  const std::vector<uint8_t> bytes = structured ? StructuredRegion(input) : input.Rest();
  const auto result = fuzz::BootWith([&](sim::Machine& machine) {
    auto* region = machine.Find<sim::MicrocodeRegion>();
    // Erase what the description placed, then program the fuzzed bytes.
    region->Program(0, std::vector<uint8_t>(kMicrocodeRegionSize, 0xFF));
    region->Program(0, bytes);
  });
  // The locator makes no timed wait of its own.
  fuzz::CheckInvariants(result, fuzz::kPassAllowanceNs);
  return 0;
}

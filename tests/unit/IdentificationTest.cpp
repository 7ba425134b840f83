/*
 * Tests the processor identification routines on a simulated machine whose CPUID leaf 1 values and
 * host bridge device id are chosen by the test. Tables pair these inputs with the expected package
 * class, signature and stepping. The machine's recorded events are then counted to check which
 * CPUID executions and config space reads the routines really made.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "MachineFixture.h"
#include "devices/PciConfigSpace.h"
#include "processor/Identification.h"

namespace {

// Only EAX matters to the tests that use this; the small values for the other three registers are
// fillers.
test::PlatformBuilder WithLeaf1Eax(uint32_t eax) {
  return test::PlatformBuilder::Default().Set("cpu.cpuid1", fmt::format("[{:#x}, 0x1, 0x2, 0x3]", eax));
}

// Writes the two bytes at config offset 2 of device 0:0.0 directly in the machine's config space.
// The machine must already exist, so call this after building the fixture and before running the
// routine that reads the id.
void SetHostBridgeDeviceId(sim::Machine& machine, uint16_t deviceId) {
  machine.Find<sim::PciConfigSpace>()->Write({0, 0, 0}, 0x02, 2, deviceId);
}

size_t CountEvents(const sim::Machine& machine, sim::TraceKind kind, uint32_t address) {
  size_t count = 0;
  // The comparison yields 0 or 1, so each event that matches both kind and address adds one.
  for (const auto& event : machine.Events()) count += event.kind == kind && event.address == address;
  return count;
}

}  // namespace

// Class 4 is the answer for a pair that matches no known one. The signature is EAX with the mask
// 0x0FFF0FF0 applied, so 0xF00436EF becomes 0x406E0 and gives the same class as 0x406E3, while
// 0x146E3 becomes 0x106E0 and falls to class 4.
TEST(Identification, PackageClassComesFromSignatureAndHostBridgeTogether) {
  struct Case {
    uint32_t eax;
    uint16_t deviceId;
    uint8_t packageClass;
  };
  const Case cases[] = {
      // Every known pair.
      {0x406E3, 0x1904, 0},
      {0x406E3, 0x190C, 2},
      {0x406E3, 0x1924, 2},
      {0x506E3, 0x190F, 1},
      {0x506E3, 0x191F, 1},
      {0x506E3, 0x1900, 3},
      {0x506E3, 0x1908, 3},
      {0x506E3, 0x1910, 3},
      {0x506E3, 0x1918, 3},
      // A device id known only with the other signature.
      {0x406E3, 0x1900, 4},
      {0x406E3, 0x1910, 4},
      {0x506E3, 0x1904, 4},
      {0x506E3, 0x190C, 4},
      // Near misses of the device id.
      {0x506E3, 0x1911, 4},
      {0x406E3, 0x1905, 4},
      {0x506E3, 0xFFFF, 4},
      // Stepping, processor type and reserved bits 31..28 do not change the signature.
      {0xF00436EF, 0x1904, 0},
      {0x500536E0, 0x1918, 3},
      // Extended family, extended model, family and model do.
      {0x146E3, 0x1904, 4},
      {0x306E3, 0x1904, 4},
      {0x416E3, 0x1904, 0},  // bit 12 is the processor type
      {0x406F3, 0x1904, 4},
      {0x405E3, 0x1904, 4},
      {0x906E3, 0x1910, 4},
      {0x000, 0xFFFF, 4},
  };
  for (const Case& c : cases) {
    // The EAX value is part of the platform description, so each case needs a machine of its own.
    test::MachineFixture fixture(WithLeaf1Eax(c.eax));
    SetHostBridgeDeviceId(fixture.Machine(), c.deviceId);
    EXPECT_EQ(fixture.Run([] { return ClassifyPackage(); }), c.packageClass)
        << fmt::format("eax {:#x}, device id {:#x}", c.eax, c.deviceId);
  }
}

TEST(Identification, PackageClassReadsTheHostBridgeWhateverTheSignature) {
  for (uint32_t eax : {0x506E3u, 0x906E3u}) {
    test::MachineFixture fixture(WithLeaf1Eax(eax));
    fixture.Run([] { return ClassifyPackage(); });
    // 0xE0000002 is where the device id of 0:0.0 appears in memory-mapped config space. 0x906E3
    // belongs to no known pair, yet the read must still happen exactly once.
    EXPECT_EQ(CountEvents(fixture.Machine(), sim::TraceKind::MmioRead, 0xE0000002), 1u) << std::hex << eax;
    EXPECT_EQ(CountEvents(fixture.Machine(), sim::TraceKind::Cpuid, 1), 1u);
  }
}

TEST(Identification, SignatureKeepsFamilyAndModelAndSteppingIsTheLowNibble) {
  struct Case {
    uint32_t eax;
    uint32_t signature;
    uint32_t stepping;
  };
  // The all-ones input exposes the whole mask, 0x0FFF0FF0. 0x0000F00F has bits only in the
  // processor type, reserved and stepping fields, so its signature is 0 and its stepping 0xF.
  const Case cases[] = {
      {0x000506E3, 0x506E0, 3},      {0x000406E9, 0x406E0, 9},    {0xF00436EF, 0x406E0, 0xF},
      {0xFFFFFFFF, 0x0FFF0FF0, 0xF}, {0x0FFF0FF0, 0x0FFF0FF0, 0}, {0x0000F00F, 0, 0xF},
  };
  for (const Case& c : cases) {
    test::MachineFixture fixture(WithLeaf1Eax(c.eax));
    EXPECT_EQ(fixture.Run([] { return ProcessorSignature(); }), c.signature) << std::hex << c.eax;
    EXPECT_EQ(fixture.Run([] { return ProcessorStepping(); }), c.stepping) << std::hex << c.eax;
    // Nothing is cached: each query executes CPUID.
    EXPECT_EQ(CountEvents(fixture.Machine(), sim::TraceKind::Cpuid, 1), 2u);
  }
}

TEST(Identification, CpuidLeaf1StoresOnlyThroughTheOutputsItIsGiven) {
  const uint32_t registers[4] = {0x506E3, 0x00100800, 0x7FFAFBBF, 0xBFEBFBFF};
  const auto platform = test::PlatformBuilder::Default().Set(
      "cpu.cpuid1",
      fmt::format("[{:#x}, {:#x}, {:#x}, {:#x}]", registers[0], registers[1], registers[2], registers[3]));
  test::MachineFixture fixture(platform);
  // Bit i of wanted decides whether output i gets a pointer or null, so the loop covers all 16
  // combinations. With wanted = 5, outputs 0 and 2 must receive their registers, and outputs 1 and
  // 3 must keep 0xDEADBEEF.
  for (unsigned wanted = 0; wanted < 16; ++wanted) {
    uint32_t outputs[4] = {0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF};
    uint32_t* pointers[4];
    for (unsigned i = 0; i < 4; ++i) pointers[i] = (wanted >> i) & 1 ? &outputs[i] : nullptr;
    EXPECT_EQ(fixture.Run([&] { return CpuidLeaf1(pointers[0], pointers[1], pointers[2], pointers[3]); }),
              1u);
    for (unsigned i = 0; i < 4; ++i) {
      EXPECT_EQ(outputs[i], (wanted >> i) & 1 ? registers[i] : 0xDEADBEEF)
          << "outputs " << wanted << " register " << i;
    }
  }
  // Even with no output wanted the instruction runs (it latches the microcode revision).
  EXPECT_EQ(CountEvents(fixture.Machine(), sim::TraceKind::Cpuid, 1), 16u);
}

/*
 * Exercises a simulated register window whose base address comes from dword 0x48 of the PCI
 * function at 0:0.0. Each test puts that dword into a platform description, starts a machine from
 * it, reads or writes through the Mmio helpers and compares the results with the expected values
 * or the device's JSON report.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "MachineFixture.h"
#include "cpu/Cpu.h"

namespace {

test::PlatformBuilder WithWindowBase(uint32_t register48) {
  return test::PlatformBuilder::Default().Set(
      "pci.function",
      fmt::format("[{{ address = '0:0.0', device_id = 0x1910, dwords = {{ 0x48 = {:#x} }} }}]", register48));
}

// Leaves the report null if no device carries that name.
nlohmann::json WindowReport(const sim::Machine& machine) {
  nlohmann::json report;
  for (const auto& device : machine.Devices()) {
    if (device->Name() == "host_bridge_window") device->Report(report);
  }
  return report;
}

}  // namespace

TEST(HostBridgeWindow, RegistersSitAtTheBaseInRegister48WithoutItsEnableBit) {
  auto platform = WithWindowBase(0xFED18001);
  platform.Set("host_bridge_window.dwords.0x5DA8", 0x0000'0008)
      .Set("host_bridge_window.dwords.0x10", 0x1234'5678);
  test::MachineFixture fixture(platform);
  EXPECT_EQ(MmioRead32(0xFED18000 + 0x5DA8), 0x8u);
  EXPECT_EQ(MmioRead32(0xFED18000 + 0x10), 0x12345678u);
  // The dword is little-endian, 78 56 34 12 from offset 0x10, so offset 0x12 holds 0x34.
  EXPECT_EQ(MmioRead8(0xFED18000 + 0x12), 0x34u);
  EXPECT_EQ(MmioRead32(0xFED18000 + 0x5DAC), 0u);  // not listed: 0
  EXPECT_EQ(WindowReport(fixture.Machine())["base"], "0xfed18000");
}

TEST(HostBridgeWindow, WritesLandInTheRegisterAndAreReported) {
  test::MachineFixture fixture(WithWindowBase(0xFED10001));
  MmioWrite32(0xFED10000 + 0x5DA8, 0xA5A5'0000);
  // Replaces only the low byte of 0xA5A50000 and is reported as a second write.
  MmioWrite8(0xFED10000 + 0x5DA8, 0x08);
  EXPECT_EQ(MmioRead32(0xFED10000 + 0x5DA8), 0xA5A5'0008u);
  const auto report = WindowReport(fixture.Machine());
  ASSERT_EQ(report["writes"].size(), 2u);
  EXPECT_EQ(report["writes"][1]["offset"], "0x5da8");
  EXPECT_EQ(report["writes"][1]["width"], 1);
}

TEST(HostBridgeWindow, NoBaseProgrammedMeansNoWindow) {
  // Bit 0 is set but the base is zero, so the read finds no register and returns all ones.
  test::MachineFixture fixture(WithWindowBase(0x1));
  EXPECT_EQ(MmioRead32(0x5DA8), 0xFFFFFFFFu);
  EXPECT_EQ(WindowReport(fixture.Machine())["mapped"], false);
}

TEST(HostBridgeWindow, RegistersMustBeDwordsInsideTheWindow) {
  // 0x5DA9 is not a multiple of four; 0x8000 is aligned but outside the window.
  for (const char* key : {"host_bridge_window.dwords.0x5DA9", "host_bridge_window.dwords.0x8000"}) {
    EXPECT_THROW(sim::Machine(test::PlatformBuilder::Default().Set(key, 1).Build()), sim::ConfigError) << key;
  }
}

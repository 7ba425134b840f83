// A small platform description whose processor and host-bridge facts a test chooses: the CPUID signature,
// the host bridge's device id, whether the graphics port 0:1.0 exists, the host-bridge window register
// at +0x5DA8 (capability bit 3 set when not chosen), the platform-info capability bit and the core count.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

#include "TestPlatform.h"

namespace test {

constexpr uint32_t kTestWindowBase = 0xFED10000;
constexpr uint32_t kTestWindowCapabilityRegister = kTestWindowBase + 0x5DA8;

struct ProcessorPlatform {
  uint32_t cpuidEax = 0x000506E3;
  uint16_t hostBridgeDeviceId = 0x1910;
  bool graphicsPortPresent = true;
  std::optional<uint32_t> windowCapabilityRegister;
  bool platformInfoBit57 = false;
  uint64_t coreThreadCountMsr = 0x0004'0008;  // 4 cores, 8 threads
  bool policyPresent = true;
  uint8_t policyFlags = 0x28;

  std::string Text() const {
    std::string text = fmt::format(
        R"(
[platform]
name = "test processor platform"

[cpu]
cpuid1 = [{:#x}, 0x00100800, 0x7FFAFBBF, 0xBFEBFBFF]

[msr]
0x17 = 0x0004_0000_0000_0000
0x35 = {:#x}
0xCE = {:#x}
0x1AD = 0x2426_2828
0x194 = 0

[policy]
present = {}
flags = {:#x}

[[pci.function]]
address = "0:0.0"
device_id = {:#x}
dwords = {{ 0x48 = {:#x} }}
)",
        cpuidEax, coreThreadCountMsr, 0x0000'0800'7003'1800ull | (platformInfoBit57 ? 1ull << 57 : 0),
        policyPresent ? "true" : "false", policyFlags, hostBridgeDeviceId, kTestWindowBase | 1);
    if (graphicsPortPresent) text += "\n[[pci.function]]\naddress = \"0:1.0\"\ndevice_id = 0x1901\n";
    // Without a chosen value the capability reads as set, as an unprogrammed window would.
    text += fmt::format("\n[host_bridge_window]\ndwords = {{ 0x5DA8 = {:#x} }}\n",
                        windowCapabilityRegister.value_or(0x8));
    return text;
  }
  PlatformBuilder Builder() const { return PlatformBuilder::FromText(Text()); }
};

}  // namespace test

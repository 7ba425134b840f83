// The bus:device.function addresses a description gives its PCI functions by.
#include <gtest/gtest.h>

#include "devices/PciConfigSpace.h"
#include "machine/Config.h"

namespace {

// Parses bus:device.function texts as hexadecimal without a prefix, in either case, and expects a
// ConfigError for anything malformed or out of range.
TEST(PciAddress, HexPartsWithinTheirRangesAndNothingElse) {
  const struct {
    const char* text;
    uint8_t bus, device, function;
  } valid[] = {{"0:0.0", 0, 0, 0}, {"0:1f.2", 0, 0x1F, 2}, {"FF:1F.7", 0xFF, 0x1F, 7}, {"00:01.0", 0, 1, 0}};
  for (const auto& c : valid) {
    const sim::PciAddress address = sim::PciConfigSpace::ParseAddress(c.text);
    EXPECT_EQ(address.bus, c.bus) << c.text;
    EXPECT_EQ(address.device, c.device) << c.text;
    EXPECT_EQ(address.function, c.function) << c.text;
  }
  // The range rows sit one past each limit: bus 0x100, device 0x20, function 8. Bus 100000000 is
  // 2^32, which would wrap to 0 in 32 bits.
  for (const char* text :
       {"",       "0",       "0:1",     "0:1.",   ":1.0",    "0:.0",   "0:1.0 ", " 0:1.0",        "0: 1.0",
        "+0:1.0", "0:+1.0",  "0x0:1.0", "0:1.0x", "100:0.0", "0:20.0", "0:0.8",  "100000000:0.0", "0;1.0",
        "0:1,0",  "0:1.0.0", "-1:0.0",  "g:0.0"}) {
    EXPECT_THROW(sim::PciConfigSpace::ParseAddress(text), sim::ConfigError) << '"' << text << '"';
  }
}

}  // namespace

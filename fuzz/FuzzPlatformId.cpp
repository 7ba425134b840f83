// The platform identifier of PCD token 0x16: its bytes and its size are whatever the platform's database
// holds, and the module copies them into two 16-byte fields.
#include <fmt/format.h>

#include "FuzzBoot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string hex;
  for (size_t i = 0; i < size; ++i) hex += fmt::format("{:02x}", data[i]);
  sim::PlatformDescription description = fuzz::BasePlatform();
  description.Define("pcd.platform_id_bytes", "\"" + hex + "\"");
  const auto result = fuzz::BootWith({}, description);
  // Nothing this input steers makes the module wait longer than a normal pass.
  fuzz::CheckInvariants(result, fuzz::kPassAllowanceNs);
  return 0;
}

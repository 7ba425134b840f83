// What other simulated parts of the platform need to know from the configuration database.
// Folder modules/: the other firmware modules of the platform (PPIs and services the pass calls); they
// include the machine, the devices, the foundation, the reports and the module (sim/README.md).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class Machine;

// What other parts of the simulator may do to the database besides reading it: give the platform
// identifier (token 0x16) other bytes than the description's, before the devices start (fuzzers that
// would otherwise change the description for every input).
class PlatformIdControl {
 public:
  virtual ~PlatformIdControl() = default;
  // The token's bytes and its size, whatever they hold (no terminating zero is added).
  virtual void SetPlatformId(std::vector<uint8_t> bytes) = 0;
};

// The platform's TPM device instance as the description names it ("tpm2", "tpm12", "none" or a GUID);
// "none" when the machine has no configuration database.
std::string PlatformTpmInstance(const Machine& machine);

}  // namespace sim

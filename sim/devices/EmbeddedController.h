// What other parts of the simulator may do to the embedded controller besides talking to it on its ports:
// replace its model by a script (fuzzers, and tests of a controller that misbehaves in a given way).
// Folder devices/: one simulated device per file, each registered by its description table, and the
// software-TPM session beside the TPM devices; they include the machine and the module (sim/README.md).
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

class ScriptableEc {
 public:
  virtual ~ScriptableEc() = default;
  // From now on the controller answers from the script instead of its model: status reads give the bytes of
  // `status` one after another and then `idleStatus` for ever; data reads give the bytes of `data` one after
  // another and then 0xFF. Host writes are counted and recorded but change nothing.
  virtual void Script(std::vector<uint8_t> status, uint8_t idleStatus, std::vector<uint8_t> data) = 0;
  // Bytes an earlier user left in the output buffer, as the `stale_output` key gives them: the host reads
  // them before any reply, and OBF reads set until it has (scripted status included).
  virtual void HoldStaleOutput(std::vector<uint8_t> bytes) = 0;
};

}  // namespace sim

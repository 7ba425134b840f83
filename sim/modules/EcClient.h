// A later module that talks to the embedded controller through the access callback the policy leaves
// behind: on each publication it reads ProcessorFeatureBlock.EcAccessCallback, calls that 32-bit address as
// an IA32 (cdecl) function with a command (operation 1) and then reads the reply bytes (operation 3), and
// records what it got.
#pragma once

#include <string>
#include <vector>

#include "machine/Machine.h"
#include "pi/PiTypes.h"

namespace sim {

class EcClient final : public Device {
 public:
  // What the description sets: whether the module is there, the command it sends, the bytes it reads.
  struct Settings {
    bool present = true;
    uint8_t command = 0x0D;
    uint32_t reads = 2;
  };
  // Every key is read, present or not.
  static Settings ReadSettings(const ConfigNode& root);

  EcClient(Machine& machine, const Settings& settings)
      : machine_(machine), command_(settings.command), reads_(settings.reads) {}
  std::string_view Name() const override { return "ec_client"; }
  void Start() override;
  void Notified(void* ppi);
  void Report(nlohmann::json& out) const override;

  struct Call {
    uint64_t callback = 0;
    std::string note;  // why no call was made (no feature block, no usable address); empty after a call
    EFI_STATUS commandStatus = 0;
    std::vector<EFI_STATUS> readStatuses;
    std::vector<uint8_t> bytes;
  };
  // One entry per publication.
  const std::vector<Call>& Calls() const { return calls_; }

 private:
  Machine& machine_;
  uint8_t command_;
  uint32_t reads_;
  EFI_PEI_NOTIFY_DESCRIPTOR notify_{};
  std::vector<Call> calls_;
  // What the callback is handed lives here, not on the host's stack: under the image engine the module
  // reaches it at its host address, and the host's stack may lie where the platform's flash is (the
  // image would then meet the flash there, not the byte).
  uint8_t context_ = 0;  // any non-null context will do
  uint8_t byte_ = 0;
};

}  // namespace sim

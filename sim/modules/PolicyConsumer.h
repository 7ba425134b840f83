// A later module that waits for the processor policy: notified on the policy GUID, it records every
// publication the module makes, with a snapshot of the blocks as they were published.
#pragma once

#include <vector>

#include "machine/Machine.h"
#include "pi/PiTypes.h"
#include "reports/PolicyLayout.h"

namespace sim {

class PolicyConsumer final : public Device {
 public:
  explicit PolicyConsumer(Machine& machine) : machine_(machine) {}
  std::string_view Name() const override { return "consumer"; }
  void Start() override;
  void Report(nlohmann::json& out) const override;

  struct Publication {
    uint64_t timeNs;
    uint32_t descriptorAddress;
    uint32_t descriptorFlags;
    uint32_t policyAddress;
    std::vector<BlockSnapshot> blocks;
  };
  // Publications made by the module (notifications while the module's code was running).
  const std::vector<Publication>& Publications() const { return publications_; }
  // Hands the last publication's blocks over to the boot's result, which outlives the machine's memory
  // (the publication keeps its time, descriptor and address); empty when nothing was published.
  std::vector<BlockSnapshot> TakeLastBlocks() {
    return publications_.empty() ? std::vector<BlockSnapshot>{} : std::move(publications_.back().blocks);
  }
  void Notified(EFI_PEI_NOTIFY_DESCRIPTOR* descriptor, void* ppi);

 private:
  Machine& machine_;
  EFI_PEI_NOTIFY_DESCRIPTOR notify_{};
  std::vector<Publication> publications_;
};

}  // namespace sim

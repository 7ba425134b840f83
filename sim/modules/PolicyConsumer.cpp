/*
 * Listens for the processor policy PPI and logs the installs made while the module's code is
 * running. Start registers the callback, the thunk finds the device through the active machine,
 * and Notified appends one entry with time, addresses, flags and a snapshot of the blocks.
 */
#include "modules/PolicyConsumer.h"

#include <fmt/format.h>

#include "foundation/Foundation.h"
#include "services/Guids.h"

namespace sim {

namespace {
EFI_STATUS EFIAPI ThunkNotified(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR* descriptor, void* ppi) {
  Machine::Active().Find<PolicyConsumer>()->Notified(descriptor, ppi);
  return EFI_SUCCESS;
}
}  // namespace

void PolicyConsumer::Start() {
  notify_ = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
             &kProcessorPolicyPpiGuid, ThunkNotified};
  machine_.GetFoundation().NotifyPpi(&notify_);
}

void PolicyConsumer::Notified(EFI_PEI_NOTIFY_DESCRIPTOR*, void* ppi) {
  Foundation& foundation = machine_.GetFoundation();
  if (!foundation.InModule()) return;  // the creator's first install is not a publication
  const EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  // The callback receives its own notify descriptor, not the installed one, so the latter is
  // looked up as the first instance. Should the lookup leave it null, address and flags are logged
  // as 0.
  foundation.FindPpi(kProcessorPolicyPpiGuid, 0, &descriptor);
  const auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ppi));
  publications_.push_back({machine_.NowNs(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(descriptor)),
                           descriptor ? descriptor->Flags : 0, address, SnapshotPolicy(foundation, address)});
}

void PolicyConsumer::Report(nlohmann::json& out) const {
  out["publications"] = publications_.size();
  // Flags come from the last publication, since a later one may replace an earlier.
  if (!publications_.empty()) {
    out["descriptor_flags"] = fmt::format("{:#x}", publications_.back().descriptorFlags);
  }
}

namespace {
std::unique_ptr<Device> Create(Machine& machine, const ConfigNode&) {
  return std::make_unique<PolicyConsumer>(machine);
}
}  // namespace
// Registered before the creator so that its notification is in place when the policy first appears.
SIM_REGISTER_DEVICE(consumer, 39, Create);

}  // namespace sim

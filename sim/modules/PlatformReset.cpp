// The platform reset PPI of another module: Reset ends the boot with outcome "reset" and its type.
#include <fmt/format.h>

#include "foundation/Foundation.h"
#include "frame/ResetHandling.h"
#include "machine/Machine.h"
#include "modules/PolicyConsumer.h"
#include "pi/PlatformPpis.h"

namespace sim {
namespace {

// Ends the simulated boot when the module asks for a platform reset, and keeps the circumstances
// for the report. Start installs the PPI, whose Reset entry finds this device through the active
// machine. Reset stores what it saw before it ends the boot, and Report later writes those values,
// or nothing when no reset was asked for.
class PlatformReset final : public Device {
 public:
  explicit PlatformReset(Machine& machine) : machine_(machine) {}
  std::string_view Name() const override { return "platform_reset"; }

  void Start() override {
    ppi_.Reset = [](PlatformResetPpi* self, uint32_t type) { Self().Reset(self, type); };
    descriptor_ = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kPlatformResetPpiGuid,
                   &ppi_};
    machine_.GetFoundation().InstallPpi(&descriptor_);
  }

  void Report(nlohmann::json& out) const override {
    if (!resetType_) return;
    out["reset_type"] = *resetType_;
    out["this_matches"] = thisMatches_;
    out["published_before_reset"] = publishedBefore_;
  }

 private:
  static PlatformReset& Self() { return *Machine::Active().Find<PlatformReset>(); }
  [[noreturn]] void Reset(PlatformResetPpi* self, uint32_t type) {
    machine_.Advance(machine_.GetCosts().serviceNs);
    // All fields and the trace entry have to be set before EndBoot, which does not return.
    resetType_ = type;
    // True when the caller passed the installed interface itself as its first argument.
    thisMatches_ = self == &ppi_;
    const auto* consumer = machine_.Find<PolicyConsumer>();
    // Counts the policy publications made so far: after one publication the report shows 1, and
    // without a consumer device it shows 0.
    publishedBefore_ = consumer != nullptr ? consumer->Publications().size() : 0;
    machine_.Record(TraceKind::Ppi, 0, 4, type, fmt::format("PlatformReset Reset(type {})", type));
    machine_.EndBoot(Outcome::Reset, fmt::format("platform reset, type {}", type));
  }

  Machine& machine_;
  std::optional<uint32_t> resetType_;
  bool thisMatches_ = false;
  size_t publishedBefore_ = 0;
  PlatformResetPpi ppi_{};
  EFI_PEI_PPI_DESCRIPTOR descriptor_{};
};

std::unique_ptr<Device> Create(Machine& machine, const ConfigNode& root) {
  struct Present {
    bool present;
  };
  if (!machine.Description()
           .Compiled<Present>([&] { return Present{root.Table("platform_reset").Bool("present", true)}; })
           ->present) {
    // Without a device no PPI is installed.
    return nullptr;
  }
  return std::make_unique<PlatformReset>(machine);
}

}  // namespace
SIM_REGISTER_DEVICE(platform_reset, 33, Create);
}  // namespace sim

// The platform watchdog PPI of another module: Arm is recorded with its value, GetStatus answers the
// status of the description (nonzero: the previous boot ended in a watchdog reset).
#include <fmt/format.h>

#include "foundation/Foundation.h"
#include "machine/Machine.h"
#include "pi/PlatformPpis.h"
#include "services/Guids.h"

namespace sim {
namespace {

class Watchdog final : public Device {
 public:
  // What the description sets: whether the PPI is there and the status it reports.
  struct Settings {
    bool present = true;
    uint8_t status = 0;
  };
  // Every key is read, present or not.
  static Settings ReadSettings(const ConfigNode& root) {
    const ConfigNode table = root.Table("watchdog");
    Settings settings;
    settings.present = table.Bool("present", true);
    settings.status = static_cast<uint8_t>(table.Unsigned("status", 0, 0xFF));
    return settings;
  }

  Watchdog(Machine& machine, const Settings& settings) : machine_(machine), status_(settings.status) {}
  std::string_view Name() const override { return "watchdog"; }

  void Start() override {
    ppi_.Arm = [](uint32_t value) { Self().Arm(value); };
    ppi_.GetStatus = []() -> uint8_t { return Self().GetStatus(); };
    descriptor_ = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kWatchdogPpiGuid,
                   &ppi_};
    machine_.GetFoundation().InstallPpi(&descriptor_);
  }

  void Report(nlohmann::json& out) const override {
    out["status"] = status_;
    out["status_queries"] = queries_;
    nlohmann::json arms = nlohmann::json::array();
    for (const auto& arm : arms_) arms.push_back({{"value", arm.first}, {"t_us", arm.second / 1000.0}});
    out["armed"] = arms_.empty() ? nlohmann::json(false) : nlohmann::json(arms_.back().first);
    out["arm_calls"] = std::move(arms);
  }

 private:
  static Watchdog& Self() { return *Machine::Active().Find<Watchdog>(); }
  void Arm(uint32_t value) {
    machine_.Advance(machine_.GetCosts().serviceNs);
    arms_.emplace_back(value, machine_.NowNs());
    machine_.Record(TraceKind::Ppi, 0, 4, value, fmt::format("Watchdog Arm({})", value));
  }
  uint8_t GetStatus() {
    machine_.Advance(machine_.GetCosts().serviceNs);
    ++queries_;
    machine_.Record(TraceKind::Ppi, 0, 1, status_, "Watchdog GetStatus");
    return status_;
  }

  Machine& machine_;
  uint8_t status_;
  uint32_t queries_ = 0;
  std::vector<std::pair<uint32_t, uint64_t>> arms_;
  WatchdogPpi ppi_{};
  EFI_PEI_PPI_DESCRIPTOR descriptor_{};
};

std::unique_ptr<Device> Create(Machine& machine, const ConfigNode& root) {
  const auto settings =
      machine.Description().Compiled<Watchdog::Settings>([&] { return Watchdog::ReadSettings(root); });
  if (!settings->present) return nullptr;
  return std::make_unique<Watchdog>(machine, *settings);
}

}  // namespace
SIM_REGISTER_DEVICE(watchdog, 32, Create);
}  // namespace sim

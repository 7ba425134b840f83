// CPUID of the boot processor. Leaf 1 comes from the description; every other leaf reads zeros. Executing
// leaf 1 also latches the loaded microcode revision into MSR 0x8B, as the processor does.
#include <fmt/format.h>

#include "devices/MsrFile.h"
#include "machine/Machine.h"

namespace sim {
namespace {

class CpuidDevice final : public Device, public CpuidHandler {
 public:
  // What the description sets: leaf 1, when it gives one.
  struct Settings {
    std::vector<uint64_t> leaf1;
  };
  static Settings ReadSettings(const ConfigNode& cpu) {
    Settings settings{cpu.UnsignedArray("cpuid1", 0xFFFFFFFF)};
    if (!settings.leaf1.empty() && settings.leaf1.size() != 4) {
      throw ConfigError(fmt::format("{}: expected four values (EAX, EBX, ECX, EDX)", cpu.Where("cpuid1")));
    }
    return settings;
  }

  CpuidDevice(Machine& machine, const Settings& settings) : machine_(machine) {
    for (size_t i = 0; i < settings.leaf1.size(); ++i) leaf1_[i] = static_cast<uint32_t>(settings.leaf1[i]);
    machine.SetCpuidHandler(this);
  }
  std::string_view Name() const override { return "cpuid"; }
  std::array<uint32_t, 4> Cpuid(uint32_t leaf) override {
    if (leaf != 1) return {};
    if (auto* msrs = machine_.Find<MsrFile>()) msrs->LatchMicrocodeRevision();
    return leaf1_;
  }
  void Report(nlohmann::json& out) const override {
    out["leaf1"] = {leaf1_[0], leaf1_[1], leaf1_[2], leaf1_[3]};
  }

 private:
  Machine& machine_;
  std::array<uint32_t, 4> leaf1_{0x000506E3, 0x00100800, 0x7FFAFBBF, 0xBFEBFBFF};
};

std::unique_ptr<Device> Create(Machine& machine, const ConfigNode& root) {
  const auto settings = machine.Description().Compiled<CpuidDevice::Settings>(
      [&] { return CpuidDevice::ReadSettings(root.Table("cpu")); });
  return std::make_unique<CpuidDevice>(machine, *settings);
}

}  // namespace
SIM_REGISTER_DEVICE(cpuid, 10, Create);
}  // namespace sim

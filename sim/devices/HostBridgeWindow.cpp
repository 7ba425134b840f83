// The host bridge's memory-mapped register window, at the base that the host bridge's configuration
// register 0x48 holds (bit 0 is the enable bit, not part of the address). Registers not described read 0;
// writes are kept. The platform has the window only when it describes [host_bridge_window]; without it the
// addresses are unmapped and read all ones.
#include <fmt/format.h>

#include <map>

#include "Machine.h"
#include "devices/PciConfigSpace.h"

namespace sim {
namespace {

constexpr PciAddress kHostBridge{0, 0, 0};
constexpr uint16_t kWindowBaseRegister = 0x48;
constexpr uint32_t kWindowSize = 0x8000;

class HostBridgeWindow final : public Device, public MmioHandler {
 public:
  HostBridgeWindow(Machine& machine, const ConfigNode& table) {
    const ConfigNode registers = table.Table("registers");
    for (const std::string& key : registers.Keys()) {
      const auto offset = static_cast<uint32_t>(registers.KeyNumber(key, kWindowSize - 4));
      if (offset % 4 != 0) {
        throw ConfigError(fmt::format("{}: window registers are 32-bit and aligned", registers.Where(key)));
      }
      registers_[offset] = static_cast<uint32_t>(registers.Unsigned(key, 0, 0xFFFFFFFF));
    }
    const auto* pci = machine.Find<PciConfigSpace>();
    if (pci == nullptr || !pci->Present(kHostBridge)) {
      throw ConfigError(
          fmt::format("{}: the register window needs the host bridge 0:0.0 under [pci]", table.Path()));
    }
    base_ = pci->Read(kHostBridge, kWindowBaseRegister, 4) & ~1u;
    machine.MapMmio(base_, kWindowSize, this);
  }

  std::string_view Name() const override { return "host_bridge_window"; }

  uint32_t MmioRead(uint32_t address, unsigned /*width*/) override {
    const uint32_t offset = address - base_;
    const uint32_t aligned = offset & ~3u;
    ++reads_;
    auto it = registers_.find(aligned);
    const uint32_t value = it == registers_.end() ? 0 : it->second;
    return value >> (8 * (offset - aligned));
  }

  void MmioWrite(uint32_t address, unsigned width, uint32_t value) override {
    const uint32_t offset = address - base_;
    const uint32_t aligned = offset & ~3u;
    const unsigned shift = 8 * (offset - aligned);
    const uint32_t mask = (width == 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1)) << shift;
    uint32_t& word = registers_[aligned];
    word = (word & ~mask) | ((value << shift) & mask);
  }

  void Report(nlohmann::json& out) const override {
    out["base"] = fmt::format("{:#010x}", base_);
    out["reads"] = reads_;
  }

 private:
  uint32_t base_ = 0;
  std::map<uint32_t, uint32_t> registers_;
  uint32_t reads_ = 0;
};

std::unique_ptr<Device> Create(Machine& machine, const ConfigNode& root) {
  const ConfigNode table = root.Table("host_bridge_window");
  if (!table.Exists()) return nullptr;
  return std::make_unique<HostBridgeWindow>(machine, table);
}

}  // namespace
SIM_REGISTER_DEVICE(host_bridge_window, 21, Create);
}  // namespace sim

// The host bridge's memory-mapped register window. Its base is what earlier firmware programmed into host
// bridge configuration register 0x48 (bit 0 is the enable bit, not part of the address), read once from PCI
// configuration space when the platform is built. Registers listed in [host_bridge_window] dwords hold their
// values; every other register reads 0. Writes land in the register and are reported.
#include <fmt/format.h>

#include <map>

#include "devices/PciConfigSpace.h"
#include "machine/Machine.h"

namespace sim {
namespace {

constexpr PciAddress kHostBridge{0, 0, 0};
constexpr uint16_t kWindowBaseRegister = 0x48;
constexpr uint32_t kEnableBit = 1;
constexpr uint32_t kDefaultWindowSize = 0x8000;

class HostBridgeWindow final : public Device, public MmioHandler {
 public:
  // What the description sets: the window's size and its registers' values.
  struct Settings {
    uint32_t size = kDefaultWindowSize;
    std::map<uint32_t, uint32_t> registers;
  };
  static Settings ReadSettings(const ConfigNode& root) {
    Settings settings;
    const ConfigNode table = root.Table("host_bridge_window");
    settings.size = static_cast<uint32_t>(table.Unsigned("size", kDefaultWindowSize, 0x100000));
    if (settings.size < 4 || settings.size % 4 != 0) {
      throw ConfigError(
          fmt::format("{}: the window size must be a nonzero multiple of 4", table.Where("size")));
    }
    const ConfigNode dwords = table.Table("dwords");
    for (const std::string& key : dwords.Keys()) {
      const auto offset = static_cast<uint32_t>(dwords.KeyNumber(key, settings.size - 4));
      if (offset % 4 != 0)
        throw ConfigError(fmt::format("{}: registers are dword-aligned", dwords.Where(key)));
      settings.registers[offset] = static_cast<uint32_t>(dwords.Unsigned(key, 0, 0xFFFFFFFF));
    }
    return settings;
  }

  HostBridgeWindow(Machine& machine, const Settings& settings, const PciConfigSpace& pci)
      : machine_(machine), size_(settings.size), registers_(settings.registers) {
    hostBridgePresent_ = pci.Present(kHostBridge);
    base_ = pci.Read(kHostBridge, kWindowBaseRegister, 4) & ~kEnableBit;
    // Without a host bridge, or with no base programmed, there is no window on the bus.
    mapped_ = hostBridgePresent_ && base_ != 0 && static_cast<uint64_t>(base_) + size_ <= 0x100000000ull;
    if (mapped_) machine.MapMmio(base_, size_, this);
  }

  std::string_view Name() const override { return "host_bridge_window"; }

  uint32_t MmioRead(uint32_t address, unsigned /*width*/) override {
    const uint32_t offset = address - base_;
    const uint32_t aligned = offset & ~3u;
    uint64_t value = Register(aligned);
    if (aligned + 4 < size_)
      value |= static_cast<uint64_t>(Register(aligned + 4)) << 32;  // a read across dwords
    return static_cast<uint32_t>(value >> (8 * (offset - aligned)));
  }

  void MmioWrite(uint32_t address, unsigned width, uint32_t value) override {
    const uint32_t offset = address - base_;
    const uint32_t aligned = offset & ~3u;
    const uint32_t shift = 8 * (offset - aligned);
    const uint32_t mask = (width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1u)) << shift;
    registers_[aligned] = (Register(aligned) & ~mask) | ((value << shift) & mask);
    writes_.push_back({offset, width, value, machine_.NowNs()});
  }

  void Report(nlohmann::json& out) const override {
    out["base"] = fmt::format("{:#x}", base_);
    out["mapped"] = mapped_;
    if (writes_.empty()) return;
    nlohmann::json writes = nlohmann::json::array();
    for (const auto& write : writes_) {
      writes.push_back({{"offset", fmt::format("{:#x}", write.offset)},
                        {"width", write.width},
                        {"value", fmt::format("{:#x}", write.value)},
                        {"t_us", write.timeNs / 1000.0}});
    }
    out["writes"] = std::move(writes);
  }

 private:
  uint32_t Register(uint32_t offset) const {
    auto it = registers_.find(offset);
    return it == registers_.end() ? 0 : it->second;
  }

  struct Write {
    uint32_t offset;
    unsigned width;
    uint32_t value;
    uint64_t timeNs;
  };

  Machine& machine_;
  uint32_t base_ = 0;
  uint32_t size_ = kDefaultWindowSize;
  bool hostBridgePresent_ = false;
  bool mapped_ = false;
  std::map<uint32_t, uint32_t> registers_;
  std::vector<Write> writes_;
};

std::unique_ptr<Device> Create(Machine& machine, const ConfigNode& root) {
  const auto* pci = machine.Find<PciConfigSpace>();
  if (pci == nullptr) return nullptr;
  const auto settings = machine.Description().Compiled<HostBridgeWindow::Settings>(
      [&] { return HostBridgeWindow::ReadSettings(root); });
  return std::make_unique<HostBridgeWindow>(machine, *settings, *pci);
}

}  // namespace
SIM_REGISTER_DEVICE(host_bridge_window, 25, Create);
}  // namespace sim

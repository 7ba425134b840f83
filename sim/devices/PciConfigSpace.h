// PCI configuration space of the functions the platform has, reached memory-mapped (enhanced
// configuration access at [pci] ecam_base, 4 KiB per function) and, through the legacy port pair, by
// whoever models it. A function that is not described reads all ones and ignores writes.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "machine/Machine.h"

namespace sim {

struct PciAddress {
  uint8_t bus;
  uint8_t device;
  uint8_t function;
  auto operator<=>(const PciAddress&) const = default;
};

class PciConfigSpace final : public Device, public MmioHandler {
 public:
  static constexpr uint32_t kDefaultEcamBase = 0xE0000000;

  using Space = std::array<uint8_t, 4096>;
  // What the description sets: where the space is mapped, and each function's registers.
  struct Settings {
    uint32_t ecamBase = kDefaultEcamBase;
    std::map<PciAddress, Space> functions;
  };
  static Settings ReadSettings(const ConfigNode& root);
  // The functions' spaces are shared with the settings until the module writes one.
  PciConfigSpace(Machine& machine, std::shared_ptr<const Settings> settings);
  std::string_view Name() const override { return "pci"; }

  uint32_t Read(PciAddress address, uint16_t offset, unsigned width) const;
  void Write(PciAddress address, uint16_t offset, unsigned width, uint32_t value);
  bool Present(PciAddress address) const { return settings_->functions.count(address) != 0; }
  // Called after every write, so that devices decoded by configuration registers can follow them.
  void OnWrite(std::function<void(PciAddress, uint16_t offset)> observer) {
    observers_.push_back(std::move(observer));
  }

  uint32_t MmioRead(uint32_t address, unsigned width) override;
  void MmioWrite(uint32_t address, unsigned width, uint32_t value) override;
  void Report(nlohmann::json& out) const override;

  static PciAddress ParseAddress(const std::string& text);  // "bus:device.function", hexadecimal

 private:
  std::shared_ptr<const Settings> settings_;
  uint32_t ecamBase_;
  std::map<PciAddress, Space> written_;  // the functions written during this boot, whole
  struct ConfigWrite {
    PciAddress address;
    uint16_t offset;
    unsigned width;
    uint32_t value;
  };
  std::vector<ConfigWrite> writes_;
  std::vector<std::function<void(PciAddress, uint16_t)>> observers_;
};

}  // namespace sim

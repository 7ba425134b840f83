// Legacy PCI configuration access through the address port 0xCF8 and the data ports 0xCFC..0xCFF, over the
// platform's configuration space. The address latch keeps whatever was written to it, as the hardware does.
#include <fmt/format.h>

#include "devices/PciConfigSpace.h"
#include "machine/Machine.h"

namespace sim {
namespace {

constexpr uint16_t kAddressPort = 0xCF8;
constexpr uint16_t kDataPort = 0xCFC;
constexpr uint32_t kEnableBit = 0x80000000;

class PciConfigPorts final : public Device, public PortHandler {
 public:
  // What the description sets: the address latch's value before the module writes it.
  struct Settings {
    uint32_t initialLatch = 0;
  };
  static Settings ReadSettings(const ConfigNode& root) {
    return {static_cast<uint32_t>(root.Table("pci_ports").Unsigned("initial_address", 0, 0xFFFFFFFF))};
  }

  PciConfigPorts(Machine& machine, const Settings& settings) : machine_(machine) {
    // The start value is kept beside the latch so that Report can tell whether the latch ended
    // where it began.
    latch_ = initialLatch_ = settings.initialLatch;
    // The configuration space must already be in the machine at this point, since the pointer is
    // looked up once and kept.
    space_ = machine.Find<PciConfigSpace>();
    if (space_ == nullptr) throw ConfigError("pci_ports needs the pci configuration space");
    machine.MapPorts(kAddressPort, kAddressPort + 3, this);
    machine.MapPorts(kDataPort, kDataPort + 3, this);
  }
  std::string_view Name() const override { return "pci_ports"; }

  uint32_t PortRead(uint16_t port, unsigned width) override {
    // A read inside the address port shifts the wanted byte down: port 0xCFA moves the latch right
    // by 16 bits.
    if (port >= kAddressPort && port < kAddressPort + 4) return latch_ >> (8 * (port - kAddressPort));
    // With the enable bit clear nothing is decoded: the read gives all ones, and is neither
    // counted nor noted in the trace.
    if ((latch_ & kEnableBit) == 0) return 0xFFFFFFFF;
    const auto [address, offset] = Decode(port);
    const uint32_t value = space_->Read(address, offset, width);
    ++configReads_;
    Note("read", address, offset, width, value);
    return value;
  }

  void PortWrite(uint16_t port, unsigned width, uint32_t value) override {
    if (port >= kAddressPort && port < kAddressPort + 4) {
      // Only a full 32-bit write reaches the latch; narrower writes to 0xCF8 go elsewhere on real chipsets.
      if (port == kAddressPort && width == 4) latch_ = value;
      return;
    }
    if ((latch_ & kEnableBit) == 0) return;
    const auto [address, offset] = Decode(port);
    // Counting and noting come before the write, so they include writes the configuration space
    // ignores, such as one to a function that is not described. Observers called by the write may
    // record trace entries of their own, which then follow this one.
    ++configWrites_;
    Note("write", address, offset, width, value);
    space_->Write(address, offset, width, value);
  }

  void Report(nlohmann::json& out) const override {
    out["config_reads"] = configReads_;
    out["config_writes"] = configWrites_;
    out["latch"] = fmt::format("{:#x}", latch_);
    // Compares only the final value, so a latch that was never written also counts as restored.
    out["latch_restored"] = latch_ == initialLatch_;
  }

  uint32_t Latch() const { return latch_; }

 private:
  // The latch gives function and dword, the port the byte within it. Latch 0x8000FA44 with port
  // 0xCFE gives bus 0, device 0x1F, function 2 and offset 0x44 + 2 = 0x46. The casts and masks
  // drop the enable bit and the low two latch bits, and offsets end at 0xFF.
  std::pair<PciAddress, uint16_t> Decode(uint16_t port) const {
    const PciAddress address{static_cast<uint8_t>(latch_ >> 16), static_cast<uint8_t>((latch_ >> 11) & 0x1F),
                             static_cast<uint8_t>((latch_ >> 8) & 7)};
    return {address, static_cast<uint16_t>((latch_ & 0xFC) | (port - kDataPort))};
  }
  void Note(const char* what, PciAddress address, uint16_t offset, unsigned width, uint32_t value) {
    // The raw latch serves as the entry's address, and the decoded function and register go into
    // the text.
    machine_.Record(TraceKind::Note, latch_, static_cast<uint8_t>(width), value,
                    fmt::format("pci config {} {:x}:{:x}.{:x} reg {:#x}", what, address.bus, address.device,
                                address.function, offset));
  }

  Machine& machine_;
  PciConfigSpace* space_ = nullptr;
  uint32_t latch_ = 0;
  uint32_t initialLatch_ = 0;
  uint64_t configReads_ = 0;
  uint64_t configWrites_ = 0;
};

std::unique_ptr<Device> Create(Machine& machine, const ConfigNode& root) {
  const auto settings = machine.Description().Compiled<PciConfigPorts::Settings>(
      [&] { return PciConfigPorts::ReadSettings(root); });
  return std::make_unique<PciConfigPorts>(machine, *settings);
}

}  // namespace
SIM_REGISTER_DEVICE(pci_ports, 21, Create);
}  // namespace sim

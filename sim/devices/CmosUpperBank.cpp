// The upper 128 bytes of CMOS RAM, reached through index port 0x72 and data port 0x73.
#include <fmt/format.h>

#include <array>

#include "machine/Machine.h"

namespace sim {
namespace {

// Models a small indexed memory behind a pair of ports: a write to the index port selects a byte,
// and later accesses to the data port read or write it. The selection stays until the index port
// is written again, since data accesses do not advance it. Data reads are also logged with the
// interrupt state at that moment, which the report lists at the end.
constexpr uint16_t kIndexPort = 0x72;
constexpr uint16_t kDataPort = 0x73;

class CmosUpperBank final : public Device, public PortHandler {
 public:
  // What the description sets: the bank's bytes.
  struct Settings {
    std::vector<std::pair<uint64_t, uint64_t>> bytes;  // index, value
  };
  static Settings ReadSettings(const ConfigNode& root) {
    return {root.Table("cmos").Table("bytes").NumberedEntries(0x7F, 0xFF)};
  }

  CmosUpperBank(Machine& machine, const Settings& settings) : machine_(machine) {
    // The index is not masked here, so it must stay within the 0x7F limit given in ReadSettings;
    // bytes not listed keep the zero from ram_.
    for (const auto& [index, value] : settings.bytes) ram_[index] = static_cast<uint8_t>(value);
    machine.MapPorts(kIndexPort, kDataPort, this);
  }
  std::string_view Name() const override { return "cmos"; }

  uint32_t PortRead(uint16_t port, unsigned) override {
    if (port == kIndexPort) return index_;
    // The index keeps all eight bits and reads back so, but only the low seven select a byte:
    // index 0x85 reaches byte 0x05.
    const uint8_t value = ram_[index_ & 0x7F];
    reads_.push_back({static_cast<uint8_t>(index_ & 0x7F), value, machine_.InterruptsEnabled()});
    machine_.Record(TraceKind::Note, index_, 1, value,
                    fmt::format("cmos upper read of byte {:#x}", index_ & 0x7F));
    return value;
  }
  void PortWrite(uint16_t port, unsigned, uint32_t value) override {
    if (port == kIndexPort) {
      index_ = static_cast<uint8_t>(value);
      return;
    }
    ram_[index_ & 0x7F] = static_cast<uint8_t>(value);
    machine_.Record(TraceKind::Note, index_, 1, value,
                    fmt::format("cmos upper write of byte {:#x}", index_ & 0x7F));
  }

  void Report(nlohmann::json& out) const override {
    // Without any data read the "reads" key is left out, not written as an empty array.
    if (reads_.empty()) return;
    nlohmann::json reads = nlohmann::json::array();
    for (const auto& read : reads_) {
      reads.push_back({{"index", fmt::format("{:#x}", read.index)},
                       {"value", fmt::format("{:#x}", read.value)},
                       {"interrupts_enabled", read.interruptsEnabled}});
    }
    out["reads"] = std::move(reads);
  }

  struct Read {
    uint8_t index;
    uint8_t value;
    bool interruptsEnabled;
  };
  const std::vector<Read>& Reads() const { return reads_; }

 private:
  Machine& machine_;
  std::array<uint8_t, 128> ram_{};
  uint8_t index_ = 0;
  std::vector<Read> reads_;
};

std::unique_ptr<Device> Create(Machine& machine, const ConfigNode& root) {
  const auto settings = machine.Description().Compiled<CmosUpperBank::Settings>(
      [&] { return CmosUpperBank::ReadSettings(root); });
  return std::make_unique<CmosUpperBank>(machine, *settings);
}

}  // namespace
SIM_REGISTER_DEVICE(cmos, 24, Create);
}  // namespace sim

// The ACPI power-management timer: a 24-bit counter at 3.579545 MHz derived from virtual time, decoded at
// (0:1f.2 register 0x40 & 0xFFFC) + 8 while register 0x44 bit 7 is set. It follows those registers as
// they are programmed. A dead timer stays frozen at its start value.
#include <fmt/format.h>

#include <optional>

#include "devices/PciConfigSpace.h"
#include "machine/Machine.h"

namespace sim {
namespace {

constexpr PciAddress kAcpiFunction{0, 0x1F, 2};
constexpr uint16_t kBaseRegister = 0x40;
constexpr uint16_t kControlRegister = 0x44;
constexpr uint8_t kDecodeEnable = 0x80;
constexpr uint64_t kTimerHz = 3'579'545;
constexpr uint32_t kTimerMask = 0xFFFFFF;

class PmTimer final : public Device, public PortHandler {
 public:
  // What the description sets: where the counter starts (or what its first read gives), and whether it
  // stands still.
  struct Settings {
    uint32_t start = 0;
    bool dead = false;
    std::optional<uint32_t> anchor;
  };
  static Settings ReadSettings(const ConfigNode& root) {
    Settings settings;
    const ConfigNode table = root.Table("pm_timer");
    settings.start = static_cast<uint32_t>(table.Unsigned("start", 0, kTimerMask));
    settings.dead = table.Bool("dead", false);
    if (table.Has("first_read")) {
      settings.anchor = static_cast<uint32_t>(table.Unsigned("first_read", 0, kTimerMask));
    }
    return settings;
  }

  PmTimer(Machine& machine, const Settings& settings) : machine_(machine) {
    start_ = settings.start;
    dead_ = settings.dead;
    anchor_ = settings.anchor;
    space_ = machine.Find<PciConfigSpace>();
    if (space_ == nullptr) throw ConfigError("pm_timer needs the pci configuration space");
    space_->OnWrite([this](PciAddress address, uint16_t) {
      if (address == kAcpiFunction) Follow();
    });
    Follow();
  }
  std::string_view Name() const override { return "pm_timer"; }

  uint32_t PortRead(uint16_t port, unsigned width) override {
    if (anchor_ && reads_ == 0) {
      // Shift the counter so that this first read gives the configured value.
      start_ = (*anchor_ - Ticks()) & kTimerMask;
    }
    const uint32_t value = Count() >> (8 * (port - port_));
    ++reads_;
    if (reads_ == 1) firstValue_ = value;
    lastValue_ = value;
    return width == 4 ? value : value & ((1u << (8 * width)) - 1);
  }
  void PortWrite(uint16_t, unsigned, uint32_t) override {}  // the counter is read-only

  // Once the first read has fixed where the counter starts, a read is a function of time alone.
  bool AsCounter(uint16_t port, CounterPort* counter) const override {
    if (port != port_ || reads_ == 0) return false;
    *counter = CounterPort{start_, dead_ ? 0 : kTimerNum, kTimerDen, kTimerMask};
    return true;
  }
  void CountReads(uint16_t, uint64_t reads, uint32_t lastValue) override {
    reads_ += reads;
    lastValue_ = lastValue;
  }

  void Report(nlohmann::json& out) const override {
    out["port"] = port_ == 0 ? nlohmann::json(nullptr) : nlohmann::json(fmt::format("{:#x}", port_));
    out["dead"] = dead_;
    out["reads"] = reads_;
    if (reads_ > 0) {
      out["first_value"] = fmt::format("{:#x}", firstValue_);
      out["last_value"] = fmt::format("{:#x}", lastValue_);
    }
  }

 private:
  // floor(now * 3579545 / 10^9) = floor(now * 715909 / 2 * 10^8), carried from the last read: a poll's
  // read a microsecond after the last one costs 32-bit arithmetic only.
  uint32_t Ticks() const {
    if (dead_) return 0;
    const uint64_t now = machine_.NowNs();
    const uint64_t delta = now - syncedNs_;
    if (delta < kFastDelta) {
      const uint32_t sum = remainder_ + static_cast<uint32_t>(delta) * kTimerNum;
      ticks_ += sum / kTimerDen;
      remainder_ = sum % kTimerDen;
    } else {
      const uint64_t whole = now / kTimerDen;
      const uint64_t rest = (now % kTimerDen) * kTimerNum;
      ticks_ = whole * kTimerNum + rest / kTimerDen;
      remainder_ = static_cast<uint32_t>(rest % kTimerDen);
    }
    syncedNs_ = now;
    return static_cast<uint32_t>(ticks_);
  }
  static constexpr uint32_t kTimerNum = 715'909;      // kTimerHz / 5
  static constexpr uint32_t kTimerDen = 200'000'000;  // 10^9 / 5
  static constexpr uint64_t kFastDelta = (0xFFFFFFFFull - kTimerDen) / kTimerNum;
  static_assert(uint64_t{kTimerNum} * 1'000'000'000ull == kTimerHz * kTimerDen);
  uint32_t Count() const { return (start_ + Ticks()) & kTimerMask; }

  // Maps the timer where the function's registers now decode it (or nowhere).
  void Follow() {
    const bool decoded = (space_->Read(kAcpiFunction, kControlRegister, 1) & kDecodeEnable) != 0;
    const uint16_t wanted =
        decoded ? static_cast<uint16_t>((space_->Read(kAcpiFunction, kBaseRegister, 2) & 0xFFFC) + 8) : 0;
    if (wanted == port_) return;
    if (port_ != 0) machine_.MapPorts(port_, port_ + 3, nullptr);
    if (wanted != 0) machine_.MapPorts(wanted, wanted + 3, this);
    machine_.Record(TraceKind::Note, wanted, 0, decoded, fmt::format("pm timer decoded at {:#x}", wanted));
    port_ = wanted;
  }

  Machine& machine_;
  PciConfigSpace* space_ = nullptr;
  uint32_t start_ = 0;
  std::optional<uint32_t> anchor_;
  bool dead_ = false;
  uint16_t port_ = 0;
  uint64_t reads_ = 0;
  mutable uint64_t syncedNs_ = 0;  // the time the two below describe
  mutable uint64_t ticks_ = 0;
  mutable uint32_t remainder_ = 0;
  uint32_t firstValue_ = 0;
  uint32_t lastValue_ = 0;
};

std::unique_ptr<Device> Create(Machine& machine, const ConfigNode& root) {
  const auto settings =
      machine.Description().Compiled<PmTimer::Settings>([&] { return PmTimer::ReadSettings(root); });
  return std::make_unique<PmTimer>(machine, *settings);
}

}  // namespace
SIM_REGISTER_DEVICE(pm_timer, 22, Create);
}  // namespace sim

// The embedded controller on its ACPI ports: status/command at 0x66, data at 0x62. A byte the host writes
// sets IBF until the controller takes it, after a latency; a reply byte sets OBF until the host reads it.
// Command 0x0D (board identity) answers the two bytes of the description. Faults: absent (every read gives
// 0xFF), IBF stuck, OBF never set, and slow (a byte is taken, or a reply offered, only after a given number
// of status reads). Bytes left unread by an earlier user can sit in the output buffer at power-on.
#include "devices/EmbeddedController.h"

#include <fmt/format.h>

#include <deque>

#include "ec/EcCommand.h"
#include "machine/Machine.h"

namespace sim {
namespace {

constexpr uint16_t kDataPort = 0x62;
constexpr uint16_t kStatusPort = 0x66;
constexpr uint8_t kObf = 0x01;
constexpr uint8_t kIbf = 0x02;
constexpr uint8_t kBoardIdCommand = 0x0D;

enum class Fault { None, Absent, IbfStuck, ObfNever, Slow };

Fault ParseFault(const ConfigNode& table) {
  const std::string text = table.String("fault", "none");
  if (text == "none") return Fault::None;
  if (text == "absent") return Fault::Absent;
  if (text == "ibf_stuck") return Fault::IbfStuck;
  if (text == "obf_never") return Fault::ObfNever;
  if (text == "slow") return Fault::Slow;
  throw ConfigError(fmt::format("{}: expected \"none\", \"absent\", \"ibf_stuck\", \"obf_never\" or \"slow\"",
                                table.Where("fault")));
}

class EmbeddedController final : public Device, public PortHandler, public ScriptableEc {
 public:
  // What the description sets: whether the controller is there, its fault, timing and answers.
  struct Settings {
    bool present = true;
    Fault fault = Fault::None;
    std::string faultName;
    uint64_t latencyNs = 0;
    uint64_t slowReads = 0;
    std::array<uint8_t, 2> boardReply{};
    bool startBusy = false;
    std::vector<uint8_t> stale;
  };
  static Settings ReadSettings(const ConfigNode& root) {
    Settings settings;
    const ConfigNode table = root.Table("ec");
    if (!table.Bool("present", true)) {
      // No controller: its other keys are accepted and ignored, so that a platform can switch it off alone.
      table.String("fault", "none");
      table.Unsigned("latency_us", 0);
      table.Unsigned("slow_status_reads", 0);
      table.Bytes("board_reply");
      table.Bool("start_busy", false);
      table.Bytes("stale_output");
      settings.present = false;
      return settings;
    }
    settings.fault = ParseFault(table);
    settings.faultName = table.String("fault", "none");
    settings.latencyNs = table.Unsigned("latency_us", 2, 10'000'000) * 1000;
    settings.slowReads = table.Unsigned("slow_status_reads", 1000, 0xFFFFFFFF);
    const auto reply = table.Bytes("board_reply").value_or(std::vector<uint8_t>{0x06, 0x42});
    if (reply.size() != 2)
      throw ConfigError(fmt::format("{}: two bytes expected", table.Where("board_reply")));
    settings.boardReply = {reply[0], reply[1]};
    settings.startBusy = table.Bool("start_busy", false);
    settings.stale = table.Bytes("stale_output").value_or(std::vector<uint8_t>{});
    if (settings.stale.size() > 256) {
      throw ConfigError(fmt::format("{}: at most 256 bytes", table.Where("stale_output")));
    }
    return settings;
  }

  EmbeddedController(Machine& machine, const Settings& settings)
      : machine_(machine),
        fault_(settings.fault),
        faultName_(settings.faultName),
        latencyNs_(settings.latencyNs),
        slowReads_(settings.slowReads),
        boardReply_(settings.boardReply) {
    if (settings.startBusy) Accept(Pending::Data, 0);
    stale_.assign(settings.stale.begin(), settings.stale.end());
    machine.MapPorts(kDataPort, kDataPort, this);
    machine.MapPorts(kStatusPort, kStatusPort, this);
  }
  std::string_view Name() const override { return "ec"; }

  void Script(std::vector<uint8_t> status, uint8_t idleStatus, std::vector<uint8_t> data) override {
    scripted_ = true;
    scriptStatus_ = std::move(status);
    scriptIdleStatus_ = idleStatus;
    scriptData_ = std::move(data);
  }

  void HoldStaleOutput(std::vector<uint8_t> bytes) override { stale_.assign(bytes.begin(), bytes.end()); }

  uint32_t PortRead(uint16_t port, unsigned) override {
    if (scripted_) return ScriptRead(port);
    if (fault_ == Fault::Absent) return 0xFF;
    if (port == kStatusPort) {
      ++statusReads_;
      ++readsSinceEvent_;
      Update();
      return Status();
    }
    Update();
    if (TakeStale(dataLatch_)) return dataLatch_;
    if (!ObfSet()) return dataLatch_;
    dataLatch_ = output_.front();
    output_.pop_front();
    bytesRead_.push_back(dataLatch_);
    Event();
    machine_.Record(TraceKind::Note, kDataPort, 1, dataLatch_, "ec reply byte taken by the host");
    return dataLatch_;
  }

  // The status stays as it is until the controller takes a pending byte or offers a reply: after its
  // latency, or after a number of status reads when it is slow; a stuck one never does.
  SteadyReads Steady(uint16_t port, unsigned) const override {
    if (scripted_) {
      // Steady once the script is used up and the reads already give the idle status: the last scripted
      // status may differ from it, and the read after it must then be made.
      return port == kStatusPort && statusPosition_ > scriptStatus_.size() ? SteadyReads::Forever()
                                                                           : SteadyReads{};
    }
    if (fault_ == Fault::Absent) return SteadyReads::Forever();
    if (port != kStatusPort) return {};
    const bool changes =
        pending_ != Pending::None ? fault_ != Fault::IbfStuck : fault_ != Fault::ObfNever && !output_.empty();
    if (!changes) return SteadyReads::Forever();
    if (Elapsed()) return pending_ == Pending::None ? SteadyReads::Forever() : SteadyReads{};
    if (fault_ == Fault::Slow) return {UINT64_MAX, slowReads_ - readsSinceEvent_ - 1};
    return {eventNs_ + latencyNs_, UINT64_MAX};
  }
  void CountReads(uint16_t port, uint64_t reads, uint32_t) override {
    if (port != kStatusPort) return;
    statusReads_ += reads;
    readsSinceEvent_ += reads;
  }

  void PortWrite(uint16_t port, unsigned, uint32_t value) override {
    if (scripted_) {
      ++hostWrites_;
      (port == kStatusPort ? commands_ : dataWritten_).push_back(static_cast<uint8_t>(value));
      return;
    }
    if (fault_ == Fault::Absent) return;
    ++hostWrites_;
    Update();
    if (pending_ != Pending::None) ++overruns_;  // written while IBF was set: the earlier byte is lost
    Accept(port == kStatusPort ? Pending::Command : Pending::Data, static_cast<uint8_t>(value));
  }

  void Report(nlohmann::json& out) const override {
    out["fault"] = faultName_;
    out["status_reads"] = statusReads_;
    out["host_writes"] = hostWrites_;
    nlohmann::json commands = nlohmann::json::array();
    for (uint8_t command : commands_) commands.push_back(fmt::format("{:#04x}", command));
    out["commands"] = std::move(commands);
    nlohmann::json data = nlohmann::json::array();
    for (uint8_t byte : dataWritten_) data.push_back(fmt::format("{:#04x}", byte));
    out["data_written"] = std::move(data);
    nlohmann::json read = nlohmann::json::array();
    for (uint8_t byte : bytesRead_) read.push_back(fmt::format("{:#04x}", byte));
    out["bytes_read"] = std::move(read);
    if (overruns_ != 0) out["overruns"] = overruns_;
    if (staleTaken_ != 0 || !stale_.empty()) {
      out["stale_taken"] = staleTaken_;
      out["stale_left"] = stale_.size();
    }
    const uint16_t word = static_cast<uint16_t>((boardReply_[0] << 8) | boardReply_[1]);
    const uint8_t boardId = static_cast<uint8_t>(word);
    nlohmann::json identity = {{"board_id", fmt::format("{:#04x}", boardId)}, {"fab_id", (word >> 9) & 7}};
    uint8_t family = 0, variant = 0, kind = 0;
    if (LookUpBoardCodes(boardId, &family, &variant, &kind) != 0) {
      identity["family_code"] = family;
      identity["variant_code"] = variant;
      identity["kind_code"] = kind;
    } else {
      identity["codes"] = "from PCD tokens 8..10";
    }
    out["board_identity"] = std::move(identity);
  }

 private:
  enum class Pending { None, Command, Data };

  void Accept(Pending kind, uint8_t byte) {
    pending_ = kind;
    pendingByte_ = byte;
    Event();
  }
  void Event() {
    eventNs_ = machine_.NowNs();
    readsSinceEvent_ = 0;
  }
  bool Elapsed() const {
    return fault_ == Fault::Slow ? readsSinceEvent_ >= slowReads_ : machine_.NowNs() >= eventNs_ + latencyNs_;
  }

  // The controller takes a pending byte once its latency has passed.
  void Update() {
    if (pending_ == Pending::None || fault_ == Fault::IbfStuck || !Elapsed()) return;
    const Pending kind = pending_;
    pending_ = Pending::None;
    Event();
    if (kind == Pending::Command) {
      commands_.push_back(pendingByte_);
      output_.clear();
      if (pendingByte_ == kBoardIdCommand) output_.assign(boardReply_.begin(), boardReply_.end());
      machine_.Record(TraceKind::Note, kStatusPort, 1, pendingByte_, "ec took a command");
    } else {
      dataWritten_.push_back(pendingByte_);
      machine_.Record(TraceKind::Note, kDataPort, 1, pendingByte_, "ec took a data byte");
    }
  }

  // A held byte comes before anything a command answers; commands do not discard it.
  bool TakeStale(uint8_t& byte) {
    if (stale_.empty()) return false;
    byte = stale_.front();
    stale_.pop_front();
    ++staleTaken_;
    bytesRead_.push_back(byte);
    machine_.Record(TraceKind::Note, kDataPort, 1, byte, "ec stale byte taken by the host");
    return true;
  }

  uint8_t ScriptRead(uint16_t port) {
    if (port == kStatusPort) {
      ++statusReads_;
      const uint8_t status =
          statusPosition_ < scriptStatus_.size() ? scriptStatus_[statusPosition_] : scriptIdleStatus_;
      if (statusPosition_ <= scriptStatus_.size())
        ++statusPosition_;  // one past the script: idle reads began
      return stale_.empty() ? status : static_cast<uint8_t>(status | kObf);
    }
    if (uint8_t byte = 0; TakeStale(byte)) return byte;
    const uint8_t byte = dataPosition_ < scriptData_.size() ? scriptData_[dataPosition_++] : 0xFF;
    bytesRead_.push_back(byte);
    return byte;
  }

  bool ObfSet() const {
    return fault_ != Fault::ObfNever && pending_ == Pending::None && !output_.empty() && Elapsed();
  }
  uint8_t Status() const {
    return static_cast<uint8_t>((pending_ != Pending::None || fault_ == Fault::IbfStuck ? kIbf : 0) |
                                (ObfSet() || !stale_.empty() ? kObf : 0));
  }

  Machine& machine_;
  Fault fault_ = Fault::None;
  std::string faultName_;
  uint64_t latencyNs_ = 0;
  uint64_t slowReads_ = 0;
  std::array<uint8_t, 2> boardReply_{};
  Pending pending_ = Pending::None;
  uint8_t pendingByte_ = 0;
  uint64_t eventNs_ = 0;
  uint64_t readsSinceEvent_ = 0;
  std::deque<uint8_t> output_;
  std::deque<uint8_t> stale_;  // held from an earlier user, ahead of every reply
  uint64_t staleTaken_ = 0;
  uint8_t dataLatch_ = 0;
  uint64_t statusReads_ = 0;
  uint64_t overruns_ = 0;
  uint64_t hostWrites_ = 0;
  std::vector<uint8_t> commands_;
  std::vector<uint8_t> dataWritten_;
  std::vector<uint8_t> bytesRead_;
  bool scripted_ = false;
  std::vector<uint8_t> scriptStatus_;
  uint8_t scriptIdleStatus_ = 0;
  std::vector<uint8_t> scriptData_;
  size_t statusPosition_ = 0;
  size_t dataPosition_ = 0;
};

std::unique_ptr<Device> Create(Machine& machine, const ConfigNode& root) {
  const auto settings = machine.Description().Compiled<EmbeddedController::Settings>(
      [&] { return EmbeddedController::ReadSettings(root); });
  if (!settings->present) return nullptr;
  return std::make_unique<EmbeddedController>(machine, *settings);
}

}  // namespace
SIM_REGISTER_DEVICE(ec, 23, Create);
}  // namespace sim

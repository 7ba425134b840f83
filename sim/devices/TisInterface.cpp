/*
 * Emulates the TIS register window one byte at a time. Status writes and FIFO accesses drive a
 * state machine: a command is collected, passed to the TPM chip once complete, and its response is
 * handed out through the same FIFO. No timer runs here; register accesses call Update, which
 * compares the machine's clock with stored deadlines and makes any transition that is due. Status
 * and burst count are computed from that state on each read. For callers that poll, Steady tells
 * until when a register keeps its value, and CountReads keeps the statistics right for reads
 * reported in bulk.
 */
#include "devices/TisInterface.h"

#include <fmt/format.h>

#include <algorithm>

#include "devices/TpmChip.h"

namespace sim {

namespace {

constexpr uint32_t kAccess = 0x00;
constexpr uint32_t kStatus = 0x18;
// The count lies directly above the status byte, so a 4-byte read at 0x18 returns the status in
// bits 0-7 and the count in bits 8-23.
constexpr uint32_t kBurstLow = 0x19;
constexpr uint32_t kBurstHigh = 0x1A;
// All four addresses reach the same queue: a 4-byte access moves four consecutive bytes, the first
// in the lowest bits.
constexpr uint32_t kFifoFirst = 0x24;
constexpr uint32_t kFifoLast = 0x27;
constexpr uint32_t kLocalitySize = 0x1000;

constexpr uint8_t kAccessValid = 0x80;  // tpmRegValidSts
constexpr uint8_t kAccessActiveLocality = 0x20;
constexpr uint8_t kStsValid = 0x80;
constexpr uint8_t kCommandReady = 0x40;
constexpr uint8_t kTpmGo = 0x20;
constexpr uint8_t kDataAvail = 0x10;
constexpr uint8_t kExpect = 0x08;
constexpr uint8_t kResponseRetry = 0x02;

constexpr size_t kHeaderSize = 6;  // tag and the size that tells how many bytes follow

const char* StateName(TisInterface::State state) {
  switch (state) {
    case TisInterface::State::Idle:
      return "idle";
    case TisInterface::State::Ready:
      return "ready";
    case TisInterface::State::Reception:
      return "reception";
    case TisInterface::State::Execution:
      return "execution";
    case TisInterface::State::Completion:
      return "completion";
  }
  return "?";
}

// Reads the big-endian total length, header included, from bytes 2 to 5; the caller must already
// hold kHeaderSize bytes. For 80 01 00 00 00 0C the result is 12.
uint32_t DeclaredSize(const std::vector<uint8_t>& bytes) {
  return (static_cast<uint32_t>(bytes[2]) << 24) | (static_cast<uint32_t>(bytes[3]) << 16) |
         (static_cast<uint32_t>(bytes[4]) << 8) | bytes[5];
}

}  // namespace

TisInterface::Settings TisInterface::ReadSettings(const ConfigNode& root, const TpmChip* chip) {
  Settings settings;
  const ConfigNode table = root.Table("tis");
  settings.present = TpmChip::InterfacePresent(root, table, chip, TpmChip::Family::Tpm12);
  if (!settings.present) {
    // Read every key anyway, so that a description stays valid when the interface is switched off.
    table.Unsigned("burst_count", 0);
    table.String("fault", "");
    table.Unsigned("ready_us", 0);
    table.Unsigned("execution_us", 0);
    return settings;
  }
  settings.burstCount = static_cast<uint16_t>(table.Unsigned("burst_count", 8, 0xFFFF));
  const std::string fault = table.String("fault", "none");
  if (fault == "none") {
    settings.fault = Fault::None;
  } else if (fault == "never_ready") {
    settings.fault = Fault::NeverReady;
  } else if (fault == "expect_stuck") {
    settings.fault = Fault::ExpectStuck;
  } else if (fault == "no_data_avail") {
    settings.fault = Fault::NoDataAvail;
  } else {
    throw ConfigError(
        fmt::format("{}: expected \"none\", \"never_ready\", \"expect_stuck\" or \"no_data_avail\"",
                    table.Where("fault")));
  }
  // Microseconds become nanoseconds: the limit of 10'000'000 us is 10'000'000'000 ns, which needs
  // the 64-bit fields.
  settings.readyNs = table.Unsigned("ready_us", 0, 10'000'000) * 1000;
  settings.executionNs = table.Unsigned("execution_us", 0, 10'000'000) * 1000;
  return settings;
}

// Keeps references to the machine and the chip, so both must outlive this device.
TisInterface::TisInterface(Machine& machine, const Settings& settings, TpmChip& chip)
    : machine_(machine),
      chip_(chip),
      burstCount_(settings.burstCount),
      fault_(settings.fault),
      readyNs_(settings.readyNs),
      executionNs_(settings.executionNs) {
  machine.MapMmio(kBase, kLocalitySize, this);
}

// The note is recorded before state_ changes, because its text names both the old and the new
// state.
void TisInterface::EnterState(State state, const char* why) {
  machine_.Record(TraceKind::Note, kBase + kStatus, 0, static_cast<uint64_t>(state),
                  fmt::format("TIS {} -> {} ({})", StateName(state_), StateName(state), why));
  state_ = state;
}

// Makes the transitions whose deadline has passed. It has to run before state_ is used, or a guest
// would see a state that should already have ended. Under NoDataAvail a command stays in Execution
// until commandReady abandons it.
void TisInterface::Update() {
  if (readyPending_ && machine_.NowNs() >= readyAtNs_) {
    readyPending_ = false;
    EnterState(State::Ready, "commandReady");
  }
  if (state_ == State::Execution && fault_ != Fault::NoDataAvail && machine_.NowNs() >= completeAtNs_) {
    EnterState(State::Completion, "response available");
  }
}

// The first test guards DeclaredSize against a short buffer. With a declared size of 12 the result
// turns true at the twelfth byte; a declared size below 6 counts as complete as soon as the header
// is in.
bool TisInterface::CommandComplete() const {
  return command_.size() >= kHeaderSize && command_.size() >= DeclaredSize(command_);
}

uint8_t TisInterface::Status() {
  Update();
  uint8_t status = kStsValid;
  if (state_ == State::Ready) status |= kCommandReady;
  // Drops as soon as the last response byte has been read, which tells a driver where to stop.
  if (state_ == State::Completion && responsePosition_ < response_.size()) status |= kDataAvail;
  // ExpectStuck changes just this reported bit; CommandComplete still decides whether tpmGo runs
  // the command and whether further bytes are taken.
  if (state_ == State::Reception && (fault_ == Fault::ExpectStuck || !CommandComplete())) status |= kExpect;
  return status;
}

uint16_t TisInterface::BurstCount() {
  Update();
  switch (state_) {
    case State::Ready:
    case State::Reception:
      return burstCount_;
    case State::Completion: {
      const size_t remaining = response_.size() - responsePosition_;
      // Limits the count to what is left. With a count of 8 and a 14-byte response, a driver sees
      // 8, then 6 after reading eight bytes, then 0.
      return static_cast<uint16_t>(remaining < burstCount_ ? remaining : burstCount_);
    }
    default:
      return 0;
  }
}

uint32_t TisInterface::MmioRead(uint32_t address, unsigned width) {
  uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    const uint32_t offset = address - kBase + i;
    uint8_t byte = 0xFF;
    if (offset == kAccess) {
      // Locality 0 reads as granted from the start, and MmioWrite ignores writes to this register,
      // so a request for it changes nothing.
      byte = kAccessValid | kAccessActiveLocality;
    } else if (offset == kStatus) {
      ++statusReads_;
      byte = Status();
    } else if (offset == kBurstLow || offset == kBurstHigh) {
      ++burstReads_;
      uint16_t burst = BurstCount();
      if (offset == kBurstLow) {
        // The low byte takes the next script entry and keeps it for the high byte, so both halves
        // belong to one count: an entry of 0x0102 reads as 02, then 01. Without a script entry or
        // a final zero, both halves come from the model.
        lowByteScripted_ = burstScriptPosition_ < burstScript_.size() || zeroAfterScript_;
        if (lowByteScripted_) {
          scriptedBurst_ =
              burstScriptPosition_ < burstScript_.size() ? burstScript_[burstScriptPosition_++] : 0;
        }
      }
      if (lowByteScripted_) burst = scriptedBurst_;
      byte = static_cast<uint8_t>(offset == kBurstLow ? burst : burst >> 8);
    } else if (offset >= kFifoFirst && offset <= kFifoLast) {
      ++fifoReads_;
      Update();
      if (state_ == State::Completion && responsePosition_ < response_.size()) {
        byte = response_[responsePosition_++];
      } else {
        // Nothing to hand out: the byte stays 0xFF and the read is counted separately.
        ++emptyReads_;
      }
    } else {
      byte = 0;
    }
    value |= static_cast<uint32_t>(byte) << (8 * i);
  }
  return value;
}

// The status and the burst count change by time only when the TPM becomes ready or completes a command;
// everything else that changes them is a write or a FIFO read.
SteadyReads TisInterface::Steady(uint32_t address, unsigned width) const {
  const uint32_t offset = address - kBase;
  if (width != 1) return {};
  // Each low-byte read uses up a script entry, so such reads cannot be treated as repeats of one
  // another.
  if (offset == kBurstLow && burstScriptPosition_ < burstScript_.size()) return {};
  const bool zeroForEver = zeroAfterScript_ && burstScriptPosition_ >= burstScript_.size();
  if (offset == kBurstHigh && lowByteScripted_ && !zeroForEver) return {};
  if (offset != kStatus && offset != kBurstLow && offset != kBurstHigh) return {};
  // UINT64_MAX stands for no change by time alone.
  uint64_t changeNs = UINT64_MAX;
  if (readyPending_) changeNs = readyAtNs_;
  // The condition mirrors Update: a deadline is reported only if the transition will really
  // follow.
  if (state_ == State::Execution && fault_ != Fault::NoDataAvail)
    changeNs = std::min(changeNs, completeAtNs_);
  return {changeNs, UINT64_MAX};
}

// Adds to the counters that MmioRead would have increased; only the registers that Steady can
// describe matter here.
void TisInterface::CountReads(uint32_t address, unsigned, uint64_t reads) {
  const uint32_t offset = address - kBase;
  if (offset == kStatus) statusReads_ += static_cast<uint32_t>(reads);
  if (offset == kBurstLow || offset == kBurstHigh) burstReads_ += static_cast<uint32_t>(reads);
}

void TisInterface::MmioWrite(uint32_t address, unsigned width, uint32_t value) {
  for (unsigned i = 0; i < width; ++i) {
    const uint32_t offset = address - kBase + i;
    const auto byte = static_cast<uint8_t>(value >> (8 * i));
    if (offset == kStatus) {
      statusWrites_.push_back(byte);
      // Deadlines already passed take effect first, so the written byte acts on the current state.
      Update();
      // The bits are tested in order and the first match wins: 0x60, with commandReady and tpmGo
      // both set, acts as commandReady.
      if ((byte & kCommandReady) != 0) {
        // From any state: abandon what is in the FIFO and get ready for a new command.
        command_.clear();
        response_.clear();
        responsePosition_ = 0;
        if (state_ != State::Idle) EnterState(State::Idle, "commandReady");
        if (fault_ != Fault::NeverReady) {
          // A further commandReady during the wait starts the delay again. With a delay of 0, the
          // Update below reaches Ready within this same write.
          readyPending_ = true;
          readyAtNs_ = machine_.NowNs() + readyNs_;
          Update();
        }
      } else if ((byte & kTpmGo) != 0) {
        if (state_ == State::Reception && CommandComplete()) {
          ++exchanges_;
          EnterState(State::Execution, "tpmGo");
          lastCommand_ = command_;
          // The chip runs the command at once, inside this write. Only the visibility of the
          // response is delayed, by staying in Execution until completeAtNs_.
          response_ = chip_.Execute(command_);
          responsePosition_ = 0;
          completeAtNs_ = machine_.NowNs() + executionNs_;
          Update();
        } else {
          machine_.Record(TraceKind::Note, address, 1, byte, "TIS tpmGo ignored: no complete command");
        }
      } else if ((byte & kResponseRetry) != 0 && state_ == State::Completion) {
        // Rewinds to the first byte without running the command again; dataAvail returns if it had
        // dropped.
        responsePosition_ = 0;
      }
    } else if (offset >= kFifoFirst && offset <= kFifoLast) {
      ++fifoWrites_;
      Update();
      // The byte that causes this transition is not lost: the next test sees Reception and stores
      // it as the first command byte.
      if (state_ == State::Ready) {
        EnterState(State::Reception, "first command byte");
      }
      if (state_ == State::Reception && !CommandComplete()) {
        command_.push_back(byte);
      } else {
        ++ignoredWrites_;
        machine_.Record(TraceKind::Note, address, 1, byte, "TIS FIFO write ignored");
      }
    }
  }
}

void TisInterface::Report(nlohmann::json& out) const {
  out["state"] = StateName(state_);
  out["exchanges"] = exchanges_;
  out["status_writes"] = statusWrites_.size();
  out["status_reads"] = statusReads_;
  out["burst_count_reads"] = burstReads_;
  out["fifo_writes"] = fifoWrites_;
  out["fifo_reads"] = fifoReads_;
  if (ignoredWrites_ != 0) out["ignored_fifo_writes"] = ignoredWrites_;
  if (emptyReads_ != 0) out["empty_fifo_reads"] = emptyReads_;
}

namespace {
// Returning null means the platform has no such interface. Dereferencing chip is valid because
// InterfacePresent yields false when there is no chip.
std::unique_ptr<Device> Create(Machine& machine, const ConfigNode& root) {
  TpmChip* chip = machine.Find<TpmChip>();
  const auto settings = machine.Description().Compiled<TisInterface::Settings>(
      [&] { return TisInterface::ReadSettings(root, chip); });
  if (!settings->present) return nullptr;
  return std::make_unique<TisInterface>(machine, *settings, *chip);
}
}  // namespace
// The 34 comes after the TPM's 33, since Create looks the chip up.
SIM_REGISTER_DEVICE(tis, 34, Create);

}  // namespace sim

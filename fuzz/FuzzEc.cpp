// A scripted embedded controller: byte 0 chooses the status it reads once its script is used up, byte 1 in
// its low six bits the number of data bytes it answers (they follow) and in its top two the number of stale
// bytes an earlier user left in its output buffer (0, 8, 9 or 17: none, as many as a drain takes, one more,
// more than two drains take; they follow next; OBF reads set until they are read),
// the rest the status bytes it gives one read after another (the module's presence test at entry included).
// So the input decides when IBF clears, when OBF sets, and what every reply byte is, for the board-id reads
// of the pass and the access callback a later module calls.
//
// The handshake is deterministic, so the target works out what the module must make of it: the stale bytes
// it drops before each of its own commands, how many 15 µs polls it waits, which board id (and so whether the
// settle delay after the ratio change) it gets, and what the later module's callback calls return.
#include <fmt/ranges.h>

#include <optional>

#include "FuzzBoot.h"
#include "devices/EmbeddedController.h"
#include "modules/EcClient.h"

namespace {

// The protocol's numbers, written out here so that the expectation does not move with the module's.
constexpr uint32_t kPollLimit = 0x20000;
constexpr uint64_t kPollUs = 15;
constexpr uint8_t kObf = 0x01;
constexpr uint8_t kIbf = 0x02;
constexpr uint8_t kAbsent = 0xFF;
constexpr uint64_t kSettleDelayUs = 2000;
constexpr uint32_t kDrainLimit = 8;  // stale bytes dropped at most before a command; more fail it
constexpr size_t kStaleCounts[] = {0, 8, 9, 17};
constexpr uint8_t kPcdBoardId = 0x42;  // the default platform's pcd.board_id
// What one poll may cost beyond its counted delay: the delay's last PAUSE (5 µs on this platform), one or
// two status reads of 1 µs and the time-base lookup.
constexpr uint64_t kPollOverheadNs = 9'000;
constexpr int64_t kAccessNs = 1'000;  // timing.io_ns
constexpr uint64_t kSlackNs = 2'000;

constexpr EFI_STATUS kSuccess = EFI_SUCCESS;

// The board ids whose codes (family 1, 2, 3 or 5; variant not 2; kind not 6) ask for the settle delay after
// the ratio change: 0x09 (1, 1, 8), 0x40-0x43, 0x49, 0x51 (2, 1, 0), 0x44, 0x48 (1, 1, 0), 0x45 (1, 1, 2),
// 0x46 (2, 1, 2), and 0xFF, whose codes come from the platform's configuration (2, 1, 0).
bool NeedsSettleDelay(uint8_t boardId) {
  switch (boardId) {
    case 0x09:
    case 0x40:
    case 0x41:
    case 0x42:
    case 0x43:
    case 0x44:
    case 0x45:
    case 0x46:
    case 0x48:
    case 0x49:
    case 0x51:
    case 0xFF:
      return true;
    default:
      return false;
  }
}

struct ClientCall {
  EFI_STATUS command = kSuccess;
  std::vector<EFI_STATUS> reads;
  std::vector<uint8_t> bytes;
};

class Controller {
 public:
  Controller(const std::vector<uint8_t>& statuses, uint8_t idle, const std::vector<uint8_t>& replies,
             const std::vector<uint8_t>& stale)
      : statuses_(statuses), idle_(idle), replies_(replies), stale_(stale.begin(), stale.end()) {}

  uint64_t Polls() const { return polls_; }
  // Port accesses (each 1 µs of virtual time on this platform).
  uint64_t Accesses() const { return accesses_; }

  void Entry() { present_ = Status() != kAbsent; }

  // Command 0x0D and its two reply bytes, after what waits in the output buffer is dropped; the board id
  // when all went well.
  std::optional<uint8_t> BoardId() {
    if (!Drain() || SendCommand() != kSuccess) return std::nullopt;
    uint8_t reply[2];
    for (uint8_t& byte : reply) {
      if (ReadData(&byte) != kSuccess) return std::nullopt;
    }
    return reply[1];
  }

  // The later module: a command, then two reads, stopping at the first failure.
  ClientCall Client() {
    ClientCall call;
    call.command = SendCommand();
    if (call.command != kSuccess) return call;
    for (int i = 0; i < 2; ++i) {
      uint8_t byte = 0;
      call.reads.push_back(ReadData(&byte));
      if (call.reads.back() != kSuccess) break;
      call.bytes.push_back(byte);
    }
    return call;
  }

 private:
  uint8_t Status() {
    ++accesses_;
    const uint8_t status = position_ < statuses_.size() ? statuses_[position_++] : idle_;
    return stale_.empty() ? status : static_cast<uint8_t>(status | kObf);
  }
  uint8_t Data() {
    ++accesses_;
    if (!stale_.empty()) {
      const uint8_t byte = stale_.front();
      stale_.erase(stale_.begin());
      return byte;
    }
    return dataPosition_ < replies_.size() ? replies_[dataPosition_++] : 0xFF;
  }
  // Reads and drops data while OBF is set, at most the limit, without waiting; false when the controller
  // does not answer, or when OBF still reads set after the limit (the command is not sent then).
  bool Drain() {
    for (uint32_t dropped = 0;; ++dropped) {
      uint8_t status = 0;
      if (!Answers()) return false;
      status = Status();
      if ((status & kObf) == 0) return true;
      if (dropped == kDrainLimit) return false;
      Data();
    }
  }
  bool Answers() { return present_ || Status() != kAbsent; }
  void ReadStatus(uint8_t* status) {
    if (Answers()) *status = Status();
  }
  // The first read, then up to the limit of delayed re-reads; a wait that ends on the last re-read failed.
  bool Wait(uint8_t mask, uint8_t wanted) {
    uint8_t status = 0;
    ReadStatus(&status);
    uint32_t rereads = 0;
    while ((status & mask) != wanted && rereads < kPollLimit) {
      if (position_ >= statuses_.size()) {
        // Only the idle status from here on (a wait reads no data, so stale bytes stay): the wait ends at the
        // next re-read or runs to its limit.
        const uint8_t idle = stale_.empty() ? idle_ : static_cast<uint8_t>(idle_ | kObf);
        const bool answers = present_ || idle != kAbsent;
        const uint8_t next = answers ? idle : status;
        const uint32_t left = (next & mask) == wanted ? 1 : kPollLimit - rereads;
        polls_ += left;
        accesses_ += uint64_t{left} * ((present_ ? 0u : 1u) + (answers ? 1u : 0u));
        rereads += left;
        status = next;
        break;
      }
      ++polls_;
      ReadStatus(&status);
      ++rereads;
    }
    return rereads < kPollLimit;
  }
  EFI_STATUS SendCommand() {
    if (!Answers()) return EFI_DEVICE_ERROR;
    if (!Wait(kIbf, 0)) return EFI_TIMEOUT;
    ++accesses_;  // the command byte
    return kSuccess;
  }
  EFI_STATUS ReadData(uint8_t* byte) {
    if (!Answers()) return EFI_DEVICE_ERROR;
    if (!Wait(kObf, kObf)) return EFI_TIMEOUT;
    *byte = Data();
    return kSuccess;
  }

  const std::vector<uint8_t>& statuses_;
  uint8_t idle_;
  const std::vector<uint8_t>& replies_;
  std::vector<uint8_t> stale_;
  size_t position_ = 0;
  size_t dataPosition_ = 0;
  bool present_ = false;
  uint64_t polls_ = 0;
  uint64_t accesses_ = 0;
};

void CheckClient(const sim::BootResult& result, const ClientCall& expected) {
  // Read from the later module itself: building its report as JSON was a tenth of an execution.
  const auto* client = result.machine->Find<sim::EcClient>();
  if (client == nullptr || client->Calls().size() != 1)
    fuzz::Violated("the later module did not call the controller once");
  const sim::EcClient::Call& call = client->Calls().front();
  if (!call.note.empty() || call.commandStatus != expected.command || call.readStatuses != expected.reads ||
      call.bytes != expected.bytes) {
    fuzz::Violated(
        fmt::format("the later module's calls gave {} command {:#x}, reads {::#x}, bytes {::#04x}; expected "
                    "command {:#x}, reads {::#x}, bytes {::#04x}",
                    call.note, call.commandStatus, call.readStatuses, call.bytes, expected.command,
                    expected.reads, expected.bytes));
  }
}

// The entry's presence test, the pass's board id, the ratio change's board identity (the default Setup
// turns overclocking on), then the later module's calls after the publication.
struct Expected {
  Controller controller;
  bool settle;
  ClientCall client;
};
Expected Expect(const std::vector<uint8_t>& statuses, uint8_t idle, const std::vector<uint8_t>& replies,
                const std::vector<uint8_t>& stale) {
  Controller controller(statuses, idle, replies, stale);
  controller.Entry();
  controller.BoardId();
  const bool settle = NeedsSettleDelay(controller.BoardId().value_or(kPcdBoardId));
  ClientCall client = controller.Client();
  return {controller, settle, std::move(client)};
}

sim::BootResult BootWithScript(const std::vector<uint8_t>& statuses, uint8_t idle,
                               const std::vector<uint8_t>& replies, const std::vector<uint8_t>& stale = {}) {
  return fuzz::BootWith([&](sim::Machine& machine) {
    machine.Find<sim::ScriptableEc>()->Script(statuses, idle, replies);
    machine.Find<sim::ScriptableEc>()->HoldStaleOutput(stale);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // A controller whose output buffer is empty before each command and which is ready at every read after
  // it, answering board id 0: no poll, no settle delay, so no delay at all.
  static const std::vector<uint8_t> kReadyStatuses = {0x00, 0x00, 0x00, kObf, kObf, 0x00,
                                                      0x00, kObf, kObf, 0x00, kObf, kObf};
  static const std::vector<uint8_t> kBoardZero(6, 0);
  static const sim::BootResult reference = [] {
    sim::BootResult boot = BootWithScript(kReadyStatuses, kObf, kBoardZero);
    fuzz::CheckPublished(boot);
    const Expected expected = Expect(kReadyStatuses, kObf, kBoardZero, {});
    if (expected.controller.Polls() != 0 || expected.settle) fuzz::Violated("the reference controller waits");
    return boot;
  }();
  static const uint64_t referenceAccesses =
      Expect(kReadyStatuses, kObf, kBoardZero, {}).controller.Accesses();
  // The first delay of a boot first measures the time-stamp counter's rate: what board id 0x42 (settle delay)
  // adds beyond the delay itself.
  static const uint64_t measureNs = [] {
    const std::vector<uint8_t> board42 = {0x06, 0x42, 0x06, 0x42, 0x06, 0x42};
    const sim::BootResult boot = BootWithScript(kReadyStatuses, kObf, board42);
    if (!Expect(kReadyStatuses, kObf, board42, {}).settle ||
        boot.virtualTimeNs < reference.virtualTimeNs + kSettleDelayUs * 1000) {
      fuzz::Violated("board id 0x42 takes no settle delay");
    }
    return boot.virtualTimeNs - reference.virtualTimeNs - kSettleDelayUs * 1000;
  }();
  fuzz::InputReader input(data, size);
  // Mostly a controller that ends up ready (OBF set, IBF clear), the other bits as they come. 0xFC to 0xFF
  // read as they are: OBF never set (0xFC), ready (0xFD), IBF stuck (0xFE), absent (0xFF).
  const uint8_t idleChoice = input.Byte();
  const uint8_t idleStatus =
      idleChoice >= 0xFC ? idleChoice : static_cast<uint8_t>((idleChoice & ~kIbf) | kObf);
  const uint8_t counts = input.Byte();
  const std::vector<uint8_t> replies = input.Bytes(counts % 64);
  const std::vector<uint8_t> stale = input.Bytes(kStaleCounts[counts >> 6]);
  const std::vector<uint8_t> statuses = input.Rest();
  const auto result = BootWithScript(statuses, idleStatus, replies, stale);
  fuzz::CheckPublished(result);

  const Expected expected = Expect(statuses, idleStatus, replies, stale);
  const uint64_t polls = expected.controller.Polls();
  // The reference's time with this input's port accesses, polls and delays in place of its own.
  const int64_t accessesNs =
      (static_cast<int64_t>(expected.controller.Accesses()) - static_cast<int64_t>(referenceAccesses)) *
      kAccessNs;
  const uint64_t waitNs = (polls * kPollUs + (expected.settle ? kSettleDelayUs : 0)) * 1000 +
                          (expected.settle || polls > 0 ? measureNs : 0);
  fuzz::CheckTime(result, static_cast<uint64_t>(static_cast<int64_t>(reference.virtualTimeNs) + accessesNs),
                  waitNs, polls * kPollOverheadNs + kSlackNs);
  fuzz::CheckBlocks(result, reference.blocks);
  CheckClient(result, expected.client);
  return 0;
}

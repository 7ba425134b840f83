// A TPM 1.2 behind the TIS registers, as broken as the input makes it. Byte 0: bits 0-5 give n, bits 6-7
// how many commands the TPM answers TPM_RETRY first. Then n burst counts (two bytes each) that the next
// burst-count reads return, whatever the interface's state; then one byte whose bit 0 makes every later
// burst count 0 (else the interface's own count returns) and whose bits 1-2 choose the interface's fault
// (none, never ready, Expect stuck, no dataAvail); the rest is the response the TPM gives to the module's
// NV read.
//
// The exchange is deterministic, so the target works out what the module must make of it: the status, the
// launch version it publishes, and every 30 µs poll it must wait.
#include <optional>

#include "FuzzBoot.h"
#include "devices/TisInterface.h"
#include "devices/TpmChip.h"

namespace {

using Fault = sim::TisInterface::Fault;

const sim::PlatformDescription& Tpm12Platform() {
  static const sim::PlatformDescription description = [] {
    sim::PlatformDescription tpm12 = fuzz::BasePlatform();
    tpm12.Define("pcd.tpm_instance", "\"tpm12\"");
    return tpm12;
  }();
  return description;
}

constexpr uint64_t kPollUs = 30;
constexpr uint64_t kLongWaitUs = 2'000'000;  // ready; response available
constexpr uint64_t kShortWaitUs = 750'000;   // burst count; Expect clear after sending
constexpr uint16_t kInterfaceBurst = 8;      // the description's tis.burst_count
constexpr uint32_t kCommandSize = 22;
constexpr uint32_t kResponseRoom = 22;
constexpr uint32_t kRequested = 8;
constexpr uint32_t kTries = 3;  // the first send and two more after TPM_RETRY
constexpr uint64_t kResendDelayUs = 1000;
constexpr uint32_t kReturnRetry = 0x800;
constexpr uint32_t kReturnDoingSelftest = 0x802;  // resent as TPM_RETRY is
// What one poll may cost beyond its counted delay: the spin's last PAUSE (5 µs on this platform) and the
// register reads and time-base lookup around it.
constexpr uint64_t kPollOverheadNs = 8'000;

struct Outcome {
  bool success = false;
  uint8_t launchVersion = 0;
  uint64_t polls = 0;    // delays of 30 µs
  uint32_t resends = 0;  // delays of 1 ms before sending the command again
};

// The NV read against the interface as it behaves with this input, step by step as the protocol has it.
class Exchange {
 public:
  Exchange(Fault fault, const std::vector<uint16_t>& script, bool zeroAfterwards, uint32_t warnings,
           const std::vector<uint8_t>& response)
      : fault_(fault),
        script_(script),
        zeroAfterwards_(zeroAfterwards),
        warnings_(warnings),
        response_(response) {}

  // Each try starts afresh from commandReady (the interface drops what its FIFO held); the burst-count
  // script runs on across tries. A TPM_RETRY or TPM_DOING_SELFTEST answer is sent again, 1 ms later, while
  // tries remain.
  Outcome Run() {
    Outcome outcome;
    for (uint32_t tries = 1;; ++tries) {
      const bool warned = tries <= warnings_;
      answer_ = warned ? kRetryAnswer : response_;
      if (!Try()) return Finish(outcome);
      const uint32_t code = Big32(buffer_ + 6);
      if ((code != kReturnRetry && code != kReturnDoingSelftest) || tries == kTries) break;
      ++outcome.resends;
    }
    outcome.success = Check(&outcome.launchVersion);
    return Finish(outcome);
  }

 private:
  // A status wait that never passes: every poll until the elapsed count reaches the bound.
  void TimeOut(uint64_t boundUs) { polls_ += (boundUs + kPollUs - 1) / kPollUs; }

  Outcome& Finish(Outcome& outcome) const {
    outcome.polls = polls_;
    return outcome;
  }

  uint16_t InterfaceBurst() const {
    if (!completion_) return kInterfaceBurst;
    const size_t remaining = answer_.size() - position_;
    return static_cast<uint16_t>(std::min<size_t>(remaining, kInterfaceBurst));
  }
  // One burst-count read (low byte, then high byte of the same count).
  uint16_t BurstRead() {
    if (scriptPosition_ < script_.size()) return script_[scriptPosition_++];
    return zeroAfterwards_ ? 0 : InterfaceBurst();
  }
  std::optional<uint16_t> ReadBurstCount() {
    for (uint64_t elapsed = 0;;) {
      if (const uint16_t count = BurstRead()) return count;
      ++polls_;
      elapsed += kPollUs;
      if (elapsed >= kShortWaitUs) return std::nullopt;
    }
  }
  uint8_t FifoRead() { return position_ < answer_.size() ? answer_[position_++] : 0xFF; }

  bool ReceiveUntil(uint32_t target) {
    while (received_ < target) {
      if (burst_ == 0) {
        const auto count = ReadBurstCount();
        if (!count) return false;
        burst_ = *count;
      }
      for (; burst_ > 0 && received_ < target; --burst_) buffer_[received_++] = FifoRead();
    }
    return true;
  }

  static uint32_t Big32(const uint8_t* bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  }

  // One exchange, from commandReady to the response received; false when it fails on the way.
  bool Try() {
    completion_ = false;
    position_ = 0;
    received_ = 0;
    burst_ = 0;
    std::fill(std::begin(buffer_), std::end(buffer_), 0);
    if (fault_ == Fault::NeverReady) return TimeOut(kLongWaitUs), false;
    for (uint32_t sent = 0; sent < kCommandSize;) {
      const auto count = ReadBurstCount();
      if (!count) return false;
      sent += std::min<uint32_t>(*count, kCommandSize - sent);
    }
    if (fault_ == Fault::ExpectStuck) return TimeOut(kShortWaitUs), false;
    completion_ = true;
    if (fault_ == Fault::NoDataAvail || answer_.empty()) return TimeOut(kLongWaitUs), false;
    if (!ReceiveUntil(10)) return false;
    if (buffer_[0] != 0x00 || buffer_[1] != 0xC4) return false;
    const uint32_t parameterSize = Big32(buffer_ + 2);
    return parameterSize <= kResponseRoom && ReceiveUntil(parameterSize);
  }

  // What a received answer gives the caller: a success whose data fits what arrived and what was asked for.
  bool Check(uint8_t* launchVersion) const {
    const uint32_t parameterSize = Big32(buffer_ + 2);
    if (Big32(buffer_ + 6) != 0 || parameterSize < 14) return false;
    const uint32_t dataSize = Big32(buffer_ + 10);
    if (dataSize > parameterSize - 14 || dataSize > kRequested) return false;
    *launchVersion = dataSize == 0 ? 0 : buffer_[14];
    return true;
  }

  // The built-in TPM's TPM_RETRY answer: tag, parameter size 10, the return code.
  inline static const std::vector<uint8_t> kRetryAnswer = {0x00, 0xC4, 0, 0, 0, 10, 0, 0, 0x08, 0x00};

  Fault fault_;
  const std::vector<uint16_t>& script_;
  bool zeroAfterwards_;
  uint32_t warnings_;
  const std::vector<uint8_t>& response_;
  std::vector<uint8_t> answer_;  // what the TPM answers this try
  size_t scriptPosition_ = 0;
  bool completion_ = false;  // the interface gives response bytes
  size_t position_ = 0;      // response bytes the interface gave
  uint8_t buffer_[kResponseRoom] = {};
  uint32_t received_ = 0;
  uint16_t burst_ = 0;
  uint64_t polls_ = 0;
};

constexpr Fault kFaults[] = {Fault::None, Fault::NeverReady, Fault::ExpectStuck, Fault::NoDataAvail};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  // The built-in TPM's own answer: the version it holds, read at once.
  static const fuzz::Reference reference = fuzz::TakeReference({}, Tpm12Platform());
  fuzz::InputReader input(data, size);
  const uint8_t first = input.Byte();
  std::vector<uint16_t> bursts(first & 0x3F);
  const uint32_t warnings = first >> 6;
  for (uint16_t& burst : bursts) burst = input.Word();
  const uint8_t flags = input.Byte();
  const bool zeroAfterwards = (flags & 1) != 0;
  const Fault fault = kFaults[(flags >> 1) & 3];
  const std::vector<uint8_t> response = input.Rest();
  const auto result = fuzz::BootWith(
      [&](sim::Machine& machine) {
        machine.Find<sim::TpmChip>()->SetResponse(response);
        machine.Find<sim::TpmChip>()->SetWarnings(std::vector<uint32_t>(warnings, kReturnRetry));
        auto* tis = machine.Find<sim::TisInterface>();
        tis->SetFault(fault);
        tis->ScriptBurstCounts(bursts, zeroAfterwards);
      },
      Tpm12Platform());
  fuzz::CheckPublished(result);
  const Outcome expected = Exchange(fault, bursts, zeroAfterwards, warnings, response).Run();
  fuzz::CheckTime(result, reference.timeNs,
                  (expected.polls * kPollUs + expected.resends * kResendDelayUs) * 1000,
                  (expected.polls + expected.resends) * kPollOverheadNs + reference.timeNs / 10);
  fuzz::CheckBlocks(
      result, reference.blocks,
      {{"LaunchSecurityBlock", "TpmLaunchSvn", {expected.success ? expected.launchVersion : uint8_t{0}}}});
  return 0;
}

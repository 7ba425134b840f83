// The TPM 2.0 submit-command PPI and the TPM behind it: byte 0 picks the PPI's status (mostly success),
// byte 1 bit 0 whether it reports its own response length (the next two bytes, up to 65535, even past the
// caller's buffer) or the bytes it copied, bits 1-2 how many commands the TPM answers with a resend warning
// first, bits 3-4 which warning comes first; the rest is the TPM's response to the module's NV read.
#include <optional>

#include "FuzzBoot.h"
#include "devices/TpmChip.h"
#include "modules/Tpm2SubmitCommand.h"
#include "security/Tpm2.h"

namespace {

constexpr EFI_STATUS kStatuses[] = {EFI_DEVICE_ERROR, EFI_BUFFER_TOO_SMALL, EFI_TIMEOUT, EFI_NOT_FOUND,
                                    EFI_INVALID_PARAMETER};
constexpr uint32_t kWarnings[] = {0x922, 0x908, 0x90A};  // TPM_RC_RETRY, TPM_RC_YIELDED, TPM_RC_TESTING
constexpr uint32_t kTries = 3;                           // the first send and two more after a warning
constexpr uint64_t kResendDelayNs = 1'000'000;
constexpr uint64_t kDelayOverheadNs = 8'000;  // the delay's last PAUSE and the time-base lookup
constexpr size_t kResponseRoom = 1173;        // the module's response buffer

// The launch version a read with this answer publishes: the first data byte of a well-formed success whose
// data fits what arrived and the pass's buffer; no value (the one published without a TPM) otherwise.
// A warning is sent again, 1 ms later, while tries remain. A PPI that reports more bytes than it copied
// makes the module read bytes of its own buffer that this answer did not write: then the value (and, when
// the response code is among them, the tries and their time) is not known (`known` false).
struct Expectation {
  std::optional<uint8_t> launchVersion;
  uint32_t resends = 0;
  bool known = true;
};

std::vector<uint8_t> WarningAnswer(uint32_t code) {
  return {0x80, 0x01, 0, 0, 0, 10, 0, 0, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
}

Expectation Expect(EFI_STATUS status, std::optional<uint16_t> reportedLength,
                   const std::vector<uint32_t>& warnings, const std::vector<uint8_t>& response) {
  Expectation expectation;
  std::vector<uint8_t> answer;
  uint32_t length = 0;
  auto byte = [&](size_t offset) -> uint32_t {
    if (offset >= answer.size()) expectation.known = false;
    return offset < answer.size() ? answer[offset] : 0;
  };
  uint32_t responseCode = 0;
  for (uint32_t tries = 1;; ++tries) {
    answer = tries <= warnings.size() ? WarningAnswer(warnings[tries - 1]) : response;
    if (EfiError(status) || answer.size() > kResponseRoom) return expectation;
    length = reportedLength.value_or(static_cast<uint32_t>(answer.size()));
    if (length < 10) return expectation;
    responseCode = (byte(6) << 24) | (byte(7) << 16) | (byte(8) << 8) | byte(9);
    const bool warned = responseCode == 0x922 || responseCode == 0x908 || responseCode == 0x90A;
    if (!warned || tries == kTries) break;
    ++expectation.resends;
  }
  if (responseCode != 0 || length < 16) return expectation;
  const uint32_t dataSize = (byte(14) << 8) | byte(15);
  if (dataSize > length - 16 || dataSize > kTpm2NvDataCapacity) return expectation;
  expectation.launchVersion = dataSize == 0 ? 0 : static_cast<uint8_t>(byte(16));
  return expectation;
}

void Prepare(sim::Machine& machine, EFI_STATUS status, std::optional<uint16_t> reportedLength,
             const std::vector<uint8_t>& response) {
  machine.Find<sim::TpmChip>()->SetResponse(response);
  auto* submit = machine.Find<sim::Tpm2SubmitControl>();
  submit->SetStatus(status);
  if (reportedLength) submit->SetReportedLength(*reportedLength);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  // Without an answer from the TPM: what every other field must hold.
  static const fuzz::Reference reference =
      fuzz::TakeReference([](sim::Machine& machine) { Prepare(machine, EFI_DEVICE_ERROR, {}, {}); });
  fuzz::InputReader input(data, size);
  const uint8_t statusChoice = input.Byte();
  const EFI_STATUS status = statusChoice < 0xF0
                                ? EFI_SUCCESS
                                : kStatuses[statusChoice % (sizeof(kStatuses) / sizeof(kStatuses[0]))];
  const uint8_t flags = input.Byte();
  const bool reportsOwnLength = (flags & 1) != 0;
  std::vector<uint32_t> warnings((flags >> 1) & 3);
  for (size_t i = 0; i < warnings.size(); ++i) warnings[i] = kWarnings[((flags >> 3) + i) % 3];
  const uint16_t word = input.Word();
  const std::optional<uint16_t> reportedLength =
      reportsOwnLength ? std::optional<uint16_t>(word) : std::nullopt;
  const std::vector<uint8_t> response = input.Rest();
  const auto result = fuzz::BootWith([&](sim::Machine& machine) {
    Prepare(machine, status, reportedLength, response);
    machine.Find<sim::TpmChip>()->SetWarnings(warnings);
  });
  fuzz::CheckPublished(result);
  const Expectation expectation = Expect(status, reportedLength, warnings, response);
  // The read's only timed waits are the delays between its tries.
  if (expectation.known) {
    fuzz::CheckTime(result, reference.timeNs, expectation.resends * kResendDelayNs,
                    expectation.resends * kDelayOverheadNs + reference.timeNs / 10);
  }
  std::vector<fuzz::FieldBytes> expected;
  if (expectation.known && expectation.launchVersion) {
    expected.push_back({"LaunchSecurityBlock", "TpmLaunchSvn", {*expectation.launchVersion}});
  } else if (!expectation.known) {
    // Bytes nothing wrote: whatever they hold may land here, and nowhere else.
    const sim::BlockSnapshot* launch = result.FindBlock("LaunchSecurityBlock");
    const uint16_t at = fuzz::FindField("LaunchSecurityBlock", "TpmLaunchSvn").offset;
    if (launch != nullptr) expected.push_back({"LaunchSecurityBlock", "TpmLaunchSvn", {launch->bytes[at]}});
  }
  fuzz::CheckBlocks(result, reference.blocks, expected);
  return 0;
}

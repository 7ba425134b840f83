// The TPM 2.0 submit-command PPI and the TPM behind it: byte 0 picks the PPI's status (mostly success),
// byte 1 bit 0 whether it reports its own response length (the next two bytes, up to 65535, even past the
// caller's buffer) or the bytes it copied, bits 1-2 how many commands the TPM answers with a resend warning
// first, bits 3-4 which warning comes first; the rest is the TPM's response to the module's NV read.
#include "FuzzBoot.h"
#include "devices/TpmChip.h"
#include "modules/Tpm2SubmitCommand.h"
#include "security/TpmResend.h"

namespace {

constexpr EFI_STATUS kStatuses[] = {EFI_DEVICE_ERROR, EFI_BUFFER_TOO_SMALL, EFI_TIMEOUT, EFI_NOT_FOUND,
                                    EFI_INVALID_PARAMETER};
constexpr uint32_t kWarnings[] = {0x922, 0x908, 0x90A};  // TPM_RC_RETRY, TPM_RC_YIELDED, TPM_RC_TESTING

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  fuzz::InputReader input(data, size);
  const uint8_t statusChoice = input.Byte();
  const EFI_STATUS status = statusChoice < 0xF0
                                ? EFI_SUCCESS
                                : kStatuses[statusChoice % (sizeof(kStatuses) / sizeof(kStatuses[0]))];
  const uint8_t flags = input.Byte();
  const bool reportsOwnLength = (flags & 1) != 0;
  std::vector<uint32_t> warnings((flags >> 1) & 3);
  for (size_t i = 0; i < warnings.size(); ++i) warnings[i] = kWarnings[((flags >> 3) + i) % 3];
  const uint16_t reportedLength = input.Word();
  const std::vector<uint8_t> response = input.Rest();
  const auto result = fuzz::BootWith([&](sim::Machine& machine) {
    machine.Find<sim::TpmChip>()->SetResponse(response);
    machine.Find<sim::TpmChip>()->SetWarnings(warnings);
    auto* submit = machine.Find<sim::Tpm2SubmitControl>();
    submit->SetStatus(status);
    if (reportsOwnLength) submit->SetReportedLength(reportedLength);
  });
  // The read's only timed waits are the delays between its tries.
  fuzz::CheckInvariants(
      result, fuzz::kPassAllowanceNs + fuzz::PollBoundNs((kTpmTries - 1) * kTpmResendDelayMicroseconds));
  return 0;
}

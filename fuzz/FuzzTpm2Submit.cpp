// The TPM 2.0 submit-command PPI and the TPM behind it: byte 0 picks the PPI's status (mostly success),
// byte 1 whether it reports its own response length (the next two bytes, up to 65535, even past the
// caller's buffer) or the bytes it copied; the rest is the TPM's response to the module's NV read.
#include "FuzzBoot.h"
#include "devices/TpmChip.h"
#include "modules/Tpm2SubmitCommand.h"

namespace {

constexpr EFI_STATUS kStatuses[] = {EFI_DEVICE_ERROR, EFI_BUFFER_TOO_SMALL, EFI_TIMEOUT, EFI_NOT_FOUND,
                                    EFI_INVALID_PARAMETER};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  fuzz::InputReader input(data, size);
  const uint8_t statusChoice = input.Byte();
  const EFI_STATUS status = statusChoice < 0xF0
                                ? EFI_SUCCESS
                                : kStatuses[statusChoice % (sizeof(kStatuses) / sizeof(kStatuses[0]))];
  const bool reportsOwnLength = (input.Byte() & 1) != 0;
  const uint16_t reportedLength = input.Word();
  const std::vector<uint8_t> response = input.Rest();
  const auto result = fuzz::BootWith([&](sim::Machine& machine) {
    machine.Find<sim::TpmChip>()->SetResponse(response);
    auto* submit = machine.Find<sim::Tpm2SubmitControl>();
    submit->SetStatus(status);
    if (reportsOwnLength) submit->SetReportedLength(reportedLength);
  });
  // The read makes no timed wait.
  fuzz::CheckInvariants(result, fuzz::kPassAllowanceNs);
  return 0;
}

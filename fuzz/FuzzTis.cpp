// A TPM 1.2 behind the TIS registers, as broken as the input makes it: the low six bits of the first byte
// give n burst counts (two bytes each) that the next burst-count reads return, whatever the interface's
// state, before its own count returns, and its top two bits how many commands the TPM answers TPM_RETRY
// first; the rest of the input is the response the TPM gives to the module's NV read.
#include "FuzzBoot.h"
#include "devices/TisInterface.h"
#include "devices/TpmChip.h"
#include "security/TpmResend.h"

namespace {

const sim::PlatformDescription& Tpm12Platform() {
  static const sim::PlatformDescription description = [] {
    sim::PlatformDescription tpm12 = fuzz::BasePlatform();
    tpm12.Define("pcd.tpm_instance", "\"tpm12\"");
    return tpm12;
  }();
  return description;
}

// The longest one try of the NV read can wait: commandReady and dataAvail (2 s each), the Expect check
// (0.75 s), and a burst-count wait (0.75 s) before each of the 22 command bytes and each of the 22 response
// bytes at most; the read makes up to three tries, a resend delay apart.
constexpr uint64_t kTpm12TryMicroseconds = 2 * 2'000'000ull + 750'000ull + 44 * 750'000ull;
constexpr uint64_t kTpm12WaitMicroseconds =
    kTpmTries * kTpm12TryMicroseconds + (kTpmTries - 1) * kTpmResendDelayMicroseconds;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  fuzz::InputReader input(data, size);
  const uint8_t counts = input.Byte();
  std::vector<uint16_t> bursts(counts % 64);
  for (uint16_t& burst : bursts) burst = input.Word();
  const std::vector<uint32_t> warnings(counts >> 6, 0x800);
  const std::vector<uint8_t> response = input.Rest();
  const auto result = fuzz::BootWith(
      [&](sim::Machine& machine) {
        machine.Find<sim::TpmChip>()->SetResponse(response);
        machine.Find<sim::TpmChip>()->SetWarnings(warnings);
        machine.Find<sim::TisInterface>()->ScriptBurstCounts(bursts);
      },
      Tpm12Platform());
  fuzz::CheckInvariants(result, fuzz::kPassAllowanceNs + fuzz::PollBoundNs(kTpm12WaitMicroseconds));
  return 0;
}

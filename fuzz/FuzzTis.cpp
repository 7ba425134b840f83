// A TPM 1.2 behind the TIS registers, as broken as the input makes it: the first byte n gives n burst counts
// (two bytes each) that the next burst-count reads return, whatever the interface's state, before its own
// count returns; the rest of the input is the response the TPM gives to the module's NV read.
#include "FuzzBoot.h"
#include "devices/TisInterface.h"
#include "devices/TpmChip.h"

namespace {

const sim::PlatformDescription& Tpm12Platform() {
  static const sim::PlatformDescription description = [] {
    sim::PlatformDescription tpm12 = fuzz::BasePlatform();
    tpm12.Define("pcd.tpm_instance", "\"tpm12\"");
    return tpm12;
  }();
  return description;
}

// The longest the NV read can wait: commandReady and dataAvail (2 s each), the Expect check (0.75 s), and a
// burst-count wait (0.75 s) before each of the 22 command bytes and each of the 22 response bytes at most.
constexpr uint64_t kTpm12WaitMicroseconds = 2 * 2'000'000ull + 750'000ull + 44 * 750'000ull;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  fuzz::InputReader input(data, size);
  std::vector<uint16_t> bursts(input.Byte() % 64);
  for (uint16_t& burst : bursts) burst = input.Word();
  const std::vector<uint8_t> response = input.Rest();
  const auto result = fuzz::BootWith(
      [&](sim::Machine& machine) {
        machine.Find<sim::TpmChip>()->SetResponse(response);
        machine.Find<sim::TisInterface>()->ScriptBurstCounts(bursts);
      },
      Tpm12Platform());
  fuzz::CheckInvariants(result, fuzz::kPassAllowanceNs + fuzz::PollBoundNs(kTpm12WaitMicroseconds));
  return 0;
}

// A scripted embedded controller: byte 0 is the status it reads once its script is used up, byte 1 the
// number of data bytes it answers (they follow), the rest the status bytes it gives one read after another
// (the module's presence test at entry included). So the input decides when IBF clears, when OBF sets, and
// what every reply byte is, for the board-id reads of the pass and the access callback a later module calls.
#include "FuzzBoot.h"
#include "devices/EmbeddedController.h"
#include "ec/EcPort.h"

namespace {

// Three callers (the pass, the ratio change's board identity, the later module), each a command and two
// reply bytes: at most nine status waits, each at most kEcPollLimit polls of 15 µs.
constexpr uint64_t kEcWaitMicroseconds = 9ull * kEcPollLimit * kEcPollDelayMicroseconds;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  fuzz::InputReader input(data, size);
  const uint8_t idleStatus = input.Byte();
  const std::vector<uint8_t> replies = input.Bytes(input.Byte());
  const std::vector<uint8_t> statuses = input.Rest();
  const auto result = fuzz::BootWith([&](sim::Machine& machine) {
    machine.Find<sim::ScriptableEc>()->Script(statuses, idleStatus, replies);
  });
  fuzz::CheckInvariants(result, fuzz::kPassAllowanceNs + fuzz::PollBoundNs(kEcWaitMicroseconds));
  return 0;
}

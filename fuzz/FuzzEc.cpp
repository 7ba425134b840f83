// A scripted embedded controller: byte 0 chooses the status it reads once its script is used up, byte 1 in
// its low six bits the number of data bytes it answers (they follow) and in its top two the number of stale
// bytes an earlier user left in its output buffer (they follow next; OBF reads set until they are read),
// the rest the status bytes it gives one read after another (the module's presence test at entry included).
// So the input decides when IBF clears, when OBF sets, and what every reply byte is, for the board-id reads
// of the pass and the access callback a later module calls.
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
  // Mostly a controller that ends up ready (OBF set, IBF clear), the other bits as they come. 0xFC to 0xFF
  // read as they are: OBF never set (0xFC), ready (0xFD), IBF stuck (0xFE), absent (0xFF); a stuck one makes
  // every later wait of its kind run out, about two seconds of simulated polling each, so it stays rare.
  const uint8_t idleChoice = input.Byte();
  const uint8_t idleStatus =
      idleChoice >= 0xFC ? idleChoice : static_cast<uint8_t>((idleChoice & ~0x02) | 0x01);
  const uint8_t counts = input.Byte();
  const std::vector<uint8_t> replies = input.Bytes(counts % 64);
  const std::vector<uint8_t> stale = input.Bytes(counts >> 6);
  const std::vector<uint8_t> statuses = input.Rest();
  const auto result = fuzz::BootWith([&](sim::Machine& machine) {
    machine.Find<sim::ScriptableEc>()->Script(statuses, idleStatus, replies);
    machine.Find<sim::ScriptableEc>()->HoldStaleOutput(stale);
  });
  fuzz::CheckInvariants(result, fuzz::kPassAllowanceNs + fuzz::PollBoundNs(kEcWaitMicroseconds));
  return 0;
}

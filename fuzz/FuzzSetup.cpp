// The Setup variable is writable from the operating system on many platforms: its bytes and its size are
// both the attacker's. The first two input bytes choose the size (0..65535), the rest are the data.
#include <cstring>

#include "FuzzBoot.h"
#include "modules/VariableStore.h"
#include "services/Guids.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t wanted = data[0] | (data[1] << 8);
  std::vector<uint8_t> setup(data + 2, data + size);
  setup.resize(wanted, 0);
  std::array<uint8_t, 16> guid;
  std::memcpy(guid.data(), &kSetupVariableGuid, 16);
  const auto result = fuzz::BootWith(
      [&](sim::Machine& machine) { machine.Find<sim::VariableStore>()->SetVariable(u"Setup", guid, setup); });
  // Nothing this input steers makes the module wait longer than a normal pass.
  fuzz::CheckInvariants(result, fuzz::kPassAllowanceNs);
  return 0;
}

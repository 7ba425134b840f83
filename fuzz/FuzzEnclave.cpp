// The enclave settings: "QivSetupVariable" (any size) and the enclave hand-off block (any length). The
// first byte chooses which sources exist, the next two the variable's size; the rest is split between them.
#include <cstring>

#include "FuzzBoot.h"
#include "foundation/Foundation.h"
#include "modules/VariableStore.h"
#include "security/Enclave.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t sources = data[0];
  const size_t variableSize = std::min<size_t>(data[1] | (data[2] << 8), size - 3);
  const std::vector<uint8_t> variable(data + 3, data + 3 + variableSize);
  const std::vector<uint8_t> hob(data + 3 + variableSize, data + size);
  std::array<uint8_t, 16> guid;
  std::memcpy(guid.data(), &kEnclaveSetupVariableGuid, 16);
  const auto result = fuzz::BootWith([&](sim::Machine& machine) {
    if (sources & 1) machine.Find<sim::VariableStore>()->SetVariable(u"QivSetupVariable", guid, variable);
    if (sources & 2) machine.GetFoundation().AppendGuidHob(kEnclaveSettingsHobGuid, hob);
  });
  // Nothing this input steers makes the module wait longer than a normal pass.
  fuzz::CheckInvariants(result, fuzz::kPassAllowanceNs);
  return 0;
}

// Facts of the platform that more than one part of the machine needs and that one table of the
// description holds: a part reads them here, from the description, and not from the part that models
// the table (a device must not depend on the module above it).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "machine/Config.h"

namespace sim {

// The TPM device instance the configuration database hands the module (pcd.tpm_instance): its GUID, and
// the family it names as "tpm2", "tpm12" or "none" (all zeros), however it is spelled; a GUID of neither
// family keeps the text as written. Throws ConfigError for text that is neither a name nor a GUID.
struct TpmInstance {
  std::array<uint8_t, 16> guid{};
  std::string kind;
};
TpmInstance ReadTpmInstance(const ConfigNode& pcd);

}  // namespace sim

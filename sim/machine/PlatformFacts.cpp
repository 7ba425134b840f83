/*
 * Turns the description's tpm_instance text into 16 GUID bytes and a family name. The text picks
 * or parses the GUID first; the GUID then decides the name.
 */
#include "machine/PlatformFacts.h"

#include <fmt/format.h>

#include <cstring>

#include "frame/PolicyPass.h"
#include "machine/GuidText.h"

namespace sim {

TpmInstance ReadTpmInstance(const ConfigNode& pcd) {
  TpmInstance instance;
  const std::string tpm = pcd.String("tpm_instance", "none");
  if (tpm == "tpm2") {
    std::memcpy(instance.guid.data(), &kTpmInstanceTpm20Guid, 16);
  } else if (tpm == "tpm12") {
    std::memcpy(instance.guid.data(), &kTpmInstanceTpm12Guid, 16);
  } else if (tpm == "none") {
    instance.guid.fill(0);
  } else {
    try {
      instance.guid = GuidText::Parse(tpm);
    } catch (const ConfigError& error) {
      // Replaces the parser's own error so that the message names the key and the accepted
      // spellings.
      throw ConfigError(
          fmt::format("{}: expected \"tpm2\", \"tpm12\", \"none\" or a GUID", pcd.Where("tpm_instance")));
    }
  }
  // Stands only if neither comparison below matches, as with a GUID of another family.
  instance.kind = tpm;
  // The TPM behind the platform follows the instance the module is given, however it is spelled.
  if (std::memcmp(instance.guid.data(), &kTpmInstanceTpm20Guid, 16) == 0) instance.kind = "tpm2";
  if (std::memcmp(instance.guid.data(), &kTpmInstanceTpm12Guid, 16) == 0) instance.kind = "tpm12";
  return instance;
}

}  // namespace sim

/*
 * Renders the digests of the generated build settings as hex text, once on first use, and hands
 * out the same list as a vector or as JSON.
 */
#include "reports/ImageBuildSettings.h"

#include <fmt/format.h>

#include <cstdint>

#include "generated/BuildSettings.h"

namespace sim {

namespace {

template <size_t Size>
std::string HexOf(const uint8_t (&bytes)[Size]) {
  std::string hex;
  // Two digits per byte keep leading zeros: {0x0A, 0xFF} gives "0aff".
  for (uint8_t byte : bytes) hex += fmt::format("{:02x}", byte);
  return hex;
}

}  // namespace

const std::vector<ImageBuildSetting>& ImageBuildSettings() {
  static const std::vector<ImageBuildSetting> settings = {
      {"PEIM_GUARD_KEY_DIGEST", HexOf(build_settings::kGuardKeyDigest)},
      {"PEIM_GUARD_DEFAULT_TABLE_DIGEST", HexOf(build_settings::kGuardDefaultTableDigest)},
      {"PEIM_GUARD_SETUP_TABLE_DIGEST", HexOf(build_settings::kGuardSetupTableDigest)},
  };
  return settings;
}

nlohmann::json ImageBuildSettingsJson() {
  // A json object sorts its keys, so the order of the vector is not kept here.
  nlohmann::json json = nlohmann::json::object();
  for (const auto& setting : ImageBuildSettings()) json[setting.name] = setting.value;
  return json;
}

}  // namespace sim

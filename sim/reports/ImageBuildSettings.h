// The build settings the module was compiled with. The simulator's copy of the module and the target image
// are configured from the same cache variables, so these are also the image's values.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace sim {

struct ImageBuildSetting {
  std::string name;   // the cache variable
  std::string value;  // its value as the build used it (lower-case hex, first byte first)
};

// Every setting, in a fixed order.
const std::vector<ImageBuildSetting>& ImageBuildSettings();
// The same, as one JSON object keyed by setting name.
nlohmann::json ImageBuildSettingsJson();

}  // namespace sim

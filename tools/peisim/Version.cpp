/*
 * Formats the project's version and source revision, as a text line and as a JSON object.
 */
#include "Version.h"

#include <fmt/format.h>

namespace peisim {

std::string VersionLine() {
  return fmt::format("peisim {} (revision {})", Version(), SourceRevision());
}

nlohmann::ordered_json VersionJson() {
  return {{"version", std::string(Version())}, {"revision", std::string(SourceRevision())}};
}

}  // namespace peisim

// Which peisim this is: the version of the project and the source revision of the build, so that every
// document peisim writes says what made it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace peisim {

std::string_view Version();
// The commit the build was made from ("-modified" when the tree had changes), or "unknown".
std::string_view SourceRevision();
// "peisim 0.1.0 (revision 0123456789ab)".
std::string VersionLine();
// {"version": ..., "revision": ...}: the first member ("peisim") of every JSON document peisim prints.
nlohmann::ordered_json VersionJson();

}  // namespace peisim

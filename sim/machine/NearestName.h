// "Did you mean": the known name nearest to a misspelt one (an option, a command, a description's key).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sim {

// The edit distance of two words (insertions, deletions, substitutions).
size_t EditDistance(std::string_view a, std::string_view b);

// The closest of `names` to `word`, when it is close enough to be a slip (a third of its letters at most);
// empty otherwise.
std::string NearestName(std::string_view word, const std::vector<std::string>& names);

}  // namespace sim

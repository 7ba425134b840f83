// Reading a TOML text with the parser the tools are built with, around the characters it mishandles.
#pragma once

#include <toml++/toml.h>

#include <string>
#include <string_view>

namespace sim {

// The tree of a TOML text; ConfigError "origin:LINE:COLUMN: message" for a text that is not TOML or that
// holds a character where the parser mishandles it.
toml::table ParseTomlText(std::string_view text, const std::string& origin);

// Whether the text holds a character where the parser mishandles it (such a text is never parsed).
bool ParserWouldMishandle(std::string_view text);

}  // namespace sim

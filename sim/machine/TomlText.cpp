#include "machine/TomlText.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "machine/Config.h"

namespace sim {

namespace {
// The TOML parser's whitespace test (Debian's toml++ 3.3) has no defined result for the characters below: it
// reaches a point its authors marked unreachable. The parser applies the test to a character only where
// whitespace may stand: outside strings and comments, and in a """ string right after a backslash (the
// escaped character, or the first one after a line-ending backslash and the blank lines it joins). Those
// places are found before the text is parsed; strings and comments may hold any character.
bool ParserMishandles(uint32_t codepoint) {
  return (codepoint >= 0xA1 && codepoint <= 0x499) ||
         (codepoint >= 0x2C5E && codepoint <= 0x3057 && codepoint != 0x3000) ||
         (codepoint >= 0xFB26 && codepoint <= 0xFEFE);
}

// A string opens only where a key or a value may start: at the start of a line or after `=`, `[`, `{`,
// `,` or `.` (blanks between). Anywhere else a quote is an error the parser meets while it still tests the
// characters after it as outside a string.
bool QuoteMayOpenString(std::string_view text, size_t lineStart, size_t at) {
  while (at > lineStart && (text[at - 1] == ' ' || text[at - 1] == '\t')) --at;
  if (at == lineStart) return true;
  const char before = text[at - 1];
  return before == '=' || before == '[' || before == '{' || before == ',' || before == '.';
}

struct MishandledCharacter {
  size_t line;    // from 1
  size_t column;  // from 1, in characters (as the parser counts them)
  uint32_t codepoint;
  bool afterBackslash;  // in a """ string
};

// The first character of `text` the parser would test where it mishandles it; none when there is none.
std::optional<MishandledCharacter> FindCharacterTheParserMishandles(std::string_view text) {
  enum class Inside { Nothing, Comment, String, LongString, Literal, LongLiteral };
  Inside inside = Inside::Nothing;
  size_t line = 1;
  size_t lineStart = 0;
  const auto byte = [&](size_t at) { return at < text.size() ? static_cast<uint8_t>(text[at]) : 0u; };
  const auto starts = [&](size_t at, std::string_view what) { return text.substr(at, what.size()) == what; };
  const auto codepointAt = [&](size_t at) -> uint32_t {
    if ((byte(at) & 0xE0) == 0xC0) return ((byte(at) & 0x1Fu) << 6) | (byte(at + 1) & 0x3Fu);
    if ((byte(at) & 0xF0) == 0xE0)
      return ((byte(at) & 0x0Fu) << 12) | ((byte(at + 1) & 0x3Fu) << 6) | (byte(at + 2) & 0x3Fu);
    return 0;  // ASCII, a four-byte character (none is mishandled) or a broken sequence (the parser's error)
  };
  const auto mishandledAt = [&](size_t at, bool afterBackslash) -> std::optional<MishandledCharacter> {
    const uint32_t codepoint = codepointAt(at);
    if (!ParserMishandles(codepoint)) return std::nullopt;
    // Characters, not bytes: every byte but a UTF-8 continuation byte starts one.
    const auto column =
        1 + static_cast<size_t>(std::count_if(
                text.begin() + static_cast<ptrdiff_t>(lineStart), text.begin() + static_cast<ptrdiff_t>(at),
                [](char c) { return (static_cast<uint8_t>(c) & 0xC0) != 0x80; }));
    return MishandledCharacter{line, column, codepoint, afterBackslash};
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      lineStart = i + 1;
      if (inside == Inside::Comment || inside == Inside::String || inside == Inside::Literal)
        inside = Inside::Nothing;  // a comment's end, or a string the parser refuses as unterminated
      continue;
    }
    switch (inside) {
      case Inside::Nothing:
        if (c == '#') {
          inside = Inside::Comment;
        } else if ((c == '"' || c == '\'') && !QuoteMayOpenString(text, lineStart, i)) {
          // A quote glued to a value (`0'...`) opens no string: the parser reads on as outside one.
          if (auto found = mishandledAt(i, false)) return found;
        } else if (c == '"') {
          inside = starts(i, "\"\"\"") ? Inside::LongString : Inside::String;
          if (inside == Inside::LongString) i += 2;
        } else if (c == '\'') {
          inside = starts(i, "'''") ? Inside::LongLiteral : Inside::Literal;
          if (inside == Inside::LongLiteral) i += 2;
        } else if (auto found = mishandledAt(i, false)) {
          return found;
        }
        break;
      case Inside::Comment:
        break;
      case Inside::String:
        if (c == '\\' && byte(i + 1) != '\n') {
          ++i;  // the escaped character, tested as an escape only
        } else if (c == '"') {
          inside = Inside::Nothing;
        }
        break;
      case Inside::LongString:
        if (c == '\\') {
          // A line-ending backslash joins the lines after it: the parser skips the blanks and line breaks
          // with its whitespace test and stops at the next character, which it tests too.
          size_t next = i + 1;
          while (next < text.size() &&
                 (text[next] == ' ' || text[next] == '\t' || text[next] == '\r' || text[next] == '\n')) {
            if (text[next] == '\n') {
              ++line;
              lineStart = next + 1;
            }
            ++next;
          }
          if (auto found = mishandledAt(next, true)) return found;
          i = next == i + 1 ? next : next - 1;  // an escaped character is passed over; a backslash after
                                                // the blanks starts an escape of its own
        } else if (starts(i, "\"\"\"")) {
          i += 2;
          for (int extra = 0; extra < 2 && byte(i + 1) == '"'; ++extra) ++i;  // quotes ending the text
          inside = Inside::Nothing;
        }
        break;
      case Inside::Literal:
        if (c == '\'') inside = Inside::Nothing;
        break;
      case Inside::LongLiteral:
        if (starts(i, "'''")) {
          i += 2;
          for (int extra = 0; extra < 2 && byte(i + 1) == '\''; ++extra) ++i;
          inside = Inside::Nothing;
        }
        break;
    }
  }
  return std::nullopt;
}

void RefuseCharactersTheParserMishandles(std::string_view text, const std::string& origin) {
  const auto found = FindCharacterTheParserMishandles(text);
  if (!found) return;
  if (found->afterBackslash) {
    throw ConfigError(fmt::format(
        "{}:{}:{}: character U+{:04X} cannot follow a backslash in a \"\"\" string (the TOML parser "
        "mishandles it there): write it as \\u{:04X}",
        origin, found->line, found->column, found->codepoint, found->codepoint));
  }
  throw ConfigError(fmt::format(
      "{}:{}:{}: character U+{:04X} outside a string or comment (a key or a value holding it is written "
      "in quotes)",
      origin, found->line, found->column, found->codepoint));
}
}  // namespace

bool ParserWouldMishandle(std::string_view text) {
  return FindCharacterTheParserMishandles(text).has_value();
}

toml::table ParseTomlText(std::string_view text, const std::string& origin) {
  RefuseCharactersTheParserMishandles(text, origin);
  try {
    return toml::parse(text, origin);
  } catch (const toml::parse_error& error) {
    throw ConfigError(fmt::format("{}:{}:{}: {}", origin, error.source().begin.line,
                                  error.source().begin.column, error.description()));
  }
}

}  // namespace sim

// Numbers as users write them in options and description keys: decimal or 0x-hexadecimal digits and
// nothing else (no sign, no blanks, no suffix).
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace sim {

// The number `text` spells, or none when it is not one or its value is above `max`.
inline std::optional<uint64_t> ParseNumber(std::string_view text, uint64_t max = UINT64_MAX) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // For an unsigned type from_chars takes no sign and no blank; the whole text must be digits.
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

}  // namespace sim

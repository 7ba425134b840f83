// GUIDs as text, in the registry form XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX, and as the 16 bytes that hold
// them in memory: the first three fields little-endian, the last eight bytes in written order. The one
// parser and formatter of the simulator and the tools (built as its own small library, guid_text, so that
// a tool links it without the simulator).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

struct GuidText {
  // Upper-case hex digits.
  static std::string Format(const void* guid);
  // Hex digits of either case with the four dashes in their places, nothing around them; none otherwise.
  static std::optional<std::array<uint8_t, 16>> TryParse(std::string_view text);
  // As TryParse; throws ConfigError (a bad description or option) naming the text.
  static std::array<uint8_t, 16> Parse(const std::string& text);
};

}  // namespace sim

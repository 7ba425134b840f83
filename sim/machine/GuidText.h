// GUIDs as text, in the registry form.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace sim {

// Formats a GUID as 8-4-4-4-12 upper-case hex; parses the same form (throws ConfigError).
struct GuidText {
  static std::string Format(const void* guid);
  static std::array<uint8_t, 16> Parse(const std::string& text);
};

}  // namespace sim

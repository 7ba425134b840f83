#include "machine/GuidText.h"

#include <fmt/format.h>

#include "machine/Config.h"

namespace sim {

namespace {
// Where the two digits of each byte in memory are written: Data1..Data3 reversed, Data4 as stored.
constexpr int kTextOffset[16] = {6, 4, 2, 0, 11, 9, 16, 14, 19, 21, 24, 26, 28, 30, 32, 34};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string GuidText::Format(const void* guid) {
  // By hand: every traced service call names a GUID, and this is many times cheaper than formatting.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const auto* bytes = static_cast<const uint8_t*>(guid);
  std::string text(36, '-');
  for (int i = 0; i < 16; ++i) {
    text[kTextOffset[i]] = kDigits[bytes[i] >> 4];
    text[kTextOffset[i] + 1] = kDigits[bytes[i] & 0xF];
  }
  return text;
}

std::optional<std::array<uint8_t, 16>> GuidText::TryParse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : HexDigit(text[i]) < 0) return std::nullopt;
  }
  std::array<uint8_t, 16> guid{};
  for (int i = 0; i < 16; ++i) {
    guid[i] = static_cast<uint8_t>(HexDigit(text[kTextOffset[i]]) << 4 | HexDigit(text[kTextOffset[i] + 1]));
  }
  return guid;
}

std::array<uint8_t, 16> GuidText::Parse(const std::string& text) {
  if (auto guid = TryParse(text)) return *guid;
  throw ConfigError(fmt::format("'{}' is not a GUID of the form 8-4-4-4-12 hex digits", text));
}

}  // namespace sim

#include "machine/GuidText.h"

#include <fmt/format.h>

#include <cctype>

#include "machine/Config.h"

namespace sim {

std::string GuidText::Format(const void* guid) {
  // By hand: every traced service call names a GUID, and this is many times cheaper than formatting.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};  // Data1..3 little-endian
  const auto* bytes = static_cast<const uint8_t*>(guid);
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    const uint8_t byte = bytes[kOrder[i]];
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

std::array<uint8_t, 16> GuidText::Parse(const std::string& text) {
  auto bad = [&]() {
    return ConfigError(fmt::format("'{}' is not a GUID of the form 8-4-4-4-12 hex digits", text));
  };
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    throw bad();
  std::string hex;
  for (char c : text) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw bad();
    hex += c;
  }
  auto byteAt = [&](size_t index) {
    return static_cast<uint8_t>(std::stoul(hex.substr(2 * index, 2), nullptr, 16));
  };
  std::array<uint8_t, 16> guid{};
  // Data1..Data3 are little-endian in memory; Data4 keeps its written order.
  guid[0] = byteAt(3), guid[1] = byteAt(2), guid[2] = byteAt(1), guid[3] = byteAt(0);
  guid[4] = byteAt(5), guid[5] = byteAt(4);
  guid[6] = byteAt(7), guid[7] = byteAt(6);
  for (size_t i = 8; i < 16; ++i) guid[i] = byteAt(i);
  return guid;
}

}  // namespace sim

// The one number parser of options and description keys: decimal or 0x-hexadecimal digits, nothing else.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "machine/NumberText.h"

namespace {

// Runs a table of texts through ParseNumber and compares the result with the expected value, where
// nullopt means the text is refused. Signs, blanks, separators, other prefixes and trailing
// characters refuse the whole text; no leading part is accepted.
TEST(NumberText, TakesDecimalAndHexadecimalDigitsOnly) {
  struct Case {
    // A std::string and not a C string, so that the row holding a digit and a NUL byte keeps both
    // characters.
    std::string text;
    // The largest value accepted, itself included: with 0xFF, 255 passes and 256 does not; 0xFA0
    // is 4000, one past 3999.
    uint64_t max;
    std::optional<uint64_t> value;
  };
  const Case cases[] = {
      {"0", UINT64_MAX, 0},
      {"486", UINT64_MAX, 486},
      {"0x1E6", UINT64_MAX, 0x1E6},
      {"0X1e6", UINT64_MAX, 0x1E6},
      {"010", UINT64_MAX, 10},  // decimal, as the documentation says: no octal
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"0xFFFFFFFFFFFFFFFF", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},  // past 64 bits
      {"0x10000000000000000", UINT64_MAX, std::nullopt},
      {"255", 0xFF, 255},
      {"256", 0xFF, std::nullopt},
      {"0xFA0", 3999, std::nullopt},
      {"", UINT64_MAX, std::nullopt},
      {"0x", UINT64_MAX, std::nullopt},
      {"x10", UINT64_MAX, std::nullopt},
      {"+1", UINT64_MAX, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {"0x-1", UINT64_MAX, std::nullopt},
      {"0x+1", UINT64_MAX, std::nullopt},
      {" 1", UINT64_MAX, std::nullopt},
      {"1 ", UINT64_MAX, std::nullopt},
      {"\t1", UINT64_MAX, std::nullopt},
      {"0x 1", UINT64_MAX, std::nullopt},
      {"1e3", UINT64_MAX, std::nullopt},
      {"12abc", UINT64_MAX, std::nullopt},
      {"0x0x1", UINT64_MAX, std::nullopt},
      {"0b101", UINT64_MAX, std::nullopt},
      {"1_000", UINT64_MAX, std::nullopt},
      {std::string("1\0", 2), UINT64_MAX, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sim::ParseNumber(c.text, c.max), c.value) << "'" << c.text << "'";
  }
}

}  // namespace

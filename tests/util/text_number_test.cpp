/*
 * Fixes which strings text::parse_whole_number turns into a signed 64-bit value and which it
 * refuses with InvalidDataError.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "util/error.hpp"
#include "util/text.hpp"

using namespace qvk;

// Accepted: Unicode white space around the number, one sign, leading zeros, single underscores
// between digits, and decimal digits of any script, up to the exact int64 limits.
TEST(ParseWholeNumber, AcceptsTheLenientForm) {
    const std::vector<std::pair<std::string, std::int64_t>> good = {
        {"0", 0},
        {"007", 7},
        {" \t12\n", 12},
        {"+5", 5},
        {"-5", -5},
        {"1_000_000", 1000000},
        {"\u00a042\u3000", 42},
        {"\u0661\u0662", 12},  // Arabic-Indic
        {"\uff13", 3},         // full-width
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"-0009223372036854775808", std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& [s, v] : good) EXPECT_EQ(text::parse_whole_number(s), v) << s;
}

// Refused: lone signs, fractions, exponents, hex, underscores at either end or doubled, inner
// blanks, invalid UTF-8 bytes, and any value one past the int64 range.
TEST(ParseWholeNumber, RefusesEverythingElse) {
    for (const char* s :
         {"", "  ", "+", "-", "+-1", "1.5", "1e3", "0x10", "1_", "_1", "1__0", "+_1", "1 2", "12a",
          "\xff", "9223372036854775808", "-9223372036854775809", "99999999999999999999999"}) {
        EXPECT_THROW(text::parse_whole_number(s), InvalidDataError) << s;
    }
}

// Whole numbers typed by users or stored as text: the same lenient form that
// the page and the price tables accept, but held to the 64-bit range.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <unicode/uchar.h>

#include "util/error.hpp"
#include "util/text.hpp"

namespace qvk::text {

namespace {

[[noreturn]] void refuse(std::string_view s) {
    throw InvalidDataError("not a whole number: '" + std::string(s) + "'");
}

}  // namespace

std::int64_t parse_whole_number(std::string_view s) {
    std::u32string cps;
    try {
        cps = decode_utf8(strip(s));
    } catch (const EncodingError&) {
        throw InvalidDataError("not a whole number: invalid UTF-8");
    }
    std::size_t i = 0;
    bool negative = false;
    if (i < cps.size() && (cps[i] == U'+' || cps[i] == U'-')) {
        negative = cps[i] == U'-';
        ++i;
    }
    if (i >= cps.size()) refuse(s);

    // Magnitude limit: 2^63 for a negative number, 2^63 - 1 otherwise.
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1u : 0u);
    std::uint64_t value = 0;
    bool overflow = false;
    bool after_digit = false;
    for (; i < cps.size(); ++i) {
        const char32_t c = cps[i];
        if (c == U'_') {
            // Only a single "_" standing between two digits.
            if (!after_digit || i + 1 >= cps.size() || cps[i + 1] == U'_') refuse(s);
            after_digit = false;
            continue;
        }
        if (!is_decimal_digit(c)) refuse(s);
        const int32_t d = u_charDigitValue(static_cast<UChar32>(c));
        if (d < 0 || d > 9) refuse(s);
        if (!overflow) {
            if (value > (limit - static_cast<std::uint64_t>(d)) / 10)
                overflow = true;
            else
                value = value * 10 + static_cast<std::uint64_t>(d);
        }
        after_digit = true;
    }
    if (overflow)
        throw InvalidDataError("whole number out of the 64-bit range: '" + std::string(s) + "'");
    if (!negative) return static_cast<std::int64_t>(value);
    if (value == limit) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(value);
}

}  // namespace qvk::text

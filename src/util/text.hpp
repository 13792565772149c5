#pragma once
// Text helpers. All text inside the program is UTF-8 in std::string. Case
// mapping is ICU's full default mapping in the root locale, never the
// process locale: "ß" upper-cases to "SS", U+0130 lower-cases to "i" U+0307.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qvk::text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);
// Raises EncodingError naming `what` when `s` is not valid UTF-8.
void require_utf8(std::string_view s, std::string_view what);

// The one UTF-8 decoder, one sequence at a time: the code point that starts
// at byte `at` (which must be inside `s`) and the length of its sequence.
// For an ill-formed sequence (a stray continuation byte, an overlong form, a
// surrogate, a value above U+10FFFF, a sequence cut short) `valid` is false
// and `size` is the length of its longest well-begun prefix, at least 1: the
// bytes a lenient reader drops or replaces as one.
struct Utf8Step {
    char32_t code_point;
    std::size_t size;
    bool valid;
};
Utf8Step decode_utf8_at(std::string_view s, std::size_t at);

// Decodes valid UTF-8 into code points (EncodingError when invalid).
std::u32string decode_utf8(std::string_view s);
std::string encode_utf8(std::u32string_view s);
std::string encode_utf8(char32_t c);
// Number of code points of valid UTF-8 (EncodingError when invalid).
std::size_t length(std::string_view s);

// UTF-8 to Latin-1 bytes; a character above U+00FF raises EncodingError.
std::string utf8_to_latin1(std::string_view s);
std::string latin1_to_utf8(std::string_view latin1);

// Full Unicode case mapping (EncodingError on invalid UTF-8).
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// ASCII letters lower-cased, every other byte kept: for names the game and
// the protocols compare without letter case, which need not be UTF-8.
template <class Char>
requires std::is_integral_v<Char>
constexpr Char ascii_lower(Char c) {
    return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}
std::string ascii_lower(std::string_view s);

// The key names sort by wherever a listing is put in order: lower-cased
// (full mapping); a name that is no UTF-8 (possible on some file systems)
// keys by its bytes.
std::string sort_key(std::string_view name);

// The white-space set used for stripping: U+0009..U+000D, U+001C..U+001F,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
bool is_space(char32_t c);
// Unicode decimal digits (general category Nd).
bool is_decimal_digit(char32_t c);

// Leading and trailing white space removed (of the set above).
std::string strip(std::string_view s);

// A whole decimal number written as text: white space (of the set above)
// around it, an optional leading "+" or "-", and single "_" between digits
// are allowed; every Unicode decimal digit counts. Any other text, and a
// value outside the 64-bit range, raises InvalidDataError.
std::int64_t parse_whole_number(std::string_view s);

// Splits on one character; keeps empty parts.
std::vector<std::string> split(std::string_view s, char sep);

// LF to CR LF for files written to disk (every LF, also one after a CR), and
// CR LF to LF for text read back; from_crlf(to_crlf(t)) == t for every t.
std::string to_crlf(std::string_view s);
std::string from_crlf(std::string_view s);

}  // namespace qvk::text

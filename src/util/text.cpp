#include "util/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "util/error.hpp"

namespace qvk::text {

namespace {

constexpr char32_t INVALID_CODE_POINT = 0xFFFFFFFF;

// Decodes the code point starting at s[i] and advances i past it. Returns
// INVALID_CODE_POINT (leaving i unchanged) for any ill-formed sequence.
char32_t decode_at(std::string_view s, std::size_t& i) {
    const Utf8Step step = decode_utf8_at(s, i);
    if (!step.valid) return INVALID_CODE_POINT;
    i += step.size;
    return step.code_point;
}

// As decode_at, but an ill-formed sequence raises EncodingError naming its
// byte offset.
char32_t decode_or_raise(std::string_view s, std::size_t& i) {
    const std::size_t at = i;
    const char32_t cp = decode_at(s, i);
    if (cp == INVALID_CODE_POINT)
        throw EncodingError("invalid UTF-8 at byte offset " + std::to_string(at));
    return cp;
}

// Offset of the first ill-formed byte, or npos when the text is valid.
std::size_t first_invalid(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;  // the common case, without the call
            continue;
        }
        if (decode_at(s, i) == INVALID_CODE_POINT) return i;
    }
    return std::string_view::npos;
}

void require_valid(std::string_view s, std::string_view what) {
    const std::size_t bad = first_invalid(s);
    if (bad != std::string_view::npos) {
        throw EncodingError(std::string(what) + ": invalid UTF-8 at byte offset " +
                            std::to_string(bad));
    }
}

void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        char name[16];
        std::snprintf(name, sizeof name, "U+%04lX", static_cast<unsigned long>(c));
        throw EncodingError(std::string("not a Unicode scalar value: ") + name);
    }
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

icu::UnicodeString icu_from_utf8(std::string_view s, std::string_view what) {
    require_valid(s, what);
    if (s.size() > static_cast<std::size_t>(INT32_MAX)) {
        throw InvalidDataError(std::string(what) + ": text too long");
    }
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string icu_to_utf8(const icu::UnicodeString& u) {
    if (u.isBogus()) throw RuntimeError("case mapping failed (out of memory)");
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

Utf8Step decode_utf8_at(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
        if (b0 == 0xED) hi = 0x9F;  // U+D800..U+DFFF
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return {0, 1, false};  // never a lead byte
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // Cut short, or broken at this byte: the bytes before it go together.
        if (i + k >= s.size()) return {0, k, false};
        const unsigned char b = byte(i + k);
        const unsigned char min = k == 1 ? lo : 0x80;
        const unsigned char max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) return {0, k, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

bool is_valid_utf8(std::string_view s) { return first_invalid(s) == std::string_view::npos; }

void require_utf8(std::string_view s, std::string_view what) { require_valid(s, what); }

std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) out += decode_or_raise(s, i);
    return out;
}

std::string encode_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

std::string encode_utf8(char32_t c) {
    std::string out;
    append_utf8(out, c);
    return out;
}

std::size_t length(std::string_view s) {
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        decode_or_raise(s, i);
        ++n;
    }
    return n;
}

std::string utf8_to_latin1(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t at = i;
        const char32_t cp = decode_or_raise(s, i);
        if (cp > 0xFF) {
            throw EncodingError("character at byte offset " + std::to_string(at) +
                                " cannot be encoded in Latin-1");
        }
        out += static_cast<char>(cp);
    }
    return out;
}

std::string latin1_to_utf8(std::string_view latin1) {
    std::string out;
    out.reserve(latin1.size());
    for (char c : latin1) append_utf8(out, static_cast<unsigned char>(c));
    return out;
}

// ICU would quietly replace ill-formed input with U+FFFD, so the text is
// checked first. The root locale keeps the mapping independent of the
// process locale (no Turkish dotless i, for instance).
std::string to_lower(std::string_view s) {
    icu::UnicodeString u = icu_from_utf8(s, "text to lower-case");
    u.toLower(icu::Locale::getRoot());
    return icu_to_utf8(u);
}

std::string to_upper(std::string_view s) {
    icu::UnicodeString u = icu_from_utf8(s, "text to upper-case");
    u.toUpper(icu::Locale::getRoot());
    return icu_to_utf8(u);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::string sort_key(std::string_view name) {
    return is_valid_utf8(name) ? to_lower(name) : std::string(name);
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_decimal_digit(char32_t c) {
    if (c > 0x10FFFF) return false;
    return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

// Works on the bytes as they come: an ill-formed sequence is simply not
// white space, so stripping never fails.
std::string strip(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        const char32_t cp = decode_at(s, next);
        if (cp == INVALID_CODE_POINT || !is_space(cp)) break;
        begin = next;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 &&
               (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
            --start;
        }
        std::size_t next = start;
        const char32_t cp = decode_at(s, next);
        if (cp == INVALID_CODE_POINT || next != end || !is_space(cp)) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            parts.emplace_back(s.substr(start));
            return parts;
        }
        parts.emplace_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// Every LF becomes CR LF and every other character stays, a CR already in
// front of an LF included: reading the file back (CR LF to LF) then gives
// the text exactly. The text between line feeds is copied in whole runs.
std::string to_crlf(std::string_view s) {
    std::string out;
    std::size_t lines = 0;
    for (const char *at = s.data(), *end = s.data() + s.size();
         (at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at))));
         ++at)
        ++lines;
    out.reserve(s.size() + lines);
    std::size_t start = 0;
    for (;;) {
        const std::size_t lf = s.find('\n', start);
        if (lf == std::string_view::npos) break;
        out.append(s.data() + start, lf - start);
        out.append("\r\n", 2);
        start = lf + 1;
    }
    out.append(s.data() + start, s.size() - start);
    return out;
}

std::string from_crlf(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t start = 0;
    for (;;) {
        const std::size_t lf = s.find('\n', start);
        if (lf == std::string_view::npos) break;
        const std::size_t end = lf > start && s[lf - 1] == '\r' ? lf - 1 : lf;
        out.append(s.data() + start, end - start);
        out += '\n';
        start = lf + 1;
    }
    out.append(s.data() + start, s.size() - start);
    return out;
}

}  // namespace qvk::text

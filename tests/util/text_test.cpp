#include <gtest/gtest.h>

#include <unicode/uchar.h>

#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/text.hpp"

using namespace qvk;

namespace {

struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
};

}  // namespace

TEST(Text, Utf8ValidationEdgeCases) {
    const std::vector<Utf8Case> cases = {
        {"empty", "", true},
        {"ascii", "WEAPON_PISTOL", true},
        {"nul inside", std::string("a\0b", 3), true},
        {"two-byte smallest", "\xC2\x80", true},
        {"three-byte smallest", "\xE0\xA0\x80", true},
        {"last before surrogates", "\xED\x9F\xBF", true},
        {"first after surrogates", "\xEE\x80\x80", true},
        {"BOM character", "\xEF\xBB\xBF", true},
        {"U+FFFF", "\xEF\xBF\xBF", true},
        {"four-byte smallest", "\xF0\x90\x80\x80", true},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"overlong NUL", "\xC0\x80", false},
        {"overlong slash", "\xC1\xAF", false},
        {"overlong three-byte", "\xE0\x9F\xBF", false},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
        {"surrogate high", "\xED\xA0\x80", false},
        {"surrogate low", "\xED\xBF\xBF", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"F5 lead", "\xF5\x80\x80\x80", false},
        {"FF byte", "\xFF", false},
        {"lone continuation", "\x80", false},
        {"truncated two-byte", "\xC3", false},
        {"truncated three-byte", "\xE2\x82", false},
        {"truncated four-byte", "\xF0\x9F\x98", false},
        {"truncated in the middle",
         "a\xE2\x82"
         "b",
         false},
        {"five-byte form", "\xF8\x88\x80\x80\x80", false},
        {"latin-1 byte", "caf\xE9", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid) << c.name;
        if (c.valid) {
            EXPECT_NO_THROW(text::require_utf8(c.bytes, "x")) << c.name;
            EXPECT_EQ(text::encode_utf8(text::decode_utf8(c.bytes)), c.bytes) << c.name;
        } else {
            EXPECT_THROW(text::require_utf8(c.bytes, "x"), EncodingError) << c.name;
            EXPECT_THROW(text::decode_utf8(c.bytes), EncodingError) << c.name;
            EXPECT_THROW(text::length(c.bytes), EncodingError) << c.name;
            EXPECT_THROW(text::to_lower(c.bytes), EncodingError) << c.name;
            EXPECT_THROW(text::to_upper(c.bytes), EncodingError) << c.name;
        }
    }
}

TEST(Text, RequireUtf8NamesTheInput) {
    try {
        text::require_utf8("ok\xFF", "weapons.meta");
        FAIL();
    } catch (const EncodingError& e) {
        EXPECT_NE(std::string(e.what()).find("weapons.meta"), std::string::npos) << e.what();
    }
}

TEST(Text, EncodeRefusesNonScalarValues) {
    EXPECT_EQ(text::encode_utf8(U'\u00E9'), "\xC3\xA9");
    EXPECT_EQ(text::encode_utf8(char32_t(0x1F600)), "\xF0\x9F\x98\x80");
    try {
        text::encode_utf8(char32_t(0xD800));
        FAIL();
    } catch (const EncodingError& e) {
        EXPECT_NE(std::string(e.what()).find("U+D800"), std::string::npos) << e.what();
    }
    EXPECT_THROW(text::encode_utf8(char32_t(0x110000)), EncodingError);
}

TEST(Text, LengthCountsCodePoints) {
    EXPECT_EQ(text::length(""), 0u);
    EXPECT_EQ(text::length("abc"), 3u);
    EXPECT_EQ(text::length("\xC3\xA9t\xC3\xA9"), 3u);
    EXPECT_EQ(text::length("\xF0\x9F\x98\x80"), 1u);
}

TEST(Text, Latin1BothWays) {
    EXPECT_EQ(text::utf8_to_latin1("caf\xC3\xA9 \xC3\xBF"), "caf\xE9 \xFF");
    EXPECT_EQ(text::latin1_to_utf8("caf\xE9 \xFF\x80"), "caf\xC3\xA9 \xC3\xBF\xC2\x80");
    EXPECT_THROW(text::utf8_to_latin1("\xE2\x82\xAC"), EncodingError);  // euro sign
    EXPECT_THROW(text::utf8_to_latin1("\xE9"), EncodingError);          // not UTF-8
    std::string all;
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    EXPECT_EQ(text::utf8_to_latin1(text::latin1_to_utf8(all)), all);
}

TEST(Text, FullCaseMappingTable) {
    struct Case {
        const char* in;
        const char* lower;
        const char* upper;
    };
    const std::vector<Case> cases = {
        {"WEAPON_Pistol_mk2", "weapon_pistol_mk2", "WEAPON_PISTOL_MK2"},
        {"", "", ""},
        // Sharp s upper-cases to two letters; its capital form lower-cases back to one.
        {"stra\xC3\x9F"
         "e",
         "stra\xC3\x9F"
         "e",
         "STRASSE"},
        {"\xE1\xBA\x9E", "\xC3\x9F", "\xE1\xBA\x9E"},
        // Capital I with dot above lower-cases to i + combining dot above (root locale).
        {"\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},
        // Plain I stays dotted i: no Turkish rules.
        {"I", "i", "I"},
        // Final sigma at the end of a word, medial sigma inside.
        {"\xCE\x9F\xCE\xA3\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x83\xCE\xBF\xCF\x82",
         "\xCE\x9F\xCE\xA3\xCE\x9F\xCE\xA3"},
        {"\xCE\xA3", "\xCF\x83", "\xCE\xA3"},
        // Ligature fi upper-cases to two letters.
        {"\xEF\xAC\x81", "\xEF\xAC\x81", "FI"},
        // Latin-1 and Cyrillic letters, digits and symbols untouched.
        {"\xC3\x89t\xC3\xA9 \xD0\x96\xD0\xB6 42_+", "\xC3\xA9t\xC3\xA9 \xD0\xB6\xD0\xB6 42_+",
         "\xC3\x89T\xC3\x89 \xD0\x96\xD0\x96 42_+"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::to_lower(c.in), c.lower) << c.in;
        EXPECT_EQ(text::to_upper(c.in), c.upper) << c.in;
    }
    // NUL inside the text survives.
    EXPECT_EQ(text::to_lower(std::string("A\0B", 3)), std::string("a\0b", 3));
}

// The ASCII fold touches ASCII capitals alone, whatever the bytes around
// them; the sort key folds UTF-8 fully and keys other bytes as they are.
TEST(Text, AsciiLowerAndSortKey) {
    struct Case {
        std::string in, ascii, key;
    };
    const std::vector<Case> cases = {
        {"Stream", "stream", "stream"},
        {"W_PI_X+Hi.YTD", "w_pi_x+hi.ytd", "w_pi_x+hi.ytd"},
        // Non-ASCII letters: kept by the ASCII fold, folded by the key.
        {"\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89", "\xC3\xA9t\xC3\xA9"},
        // No UTF-8: the ASCII fold still works, the key is the bytes.
        {"AB\xFF", "ab\xFF", "AB\xFF"},
        {std::string("A\0@[Z", 5), std::string("a\0@[z", 5), std::string("a\0@[z", 5)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text::ascii_lower(c.in), c.ascii) << c.in;
        EXPECT_EQ(text::sort_key(c.in), c.key) << c.in;
    }
    static_assert(text::ascii_lower('Q') == 'q' && text::ascii_lower('@') == '@');
    static_assert(text::ascii_lower(L'Z') == L'z' && text::ascii_lower(U'\u00C9') == U'\u00C9');
}

TEST(Text, WhiteSpaceSetMatchesIcuIsspace) {
    // The set used for stripping, written out independently of the code.
    const std::vector<std::pair<char32_t, char32_t>> ranges = {
        {0x09, 0x0D},     {0x1C, 0x1F},     {0x20, 0x20},     {0x85, 0x85},
        {0xA0, 0xA0},     {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029},
        {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
    };
    const auto listed = [&](char32_t c) {
        for (auto [lo, hi] : ranges)
            if (c >= lo && c <= hi) return true;
        return false;
    };
    std::size_t count = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        ASSERT_EQ(text::is_space(c), listed(c)) << "U+" << std::hex << unsigned(c);
        // ICU's u_isspace agrees over the whole code space; no differences.
        ASSERT_EQ(text::is_space(c), bool(u_isspace(static_cast<UChar32>(c))))
            << "U+" << std::hex << unsigned(c);
        count += text::is_space(c);
    }
    EXPECT_EQ(count, 29u);
    // Not white space: zero-width space, BOM, next-line look-alikes.
    for (char32_t c : {char32_t(0x200B), char32_t(0xFEFF), char32_t(0x180E), char32_t(0x1B)})
        EXPECT_FALSE(text::is_space(c));
}

TEST(Text, StripUsesTheWhiteSpaceSet) {
    EXPECT_EQ(text::strip("  \t\r\n WEAPON_PISTOL \n\t"), "WEAPON_PISTOL");
    EXPECT_EQ(text::strip("\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA8\xC2\x85"), "x y");
    EXPECT_EQ(text::strip("\x1C\x1F"
                          "a\x0B\x0C"),
              "a");
    EXPECT_EQ(text::strip(""), "");
    EXPECT_EQ(text::strip(" \t\n"), "");
    // Zero-width space and BOM are not stripped.
    EXPECT_EQ(text::strip("\xE2\x80\x8B"
                          "a\xEF\xBB\xBF"),
              "\xE2\x80\x8B"
              "a\xEF\xBB\xBF");
    // Characters whose bytes end like white space are kept.
    EXPECT_EQ(text::strip("\xC3\xA0"), "\xC3\xA0");
    // Ill-formed bytes are not white space, and never make stripping fail.
    EXPECT_EQ(text::strip(" \xFF "), "\xFF");
    EXPECT_EQ(text::strip(" \xA0 "), "\xA0");
    EXPECT_EQ(text::strip("\xE2\x80 "), "\xE2\x80");
}

TEST(Text, DecimalDigitsAreCategoryNd) {
    for (char32_t c :
         {U'0', U'9', char32_t(0x0660), char32_t(0x0969), char32_t(0xFF10), char32_t(0x1D7CE)})
        EXPECT_TRUE(text::is_decimal_digit(c)) << unsigned(c);
    // Superscripts, fractions, Roman numerals and letters are not decimal digits.
    for (char32_t c :
         {U'a', U'/', char32_t(0x00B2), char32_t(0x00BD), char32_t(0x2160), char32_t(0x110000)})
        EXPECT_FALSE(text::is_decimal_digit(c)) << unsigned(c);
}

TEST(Text, SplitKeepsEmptyParts) {
    using V = std::vector<std::string>;
    EXPECT_EQ(text::split("a/b//c/", '/'), (V{"a", "b", "", "c", ""}));
    EXPECT_EQ(text::split("", '/'), (V{""}));
    EXPECT_EQ(text::split("abc", '/'), (V{"abc"}));
}

TEST(Text, LineEnds) {
    EXPECT_EQ(text::to_crlf("a\nb\n"), "a\r\nb\r\n");
    EXPECT_EQ(text::to_crlf("\n\n"), "\r\n\r\n");
    // Every LF gets a CR, also one that follows a CR of the text: no
    // character of the text is lost.
    EXPECT_EQ(text::to_crlf("a\r\nb\nc"), "a\r\r\nb\r\nc");
    // A lone CR is left alone.
    EXPECT_EQ(text::to_crlf("a\rb"), "a\rb");
    EXPECT_EQ(text::to_crlf("a\r\r\n"), "a\r\r\r\n");
    // Reading back restores any text, CRs before line ends included.
    for (const std::string t : {"a\r\nb", "\r\r\n\r", "\n\r\n\r\r\n", "x\r"})
        EXPECT_EQ(text::from_crlf(text::to_crlf(t)), t) << t;
    EXPECT_EQ(text::from_crlf("a\r\nb\r\n"), "a\nb\n");
    EXPECT_EQ(text::from_crlf("a\rb\r\r\n\n"), "a\rb\r\n\n");
    const std::string t = "<?xml?>\n\n<A>\n\t<B />\n</A>\n";
    EXPECT_EQ(text::from_crlf(text::to_crlf(t)), t);
}

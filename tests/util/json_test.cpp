#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/json.hpp"

using namespace qvk;
using json::Json;

namespace {

// Covers key order, non-ASCII text, every scalar kind, the float layouts,
// nested empty containers and the escapes of control characters.
const char* const kSample = R"J({"name": "WEAPON_PISTOL", "é": "Überfall — “x” ✗", "n": null,
 "t": true, "f": false, "i": -42, "u": 18446744073709551615,
 "fl": [0.1, 1.0, -0.0, 1e16, 1e15, 1e-5, 0.0001, 1.5e300, 123.456, 2.5e-7],
 "empty": {"o": {}, "a": [], "nested": [[], {}, [[]]]},
 "ctl": "\u0000\u0001\b\t\n\u000b\f\r\u001f\u007f\/\\\"'\u2028"})J";

// The escaped tail of "ctl": DEL and U+2028 stay raw, "/" is not escaped.
const std::string kCtl = R"J("\u0000\u0001\b\t\n\u000b\f\r\u001f)J"
                         "\x7f"
                         R"J(/\\\"')J"
                         "\xE2\x80\xA8\"";

// A string literal as the rules give it, character by character.
std::string escaped_by_the_rules(std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const char* two = c == '"'    ? "\\\""
                          : c == '\\' ? "\\\\"
                          : c == '\n' ? "\\n"
                          : c == '\r' ? "\\r"
                          : c == '\t' ? "\\t"
                          : c == '\b' ? "\\b"
                          : c == '\f' ? "\\f"
                                      : nullptr;
        if (two != nullptr) {
            out += two;
        } else if (c < 0x20) {
            out += std::string("\\u00") + digits[c >> 4] + digits[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

}  // namespace

TEST(Json, IndentedLayoutByteForByte) {
    const Json v = json::parse(kSample);
    const std::string expected = R"J({
  "name": "WEAPON_PISTOL",
  "é": "Überfall — “x” ✗",
  "n": null,
  "t": true,
  "f": false,
  "i": -42,
  "u": 18446744073709551615,
  "fl": [
    0.1,
    1.0,
    -0.0,
    1e+16,
    1000000000000000.0,
    1e-05,
    0.0001,
    1.5e+300,
    123.456,
    2.5e-07
  ],
  "empty": {
    "o": {},
    "a": [],
    "nested": [
      [],
      {},
      [
        []
      ]
    ]
  },
  "ctl": )J" + kCtl + "\n}";
    EXPECT_EQ(json::dump_indented(v), expected);
}

TEST(Json, OneLineLayoutByteForByte) {
    const Json v = json::parse(kSample);
    const std::string expected =
        R"J({"name": "WEAPON_PISTOL", "é": "Überfall — “x” ✗", "n": null, "t": true, "f": false, )J"
        R"J("i": -42, "u": 18446744073709551615, "fl": [0.1, 1.0, -0.0, 1e+16, 1000000000000000.0, )J"
        R"J(1e-05, 0.0001, 1.5e+300, 123.456, 2.5e-07], "empty": {"o": {}, "a": [], "nested": )J"
        R"J([[], {}, [[]]]}, "ctl": )J" +
        kCtl + "}";
    EXPECT_EQ(json::dump_one_line(v), expected);
}

TEST(Json, ScalarsAndEmptyContainersAtTheTop) {
    EXPECT_EQ(json::dump_indented(Json::object()), "{}");
    EXPECT_EQ(json::dump_indented(Json::array()), "[]");
    EXPECT_EQ(json::dump_one_line(Json::object()), "{}");
    EXPECT_EQ(json::dump_indented(Json("x")), "\"x\"");
    EXPECT_EQ(json::dump_indented(Json(nullptr)), "null");
    EXPECT_EQ(json::dump_one_line(Json(1000)), "1000");
    EXPECT_EQ(json::dump_one_line(Json(2.0)), "2.0");
    EXPECT_EQ(json::dump_one_line(Json(-1.5e-10)), "-1.5e-10");
    EXPECT_EQ(json::dump_one_line(Json(1e100)), "1e+100");
    EXPECT_EQ(json::dump_one_line(Json(0.0)), "0.0");
}

TEST(Json, BuiltValuesKeepInsertionOrder) {
    Json v = Json::object();
    v["zeta"] = 1;
    v["alpha"] = Json::array({true, nullptr});
    v["mid"] = "m";
    v["zeta"] = 2;  // replaced in place
    EXPECT_EQ(json::dump_one_line(v), R"({"zeta": 2, "alpha": [true, null], "mid": "m"})");
    EXPECT_EQ(json::dump_indented(v),
              "{\n  \"zeta\": 2,\n  \"alpha\": [\n    true,\n    null\n  ],\n  \"mid\": \"m\"\n}");
}

TEST(Json, ParseKeepsFileOrderAndRoundTrips) {
    const std::string text =
        "{\n  \"b\": 1,\n  \"a\": {\n    \"d\": [],\n    \"c\": \"\xC3\xA9\"\n  }\n}";
    const Json v = json::parse(text);
    EXPECT_EQ(v.begin().key(), "b");
    EXPECT_EQ(json::dump_indented(v), text);
    // A repeated key keeps its first place and takes the last value.
    EXPECT_EQ(json::dump_one_line(json::parse(R"({"k": 1, "j": 2, "k": 3})")),
              R"({"k": 3, "j": 2})");
}

TEST(Json, EscapedInputComesOutRaw) {
    // A surrogate pair and escaped non-ASCII read back as the characters themselves.
    EXPECT_EQ(json::dump_one_line(json::parse(R"(["\ud83d\ude00", "\u00e9\u2014", "\/"])")),
              "[\"\xF0\x9F\x98\x80\", \"\xC3\xA9\xE2\x80\x94\", \"/\"]");
}

TEST(Json, QuoteGivesTheStringLiteral) {
    EXPECT_EQ(json::quote(""), "\"\"");
    EXPECT_EQ(json::quote("a\"b\\c\n\x01\xC3\xA9"), "\"a\\\"b\\\\c\\n\\u0001\xC3\xA9\"");
    EXPECT_THROW(json::quote("\xFF"), EncodingError);
}

// Texts run to megabytes (the shared pack's state holds every meta file);
// escapes, a character split across the writer's blocks and a late
// control character come out as in a short text.
TEST(Json, LongTextsEscapeAsShortOnes) {
    const auto reference = [](const std::string& text) {
        std::string out = "\"";
        for (const char c : text) {
            if (c == '\t')
                out += "\\t";
            else if (c == '"')
                out += "\\\"";
            else if (c == '\x01')
                out += "\\u0001";
            else
                out += c;
        }
        return out + "\"";
    };
    for (const std::size_t at : {4094u, 4095u, 4096u, 9000u}) {
        std::string text;
        while (text.size() < at) text += "ab\t\"c";
        text.resize(at);
        text += "\xE2\x80\x94";  // a dash in three bytes
        text += std::string(5000, 'x') + "\t";
        EXPECT_EQ(json::quote(text), reference(text)) << at;
        EXPECT_EQ(json::quote(text + "\x01"), reference(text + "\x01")) << at;
        EXPECT_THROW(json::quote(text + "\xFF"), EncodingError) << at;
    }
}

// Short texts (keys, names) take a way of their own: every length up to
// past its limit, with a character that needs an escape, or is beyond
// ASCII, first, inside or last, comes out as the rules give it.
TEST(Json, ShortTextsEscapeAsLongOnes) {
    const auto reference = escaped_by_the_rules;
    for (std::size_t n = 0; n <= 70; ++n) {
        const std::string plain(n, 'k');
        EXPECT_EQ(json::quote(plain), reference(plain)) << n;
        for (const std::string_view special : {"\"", "\\", "\n", "\t", "\x01", "\x1F", "\x7F", "/",
                                               "\xC3\xA9", "\xF0\x9F\x98\x80"}) {
            for (const std::size_t at : {std::size_t{0}, n / 2, n}) {
                std::string text = plain;
                text.insert(at, special);
                EXPECT_EQ(json::quote(text), reference(text)) << n << " at " << at;
            }
        }
        EXPECT_THROW(json::quote(plain + "\xFF"), EncodingError) << n;
        EXPECT_THROW(json::quote("\xC3" + plain), EncodingError) << n;
    }
    // A writer's keys and strings take the same way.
    std::string out;
    json::Writer w(out, json::Writer::Layout::one_line);
    w.begin_object();
    w.key("k\"");
    w.string("v\t");
    w.end_object();
    EXPECT_EQ(out, "{\"k\\\"\": \"v\\t\"}");
}

// Indentation runs of tabs are written a run at a time: runs of every
// length at every place in the writer's sixteen-byte blocks, across two of
// them, and next to other escapes, come out tab by tab.
TEST(Json, TabRunsEscapeTabByTab) {
    for (std::size_t run = 1; run <= 20; ++run) {
        for (std::size_t at = 0; at <= 17; ++at) {
            for (const std::string_view before : {"", "\n", "\"", "\x01"}) {
                std::string text(at, 'a');
                text += before;
                text += std::string(run, '\t');
                text += "<x a=\"1\">\t\n" + std::string(40, 'z');
                EXPECT_EQ(json::quote(text), escaped_by_the_rules(text)) << run << " at " << at;
            }
        }
    }
}

TEST(Json, ParseErrors) {
    // A byte-order mark is refused, not skipped.
    EXPECT_THROW(json::parse("\xEF\xBB\xBF{}"), JsonSyntaxError);
    // Invalid UTF-8 is an invalid-data error, inside strings or out.
    EXPECT_THROW(json::parse("{\"a\": \"\xC0\x80\"}"), InvalidDataError);
    EXPECT_THROW(json::parse("\xFF"), InvalidDataError);
    for (const char* bad : {"", "{", "{\"a\": }", "[1,]", "{'a': 1}", "nul", "[1] 2", "NaN",
                            "\"\\ud800\"", "{\"a\" 1}"})
        EXPECT_THROW(json::parse(bad), JsonSyntaxError) << bad;
    try {
        json::parse("{\n  \"a\": tru}", "_index.json");
        FAIL();
    } catch (const JsonSyntaxError& e) {
        const std::string m = e.what();
        EXPECT_EQ(m.rfind("_index.json: ", 0), 0u) << m;
        EXPECT_NE(m.find("line 2"), std::string::npos) << m;
        EXPECT_EQ(m.find("[json.exception"), std::string::npos) << m;
    }
}

TEST(Json, DeepNestingIsRefused) {
    const std::size_t ok = json::MAX_DEPTH;
    const std::string fine = std::string(ok, '[') + std::string(ok, ']');
    EXPECT_EQ(json::dump_one_line(json::parse(fine)), fine);
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_THROW(json::parse(deep, "state"), JsonSyntaxError);
    const std::string mixed = std::string(ok, '[') + "{\"a\": 1}" + std::string(ok, ']');
    EXPECT_THROW(json::parse(mixed), JsonSyntaxError);
}

TEST(Json, ObjectsWithManyKeysParseInLinearTime) {
    // A file with a hundred thousand keys must not take quadratic time (the
    // whole test stays well under a second); order and repeats as usual.
    std::string text = "{";
    for (int i = 0; i < 100000; ++i)
        text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    text += "\"k5\": {\"x\": [1, {\"y\": null}]}}";
    const Json v = json::parse(text);
    ASSERT_EQ(v.size(), 100000u);
    const auto& members = v.get_ref<const Json::object_t&>();
    EXPECT_EQ(members.front().first, "k0");
    EXPECT_EQ((members.begin() + 5)->first, "k5");
    EXPECT_EQ(json::dump_one_line((members.begin() + 5)->second), R"({"x": [1, {"y": null}]})");
    EXPECT_EQ(members.back().first, "k99999");
}

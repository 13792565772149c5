#include "archive/gxt.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "util/error.hpp"

namespace qvk::gxt {
namespace {

Bytes hex_bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// A hand-made table: (hash, offset) entries, then the footer, then `tail`.
// `endpos` defaults to the blob's real size.
Bytes table(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries,
            std::string_view tail, std::optional<std::uint32_t> endpos = std::nullopt,
            std::uint32_t footer_magic = MAGIC) {
    Bytes out;
    append_u32(out, MAGIC);
    append_u32(out, static_cast<std::uint32_t>(entries.size()));
    for (auto [hash, offset] : entries) {
        append_u32(out, hash);
        append_u32(out, offset);
    }
    append_u32(out, footer_magic);
    append_u32(out, endpos.value_or(static_cast<std::uint32_t>(out.size() + 4 + tail.size())));
    append(out, as_bytes(tail));
    return out;
}

template <class E, class F>
void expect_error(F&& f, const std::string& message) {
    EXPECT_EQ(test::error_of<E>(f), message);
}

using TextMap = OrderedMap<std::uint32_t, std::string>;

TEST(Joaat, KnownValues) {
    EXPECT_EQ(joaat("WEAPON_PISTOL"), 453432689u);
    EXPECT_EQ(joaat(""), 0u);
    EXPECT_EQ(joaat("abc"), 0xED131F5Bu);
    EXPECT_EQ(joaat("ABC"), 0xED131F5Bu);
    EXPECT_EQ(joaat("ABC", false), 0xBF6856E1u);
}

TEST(Joaat, LowerCasesWithFullUnicodeMapping) {
    // Capital I with dot above lower-cases to two characters: i and U+0307.
    EXPECT_EQ(joaat("\u0130STANBUL"), 0xBD3248EBu);
    EXPECT_EQ(joaat("i\u0307stanbul", false), 0xBD3248EBu);
    EXPECT_EQ(joaat("\u00C9"), joaat("\u00E9", false));
    // Final sigma: a capital sigma at the end of a word becomes the final form.
    EXPECT_EQ(joaat("\u039F\u0394\u039F\u03A3"), joaat("\u03BF\u03B4\u03BF\u03C2", false));
    EXPECT_EQ(joaat("\u03A3\u0391"), joaat("\u03C3\u03B1", false));
}

TEST(Joaat, RejectsInvalidUtf8) {
    EXPECT_THROW(joaat("\xff"), EncodingError);
    EXPECT_THROW(joaat("\xed\xa0\x80", false), EncodingError);  // a lone surrogate
}

TEST(BuildGxt2, EmptyTableBytes) {
    const Bytes blob = build_gxt2({});
    EXPECT_EQ(blob, hex_bytes({0x32, 0x54, 0x58, 0x47, 0, 0, 0, 0, 0x32, 0x54, 0x58, 0x47, 0x10, 0,
                               0, 0}));
    EXPECT_TRUE(read_gxt2(blob).empty());
}

TEST(BuildGxt2, SingleEntryBytes) {
    const Bytes blob = build_gxt2({{"abc", "Hi"}});
    EXPECT_EQ(blob, hex_bytes({0x32, 0x54, 0x58, 0x47, 0x01, 0x00, 0x00, 0x00, 0x5B,
                               0x1F, 0x13, 0xED, 0x18, 0x00, 0x00, 0x00, 0x32, 0x54,
                               0x58, 0x47, 0x1B, 0x00, 0x00, 0x00, 0x48, 0x69, 0x00}));
}

TEST(BuildGxt2, LaterLabelWinsOnCollidingHash) {
    const Bytes expected = hex_bytes({0x32, 0x54, 0x58, 0x47, 0x01, 0x00, 0x00, 0x00, 0x5B,
                                      0x1F, 0x13, 0xED, 0x18, 0x00, 0x00, 0x00, 0x32, 0x54,
                                      0x58, 0x47, 0x1B, 0x00, 0x00, 0x00, 0x59, 0x6F, 0x00});
    EXPECT_EQ(build_gxt2({{"abc", "Hi"}, {"ABC", "Yo"}}), expected);
    // In either order the later one wins, also with other labels between.
    const TextMap texts = read_gxt2(build_gxt2({{"ABC", "Yo"}, {"L2", "x"}, {"abc", "Hi"}}));
    EXPECT_EQ(texts, (TextMap{{joaat("L2"), "x"}, {0xED131F5Bu, "Hi"}}));
}

TEST(BuildGxt2, SortsByUnsignedHashAndLaysOutEveryText) {
    // L0 hashes above 0x80000000, L2 below; equal texts are stored twice.
    ASSERT_GE(joaat("L0"), 0x80000000u);
    ASSERT_LT(joaat("L2"), 0x80000000u);
    const Bytes blob = build_gxt2({{"L0", "same"}, {"L2", "same"}, {"L3", ""}, {"L1", "\u00e9"}});
    // Hash order: L3 (0x228c...), L2 (0x31dc...), L1 (0x9652...), L0 (0xa384...).
    const std::uint32_t header = 16 + 8 * 4;
    std::vector<std::uint32_t> hashes, offsets;
    for (std::size_t i = 0; i < 4; ++i) {
        hashes.push_back(read_u32(blob, 8 + 8 * i));
        offsets.push_back(read_u32(blob, 12 + 8 * i));
    }
    EXPECT_EQ(hashes,
              (std::vector<std::uint32_t>{joaat("L3"), joaat("L2"), joaat("L1"), joaat("L0")}));
    EXPECT_EQ(offsets, (std::vector<std::uint32_t>{header, header + 1, header + 6, header + 9}));
    EXPECT_EQ(read_u32(blob, 8 + 8 * 4), MAGIC);
    EXPECT_EQ(read_u32(blob, 12 + 8 * 4), header + 14);
    EXPECT_EQ(blob.size(), header + 14);
    EXPECT_EQ(to_string(ByteView(blob).subspan(header)),
              std::string("\0same\0\xc3\xa9\0same\0", 14));
}

TEST(BuildGxt2, TextWithZeroCharacterIsWrittenWhole) {
    const std::string with_zero("a\0b", 3);
    const Bytes blob = build_gxt2({{"L2", with_zero}, {"L0", "z"}});
    EXPECT_EQ(read_u32(blob, 12 + 8), 32u + 4);  // L0 after all four bytes of L2's text
    EXPECT_EQ(blob.size(), 32u + 4 + 2);
    EXPECT_EQ(read_gxt2(blob), (TextMap{{joaat("L2"), "a"}, {joaat("L0"), "z"}}));
}

TEST(BuildGxt2, RejectsInvalidUtf8) {
    EXPECT_THROW(build_gxt2({{"OK", "\xc3"}}), EncodingError);
    EXPECT_THROW(build_gxt2({{"\xc3", "ok"}}), EncodingError);
}

TEST(Gxt2, RoundTrip) {
    const Labels labels{{"QKN_QK6E9D6C", "My Rifle"},
                        {"QKU_QK6E9D6C", "MY RIFLE"},
                        {"QKD_QK6E9D6C", "Ein Gewehr f\u00fcr \u00fcberall \u2014 \U0001F52B"},
                        {"QKT_QK6E9D6C", ""}};
    const TextMap texts = read_gxt2(build_gxt2(labels));
    ASSERT_EQ(texts.size(), labels.size());
    for (const auto& [name, value] : labels) EXPECT_EQ(texts.at(joaat(name)), value) << name;
    // Read in table order, which is hash order.
    for (auto it = texts.begin(); std::next(it) != texts.end(); ++it)
        EXPECT_LT(it->first, std::next(it)->first);
}

TEST(ReadGxt2, HeaderErrors) {
    expect_error<TruncatedDataError>([] { read_gxt2({}); },
                                     "gxt2 table of 0 bytes is shorter than its 8-byte header");
    // Too short wins over a wrong magic.
    EXPECT_THROW(read_gxt2(hex_bytes({0, 0, 0, 0, 0, 0, 0})), TruncatedDataError);
    EXPECT_THROW(read_gxt2(hex_bytes({0x32, 0x54, 0x58, 0x47})), TruncatedDataError);
    expect_error<InvalidDataError>([] { read_gxt2(Bytes(8, 0)); }, "bad magic 0x0");
    expect_error<InvalidDataError>([] { read_gxt2(to_bytes(std::string_view("2TXH\0\0\0\0", 8))); },
                                   "bad magic 0x48585432");

    Bytes bad_footer = build_gxt2({{"abc", "Hi"}});
    bad_footer[16] = 0;
    expect_error<InvalidDataError>([&] { read_gxt2(bad_footer); }, "bad footer magic");

    Bytes longer = build_gxt2({{"abc", "Hi"}});
    longer.push_back(0);
    expect_error<InvalidDataError>([&] { read_gxt2(longer); },
                                   "bad footer dataLength/endpos: 27 != actual file size 28");
    // The footer is checked before any text is looked at.
    expect_error<InvalidDataError>(
        [] {
            read_gxt2(table({{1, 999}}, "x", 5));
        },
        "bad footer dataLength/endpos: 5 != actual file size 25");
}

TEST(ReadGxt2, CountBeyondTheBlobIsTruncated) {
    Bytes blob = build_gxt2({{"abc", "Hi"}});
    put_u32(blob, 4, 0xFFFFFFFF);
    EXPECT_THROW(read_gxt2(blob), TruncatedDataError);
    put_u32(blob, 4, 2);  // entries fit, the footer does not
    EXPECT_THROW(read_gxt2(blob), TruncatedDataError);
    EXPECT_THROW(read_gxt2(Bytes{0x32, 0x54, 0x58, 0x47, 0, 0, 0, 0, 0x32, 0x54, 0x58, 0x47}),
                 TruncatedDataError);
}

TEST(ReadGxt2, TextErrors) {
    // No zero byte before the end.
    expect_error<InvalidDataError>(
        [] {
            read_gxt2(table({{7, 24}}, "Hi"));
        },
        "gxt2 entry 0 (hash 0x7): text at offset 24 has no terminating zero byte before 26");
    // An offset at or beyond the end.
    EXPECT_THROW(read_gxt2(table({{7, 26}}, "Hi", 26)), InvalidDataError);
    EXPECT_THROW(read_gxt2(table({{7, 27}}, std::string_view("Hi\0", 3))), InvalidDataError);
    EXPECT_THROW(read_gxt2(table({{7, 0xFFFFFFFF}}, std::string_view("Hi\0", 3))),
                 InvalidDataError);
    // Invalid UTF-8, the truncated-data kind not being a kind of it.
    expect_error<InvalidDataError>(
        [] {
            read_gxt2(table({{7, 24}}, std::string_view("\xc3\x28\0", 3)));
        },
        "gxt2 entry 0 (hash 0x7): text at offset 24 is not valid UTF-8");
    EXPECT_THROW(read_gxt2(table({{7, 24}}, std::string_view("\xed\xa0\x80\0", 4))),
                 InvalidDataError);
}

TEST(ReadGxt2, FollowsOffsetsAnywhereAndLetsLaterEntriesWin) {
    // Out of order, a repeated hash (first place, later text), an offset into
    // the middle of a text and one into the header.
    const std::string_view tail("Hello\0World\0", 12);
    const Bytes blob = table({{9, 48}, {3, 54}, {9, 51}, {5, 2}}, tail);
    EXPECT_EQ(read_gxt2(blob), (TextMap{{9, "lo"}, {3, "World"}, {5, "XG\x04"}}));
}

TEST(ReadGxt2, ManyEntriesStayFast) {
    // A hundred thousand distinct hashes over one shared empty text.
    constexpr std::uint32_t n = 100000;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
    for (std::uint32_t i = 0; i < n; ++i) entries.emplace_back(i, 16 + 8 * n);
    const TextMap texts = read_gxt2(table(entries, std::string_view("\0", 1)));
    ASSERT_EQ(texts.size(), n);
    EXPECT_EQ(texts.begin()->first, 0u);
    EXPECT_EQ(std::prev(texts.end())->first, n - 1);
}

TEST(ReadGxt2, DecodedTextsAreBounded) {
    // Every entry points at the same text: a small blob must not decode to
    // an unbounded amount of text.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
    for (std::uint32_t i = 0; i < 10; ++i) entries.emplace_back(i, 16 + 8 * 10);
    const Bytes blob = table(entries, std::string_view("0123456789\0", 11));
    EXPECT_EQ(detail::read_gxt2(blob, 100).size(), 10u);
    expect_error<InvalidDataError>([&] { detail::read_gxt2(blob, 99); },
                                   "gxt2 table decodes to more than 99 bytes of text");
    EXPECT_EQ(read_gxt2(blob).size(), 10u);
}

}  // namespace
}  // namespace qvk::gxt

// Archive primitives: alignment, raw DEFLATE, TOC record packing, RSC7
// page allocation, resource signatures and the single-compression rule.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/rpf.hpp"
#include "common/files.hpp"
#include "common/rsc7.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace qvk::rpf {
namespace {

Bytes varied(std::size_t n, std::uint32_t seed = 1) {
    // Moderately compressible: a small alphabet with runs.
    Bytes out(n);
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < n; ++i) {
        // The step wraps modulo 2^32 because x is unsigned, so a given seed always yields the same
        // bytes and the deflated sizes the tests compare stay fixed.
        x = x * 1103515245u + 12345u;
        // Bits 16 to 18 of the state pick one of the eight letters.
        out[i] = static_cast<std::uint8_t>("abcdefgh"[(x >> 16) & 7]);
    }
    return out;
}

using test::rsc7;

// The resource with another four-byte signature in place of "RSC7".
Bytes signed_as(std::string_view sig, Bytes resource) {
    // Only as many leading bytes as `sig` holds are overwritten, so the resource must be at least
    // that long; it is taken by value, so the caller's copy keeps "RSC7".
    std::copy(sig.begin(), sig.end(), resource.begin());
    return resource;
}

Bytes concat(ByteView a, ByteView b) {
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.data(), b.data() + b.size());
    return out;
}

// Rounds up to the next multiple of the second argument, and leaves exact multiples as they are:
// 513 with 512 gives 1024, but 512 stays 512.
TEST(Align, RoundsUpToMultiple) {
    EXPECT_EQ(format::align(0, 512), 0u);
    EXPECT_EQ(format::align(512, 512), 512u);
    EXPECT_EQ(format::align(513, 512), 1024u);
    EXPECT_EQ(format::align(13, 16), 16u);
    EXPECT_EQ(format::align(32, 16), 32u);
}

TEST(Deflate, EmptyInputAndPinnedBytes) {
    // Even empty input gets a two-byte empty final block, and an empty input to inflate is read as
    // no data rather than as an error.
    EXPECT_EQ(detail::deflate({}), (Bytes{0x03, 0x00}));
    EXPECT_TRUE(detail::inflate(Bytes{0x03, 0x00}).empty());
    EXPECT_TRUE(detail::inflate({}).empty());
    // zlib level 9, raw, one finishing call: a fixed-Huffman block.
    EXPECT_EQ(detail::deflate(as_bytes("a")), (Bytes{0x4b, 0x04, 0x00}));
}

// A stream that cannot fit its limit is given up as soon as it passes it;
// one that fits, or is one byte over (so that the refusal can name its
// length), is the whole stream.
TEST(Deflate, WithinALimitStopsOncePastIt) {
    const Bytes prefix = to_bytes("RSC7head");
    const Bytes data = varied(300000);
    const Bytes whole = concat(prefix, detail::deflate(data));
    const std::uint64_t n = whole.size();
    // For a limit of L, a result of up to L + 1 bytes comes back whole with its exact length. So n
    // - 1 still keeps the full stream and can report n.
    for (std::uint64_t limit : {n + 1000, n, n - 1}) {
        SCOPED_TRACE(limit);
        EXPECT_EQ(detail::deflate_after_within(prefix, data, limit), whole);
        EXPECT_EQ(detail::stored_length_text(n, limit), std::to_string(n));
    }
    // Past that, output stops at L + 2 bytes as a prefix of the whole, and the text says "more
    // than L + 1". A limit of 3 cuts even inside the eight-byte prefix, giving five bytes.
    for (std::uint64_t limit : {n - 2, n / 2, std::uint64_t{3}}) {
        SCOPED_TRACE(limit);
        const Bytes cut = detail::deflate_after_within(prefix, data, limit);
        ASSERT_EQ(cut.size(), limit + 2);
        EXPECT_TRUE(std::equal(cut.begin(), cut.end(), whole.begin()));
        EXPECT_EQ(detail::stored_length_text(cut.size(), limit),
                  "more than " + std::to_string(limit + 1));
    }
}

TEST(Inflate, TrailingBytesIgnoredAndCutShortGivesPrefix) {
    const Bytes data = varied(300000);
    const Bytes stream = detail::deflate(data);
    EXPECT_EQ(detail::inflate(stream), data);

    Bytes trailed = stream;
    for (int i = 0; i < 100; ++i) trailed.push_back(static_cast<std::uint8_t>(i * 37));
    EXPECT_EQ(detail::inflate(trailed), data);

    // A stream cut in half inflates to a strict, non-empty prefix of the data rather than raising
    // an error.
    const Bytes half(stream.begin(),
                     stream.begin() + static_cast<std::ptrdiff_t>(stream.size() / 2));
    const Bytes part = detail::inflate(half);
    EXPECT_GT(part.size(), 0u);
    EXPECT_LT(part.size(), data.size());
    EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin()));
}

TEST(Inflate, InvalidDataCarriesZlibText) {
    // Final block of the reserved type 3.
    try {
        detail::inflate(Bytes{0x07, 0x00, 0x00});
        FAIL() << "no error";
    } catch (const DecompressionError& e) {
        // The message carries zlib's own error text, checked here by searching for a substring.
        EXPECT_NE(std::string(e.what()).find("invalid block type"), std::string::npos) << e.what();
    }
    // A stored block whose length and its complement disagree.
    EXPECT_THROW(detail::inflate(Bytes{0x01, 0x05, 0x00, 0x00, 0x00}), DecompressionError);
    // The counting path rejects the same reserved block type.
    EXPECT_THROW(detail::inflated_size(Bytes{0x07, 0x00}), DecompressionError);
}

TEST(Inflate, CountingStopsEarlyAndLimitNamesEntry) {
    const Bytes zeros(1 << 20, 0);
    const Bytes stream = detail::deflate(zeros);
    EXPECT_EQ(detail::inflated_size(stream), zeros.size());
    // With a cap of 1000, counting stops soon after passing it: the count is above 1000 but short
    // of the full 1 MiB, so it only shows "more than the cap".
    const std::uint64_t early = detail::inflated_size(stream, 1000);
    EXPECT_GT(early, 1000u);
    EXPECT_LT(early, zeros.size());

    // A limit equal to the inflated size passes. One byte less throws InvalidDataError, whose
    // message starts with the entry name and a colon.
    EXPECT_EQ(detail::inflate_limited(stream, zeros.size(), "x").size(), zeros.size());
    try {
        detail::inflate_limited(stream, zeros.size() - 1, "big.xml");
        FAIL() << "no error";
    } catch (const InvalidDataError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("big.xml: ", 0), 0u) << e.what();
    }
}

TEST(TocRecord, FileEntryBitPacking) {
    // Name offset 0x0203 fills bytes 0-1 and the low 16 bits of size 0x012345 fill bytes 2-3. The
    // size's top byte 0x01 is byte 4; offset 1 shifted by 8 and the resource bit give 0x80000101
    // at 4. The last two words follow little-endian.
    const auto r = format::FileRecord{0x0203, 0x012345, 1, true, 0xAABBCCDD, 0x11223344}.encode();
    const std::vector<std::uint8_t> got(r.begin(), r.end());
    EXPECT_EQ(got, (std::vector<std::uint8_t>{0x03, 0x02, 0x45, 0x23, 0x01, 0x01, 0x00, 0x80, 0xDD,
                                              0xCC, 0xBB, 0xAA, 0x44, 0x33, 0x22, 0x11}));
    // The 23-bit offset straddles bytes 5-7 under the resource bit.
    const auto s = format::FileRecord{0xFFFF, 0xFFFFFF, 0x7FFFFE, false, 0, 0}.encode();
    EXPECT_EQ(read_u32(s, 0), 0xFFFFFFFFu);
    // 0xFF from the size's top byte, OR 0x7FFFFE << 8, with no resource bit set.
    EXPECT_EQ(read_u32(s, 4), 0x7FFFFEFFu);
}

TEST(Rsc7, VirtualSizeOfFlags) {
    const std::vector<std::pair<std::uint32_t, std::uint64_t>> cases = {
        {0, 0},
        {0x10, 131072},
        {0x08000000, 512},
        {0x08000001, 1024},
        {0x00020000, 8192},
        {0x800, 16384},
        {0x80, 32768},
        {0x20, 65536},
        {0x0FFFFFFF, 95009374208ull},
        {0xFFFFFFFF, 95009374208ull},
    };
    // 0x0FFFFFFF and 0xFFFFFFFF give the same size, so the top four flag bits don't change the
    // result.
    for (const auto& [flags, size] : cases)
        EXPECT_EQ(detail::res_virtual_size(flags), size) << flags;
}

TEST(Rsc7, SignatureLiteral) {
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {{0x4D, 0x5A, 0x90, 0x00}, R"(b'MZ\x90\x00')"},
        {{}, "b''"},
        {to_bytes("RSC8"), "b'RSC8'"},
        {to_bytes("a'b"), R"(b"a'b")"},
        {to_bytes("'\"x"), R"(b'\'"x')"},
        {to_bytes("\"q"), R"(b'"q')"},
        {{'\\', '\t', '\n', '\r', 0x1F, 0x7F, 0xFF, ' ', '~'}, R"(b'\\\t\n\r\x1f\x7f\xff ~')"},
    };
    // The output follows Python's bytes repr. Double quotes are used only when a single quote
    // appears without a double one. Tab, newline, carriage return and backslash get named escapes,
    // and any other byte outside space to tilde is written as lowercase \xNN.
    for (const auto& [bytes, want] : cases) EXPECT_EQ(detail::bytes_repr(bytes), want);
}

TEST(Rsc7, ReadFlagsAndSignatureErrors) {
    files::TempDir dir;
    const auto put = [&](const std::string& name, ByteView data) {
        return test::put(dir.path() / name, data);
    };
    EXPECT_EQ(read_rsc7_flags(put("a.ydr", rsc7(0x11, 0x22, as_bytes("body")))),
              (std::pair<std::uint32_t, std::uint32_t>{0x11, 0x22}));
    EXPECT_EQ(read_rsc7_flags(put("b.ytd", signed_as("7CSR", rsc7(3, 4, {})))),
              (std::pair<std::uint32_t, std::uint32_t>{3, 4}));

    const std::vector<std::pair<Bytes, std::string>> bad = {
        {{0x4D, 0x5A, 0x90, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         R"(w_pi_x.ydr: not an RSC7 resource (signature b'MZ\x90\x00'))"},
        {{}, "w_pi_x.ydr: not an RSC7 resource (signature b'')"},
        {{0x52, 0x53, 0x43}, "w_pi_x.ydr: not an RSC7 resource (signature b'RSC')"},
        {signed_as("rsc7", rsc7(0, 0, {})), "w_pi_x.ydr: not an RSC7 resource (signature b'rsc7')"},
    };
    // Each refusal names the file and shows at most the first four bytes as the signature, even
    // when the file is shorter or empty. A lowercase "rsc7" is refused.
    for (const auto& [data, msg] : bad) {
        try {
            read_rsc7_flags(put("w_pi_x.ydr", data));
            FAIL() << msg;
        } catch (const InvalidDataError& e) {
            EXPECT_EQ(e.what(), msg);
        }
    }
    // A valid signature followed by too few bytes for both flag words is truncation, not a bad
    // signature.
    EXPECT_THROW(read_rsc7_flags(put("short.ydr", to_bytes("RSC7\1\0\0\0\2\0"))),
                 TruncatedDataError);
    EXPECT_THROW(read_rsc7_flags(dir.path() / "missing.ydr"), NotFoundError);
}

TEST(Rsc7, BodyIsCompressedExactlyOnce) {
    // The image is exactly 131,072 + 512 bytes, the allocation the two flags give.
    const std::uint32_t sysf = 0x10;        // 131,072 bytes
    const std::uint32_t gfxf = 0x08000000;  // 512 bytes
    const Bytes image = varied(131072 + 512);
    const Bytes packed = detail::deflate(image);

    // An uncompressed page image (exactly the allocation) is compressed.
    const Bytes plain = rsc7(sysf, gfxf, image);
    // The 16-byte header is kept as it is and only the body after it is deflated.
    EXPECT_EQ(detail::resource_blob(plain, sysf, gfxf), concat(ByteView(plain).first(16), packed));

    // A body that already inflates to the allocation is kept, trailing bytes too.
    const Bytes once = rsc7(sysf, gfxf, packed);
    EXPECT_EQ(detail::resource_blob(once, sysf, gfxf), once);
    const Bytes trailed = concat(once, Bytes(100, 0xEE));
    EXPECT_EQ(detail::resource_blob(trailed, sysf, gfxf), trailed);

    // Cut short, inflating to another size, or no stream at all: compressed.
    const Bytes cut = rsc7(sysf, gfxf, ByteView(packed).first(packed.size() / 2));
    EXPECT_EQ(detail::resource_blob(cut, sysf, gfxf),
              concat(ByteView(cut).first(16), detail::deflate(ByteView(cut).subspan(16))));
    // With gfxf 0 the allocation is 131,072 bytes, so a stream inflating to 131,584 does not match
    // and is compressed a second time.
    const Bytes other = rsc7(sysf, 0, packed);
    EXPECT_EQ(detail::resource_blob(other, sysf, 0),
              concat(ByteView(other).first(16), detail::deflate(packed)));
    const Bytes junk = rsc7(sysf, gfxf, Bytes{0x07, 1, 2, 3});
    EXPECT_EQ(detail::resource_blob(junk, sysf, gfxf),
              concat(ByteView(junk).first(16), detail::deflate(Bytes{0x07, 1, 2, 3})));

    // No allocation at all: the empty body still gets its stream.
    const Bytes bare = rsc7(0, 0, {});
    // The empty body deflates to the two-byte empty stream, which is appended after the header.
    EXPECT_EQ(detail::resource_blob(bare, 0, 0), concat(bare, Bytes{0x03, 0x00}));
}

TEST(Rsc7, HugeFlaggedAllocationIsOnlyCounted) {
    // Flags claiming ~95 GB over a body that inflates to 8 MiB: the test
    // counts, keeps nothing, and compresses the body again.
    const Bytes bomb = detail::deflate(Bytes(8u << 20, 0));
    const Bytes raw = rsc7(0xFFFFFFFF, 0, bomb);
    const Bytes blob = detail::resource_blob(raw, 0xFFFFFFFF, 0);
    EXPECT_EQ(blob, concat(ByteView(raw).first(16), detail::deflate(bomb)));
}

}  // namespace
}  // namespace qvk::rpf

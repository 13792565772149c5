// The flat writer and the folder-tree writer, checked byte by byte against
// the layout and read back with a small parser of the test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "archive/rpf.hpp"
#include "archive/rpf_archive_out.hpp"
#include "archive/rpf_deflate.hpp"
#include "common/files.hpp"
#include "common/rsc7.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace qvk::rpf {
namespace {

// The test reads one 16-byte TOC record as four words named by byte offset. The name offset is the
// low 16 bits of x0. The file size is 24 bits, taken from the top 16 bits of x0 and the low 8 bits
// of x4. Bit 31 of x4 is the resource flag, and bits 8 to 30 give the 512-byte sector. For
// example, x0 = 0x00200001 with x4 = 0x00000100 gives name offset 1, size 32 and byte offset 512.
struct Toc {
    std::uint32_t x0, x4, x8, xC;
    bool is_dir() const { return x4 == DIR_MARKER; }
    std::uint32_t noff() const { return x0 & 0xFFFF; }
    std::uint32_t file_size() const { return (x0 >> 16) | ((x4 & 0xFF) << 16); }
    bool resource() const { return (x4 & 0x80000000u) != 0; }
    std::uint64_t offset() const { return std::uint64_t((x4 >> 8) & 0x7FFFFF) * 512; }
};

// The test's own parser reads the whole file. It takes the count from offset 4 and the names
// length from offset 8, then reads `count` records starting at 16, and then the names table right
// after them.
struct Archive {
    Bytes image;
    std::uint32_t count = 0, names_len = 0;
    std::vector<Toc> toc;
    Bytes names;

    // EXPECT rather than ASSERT lets parsing continue past a wrong header, so later checks still
    // report.
    explicit Archive(const fs::path& p) : image(files::read_file(p)) {
        EXPECT_EQ(read_u32(image, 0), MAGIC);
        EXPECT_EQ(read_u32(image, 12), ENC_OPEN);
        count = read_u32(image, 4);
        names_len = read_u32(image, 8);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::size_t at = 16 + 16 * std::size_t{i};
            toc.push_back({read_u32(image, at), read_u32(image, at + 4), read_u32(image, at + 8),
                           read_u32(image, at + 12)});
        }
        const std::size_t at = 16 + 16 * std::size_t{count};
        names.assign(image.begin() + at, image.begin() + at + names_len);
    }
    std::string name(std::size_t i) const {
        std::string s;
        // Bytes are read up to the NUL, and `names.at` throws if none comes before the end. Each
        // byte becomes one char, so é comes back as the single byte 0xE9.
        for (std::size_t k = toc[i].noff(); names.at(k) != 0; ++k) s += static_cast<char>(names[k]);
        return s;  // Latin-1 bytes
    }
    Bytes blob(std::size_t i) const {
        const Toc& t = toc[i];
        // An entry stored raw has file size 0 and keeps its length in x8. Otherwise the file size
        // is the stored length.
        const std::size_t len = t.file_size() == 0 ? t.x8 : t.file_size();
        return Bytes(image.begin() + t.offset(), image.begin() + t.offset() + len);
    }
    // Content by the reading rule: raw, header + inflated body, or inflated.
    Bytes content(std::size_t i) const {
        const Toc& t = toc[i];
        const Bytes b = blob(i);
        if (t.file_size() == 0) return b;
        // A resource keeps its 16-byte header as stored and only the bytes after it are inflated.
        if (t.resource()) {
            Bytes out(b.begin(), b.begin() + 16);
            append(out, detail::inflate(ByteView(b).subspan(16)));
            return out;
        }
        return detail::inflate(b);
    }
};

using test::rsc7;

// The value steps by 31 every 7 bytes, starting from the seed: with seed 3, bytes 0 to 6 are 3 and
// bytes 7 to 13 are 34. This is repetitive enough to deflate well, and different seeds give
// different data.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i / 7) * 31 + seed);
    return out;
}

using test::put;

// This is the expected image when only the root exists: the 32 given bytes, then zeros to fill one
// 512-byte sector.
Bytes empty_archive() {
    Bytes want(512, 0);
    const std::uint8_t head[] = {0x37, 0x46, 0x50, 0x52, 0x01, 0, 0, 0, 0x10, 0,    0,
                                 0,    0x4F, 0x50, 0x45, 0x4E, 0, 0, 0, 0,    0x00, 0xFF,
                                 0xFF, 0x7F, 0x01, 0,    0,    0, 0, 0, 0,    0};
    std::copy(std::begin(head), std::end(head), want.begin());
    return want;
}

TEST(EmptyArchive, BothWritersGiveTheSame512Bytes) {
    files::TempDir dir;
    // The 2000 bytes already there must not survive as a tail past the new 512.
    files::write_file(dir.path() / "flat.rpf", Bytes(2000, 0xAA));  // replaced whole
    const BuildResult flat = RpfWriter().build(dir.path() / "flat.rpf");
    EXPECT_EQ(files::read_file(dir.path() / "flat.rpf"), empty_archive());
    EXPECT_EQ(flat.entries, 0u);
    EXPECT_EQ(flat.size, 512u);
    EXPECT_EQ(flat.path, files::path_text(dir.path() / "flat.rpf"));

    fs::create_directory(dir.path() / "src");
    const PackResult tree = pack_folder_as_rpf(dir.path() / "src", dir.path() / "tree.rpf");
    EXPECT_EQ(files::read_file(dir.path() / "tree.rpf"), empty_archive());
    EXPECT_EQ(tree.size, 512u);
    // The tree writer counts the root as a directory.
    EXPECT_EQ(tree.dirs, 1u);
    EXPECT_EQ(tree.files, 0u);

    // A folder holding nothing the flat writer takes also gives the empty archive.
    put(dir.path() / "src" / "notes.txt", as_bytes("x"));
    fs::create_directory(dir.path() / "src" / "sub.ydr");
    RpfWriter w;
    // add_folder passes over notes.txt and a folder named sub.ydr, and it returns the writer
    // itself, which the test checks by address.
    EXPECT_EQ(&w.add_folder(dir.path() / "src"), &w);
    w.build(dir.path() / "flat2.rpf");
    EXPECT_EQ(files::read_file(dir.path() / "flat2.rpf"), empty_archive());
}

// The layout is root at entry 0 and the file at entry 1. The names table is "\0" plus
// "global.gxt2\0", 13 bytes, padded to 16. The file's x8 holds the unpacked size 5000, and its
// blob starts at 512, right after the header sector.
TEST(FlatWriter, SingleBinaryLayout) {
    files::TempDir dir;
    const Bytes data = pattern(5000, 3);
    const Bytes packed = detail::deflate(data);
    RpfWriter w;
    w.add_binary("global.gxt2", data);
    const BuildResult r = w.build(dir.path() / "lang.rpf");
    const Archive a(dir.path() / "lang.rpf");
    EXPECT_EQ(a.count, 2u);
    EXPECT_EQ(a.names_len, 16u);
    EXPECT_EQ(a.toc[0].x8, 1u);
    EXPECT_EQ(a.toc[0].xC, 1u);
    EXPECT_EQ(a.toc[1].noff(), 1u);
    EXPECT_EQ(a.name(1), "global.gxt2");
    EXPECT_EQ(a.toc[1].file_size(), packed.size());
    EXPECT_EQ(a.toc[1].offset(), 512u);
    EXPECT_FALSE(a.toc[1].resource());
    EXPECT_EQ(a.toc[1].x8, data.size());
    EXPECT_EQ(a.toc[1].xC, 0u);
    EXPECT_EQ(a.blob(1), packed);
    EXPECT_EQ(a.content(1), data);
    EXPECT_EQ(r.entries, 1u);
    // The size is the header sector plus the deflated blob rounded up to whole sectors.
    EXPECT_EQ(r.size, 512 + format::align(packed.size(), 512));
    EXPECT_EQ(a.image.size(), r.size);
    // Zero fill after the last blob up to the whole sector.
    for (std::size_t i = 512 + packed.size(); i < a.image.size(); ++i)
        ASSERT_EQ(a.image[i], 0) << i;
}

// From a folder, the flat writer takes .ydr and .ytd whatever their case. It skips .txt, the
// suffix-less ".ydr" and a folder named dir.ydr.
TEST(FlatWriter, FolderOrderSortAndResourceRecords) {
    files::TempDir dir;
    const fs::path src = dir.path() / "assets";
    const Bytes body_x = pattern(131072, 1);
    const Bytes body_y = detail::deflate(pattern(512, 2));  // already compressed once
    put(src / "w_pi_x.ydr", rsc7(0x10, 0, body_x));
    // rsc7's first two arguments come back as the record's x8 and xC, as entries 2 and 5 show.
    put(src / "W_PI_Y.ydr", rsc7(0, 0x08000000, body_y));
    put(src / "skip.txt", as_bytes("no"));
    put(src / ".ydr", rsc7(0, 0, {}));  // no suffix
    put(src / "UPPER.YTD", rsc7(0, 0, {}));
    fs::create_directory(src / "dir.ydr");

    RpfWriter w;
    w.add_folder(src);
    ASSERT_EQ(w.entries().size(), 3u);
    EXPECT_EQ(w.entries()[0].name, "UPPER.YTD");  // lower-cased order while adding
    EXPECT_EQ(w.entries()[1].name, "w_pi_x.ydr");
    EXPECT_EQ(w.entries()[2].name, "W_PI_Y.ydr");
    w.add_binary("W_PI_Y.ydr", as_bytes("first"));
    w.add_binary("W_PI_Y.ydr", as_bytes("second"));

    // The build sorts by byte value, with upper case first, and keeps equal names in insertion
    // order. The folder's W_PI_Y.ydr therefore stays ahead of "first" and "second".
    const BuildResult r = w.build(dir.path() / "weapons.rpf");
    EXPECT_EQ(r.entries, 5u);
    const Archive a(dir.path() / "weapons.rpf");
    std::vector<std::string> names;
    for (std::size_t i = 1; i < a.count; ++i) names.push_back(a.name(i));
    // Case-sensitive code point order, stable for equal names.
    EXPECT_EQ(names, (std::vector<std::string>{"UPPER.YTD", "W_PI_Y.ydr", "W_PI_Y.ydr",
                                               "W_PI_Y.ydr", "w_pi_x.ydr"}));
    EXPECT_EQ(a.toc[0].xC, 5u);
    EXPECT_TRUE(a.toc[2].resource());
    EXPECT_EQ(a.toc[2].x8, 0u);
    EXPECT_EQ(a.toc[2].xC, 0x08000000u);
    // Its body is already a deflate stream, and the stored blob equals the file byte for byte.
    EXPECT_EQ(a.blob(2), rsc7(0, 0x08000000, body_y));  // kept as it was
    EXPECT_EQ(a.content(3), to_bytes("first"));
    EXPECT_EQ(a.content(4), to_bytes("second"));
    EXPECT_NE(a.toc[3].noff(), a.toc[4].noff());  // names are not shared
    EXPECT_TRUE(a.toc[5].resource());
    EXPECT_EQ(a.toc[5].x8, 0x10u);
    // The writer deflated this body, so the stored size is the 16-byte header plus the deflated
    // page data.
    EXPECT_EQ(a.toc[5].file_size(), 16 + detail::deflate(body_x).size());
    EXPECT_EQ(a.content(5), rsc7(0x10, 0, body_x));
    // Blobs in TOC order on sector boundaries.
    for (std::size_t i = 2; i < a.count; ++i) EXPECT_GT(a.toc[i].offset(), a.toc[i - 1].offset());
    EXPECT_EQ(a.image.size() % 512, 0u);

    // A second build of the same writer writes the same bytes.
    w.build(dir.path() / "again.rpf");
    EXPECT_EQ(files::read_file(dir.path() / "again.rpf"), a.image);
}

TEST(FlatWriter, NameTablePadding) {
    files::TempDir dir;
    // NUL + 14 characters + NUL = 16: no padding.
    RpfWriter exact;
    exact.add_binary("abcdefghij.xml", as_bytes("x"));
    exact.build(dir.path() / "a.rpf");
    const Archive a(dir.path() / "a.rpf");
    EXPECT_EQ(a.names_len, 16u);
    EXPECT_EQ(a.names[15], 0);
    // One more character: padded to 32.
    RpfWriter longer;
    longer.add_binary("abcdefghijk.xml", as_bytes("x"));
    longer.build(dir.path() / "b.rpf");
    const Archive b(dir.path() / "b.rpf");
    // With 17 bytes the table pads up to 32, and the padding is zero.
    EXPECT_EQ(b.names_len, 32u);
    for (std::size_t i = 17; i < 32; ++i) EXPECT_EQ(b.names[i], 0);
}

TEST(FlatWriter, NameOffsetBeyond16BitsIsRefused) {
    files::TempDir dir;
    RpfWriter w;
    // The long name fills offsets 1 to 65533 and its NUL sits at 65534, so "b" starts at 65535,
    // which is 0xFFFF.
    w.add_binary(std::string(65533, 'a'), as_bytes("x"));
    w.add_binary("b", as_bytes("x"));  // its name starts at 0xFFFF: still addressable
    w.build(dir.path() / "ok.rpf");
    EXPECT_EQ(Archive(dir.path() / "ok.rpf").toc[2].noff(), 0xFFFFu);
    // "c" would start at 65537, which a 16-bit name offset cannot hold. The build refuses it and
    // creates no file.
    w.add_binary("c", as_bytes("x"));
    EXPECT_THROW(w.build(dir.path() / "bad.rpf"), InvalidDataError);
    EXPECT_FALSE(fs::exists(dir.path() / "bad.rpf"));
}

TEST(Writers, FieldLimitsRefusedNeverCut) {
    files::TempDir dir;
    RpfWriter w;
    // A NUL inside a name would cut it short when read back, so the build refuses it and writes no
    // file.
    w.add_binary(std::string("a\0b", 3), as_bytes("x"));
    EXPECT_THROW(w.build(dir.path() / "nul.rpf"), InvalidDataError);
    EXPECT_FALSE(fs::exists(dir.path() / "nul.rpf"));

    // The last sector a blob may start at, and the first that could read
    // back as a directory marker; a word at 8 past 32 bits; the 24-bit size
    // binds compressed blobs but not one stored raw.
    const auto file = [](std::uint64_t sector, std::uint64_t w8, std::uint64_t size, bool raw) {
        detail::ImageEntry e;
        e.label = "f.bin";
        e.offset = sector * SECTOR;
        e.w8 = w8;
        e.blob_size = size;
        e.stored_raw = raw;
        return std::vector<detail::ImageEntry>{e};
    };
    // 0x7FFFFE is the highest sector allowed, and 0xFFFFFF is the largest 24-bit compressed size.
    EXPECT_NO_THROW(detail::check_limits(file(0x7FFFFE, 0xFFFFFFFF, 0xFFFFFF, false)));
    // A 20 MiB raw blob passes because its length lives in the 32-bit word at 8, not in the 24-bit
    // size.
    EXPECT_NO_THROW(detail::check_limits(file(1, 20u << 20, 20u << 20, true)));
    EXPECT_THROW(detail::check_limits(file(0x7FFFFF, 0, 0, true)), InvalidDataError);
    EXPECT_THROW(detail::check_limits(file(1, 0x100000000ull, 2, false)), InvalidDataError);
    EXPECT_THROW(detail::check_limits(file(1, 0, 0x1000000, false)), InvalidDataError);
}

// None of these failures leaves a partial entry behind, so the writer still holds only keep.xml.
// The bad signature's first bytes are quoted in the error text.
TEST(FlatWriter, FailuresAppendNothingAndWriteNothing) {
    files::TempDir dir;
    put(dir.path() / "bad.ydr", as_bytes("MZ\x90"));
    RpfWriter w;
    w.add_binary("keep.xml", as_bytes("x"));
    try {
        w.add_file(dir.path() / "bad.ydr");
        FAIL();
    } catch (const InvalidDataError& e) {
        EXPECT_STREQ(e.what(), R"(bad.ydr: not an RSC7 resource (signature b'MZ\x90'))");
    }
    EXPECT_THROW(w.add_file(dir.path() / "missing.ydr"), NotFoundError);
    EXPECT_THROW(w.add_folder(dir.path() / "missing"), NotFoundError);
    EXPECT_EQ(w.entries().size(), 1u);
    // A target whose folder does not exist fails the build with NotFoundError.
    EXPECT_THROW(w.build(dir.path() / "no" / "such" / "out.rpf"), NotFoundError);
}

TEST(Writers, Latin1NamesAndEncodingError) {
    files::TempDir dir;
    RpfWriter w;
    // The UTF-8 input is stored as the Latin-1 byte 0xE9.
    w.add_binary("caf\xC3\xA9.xml", as_bytes("x"));  // U+00E9
    w.build(dir.path() / "l1.rpf");
    EXPECT_EQ(Archive(dir.path() / "l1.rpf").name(1), "caf\xE9.xml");

    // café.xml is still queued, so one name with no Latin-1 form spoils the whole build, and no
    // file is written.
    w.add_binary("\xC4\x81.xml", as_bytes("x"));  // U+0101
    EXPECT_THROW(w.build(dir.path() / "bad.rpf"), EncodingError);
    EXPECT_FALSE(fs::exists(dir.path() / "bad.rpf"));

    const fs::path src = dir.path() / "src";
    // The tree writer converts folder names to Latin-1 the same way.
    put(src / files::path_from_text("d\xC3\xA9j\xC3\xA0") / "x.xml", as_bytes("x"));
    pack_folder_as_rpf(src, dir.path() / "tree.rpf");
    const Archive a(dir.path() / "tree.rpf");
    EXPECT_EQ(a.name(1), "d\xE9j\xE0");

    // A name outside Latin-1 fails before any file is read or written: the
    // bad resource beside it is never looked at, the old target stays.
    put(src / "bad.ydr", as_bytes("nope"));
    put(src / files::path_from_text("\xE2\x82\xAC.txt"), as_bytes("euro"));
    files::write_file(dir.path() / "tree.rpf", as_bytes("old"));
    EXPECT_THROW(pack_folder_as_rpf(src, dir.path() / "tree.rpf"), EncodingError);
    EXPECT_EQ(files::read_file(dir.path() / "tree.rpf"), to_bytes("old"));
}

// Entries are laid out breadth-first: the root's children in sorted order, then b's children, then
// c's. Name offsets run "" at 0, "a.xml" at 1, "b" at 7, "c" at 9, "y.xml" at 11 and "x.ytd" at
// 17. The table ends at 23 and pads to 32.
TEST(TreeWriter, BreadthFirstLayout) {
    files::TempDir dir;
    const fs::path src = dir.path() / "src";
    put(src / "b" / "y.xml", as_bytes("<y/>"));
    put(src / "a.xml", as_bytes("<a/>"));
    put(src / "c" / "x.ytd", rsc7(0, 0x08000000, pattern(512, 9)));
    const PackResult r = pack_folder_as_rpf(src, dir.path() / "dlc.rpf");
    EXPECT_EQ(r.dirs, 3u);
    EXPECT_EQ(r.files, 3u);
    EXPECT_EQ(r.path, files::path_text(dir.path() / "dlc.rpf"));

    const Archive a(dir.path() / "dlc.rpf");
    EXPECT_EQ(r.size, a.image.size());
    ASSERT_EQ(a.count, 6u);
    EXPECT_EQ(a.names_len, 32u);
    const std::vector<std::string> names = {"", "a.xml", "b", "c", "y.xml", "x.ytd"};
    const std::vector<std::uint32_t> noffs = {0, 1, 7, 9, 11, 17};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(a.name(i), names[i]);
        EXPECT_EQ(a.toc[i].noff(), noffs[i]);
    }
    EXPECT_EQ(a.toc[2].x0, 7u);  // a directory's nameOffset is a whole word
    // Each pair is an entry index with its first child index and child count: the root owns 1 to
    // 3, b owns 4 and c owns 5.
    const std::vector<std::pair<std::size_t, std::pair<std::uint32_t, std::uint32_t>>> dirs = {
        {0, {1, 3}}, {2, {4, 1}}, {3, {5, 1}}};
    for (const auto& [i, fc] : dirs) {
        EXPECT_TRUE(a.toc[i].is_dir());
        EXPECT_EQ(a.toc[i].x8, fc.first);
        EXPECT_EQ(a.toc[i].xC, fc.second);
    }
    // Blobs follow TOC order, and the first starts right after the header sector.
    EXPECT_EQ(a.toc[1].offset(), 512u);
    EXPECT_LT(a.toc[1].offset(), a.toc[4].offset());
    EXPECT_LT(a.toc[4].offset(), a.toc[5].offset());
    EXPECT_EQ(a.content(1), to_bytes("<a/>"));
    EXPECT_EQ(a.content(4), to_bytes("<y/>"));
    EXPECT_EQ(a.content(5), rsc7(0, 0x08000000, pattern(512, 9)));
    EXPECT_TRUE(a.toc[5].resource());
    EXPECT_EQ(a.toc[5].xC, 0x08000000u);
}

// The kind comes from the suffix, whatever its case: .ydr is a resource, .rpf is stored raw and
// anything else is a deflated binary. Names sort by byte value, so ".ydr" < "B.ydr" < "Gun.YDR" <
// "_x" < "a.ydr". Three folders (root, empty, x64) and nine files make twelve entries.
TEST(TreeWriter, KindsByNameAndNestedArchiveRaw) {
    files::TempDir dir;
    const fs::path src = dir.path() / "src";
    // A nested archive, built first, is stored byte for byte.
    fs::create_directories(src / "x64");
    RpfWriter inner;
    inner.add_binary("global.gxt2", pattern(3000, 5));
    inner.build(src / "x64" / "weapons.RPF");
    const Bytes nested = files::read_file(src / "x64" / "weapons.RPF");
    put(src / "x64" / "empty.rpf", ByteView{});
    put(src / "x64" / "zz.meta", as_bytes(""));
    put(src / "Gun.YDR", rsc7(0x10, 0, pattern(131072, 4)));
    put(src / "gun.rpf.bak", as_bytes("bak"));
    put(src / ".ydr", as_bytes("not a resource"));
    put(src / "B.ydr", rsc7(0, 0, {}));
    put(src / "_x", as_bytes("u"));
    put(src / "a.ydr", rsc7(0, 0, {}));
    fs::create_directories(src / "empty");

    const PackResult r = pack_folder_as_rpf(src, dir.path() / "dlc.rpf");
    const Archive a(dir.path() / "dlc.rpf");
    std::vector<std::string> names;
    for (std::size_t i = 0; i < a.count; ++i) names.push_back(a.name(i));
    EXPECT_EQ(names, (std::vector<std::string>{"", ".ydr", "B.ydr", "Gun.YDR", "_x", "a.ydr",
                                               "empty", "gun.rpf.bak", "x64", "empty.rpf",
                                               "weapons.RPF", "zz.meta"}));
    EXPECT_EQ(r.dirs, 3u);
    EXPECT_EQ(r.files, 9u);

    EXPECT_FALSE(a.toc[1].resource());  // ".ydr" has no suffix
    EXPECT_EQ(a.content(1), to_bytes("not a resource"));
    EXPECT_TRUE(a.toc[3].resource());
    EXPECT_EQ(a.content(3), rsc7(0x10, 0, pattern(131072, 4)));
    EXPECT_FALSE(a.toc[7].resource());
    EXPECT_EQ(a.content(7), to_bytes("bak"));
    // An empty folder expanded last: its first child would be entry 9, the
    // first child of x64 comes after it.
    EXPECT_TRUE(a.toc[6].is_dir());
    EXPECT_EQ(a.toc[6].xC, 0u);
    EXPECT_EQ(a.toc[6].x8, 9u);
    EXPECT_EQ(a.toc[8].x8, 9u);
    EXPECT_EQ(a.toc[8].xC, 3u);
    // Stored raw: fileSize 0, the length in the word at 8, bytes unchanged.
    EXPECT_EQ(a.toc[10].file_size(), 0u);
    EXPECT_EQ(a.toc[10].x8, nested.size());
    EXPECT_EQ(a.blob(10), nested);
    // An empty nested archive takes no sector: the next blob starts there.
    EXPECT_EQ(a.toc[9].file_size(), 0u);
    EXPECT_EQ(a.toc[9].x8, 0u);
    EXPECT_EQ(a.toc[9].offset(), a.toc[10].offset());
    // An empty binary file still has a stream.
    EXPECT_EQ(a.toc[11].file_size(), 2u);
    EXPECT_EQ(a.toc[11].x8, 0u);
    EXPECT_EQ(a.blob(11), (Bytes{0x03, 0x00}));
}

// A missing source folder is NotFoundError, and a plain file given as the source is
// FileSystemError. A bad resource deep in a subfolder is named by file name alone and leaves the
// old target whole.
TEST(TreeWriter, SourceErrorsAndReplacedTarget) {
    files::TempDir dir;
    EXPECT_THROW(pack_folder_as_rpf(dir.path() / "missing", dir.path() / "o.rpf"), NotFoundError);
    put(dir.path() / "file", as_bytes("x"));
    EXPECT_THROW(pack_folder_as_rpf(dir.path() / "file", dir.path() / "o.rpf"), FileSystemError);

    const fs::path src = dir.path() / "src";
    put(src / "sub" / "w.ytd", as_bytes("MZ"));
    files::write_file(dir.path() / "o.rpf", Bytes(2000, 0xAA));
    try {
        pack_folder_as_rpf(src, dir.path() / "o.rpf");
        FAIL();
    } catch (const InvalidDataError& e) {
        EXPECT_STREQ(e.what(), "w.ytd: not an RSC7 resource (signature b'MZ')");
    }
    EXPECT_EQ(files::read_file(dir.path() / "o.rpf"), Bytes(2000, 0xAA));
    put(src / "sub" / "w.ytd", rsc7(0, 0, {}));
    pack_folder_as_rpf(src, dir.path() / "o.rpf");
    // After the fix the archive is one header sector plus one blob sector.
    EXPECT_EQ(files::read_file(dir.path() / "o.rpf").size(), 1024u);
}

TEST(TreeWriter, LinkBackToAnAncestorIsRefused) {
    files::TempDir dir;
    const fs::path src = dir.path() / "src";
    const fs::path outside = dir.path() / "outside";
    put(src / "a" / "f.xml", as_bytes("f"));
    put(outside / "g.xml", as_bytes("g"));
    std::error_code ec;
    fs::create_directory_symlink(outside, src / "ext", ec);
    // The test is skipped where links cannot be made, for example without the needed rights.
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();

    // A link to a folder elsewhere is followed.
    pack_folder_as_rpf(src, dir.path() / "ok.rpf");
    const Archive a(dir.path() / "ok.rpf");
    std::vector<std::string> names;
    for (std::size_t i = 1; i < a.count; ++i) names.push_back(a.name(i));
    // The ext link is followed, so g.xml from outside is packed under it.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "ext", "f.xml", "g.xml"}));

    // One that leads back above itself, directly or through another link.
    const std::vector<std::pair<fs::path, fs::path>> loops = {
        {src / "a" / "up", src},
        {src / "a" / "self", src / "a"},
        {outside / "back", src},
    };
    // Each case adds one loop link, expects the refusal to name it and its target, and removes the
    // link so the next case starts clean. The third case closes its loop only through ext.
    for (const auto& [link, target] : loops) {
        fs::create_directory_symlink(target, link);
        try {
            pack_folder_as_rpf(src, dir.path() / "loop.rpf");
            FAIL() << link;
        } catch (const FileSystemError& e) {
            // Refused by name, not merely stopped by the system's own limit
            // on nested links.
            const std::string msg = e.what();
            EXPECT_NE(msg.find(files::path_text(link.filename()) + ": link leads back to " +
                               files::path_text(target) + ", a folder above it"),
                      std::string::npos)
                << msg;
        }
        EXPECT_FALSE(fs::exists(dir.path() / "loop.rpf"));
        fs::remove(link);
    }

    // A link to nothing is no folder: taken as a file, it fails when read.
    fs::create_symlink(dir.path() / "gone", src / "a" / "dangling.xml");
    EXPECT_THROW(pack_folder_as_rpf(src, dir.path() / "loop.rpf"), NotFoundError);
    EXPECT_FALSE(fs::exists(dir.path() / "loop.rpf"));
}

// A tree held in memory packs to the bytes of the same tree as a folder:
// sorted among the files read from disk, nested archives written straight
// in, an empty folder kept, a file given again replaced.
TEST(TreeWriter, TreeInMemoryPacksAsTheSameFolder) {
    files::TempDir dir;
    const fs::path pool = dir.path() / "pool";
    put(pool / "w_pi_x.ydr", rsc7(0x08000000, 0, pattern(512, 1)));
    put(pool / "w_pi_y.ytd", rsc7(0x08000000, 0x08000000, pattern(1024, 2)));
    RpfWriter assets;
    assets.add_folder(pool);
    RpfWriter lang;
    lang.add_binary("global.gxt2", pattern(300, 5));
    RpfWriter empty;

    RpfTree tree;
    // setup2.xml is added twice, and the second content replaces the first, both on disk and in
    // the archive.
    tree.add_file("setup2.xml", to_bytes("first"));
    tree.add_archive("x64/models/cdimages/weapons.rpf", assets);
    tree.add_file("common/data/ai/weapon_a.meta", pattern(700, 4));
    const Bytes stream = detail::deflate(pattern(800, 8));
    // The stream is given already deflated along with its unpacked length of 800.
    tree.add_deflated("common/data/ai/weapon_b.meta", stream, 800);
    tree.add_archive("x64/data/lang/americandlc.rpf", lang);
    tree.add_archive("x64/data/lang/chinesedlc.rpf", empty);
    tree.add_folder("common/data/empty");
    tree.add_file("x64/models/w_pi_z.ydr", rsc7(0x08000000, 0, pattern(512, 6)));
    tree.add_file("content.xml", pattern(900, 7));
    tree.add_file("setup2.xml", to_bytes("second"));

    const fs::path laid = dir.path() / "laid";
    fs::create_directories(laid);
    // write_to lays the tree out as real folders, so pack_folder_as_rpf can produce the archive to
    // compare against.
    tree.write_to(laid);
    EXPECT_EQ(files::read_file(laid / "setup2.xml"), to_bytes("second"));
    const PackResult from_folder = pack_folder_as_rpf(laid, dir.path() / "folder.rpf");
    const PackResult from_memory = pack_tree_as_rpf(tree, dir.path() / "memory.rpf");
    EXPECT_EQ(files::read_file(dir.path() / "memory.rpf"),
              files::read_file(dir.path() / "folder.rpf"));
    EXPECT_EQ(from_memory.size, from_folder.size);
    // The nine folders are common, data, ai and empty under common, then x64, models, cdimages,
    // data and lang under x64.
    EXPECT_EQ(from_memory.dirs, 10u);  // the root and nine folders
    EXPECT_EQ(from_memory.files, from_folder.files);
    // A file given as its stream is stored as given and noted as the
    // deflated ones are.
    const auto given =
        std::find_if(from_memory.blobs.begin(), from_memory.blobs.end(),
                     [](const PackedBlob& b) { return b.path.ends_with("weapon_b.meta"); });
    ASSERT_NE(given, from_memory.blobs.end());
    // For the given stream, `stored` is its length, `size` is 800 and `crc` covers the stream
    // bytes.
    EXPECT_EQ(std::make_tuple(given->stored, given->size, given->crc),
              std::make_tuple(stream.size(), 800u, detail::crc32_of(stream)));
    const Bytes memory = files::read_file(dir.path() / "memory.rpf");
    for (const PackedBlob& b : from_memory.blobs) {
        // Every blob's CRC must match the output bytes at its recorded offset and length.
        EXPECT_EQ(b.crc, detail::crc32_of(ByteView(memory).subspan(b.offset, b.stored))) << b.path;
    }

    // The nested archive's entries, listed in one pass of its TOC.
    const std::vector<StoredEntry> listed =
        stored_entries(dir.path() / "memory.rpf", "x64/models/cdimages/weapons.rpf");
    ASSERT_EQ(listed.size(), 2u);
    for (const StoredEntry& e : listed) {
        const StoredEntry one = find_stored_entry(dir.path() / "memory.rpf",
                                                  "x64/models/cdimages/weapons.rpf/" + e.name);
        EXPECT_EQ(
            std::make_tuple(e.name, e.offset, e.record.stored_size(), e.record.w8, e.record.w12),
            std::make_tuple(one.name, one.offset, one.record.stored_size(), one.record.w8,
                            one.record.w12));
    }
    // content.xml is no nested archive, so it has no entries to list.
    EXPECT_THROW(stored_entries(dir.path() / "memory.rpf", "content.xml"), NotFoundError);

    RpfTree clash;
    clash.add_file("common/data", pattern(10, 1));
    clash.add_file("common/data/x.meta", pattern(10, 2));
    // A path used both as a file and as a folder is caught only when packing, and nothing is
    // written.
    EXPECT_THROW(pack_tree_as_rpf(clash, dir.path() / "clash.rpf"), InvalidDataError);
    EXPECT_FALSE(fs::exists(dir.path() / "clash.rpf"));
    for (const char* bad : {"", "a//b", "../x", "a/./b", "/a", "a/"})
        EXPECT_THROW(RpfTree().add_file(bad, {}), InvalidDataError) << bad;
    // Only a kind the archive deflates is given as a stream; one whose
    // stream says otherwise than its length is not laid out.
    for (const char* kind : {"a/w.ydr", "a/b.rpf"})
        EXPECT_THROW(RpfTree().add_deflated(kind, stream, 800), InvalidDataError) << kind;
    RpfTree lying;
    // The length disagrees with what the stream inflates to. That is caught when the tree is laid
    // out, not when it is added.
    lying.add_deflated("a/x.meta", stream, 801);
    EXPECT_THROW(lying.write_to(laid), InvalidDataError);
}

// A page image is compressed as it is read from its file, piece by piece;
// the archive is the one compressing it whole gives.
TEST(FlatWriter, AFileReadInPiecesPacksAsTheWholeBytes) {
    files::TempDir dir;
    const Bytes raw = rsc7(0x08000000 | 13, 0, pattern(std::size_t{4} << 20, 9));  // one 4 MiB page
    put(dir.path() / "w_pi_big.ydr", raw);
    RpfWriter read;
    // add_file compresses the page while reading the file in pieces, and add_resource compresses
    // the whole bytes in memory. Both archives must match byte for byte.
    read.add_file(dir.path() / "w_pi_big.ydr");
    read.build(dir.path() / "read.rpf");
    RpfWriter whole;
    whole.add_resource("w_pi_big.ydr", raw);
    whole.build(dir.path() / "whole.rpf");
    EXPECT_EQ(files::read_file(dir.path() / "read.rpf"),
              files::read_file(dir.path() / "whole.rpf"));
    EXPECT_EQ(read_rpf(dir.path() / "read.rpf").at(0).data, raw);
}

TEST(Writers, RoundTripThroughTheReaders) {
    files::TempDir dir;
    const fs::path assets = dir.path() / "assets";
    const Bytes page = pattern(131072, 6);
    const Bytes plain = rsc7(0x10, 0, page);
    // This page is deflated before it goes in the file, so the resource's body is already
    // compressed once.
    const Bytes once = rsc7(0x10, 0, detail::deflate(page));
    put(assets / "w_pi_a.ydr", plain);
    put(assets / "w_pi_b.ytd", once);
    const fs::path content = dir.path() / "content";
    fs::create_directories(content / "x64" / "models" / "cdimages");
    RpfWriter().add_folder(assets).build(content / "x64" / "models" / "cdimages" / "weapons.rpf");
    put(content / files::path_from_text("d\xC3\xA9j\xC3\xA0.meta"), as_bytes("<meta/>"));
    put(content / "gun.ydr", plain);

    const fs::path dlc = dir.path() / "dlc.rpf";
    pack_folder_as_rpf(content, dlc);
    // A pack of the real writers' output must draw no problem from the verifier.
    EXPECT_TRUE(verify_rpf_resources(dlc).empty());

    const std::vector<TreeRecord> tree = read_rpf_tree(dlc);
    std::vector<std::string> paths;
    for (const TreeRecord& r : tree) paths.push_back(r.path);
    // Paths come back in UTF-8, sorted, with folders listed as their own records. tree[5] is the
    // nested archive's raw bytes.
    EXPECT_EQ(paths,
              (std::vector<std::string>{"d\xC3\xA9j\xC3\xA0.meta", "gun.ydr", "x64", "x64/models",
                                        "x64/models/cdimages", "x64/models/cdimages/weapons.rpf"}));
    EXPECT_EQ(tree[0].data, to_bytes("<meta/>"));
    EXPECT_EQ(tree[1].data, plain);
    files::write_file(dir.path() / "inner.rpf", tree[5].data);
    const std::vector<FlatRecord> inner = read_rpf(dir.path() / "inner.rpf");
    ASSERT_EQ(inner.size(), 2u);
    EXPECT_EQ(inner[0].name, "w_pi_a.ydr");
    EXPECT_EQ(inner[0].data, plain);
    // Both read back as the plain page image, so the reader inflates the body once either way.
    EXPECT_EQ(inner[1].data, plain);  // header and the body inflated once
    EXPECT_EQ(inner[1].sys, 0x10u);
}

// Stored bytes copied from an earlier archive, through the nested archive
// that holds them, give the archive that compressing the inputs again
// gives; what does not match is refused before anything is written.
TEST(FlatWriter, StoredBytesCopiedFromAnEarlierArchive) {
    files::TempDir dir;
    const fs::path pool = dir.path() / "pool";
    const Bytes gun = rsc7(0x08000000, 0x08000001, pattern(1536, 3));
    put(pool / "w_pi_x.ydr", gun);
    const Bytes meta = to_bytes("<meta>" + std::string(3000, 'm') + "</meta>");
    const fs::path tree = dir.path() / "tree";
    const fs::path nested = tree / "models" / "cdimages" / "weapons.rpf";
    fs::create_directories(nested.parent_path());
    RpfWriter first;
    first.add_folder(pool);
    first.add_binary("extra.meta", meta);
    first.build(nested);
    const fs::path old_dlc = dir.path() / "dlc.rpf";
    pack_folder_as_rpf(tree, old_dlc);

    // The lookup accepts a backslash and ignores case, and found.name gives the case as stored.
    const StoredEntry found = find_stored_entry(old_dlc, "MODELS\\cdimages/weapons.rpf/W_PI_X.ydr");
    EXPECT_EQ(found.name, "w_pi_x.ydr");
    EXPECT_TRUE(found.record.resource);
    EXPECT_EQ(found.record.w8, 0x08000000u);

    // The fields are source archive, inner path, resource flag, the words at 8 and 12, and an
    // optional expected stored size.
    StoredSource res{old_dlc,    "models/cdimages/weapons.rpf/w_pi_x.ydr",
                     true,       0x08000000,
                     0x08000001, found.record.stored_size()};
    StoredSource bin{old_dlc, "models/cdimages/weapons.rpf/extra.meta",
                     false,   static_cast<std::uint32_t>(meta.size()),
                     0,       std::nullopt};
    RpfWriter copied;
    copied.add_stored("w_pi_x.ydr", res);
    copied.add_stored("extra.meta", bin);
    const fs::path again = dir.path() / "again.rpf";
    const BuildResult r = copied.build(again);
    // Copying the stored bytes must rebuild the nested archive byte for byte, with no new
    // compression.
    EXPECT_EQ(files::read_file(again), files::read_file(nested));
    EXPECT_EQ(r.size, fs::file_size(nested));
    EXPECT_EQ(r.entries, 2u);

    // The source may be the very file being replaced.
    RpfWriter onto;
    onto.add_stored("w_pi_x.ydr",
                    StoredSource{nested, "w_pi_x.ydr", true, 0x08000000, 0x08000001, std::nullopt});
    onto.add_binary("extra.meta", meta);
    // Reading from the very file being replaced must still give the same archive.
    onto.build(nested);
    EXPECT_EQ(files::read_file(nested), files::read_file(again));

    RpfWriter w;
    // The helper returns the refusal's message, or an empty string after flagging a failure if
    // none was thrown.
    const auto refused = [&](StoredSource s) {
        try {
            w.add_stored("x", s);
            ADD_FAILURE() << "copied";
        } catch (const InvalidDataError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    StoredSource wrong = res;
    // The five wrong sources are a mismatched w12, a stored size off by one, a resource passed as
    // binary, a nested archive stored raw, and a missing entry. Each is refused when added, so the
    // writer stays empty.
    wrong.w12 = 0;
    EXPECT_NE(refused(wrong).find("w_pi_x.ydr in "), std::string::npos);
    wrong = res;
    wrong.stored_size = found.record.stored_size() + 1;
    EXPECT_NE(refused(wrong).find("occupies"), std::string::npos);
    wrong = res;
    wrong.resource = false;
    EXPECT_NE(refused(wrong).find("is a resource"), std::string::npos);
    wrong = res;
    wrong.inner_path = "models/cdimages/weapons.rpf";  // stored raw
    EXPECT_NE(refused(wrong).find("stored uncompressed"), std::string::npos);
    wrong = res;
    wrong.inner_path = "models/cdimages/weapons.rpf/nothing.ydr";
    EXPECT_THROW(w.add_stored("x", wrong), NotFoundError);
    EXPECT_TRUE(w.entries().empty());

    // A source cut short after the lookup fails the build and writes nothing.
    const fs::path cut = dir.path() / "cut.rpf";
    fs::copy_file(again, cut);
    w.add_stored("w_pi_x.ydr",
                 StoredSource{cut, "w_pi_x.ydr", true, 0x08000000, 0x08000001, std::nullopt});
    // The source is cut after add_stored has checked it, so the shortfall appears only while
    // building.
    fs::resize_file(cut, 600);
    const fs::path target = dir.path() / "target.rpf";
    put(target, as_bytes("old"));
    EXPECT_THROW(w.build(target), TruncatedDataError);
    EXPECT_EQ(to_string(files::read_file(target)), "old");

    // Copies checked by CRC as they are written: the right one gives the
    // archive; another, or a source cut short, fails the build, which
    // leaves the target as it was.
    const Bytes all = files::read_file(old_dlc);
    // This is the CRC of the entry's stored bytes in the old archive, passed with `found` so the
    // build can check the copy as it writes.
    const std::uint32_t crc = detail::crc32_of(
        ByteView(all).subspan(static_cast<std::size_t>(found.offset),
                              static_cast<std::size_t>(found.record.stored_size())));
    const fs::path short_dlc = dir.path() / "short.rpf";
    fs::copy_file(old_dlc, short_dlc);
    fs::resize_file(short_dlc, found.offset + 10);
    // Only the right CRC on the full source passes. A flipped CRC, a source cut 10 bytes into the
    // entry, or a missing file each fail at build as StoredBytesChanged. add_stored is handed
    // `found`, so the missing file goes unnoticed until then.
    for (const auto& [source, check, ok] : {std::tuple{old_dlc, crc, true},
                                            {old_dlc, crc ^ 1u, false},
                                            {short_dlc, crc, false},
                                            {dir.path() / "gone.rpf", crc, false}}) {
        SCOPED_TRACE(files::path_text(source));
        StoredSource from = res;
        from.archive = source;
        RpfWriter c;
        c.add_stored("w_pi_x.ydr", from, found, check);
        c.add_binary("extra.meta", meta);
        put(target, as_bytes("old"));
        if (ok) {
            c.build(target);
            EXPECT_EQ(files::read_file(target), files::read_file(again));
            EXPECT_EQ(c.entries()[0].crc, crc);
        } else {
            EXPECT_THROW(c.build(target), StoredBytesChanged);
            EXPECT_EQ(to_string(files::read_file(target)), "old");
        }
    }
}

}  // namespace
}  // namespace qvk::rpf

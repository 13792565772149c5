/*
 * Tests for the readers of a whole archive. read_rpf_tree walks the TOC depth-first and gives full
 * paths with directories included. read_rpf lists file entries in TOC order with their raw header
 * words. ArchiveListing reads one entry at a time and must agree with both. Each test writes a
 * crafted archive, or one made by pack_folder_as_rpf, into a temporary directory. The tests cover
 * legal oddities and hostile TOCs: bad child ranges, cycles, deep nesting, entries sharing stored
 * bytes, long names and paths, and inflation limits. Each must fail with a specific error type and
 * text.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "archive/rpf.hpp"
#include "archive/rpf_craft.hpp"
#include "archive/rpf_toc.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace qvk::rpf {
namespace {

using craft::Archive;

class RpfReader : public ::testing::Test {
protected:
    files::TempDir tmp;
    fs::path put(const std::string& name, ByteView bytes) {
        return test::put(tmp.path() / name, bytes);
    }
    // This overload serialises a crafted Archive before writing it.
    fs::path put(const std::string& name, const Archive& a) { return put(name, a.bytes()); }
};

using test::error_of;

// The folder-tree layout: a.xml, b/ (y.xml), c/ (x.ytd), breadth-first.
Archive worked_example() {
    Archive a;
    // The TOC is breadth-first: the root's children are at 1 to 3, b's single child is at 4 and
    // c's is at 5. The tree reader must still emit them depth-first.
    a.entries = {craft::dir("", 1, 3),
                 craft::bin("a.xml", "<a/>"),
                 craft::dir("b", 4, 1),
                 craft::dir("c", 5, 1),
                 craft::bin("y.xml", "<y/>"),
                 craft::res("x.ytd", 0x08000000, 0, detail::deflate(Bytes(512, 7)))};
    return a;
}

TEST_F(RpfReader, TreeIsDepthFirstWithFullPaths) {
    const auto recs = read_rpf_tree(put("dlc.rpf", worked_example()));
    ASSERT_EQ(recs.size(), 5u);
    const std::vector<std::string> paths = {"a.xml", "b", "b/y.xml", "c", "c/x.ytd"};
    const std::vector<bool> dirs = {false, true, false, true, false};
    for (std::size_t i = 0; i < recs.size(); ++i) {
        EXPECT_EQ(recs[i].path, paths[i]);
        EXPECT_EQ(recs[i].is_dir, dirs[i]);
        // For files, size equals the data length; for directories, both are zero.
        EXPECT_EQ(recs[i].size, recs[i].data.size());
    }
    EXPECT_EQ(to_string(recs[0].data), "<a/>");
    EXPECT_TRUE(recs[1].data.empty());
    Bytes want = craft::rsc7_header(0x08000000, 0);
    append(want, Bytes(512, 7));
    EXPECT_EQ(recs[4].data, want);
    // 528 is the 16-byte RSC7 header plus the 512-byte body.
    EXPECT_EQ(recs[4].size, 16u + 512u);
}

TEST_F(RpfReader, FlatListingInTocOrderWithRawWords) {
    const auto recs = read_rpf(put("dlc.rpf", worked_example()));
    // Directories are omitted, leaving the three files in TOC order with ascending, sector-aligned
    // offsets.
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].name, "a.xml");
    EXPECT_EQ(recs[1].name, "y.xml");
    EXPECT_EQ(recs[2].name, "x.ytd");
    EXPECT_LT(recs[0].offset, recs[1].offset);
    EXPECT_LT(recs[1].offset, recs[2].offset);
    EXPECT_EQ(recs[0].offset % SECTOR, 0u);
    EXPECT_EQ(recs[0].sys, 4u);  // FileUncompressedSize
    // For a resource, sys carries the resource flag word rather than a size.
    EXPECT_EQ(recs[2].sys, 0x08000000u);
    EXPECT_EQ(recs[2].gfx, 0u);
    EXPECT_EQ(recs[2].size, 528u);
}

TEST_F(RpfReader, ReadsWhatTheFolderWriterWrites) {
    const fs::path src = tmp.path() / "src";
    fs::create_directories(src / "b");
    fs::create_directories(src / "c");
    files::write_file(src / "a.xml", as_bytes("<a/>"));
    files::write_file(src / "b" / "y.xml", as_bytes("<y/>"));
    Bytes ytd = craft::rsc7_header(0x08000000, 0);
    append(ytd, Bytes(512, 5));
    files::write_file(src / "c" / "x.ytd", ytd);
    const fs::path out = tmp.path() / "dlc.rpf";
    // A folder packed by the writer must read back with the same depth-first order and contents as
    // the crafted layout.
    pack_folder_as_rpf(src, out);
    const auto tree = read_rpf_tree(out);
    ASSERT_EQ(tree.size(), 5u);
    EXPECT_EQ(tree[2].path, "b/y.xml");
    EXPECT_EQ(to_string(tree[2].data), "<y/>");
    EXPECT_EQ(tree[4].path, "c/x.ytd");
    EXPECT_EQ(tree[4].data, ytd);
    const auto flat = read_rpf(out);
    ASSERT_EQ(flat.size(), 3u);
    EXPECT_EQ(flat[2].name, "x.ytd");
    EXPECT_EQ(flat[2].data, ytd);
}

TEST_F(RpfReader, RootOnlyArchiveListsNothing) {
    Archive a;
    a.entries = {craft::dir("", 1, 0)};
    const fs::path p = put("e.rpf", a);
    // An archive with only its root still fills one 512-byte sector.
    EXPECT_EQ(files::read_file(p).size(), 512u);
    EXPECT_TRUE(read_rpf_tree(p).empty());
    EXPECT_TRUE(read_rpf(p).empty());
}

TEST_F(RpfReader, StoredRawIsTakenVerbatimWhateverItsFlagAndName) {
    Bytes payload(1234);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    Archive a;
    auto e = craft::raw("thing.ydr", payload);
    // The resource flag and the .ydr name do not change how the raw entry is read: its 1234 bytes
    // come back as stored, and sys reports that length.
    e.res = true;
    a.entries = {craft::dir("", 1, 1), e};
    const fs::path p = put("r.rpf", a);
    const auto flat = read_rpf(p);
    ASSERT_EQ(flat.size(), 1u);
    EXPECT_EQ(flat[0].data, payload);
    EXPECT_EQ(flat[0].sys, 1234u);
    EXPECT_EQ(read_rpf_tree(p)[0].data, payload);
}

TEST_F(RpfReader, HeaderErrors) {
    const fs::path zeros = put("z.rpf", Bytes(16, 0));
    EXPECT_EQ(error_of<InvalidDataError>([&] { read_rpf_tree(zeros); }),
              "not an RPF7 archive (magic=0x0)");
    EXPECT_EQ(error_of<InvalidDataError>([&] { read_rpf(zeros); }),
              "not an RPF7 archive (magic=0x0)");

    Bytes ten(10, 0);
    const fs::path shortf = put("s.rpf", ten);
    // Ten bytes cannot hold a header, so both readers report truncation.
    error_of<TruncatedDataError>([&] { read_rpf_tree(shortf); });
    error_of<TruncatedDataError>([&] { read_rpf(shortf); });

    Archive a;
    a.entries = {craft::dir("", 1, 0)};
    // Encryption 0 is refused like any other value that is not OPEN.
    a.enc = 0;
    const fs::path enc = put("x.rpf", a);
    EXPECT_EQ(
        error_of<InvalidDataError>([&] { read_rpf_tree(enc); }),
        "x.rpf: RPF encryption 0x0 is not OPEN \u2014 only unencrypted (GTA V Legacy) archives are "
        "supported.");
    // A missing archive file gives NotFoundError.
    error_of<NotFoundError>([&] { read_rpf(tmp.path() / "missing.rpf"); });
}

TEST_F(RpfReader, OddButLegalEntries) {
    // A compressed entry wholly past the end yields nothing; a name offset
    // on a zero byte gives the parent's path; a directory is named from the
    // low 16 bits of its first word; names are Latin-1.
    Archive a;
    auto gone = craft::bin("gone.xml", "data");
    // Sector 0x100000 puts the compressed entry wholly past the end of the file, so it reads as
    // empty rather than failing.
    gone.sector = 0x100000;
    auto nameless = craft::bin("", "x");
    nameless.name_off = 0;
    auto d = craft::dir("d", 4, 1);
    // The root lists entries 1 to 3 (gone, d, the Latin-1 name). d's one child is entry 4, the
    // nameless file.
    a.entries = {craft::dir("", 1, 3), gone, d, craft::bin("caf\xE9.xml", "c"), nameless};
    Bytes img = a.bytes();
    // Set high bits above the directory's 16-bit name offset.
    img[16 + 16 * 2 + 2] = 0xAB;
    img[16 + 16 * 2 + 3] = 0xCD;
    const fs::path p = put("o.rpf", img);
    const auto recs = read_rpf_tree(p);
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].path, "gone.xml");
    EXPECT_EQ(recs[0].size, 0u);
    EXPECT_EQ(recs[1].path, "d");
    EXPECT_EQ(recs[2].path, "d");  // the nameless child of d
    // The Latin-1 byte 0xE9 comes back as the UTF-8 pair C3 A9.
    EXPECT_EQ(recs[3].path, "caf\xC3\xA9.xml");
    EXPECT_EQ(read_rpf(p)[1].name, "caf\xC3\xA9.xml");
}

TEST_F(RpfReader, FileAsEntryZeroIsTheOneRecord) {
    Archive a;
    // When entry 0 is a file, the archive yields that single record with an empty path.
    a.entries = {craft::bin("top", "body")};
    const auto recs = read_rpf_tree(put("f.rpf", a));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].path, "");
    EXPECT_EQ(to_string(recs[0].data), "body");
}

TEST_F(RpfReader, HostileTocsFailCleanly) {
    struct Case {
        const char* what;
        Archive arc;
        bool truncated;  // TruncatedDataError, else InvalidDataError
        std::string contains;
    };
    std::vector<Case> cases;
    {
        Archive a;  // child range beyond the TOC
        a.entries = {craft::dir("", 1, 5), craft::bin("a", "x")};
        cases.push_back({"child range", a, false, "beyond the 2 TOC entries"});
    }
    {
        Archive a;  // child range whose end wraps 32 bits
        // 1 + 0xFFFFFFFF wraps a 32-bit end, yet the range is still reported as beyond the TOC.
        a.entries = {craft::dir("", 1, 0xFFFFFFFF), craft::bin("a", "x")};
        cases.push_back({"wrapping range", a, false, "beyond"});
    }
    {
        Archive a;  // name offset past the name table
        auto e = craft::bin("a", "x");
        e.name_off = 0xFFF0;
        a.entries = {craft::dir("", 1, 1), e};
        cases.push_back({"name offset", a, false, "no terminating zero byte"});
    }
    {
        Archive a;  // a count far beyond what the file holds
        a.entries = {craft::dir("", 1, 0)};
        // The count is checked against the file's size before any entry is read.
        a.count = 0xFFFFFFFF;
        cases.push_back({"huge count", a, true, "past the end"});
    }
    {
        Archive a;  // a directory that lists itself
        a.entries = {craft::dir("", 1, 1), craft::dir("loop", 1, 1)};
        cases.push_back({"cycle", a, false, "h.rpf: TOC entry 1 is reached twice"});
    }
    {
        Archive a;  // a child that lists the root
        a.entries = {craft::dir("", 1, 1), craft::dir("up", 0, 1)};
        cases.push_back({"cycle to root", a, false, "h.rpf: TOC entry 0 is reached twice"});
    }
    {
        Archive a;  // two directories sharing one child
        a.entries = {craft::dir("", 1, 2), craft::dir("p", 3, 1), craft::dir("q", 3, 1),
                     craft::bin("f", "x")};
        cases.push_back({"shared children", a, false, "h.rpf: TOC entry 3 is reached twice"});
    }
    {
        Archive a;  // a chain of directories nested far too deep
        // 400 directories each list the next one, which exceeds the depth limit before the file at
        // the end is reached.
        for (std::uint32_t i = 0; i < 400; ++i)
            a.entries.push_back(craft::dir(i ? "d" : "", i + 1, 1));
        a.entries.push_back(craft::bin("f", "x"));
        cases.push_back({"deep chain", a, false, "nest deeper than"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = put("h.rpf", c.arc);
        std::string msg;
        // Only these two error types are caught. Any other exception escapes and fails the test,
        // and a read that does not throw leaves msg empty, so the find fails.
        try {
            read_rpf_tree(p);
        } catch (const TruncatedDataError& e) {
            EXPECT_TRUE(c.truncated);
            msg = e.what();
        } catch (const InvalidDataError& e) {
            EXPECT_FALSE(c.truncated);
            msg = e.what();
        }
        EXPECT_NE(msg.find(c.contains), std::string::npos) << msg;
    }
    {
        // No entry at all, not even the root: the walk has nowhere to start.
        Archive a;
        a.entries = {craft::dir("", 1, 0)};
        a.count = 0;
        const fs::path p = put("h.rpf", a);
        // With count 0, the tree walk has no root to start from and reports truncation, while the
        // flat reader lists nothing.
        EXPECT_THROW(read_rpf_tree(p), TruncatedDataError);
        EXPECT_TRUE(read_rpf(p).empty());
    }
    // The flat reader ignores child ranges; a count past the file leaves
    // the name table outside it.
    Archive a;
    a.entries = {craft::dir("", 1, 0), craft::bin("a", "x")};
    // The flat reader does not check child ranges. Here the huge count places the name table past
    // the file, so the name lookup fails rather than the count.
    a.count = 0x10000000;
    const fs::path p = put("h.rpf", a);
    EXPECT_NE(error_of<InvalidDataError>([&] { read_rpf(p); }).find("no terminating zero byte"),
              std::string::npos);
}

TEST_F(RpfReader, EntriesOutsideTheFileAreCutNotRead) {
    Archive a;
    auto big = craft::raw("big.bin", as_bytes("0123456789"));
    // The size is cut to the 512 bytes up to the end of the file. Nothing is read from beyond it.
    big.x8 = 0xFFFFFFFF;  // claims 4 GiB
    a.entries = {craft::dir("", 1, 1), big};
    const auto recs = read_rpf(put("c.rpf", a));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].size, 512u);  // up to the end of the file, no further
    EXPECT_EQ(to_string(ByteView(recs[0].data).first(10)), "0123456789");
}

TEST_F(RpfReader, InflationStopsAtTheEntryLimit) {
    Archive a;
    auto e = craft::bin("bomb.xml", "");
    e.blob = craft::bomb();
    // The stored bomb is under 1 MiB, so the limit applies to inflated output, not stored size.
    // The error names the entry.
    ASSERT_LT(e.blob.size(), 1u << 20);
    a.entries = {craft::dir("", 1, 1), e};
    const fs::path p = put("b.rpf", a);
    EXPECT_NE(error_of<InvalidDataError>([&] { read_rpf_tree(p); }).find("bomb.xml"),
              std::string::npos);
}

TEST_F(RpfReader, DamagedStreamIsADecompressionError) {
    Archive a;
    auto e = craft::bin("bad.xml", "");
    e.blob = {0xFF, 0xFF, 0xFF, 0xFF};
    // The root lists no children, yet the damaged blob is still decoded and reported by both
    // readers.
    a.entries = {craft::dir("", 1, 0), e};  // not listed: still decoded
    const fs::path p = put("d.rpf", a);
    error_of<DecompressionError>([&] { read_rpf_tree(p); });
    error_of<DecompressionError>([&] { read_rpf(p); });
}

// Entries whose stored bytes overlap: a few kilobytes could otherwise have
// a reader unpack one blob once per entry. Both readers refuse them,
// naming the archive, before unpacking anything twice.
TEST_F(RpfReader, EntriesSharingStoredBytesAreRefused) {
    struct Case {
        const char* what;
        Archive arc;
        std::string message;
    };
    std::vector<Case> cases;
    {
        // Entries 2 to 16 all sit at sector 1 with entry 1, so the first clash reported is between
        // entry 2 and entry 1.
        Archive a;  // sixteen entries pointing at one blob
        a.entries = {craft::dir("", 1, 16)};
        for (int i = 0; i < 16; ++i) {
            auto e = craft::bin("f" + std::to_string(i + 10) + ".xml", "same");
            if (i > 0) e.sector = 1;
            a.entries.push_back(e);
        }
        cases.push_back({"one blob", a,
                         "s.rpf: the stored bytes of TOC entry 2 overlap those of "
                         "TOC entry 1 (entries sharing data are refused)"});
    }
    {
        // The 1024-byte raw entry covers sectors 1 and 2, so a blob placed at sector 2 lies inside
        // it.
        Archive a;  // an entry inside the allocation of a raw one before it
        auto inner = craft::bin("b.xml", "x");
        inner.sector = 2;
        a.entries = {craft::dir("", 1, 2), craft::raw("a.bin", Bytes(1024, 1)), inner};
        cases.push_back({"inside", a,
                         "s.rpf: the stored bytes of TOC entry 2 overlap those of "
                         "TOC entry 1 (entries sharing data are refused)"});
    }
    {
        // A raw length of 1024 stretches entry 1 over the sector where entry 2's blob begins.
        Archive a;  // a raw entry whose length reaches into the next blob
        auto r = craft::raw("a.bin", Bytes(4, 1));
        r.x8 = 1024;
        a.entries = {craft::dir("", 1, 2), r, craft::bin("b.xml", "x")};
        cases.push_back({"stretched", a,
                         "s.rpf: the stored bytes of TOC entry 2 overlap those of "
                         "TOC entry 1 (entries sharing data are refused)"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = put("s.rpf", c.arc);
        EXPECT_EQ(error_of<InvalidDataError>([&] { read_rpf_tree(p); }), c.message);
        EXPECT_EQ(error_of<InvalidDataError>([&] { read_rpf(p); }), c.message);
    }

    // What shares a position without sharing a byte stays readable: empty
    // archives stored at the position of the blob after them (as the
    // folder writer stores them), and entries wholly past the end.
    const fs::path src = tmp.path() / "src";
    fs::create_directories(src);
    files::write_file(src / "a.rpf", Bytes{});
    files::write_file(src / "b.rpf", Bytes{});
    files::write_file(src / "c.xml", as_bytes("<c/>"));
    const fs::path packed = tmp.path() / "packed.rpf";
    pack_folder_as_rpf(src, packed);
    const auto tree = read_rpf_tree(packed);
    ASSERT_EQ(tree.size(), 3u);
    EXPECT_EQ(to_string(tree[2].data), "<c/>");
    const auto flat = read_rpf(packed);
    ASSERT_EQ(flat.size(), 3u);
    EXPECT_EQ(flat[0].offset, flat[2].offset);
    for (const std::string& problem : verify_rpf_resources(packed))
        EXPECT_EQ(problem.find("overlap"), std::string::npos) << problem;

    Archive past;
    auto x = craft::bin("x.xml", "x");
    // x and y both lie at sector 1000, past the end. They share no byte that exists, so both are
    // listed.
    x.sector = 1000;
    auto y = x;
    y.name = "y.xml";
    past.entries = {craft::dir("", 1, 2), x, y};
    EXPECT_EQ(read_rpf(put("p.rpf", past)).size(), 2u);
}

// A name is never scanned past MAX_NAME_BYTES, so entries sharing one huge
// name cost linear time; a name or a path beyond the limit is refused,
// naming the archive.
TEST_F(RpfReader, LongNamesAndPathsAreRefused) {
    // Every one of the 4000 entries points at name offset 1, where only the first entry's
    // 65000-byte name lies. Each read must stop at 255 bytes, and all four readers give the same
    // message.
    Archive a;
    a.entries = {craft::dir("", 1, 4000)};
    for (int i = 0; i < 4000; ++i) {
        auto e = craft::raw(i ? "" : std::string(65000, 'n'), {});
        e.name_off = 1;
        a.entries.push_back(e);
    }
    const fs::path p = put("n.rpf", a);
    const std::string want = "n.rpf: name at offset 1 is longer than 255 bytes";
    EXPECT_EQ(error_of<InvalidDataError>([&] { read_rpf_inner_file(p, "x"); }), want);
    EXPECT_EQ(error_of<InvalidDataError>([&] { read_rpf(p); }), want);
    EXPECT_EQ(error_of<InvalidDataError>([&] { read_rpf_tree(p); }), want);
    EXPECT_EQ(error_of<InvalidDataError>([&] { verify_rpf_resources(p); }), want);

    Archive edge;
    edge.entries = {craft::dir("", 1, 2), craft::bin(std::string(255, 'a'), "x"),
                    craft::bin(std::string(256, 'b'), "x")};
    const fs::path e = put("e.rpf", edge);
    EXPECT_EQ(to_string(read_rpf_inner_file(e, std::string(255, 'A'))), "x");
    EXPECT_EQ(error_of<InvalidDataError>([&] { read_rpf(e); }),
              "e.rpf: name at offset 257 is longer than 255 bytes");

    // Sixteen nested folders: a path of 4,096 bytes is read, one more byte
    // is refused.
    const auto chain = [](const std::string& leaf) {
        Archive c;
        c.entries.push_back(craft::dir("", 1, 1));
        for (std::uint32_t i = 0; i < 16; ++i)
            c.entries.push_back(craft::dir(std::string(i < 15 ? 255 : 254, 'd'), i + 2, 1));
        c.entries.push_back(craft::bin(leaf, "x"));
        return c;
    };
    const auto ok = read_rpf_tree(put("p.rpf", chain("a")));
    ASSERT_EQ(ok.size(), 17u);
    EXPECT_EQ(ok.back().path.size(), 4096u);
    EXPECT_EQ(error_of<InvalidDataError>([&] { read_rpf_tree(put("p.rpf", chain("ab"))); }),
              "p.rpf: the path of TOC entry 17 is longer than 4096 bytes");
}

// What a reader gives for an archive, or the kind and text of its error.
template <class Read>
std::string outcome(Read read) {
    // Each outcome is turned into a string, whether a result or a typed error, so two readers can
    // be compared with a single EXPECT_EQ. Error types not caught here propagate.
    try {
        return read();
    } catch (const TruncatedDataError& e) {
        return std::string("truncated: ") + e.what();
    } catch (const DecompressionError& e) {
        return std::string("decompression: ") + e.what();
    } catch (const InvalidDataError& e) {
        return std::string("invalid: ") + e.what();
    }
}

std::string shown(const std::string& path, bool is_dir, const Bytes& data) {
    // Each line holds the path, a trailing slash for directories, the data length and its CRC32.
    return path + (is_dir ? "/" : "") + " " + std::to_string(data.size()) + " " +
           std::to_string(detail::crc32_of(data)) + "\n";
}

std::string whole_tree(const fs::path& p) {
    std::string out;
    for (const TreeRecord& r : read_rpf_tree(p)) out += shown(r.path, r.is_dir, r.data);
    return out;
}

std::string listed_tree(const fs::path& p) {
    const ArchiveListing l(p);
    std::string out;
    for (const auto& e : l.tree())
        out += shown(e.path, e.is_dir, e.is_dir ? Bytes{} : l.content(e));
    return out;
}

std::string whole_files(const fs::path& p) {
    std::string out;
    for (const FlatRecord& r : read_rpf(p)) out += shown(r.name, false, r.data);
    return out;
}

std::string listed_files(const ArchiveListing& l) {
    std::string out;
    for (const auto& e : l.files()) out += shown(e.name, false, l.content(e));
    return out;
}

// The listing that reads one entry at a time gives what the whole readers
// give, archive by archive, errors included; an archive stored raw inside
// another is listed in place as read_rpf lists it on its own.
TEST_F(RpfReader, ListingOneEntryAtATimeAgreesWithTheWholeReaders) {
    std::vector<std::pair<const char*, Archive>> cases = {{"worked example", worked_example()}};
    const auto add = [&](const char* what, std::vector<craft::Entry> entries) {
        Archive a;
        a.entries = std::move(entries);
        cases.emplace_back(what, std::move(a));
    };
    add("child range", {craft::dir("", 1, 5), craft::bin("a", "x")});
    add("cycle", {craft::dir("", 1, 1), craft::dir("loop", 1, 1)});
    auto damaged = craft::bin("bad.xml", "");
    damaged.blob = {0xFF, 0xFF, 0xFF, 0xFF};
    add("damaged stream, not listed", {craft::dir("", 1, 0), damaged});
    auto shared = craft::bin("g.xml", "same");
    shared.sector = 1;
    add("shared bytes", {craft::dir("", 1, 2), craft::bin("f.xml", "same"), shared});
    auto far = craft::bin("n", "x");
    far.name_off = 0xFFF0;
    add("name offset", {craft::dir("", 1, 1), far});
    Archive huge;
    huge.entries = {craft::dir("", 1, 0)};
    huge.count = 0xFFFFFFFF;
    cases.emplace_back("huge count", huge);

    // For every case, the per-entry listing must give the same text as the whole reader, or the
    // same error kind and message, for both the tree and the flat file list.
    for (const auto& [what, arc] : cases) {
        SCOPED_TRACE(what);
        const fs::path p = put("l.rpf", arc);
        EXPECT_EQ(outcome([&] { return listed_tree(p); }), outcome([&] { return whole_tree(p); }));
        EXPECT_EQ(outcome([&] { return listed_files(ArchiveListing(p)); }),
                  outcome([&] { return whole_files(p); }));
    }
    // The ten-byte prefix checks that truncation is reported alike by both tree readers.
    const fs::path cut = put("cut.rpf", ByteView(worked_example().bytes()).first(10));
    EXPECT_EQ(outcome([&] { return listed_tree(cut); }), outcome([&] { return whole_tree(cut); }));

    // Nested: the inner archive's bytes as an entry stored raw.
    const Bytes inner = worked_example().bytes();
    Archive outer;
    outer.entries = {craft::dir("", 1, 2), craft::bin("a.xml", "<a/>"),
                     craft::raw("weapons.rpf", inner)};
    const fs::path p = put("outer.rpf", outer);
    const ArchiveListing l(p);
    const std::vector<ArchiveListing::Entry> tree = l.tree();
    ASSERT_EQ(tree.size(), 2u);
    // Listing the raw inner entry in place must match read_rpf on the same bytes written as a file
    // of their own.
    EXPECT_EQ(listed_files(ArchiveListing(l, tree[1])), whole_files(put("inner.rpf", inner)));
    // Listing a compressed entry as an archive is refused with a message naming the outer archive
    // and the entry.
    EXPECT_NE(outcome([&] {
                  return listed_files(ArchiveListing(l, tree[0]));
              }).find("invalid: outer.rpf: a.xml is not an archive stored raw"),
              std::string::npos);
}

}  // namespace
}  // namespace qvk::rpf

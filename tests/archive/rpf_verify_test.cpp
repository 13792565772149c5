/*
 * Tests for verify_rpf_resources, which walks an RPF archive file and returns its content faults
 * as a list of problem strings; it throws only when the file is missing or too short to read.
 * Archives are built in memory with the craft helpers. `flat` puts entries under one root
 * directory entry, and `good` makes a resource whose body fills its flagged pages exactly. The
 * fixture's `check` writes the bytes to a temporary file and runs the verifier on it. Each test
 * compares the whole list, in entry order, against the exact expected messages.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/rpf.hpp"
#include "archive/rpf_craft.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace qvk::rpf {
namespace {

using craft::Archive;
using Problems = std::vector<std::string>;

// 0x08000000 announces one 512-byte page; 0x08000001 one 1024-byte page.
constexpr std::uint32_t PAGE_512 = 0x08000000;
constexpr std::uint32_t PAGE_1024 = 0x08000001;

// The resource is flagged with a 512-byte and a 1024-byte page, and its body deflates 1536 bytes.
// The unpacked size equals the allocation of 512 + 1024, so the verifier reports nothing for it.
craft::Entry good(const std::string& name) {
    return craft::res(name, PAGE_512, PAGE_1024, detail::deflate(Bytes(1536, 3)));
}

// Entry 0 is the root directory, given 1 and the file count. The files follow it in the order
// given, so problems come back in that order too.
Archive flat(std::vector<craft::Entry> files) {
    Archive a;
    a.entries.push_back(craft::dir("", 1, static_cast<std::uint32_t>(files.size())));
    for (auto& f : files) a.entries.push_back(std::move(f));
    return a;
}

// Each check writes to a file in the fixture's temporary folder because the verifier takes a path.
// The file name matters: header messages quote it, as the x.rpf case shows.
class RpfVerify : public ::testing::Test {
protected:
    files::TempDir tmp;
    Problems check(const Archive& a, const std::string& name = "dlc.rpf") {
        return check(a.bytes(), name);
    }
    // Raw bytes let a test feed headers that no Archive produces, such as all zeros or a 10-byte
    // stub.
    Problems check(ByteView bytes, const std::string& name = "dlc.rpf") {
        const fs::path p = tmp.path() / name;
        files::write_file(p, bytes);
        return verify_rpf_resources(p);
    }
};

// Entries not flagged as resources are not judged by their contents, so text under .xml and raw
// .awc bytes draw no problem either.
TEST_F(RpfVerify, SoundArchivesHaveNoProblems) {
    EXPECT_EQ(check(flat({good("a.ydr"), craft::bin("x.meta", "<x/>"), good("b.ytd")})),
              Problems{});
    EXPECT_EQ(check(flat({craft::bin("junk.xml", "not a resource"),
                          craft::raw("sound.awc", as_bytes("?"))})),
              Problems{});
}

// This test goes through the real writers: an uncompressed page image is put into weapons.rpf,
// which is placed in a folder tree and packed. The verifier must find nothing, including inside
// the nested archive.
TEST_F(RpfVerify, PackedFoldersWithNestedArchivesAreSound) {
    const fs::path src = tmp.path() / "src";
    const fs::path cd = src / "x64" / "models" / "cdimages";
    fs::create_directories(cd);
    // The header flags 1536 bytes of pages, and exactly 1536 bytes follow it, so the image matches
    // its flags.
    Bytes ydr = craft::rsc7_header(PAGE_512, PAGE_1024);
    append(ydr, Bytes(1536, 4));  // an uncompressed page image
    files::write_file(tmp.path() / "w.ydr", ydr);
    RpfWriter w;
    w.add_file(tmp.path() / "w.ydr");
    w.build(cd / "weapons.rpf");
    files::write_file(src / "content.xml", as_bytes("<content/>"));
    pack_folder_as_rpf(src, tmp.path() / "dlc.rpf");
    EXPECT_EQ(verify_rpf_resources(tmp.path() / "dlc.rpf"), Problems{});
}

TEST_F(RpfVerify, EachSizeMismatchHasItsText) {
    auto less = craft::res("less.ydr", PAGE_512, PAGE_1024, detail::deflate(Bytes(1535, 3)));
    auto more = craft::res("more.ydr", PAGE_512, PAGE_1024, detail::deflate(Bytes(1537, 3)));
    // The body is deflated twice, so one inflate yields the inner deflate stream, far shorter than
    // 512 bytes. Its length, `inner`, is quoted in the expected message.
    auto twice =
        craft::res("twice.ydr", PAGE_512, 0, detail::deflate(detail::deflate(Bytes(512, 1))));
    auto empty_body = craft::res("empty.ydr", PAGE_512, 0, {});
    // An entry stored raw but flagged as a resource is reported as unpacking to 0 bytes.
    auto raw_res = craft::raw("raw.ydr", as_bytes("RSC7...."));
    raw_res.res = true;
    // 0xFF bytes are no valid deflate block, and the inflater's own message is carried in
    // parentheses.
    auto broken = craft::res("broken.ydr", PAGE_512, 0, Bytes{0xFF, 0xFF, 0xFF});
    const std::size_t inner = detail::deflate(Bytes(512, 1)).size();
    const Problems got =
        check(flat({less, more, twice, empty_body, raw_res, broken, good("ok.ydr")}));
    const Problems want = {
        "less.ydr: unpacked size 1535 is less than the flagged page allocation 1536 \u2014 the "
        "body is still "
        "compressed (double-compressed resource; the game reads garbage pages)",
        "more.ydr: unpacked size 1537 exceeds the flagged page allocation 1536 (corrupt resource)",
        "twice.ydr: unpacked size " + std::to_string(inner) +
            " is less than the flagged page allocation 512 \u2014 the body is still compressed "
            "(double-compressed resource; the game reads garbage pages)",
        "empty.ydr: unpacked to 0 bytes (corrupt resource)",
        "raw.ydr: unpacked to 0 bytes (corrupt resource)",
        "broken.ydr: fails to decompress (Error -3 while decompressing data: invalid block type)",
    };
    EXPECT_EQ(got, want);
}

// Archive-level faults such as a bad magic or a non-open encryption come back as a single problem
// labelled `<root>`. Unreadable input is raised instead.
TEST_F(RpfVerify, HeaderProblemsAreReportedNotRaised) {
    Bytes zeros(64, 0);
    // 64 zero bytes give a magic of 0, printed in hex as 0x0.
    EXPECT_EQ(check(zeros), Problems{"<root>: not an RPF7 archive (magic=0x0)"});

    Archive enc = flat({good("a.ydr")});
    // The encryption word is printed in hex. The message also repeats the file name, which is why
    // this call names the file x.rpf.
    enc.enc = 0x12345678;
    EXPECT_EQ(
        check(enc, "x.rpf"),
        Problems{
            "<root>: x.rpf: RPF encryption 0x12345678 is not OPEN \u2014 only unencrypted (GTA V "
            "Legacy) archives are supported."});

    // Ten bytes are too short for the header, so this is thrown rather than listed.
    EXPECT_THROW(check(Bytes(10, 0)), TruncatedDataError);
    EXPECT_THROW(verify_rpf_resources(tmp.path() / "missing.rpf"), NotFoundError);
}

// Nested archives are read inside the outer archive's bytes. Their problems are labelled with
// archive names joined by '/', the .RPF suffix is matched whatever its case, and the walk resumes
// with later entries.
TEST_F(RpfVerify, NestedArchivesAreWalkedInPlace) {
    auto bad = craft::res("R.ydr", PAGE_512, 0, Bytes{});
    Archive inner = flat({bad});
    Archive weapons = flat({good("w.ydr"), craft::raw("inner.RPF", inner.bytes())});
    Archive not_rpf;  // a nested entry that is no archive at all
    // 32 zero bytes under a .rpf name are reported under the entry's own label, and the walk moves
    // on.
    auto bogus = craft::raw("bogus.rpf", Bytes(32, 0));
    auto enc_inner = flat({});
    // An encryption word of 0 is also refused. The entry label appears both as the problem's
    // prefix and inside the message.
    enc_inner.enc = 0;
    // Neither .rpf entry is opened as an archive. packed.rpf is a compressed binary and draws
    // nothing, while flagged.rpf carries the resource flag and is judged as an empty resource.
    auto compressed_rpf = craft::bin("packed.rpf", Bytes(600, 0));  // stored compressed: not walked
    auto flagged_rpf =
        craft::res("flagged.rpf", PAGE_512, 0, Bytes{});  // a resource: checked as one
    const Problems got = check(flat({craft::raw("weapons.rpf", weapons.bytes()), bogus,
                                     craft::raw("lang.rpf", enc_inner.bytes()), compressed_rpf,
                                     flagged_rpf, craft::res("after.ydr", PAGE_512, 0, {})}));
    const Problems want = {
        "weapons.rpf/inner.RPF/R.ydr: unpacked to 0 bytes (corrupt resource)",
        "bogus.rpf: not an RPF7 archive (magic=0x0)",
        "lang.rpf: lang.rpf: RPF encryption 0x0 is not OPEN \u2014 only unencrypted (GTA V Legacy) "
        "archives are "
        "supported.",
        "flagged.rpf: unpacked to 0 bytes (corrupt resource)",
        "after.ydr: unpacked to 0 bytes (corrupt resource)",
    };
    EXPECT_EQ(got, want);
}

// loop.rpf points at sector 0 with length 512, covering the enclosing archive's own header. The
// verifier refuses it rather than recursing, then goes on to z.ydr.
TEST_F(RpfVerify, SelfReferenceAndDeepNestingEndTheWalk) {
    // A nested archive entry whose data is its own archive's header.
    auto loop = craft::raw("loop.rpf", {});
    loop.sector = 0;
    // For a raw entry, the word at 8 holds the stored length.
    loop.x8 = 512;
    EXPECT_EQ(
        check(flat({loop, craft::res("z.ydr", PAGE_512, 0, {})})),
        (Problems{"loop.rpf: nested archive points back at an enclosing archive (not checked)",
                  "z.ydr: unpacked to 0 bytes (corrupt resource)"}));

    // Twenty levels of archives inside archives: levels 1 to 16 are walked.
    Archive a = flat({craft::res("deep.ydr", PAGE_512, 0, {})});
    // Each pass wraps the previous archive as n.rpf in a new root, giving 20 levels above
    // deep.ydr.
    for (int level = 0; level < 20; ++level) a = flat({craft::raw("n.rpf", a.bytes())});
    std::string label;
    // The label names 17 levels because the walk stops at the 17th and reports it once. deep.ydr
    // is never reached, so no resource line appears.
    for (int k = 0; k < 17; ++k) label += k ? "/n.rpf" : "n.rpf";
    EXPECT_EQ(check(a),
              Problems{label + ": nested archives go deeper than 16 levels (not checked)"});
}

TEST_F(RpfVerify, ManyEntriesSharingOneNestedArchiveDoNotMultiplyTheWork) {
    // Every level holds four nested-archive entries that all point at one
    // copy of the level below: twelve levels would mean 4^12 walks.
    Archive a = flat({craft::res("r.ydr", PAGE_512, 0, {})});
    for (int level = 0; level < 12; ++level) {
        std::vector<craft::Entry> es;
        es.push_back(craft::raw("n.rpf", a.bytes()));
        for (int k = 1; k < 4; ++k) {
            auto same = craft::raw("n.rpf", {});
            // The length is copied too, so the three extra entries cover exactly the bytes of the
            // first.
            same.sector = 1;  // where the first entry's copy lies
            same.x8 = es[0].x8;
            es.push_back(same);
        }
        a = flat(std::move(es));
    }
    // The walk enters the first n.rpf at each level before judging its siblings, so the deepest
    // r.ydr fault comes first. Three refusals per level over 12 levels give 36, and with the
    // single resource fault that makes 37.
    const Problems got = check(a);
    std::string label;
    for (int k = 0; k < 12; ++k) label += "n.rpf/";
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), label + "r.ydr: unpacked to 0 bytes (corrupt resource)");
    // The three entries of each level that share the first one's bytes are
    // each reported once and not walked.
    std::size_t refused = 0;
    for (const std::string& p : got)
        if (p.find(": its stored bytes overlap those of ") != std::string::npos &&
            p.find("(not checked again)") != std::string::npos)
            ++refused;
    EXPECT_EQ(refused, 36u);
    EXPECT_EQ(got.size(), 37u);
}

// A thousand resources pointing at one body of 64 MiB: it is inflated once,
// and every other entry is one problem of its own.
TEST_F(RpfVerify, EntriesSharingOneBodyAreInflatedOnce) {
    // The expected message gives the unpacked size as 67108864, which is 64 × 2^20.
    const Bytes body = craft::zeros_stream(64);
    std::vector<craft::Entry> es;
    for (int i = 0; i < 1000; ++i)
        es.push_back(craft::res("r" + std::to_string(1000 + i) + ".ydr", PAGE_512, 0, body));
    Archive a = flat(es);
    const Bytes laid_out = a.bytes();
    // The TOC starts at 16 and each record is 16 bytes, so offset 36 is the word at 4 of the first
    // file's record. Its bits 8 to 30 hold the sector number.
    const std::uint32_t first_sector = (read_u32(laid_out, 16 + 16 + 4) >> 8) & 0x7FFFFF;
    // Every file record from index 2 on is pointed at r1000's sector, so all 1000 resources share
    // one stored body.
    for (std::size_t i = 2; i < a.entries.size(); ++i) a.entries[i].sector = first_sector;
    const Problems got = check(a);
    // r1000 alone is inflated and found oversized. Each of the other 999 gets a line naming r1000
    // as the owner of its bytes.
    ASSERT_EQ(got.size(), 1000u);
    EXPECT_EQ(got[0],
              "r1000.ydr: unpacked size 67108864 exceeds the flagged page allocation 512 "
              "(corrupt resource)");
    for (int i = 1; i < 1000; ++i)
        EXPECT_EQ(got[static_cast<std::size_t>(i)],
                  "r" + std::to_string(1000 + i) +
                      ".ydr: its stored bytes overlap those of r1000.ydr (not checked again)");
}

}  // namespace
}  // namespace qvk::rpf

/*
 * Tests for reading and patching one entry inside an RPF archive in place. For each test, the
 * fixture writes a crafted archive from game_archive into a temporary directory. The tests call
 * read_rpf_inner_file, patch_rpf_inner_file and find_stored_entry, then compare the archive's
 * bytes before and after. Crash handling is driven through files::test_seam.stop, which
 * detail::on_patch_stage sets so that it throws at a chosen patch stage. The journal tests check
 * that a later read or patch rolls back, drops or keeps the journal file beside the archive.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/rpf.hpp"
#include "archive/rpf_craft.hpp"
#include "archive/rpf_journal.hpp"
#include "archive/rpf_lookup.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/sparse.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace qvk::rpf {
namespace {

using craft::Archive;

using test::error_of;

// The entry the lookup of the read and the patch finds, as the archive on
// disk holds it now.
std::optional<StoredEntry> located(const fs::path& archive, std::string_view inner_path) {
    // The second argument and the name taken from the path's last component match what the tests
    // expect the read and patch to use, so the returned index, toc_pos, offset and record can be
    // checked against theirs.
    const detail::ArchiveFile file(archive, false);
    return detail::locate(detail::FileToc(file, files::last_component(archive)), inner_path);
}

// The bytes are deterministic: the same n and seed always give the same bytes, because mt19937 is
// seeded afresh on each call. Each rng() output is cut to its low 8 bits. The sector-boundary test
// relies on this, since it deflates noise(n) to find a length and later patches with noise(fit)
// again.
Bytes noise(std::size_t n, unsigned seed = 1) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<std::uint8_t>(rng());
    return b;
}

// game_archive pads this text with spaces to 300 bytes, so the raw dlclist.xml entry has a known
// stored size that fits in one 512-byte sector.
const std::string kList = "<SMDataFile><dataFiles/></SMDataFile>\n";

// root: common/ (data/ (dlclist.xml raw, shop.meta, w.ydr, x.awc raw,
// nested.rpf raw, packed.rpf compressed)), Common.txt
Archive game_archive() {
    Archive a;
    // The raw .awc entry is built outside the list, from 700 noise bytes, so it can be placed by
    // name.
    auto awc = craft::raw("X.AWC", noise(700));
    // The nested archive is stored raw as entry 8. Reading nested.rpf returns its bytes verbatim,
    // and a path that continues into it matches nothing.
    Archive nested;
    nested.entries = {craft::dir("", 1, 1), craft::bin("deep.xml", "<deep/>")};
    // The trailing numbers are TOC indices. Entry 1, a file, and entry 2, a directory, share a
    // name except for case, which exercises the rule for which one a path component takes. The
    // data directory lists the seven entries 4 to 10.
    a.entries = {
        craft::dir("", 1, 2),                                                               // 0
        craft::bin("common", "a file that shares the directory's name"),                    // 1
        craft::dir("COMMON", 3, 1),                                                         // 2
        craft::dir("data", 4, 7),                                                           // 3
        craft::raw("dlclist.xml", as_bytes(kList + std::string(300 - kList.size(), ' '))),  // 4
        craft::bin("shop.meta", "<shop/>"),                                                 // 5
        craft::res("w.ydr", 0x08000000, 0, detail::deflate(Bytes(512, 9))),                 // 6
        awc,                                                                                // 7
        craft::raw("nested.rpf", nested.bytes()),                                           // 8
        craft::bin("packed.rpf", "compressed, so editable"),                                // 9
        craft::bin("CAF\xC9.XML", "latin-1 name"),                                          // 10
    };
    return a;
}

class RpfInner : public ::testing::Test {
protected:
    files::TempDir tmp;
    fs::path arc;
    // Each test starts from a fresh copy of the same archive.
    void SetUp() override { arc = put("update.rpf", game_archive().bytes()); }
    // Clearing the hook here means a test that fails before resetting it cannot leave a throwing
    // hook behind for the next test.
    void TearDown() override { files::test_seam.stop = nullptr; }
    fs::path put(const std::string& name, ByteView bytes) {
        return test::put(tmp.path() / name, bytes);
    }
    Bytes disk() const { return files::read_file(arc); }
};

TEST_F(RpfInner, PathsMatchCaseInsensitivelyWithEitherSeparator) {
    const Bytes want = to_bytes(kList + std::string(300 - kList.size(), ' '));
    // The spellings cover backslashes, mixed case, doubled separators and leading or trailing
    // separators. Each must resolve to entry 4.
    for (const char* p : {"common/data/dlclist.xml", "\\common\\data\\dlclist.xml",
                          "COMMON//Data/DLCLIST.XML", "/common\\data//dlclist.xml/"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(read_rpf_inner_file(arc, p), want);
        const auto le = located(arc, p);
        ASSERT_TRUE(le.has_value());
        EXPECT_EQ(le->index, 4u);
        // 80 is the 16-byte header plus the four 16-byte records for entries 0 to 3.
        EXPECT_EQ(le->toc_pos, 16u + 64u);
        EXPECT_EQ(le->name, "dlclist.xml");
        // For the raw entry, the record's file_size is 0 and w8 carries the 300-byte stored
        // length.
        EXPECT_EQ(le->record.file_size, 0u);
        EXPECT_EQ(le->record.w8, 300u);
    }
    EXPECT_EQ(to_string(read_rpf_inner_file(arc, "common/data/shop.meta")), "<shop/>");
    // The name is stored as the single byte 0xC9. The lookup matches it against a lower-case é
    // written in the narrow literal.
    EXPECT_EQ(to_string(read_rpf_inner_file(arc, "common/data/caf\u00e9.xml")), "latin-1 name");
    // Reading a resource returns a rebuilt RSC7 header for its flags, followed by the inflated
    // 512-byte body.
    Bytes res = craft::rsc7_header(0x08000000, 0);
    append(res, Bytes(512, 9));
    EXPECT_EQ(read_rpf_inner_file(arc, "Common/Data/W.YDR"), res);
    EXPECT_EQ(read_rpf_inner_file(arc, "common/data/nested.rpf"), game_archive().entries[8].blob);
}

TEST_F(RpfInner, WhatMatchesNothing) {
    const std::string where = files::path_text(arc);
    // These are: empty or separator-only paths, a directory, a missing name, a path through a raw
    // nested archive, and a path that skips its first component. Read and patch must give
    // identical NotFoundError text for each.
    for (const char* p : {"", "/", "\\//", "common/data", "common/data/missing.xml",
                          "common/data/nested.rpf/deep.xml", "data/shop.meta"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(error_of<NotFoundError>([&] { read_rpf_inner_file(arc, p); }),
                  std::string(p) + " not found in " + where);
        EXPECT_EQ(error_of<NotFoundError>([&] { patch_rpf_inner_file(arc, p, as_bytes("x")); }),
                  std::string(p) + " not found in " + where);
    }
    // The archive is named in its normal form, whatever way the caller
    // spelled its path.
    const fs::path spelled = files::path_from_text(files::path_text(arc.parent_path()) + "//./" +
                                                   files::last_component(arc));
    EXPECT_EQ(error_of<NotFoundError>([&] { read_rpf_inner_file(spelled, "missing.xml"); }),
              "missing.xml not found in " + where);
    EXPECT_EQ(error_of<NotFoundError>(
                  [&] { patch_rpf_inner_file(spelled, "missing.xml", as_bytes("x")); }),
              "missing.xml not found in " + where);
    EXPECT_EQ(error_of<NotFoundError>([&] { find_stored_entry(spelled, "missing.xml"); }),
              "missing.xml not found in " + where);
    // "common" as a middle part skips the file of that name and takes the
    // directory after it; as the last part it finds the file.
    EXPECT_EQ(to_string(read_rpf_inner_file(arc, "common")),
              "a file that shares the directory's name");
}

TEST_F(RpfInner, HeaderAndTocErrors) {
    // Sixteen zero bytes make a full-length header whose magic is 0, so the check is on the value,
    // not the length.
    const fs::path z = put("z.rpf", Bytes(16, 0));
    EXPECT_EQ(error_of<InvalidDataError>([&] { read_rpf_inner_file(z, "a"); }),
              "not an RPF7 archive (magic=0x0)");
    // Eight bytes are too short for the header at all.
    EXPECT_THROW(read_rpf_inner_file(put("s.rpf", Bytes(8, 0)), "a"), TruncatedDataError);
    Archive enc = game_archive();
    // A patch with a nonzero encryption word is refused before any lookup. The message names only
    // the file's last component.
    enc.enc = 1;
    const fs::path e = put("e.rpf", enc.bytes());
    EXPECT_EQ(error_of<InvalidDataError>([&] { patch_rpf_inner_file(e, "common", {}); }),
              "e.rpf: RPF encryption 0x1 is not OPEN \u2014 only unencrypted (GTA V Legacy) "
              "archives are supported.");
    Archive none;
    none.entries = {craft::dir("", 1, 0)};
    // The count is zeroed while the root record is still written. A path with a component needs
    // the TOC and is reported truncated, while "//" has no component and is not found.
    none.count = 0;
    const fs::path n = put("n.rpf", none.bytes());
    EXPECT_THROW(read_rpf_inner_file(n, "a"), TruncatedDataError);
    EXPECT_THROW(read_rpf_inner_file(n, "//"), NotFoundError);
    Archive bad_name;
    auto f = craft::bin("a", "x");
    // A name offset of 0x8000 lies outside the name table.
    f.name_off = 0x8000;
    bad_name.entries = {craft::dir("", 1, 1), f};
    EXPECT_THROW(read_rpf_inner_file(put("b.rpf", bad_name.bytes()), "a"), InvalidDataError);
    Archive range;
    // The root claims 0x7FFFFFFF children, far more than the file holds.
    range.entries = {craft::dir("", 1, 0x7FFFFFFF), craft::bin("a", "x")};
    EXPECT_THROW(read_rpf_inner_file(put("r.rpf", range.bytes()), "zzz"), TruncatedDataError);
}

TEST_F(RpfInner, ReadStopsAtTheEntryLimit) {
    Archive a;
    auto e = craft::bin("bomb.xml", "");
    e.blob = craft::bomb();
    a.entries = {craft::dir("", 1, 1), e};
    const fs::path p = put("b.rpf", a.bytes());
    // The error keeps the path as the caller spelled it, upper case included.
    EXPECT_NE(
        error_of<InvalidDataError>([&] { read_rpf_inner_file(p, "BOMB.xml"); }).find("BOMB.xml"),
        std::string::npos);
}

// Every byte outside the entry's allocation and bytes 2-4 and 8-11 of its
// TOC record is as before.
void expect_only_entry_changed(const Bytes& before, const Bytes& after, std::uint64_t off,
                               std::uint64_t span, std::uint64_t toc_pos) {
    // ASSERT_ inside a void helper returns only from the helper, so the caller goes on after a
    // failure.
    ASSERT_EQ(before.size(), after.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        const bool in_span = i >= off && i < off + span;
        // Within the record, only bytes 2 to 4 and 8 to 11 may change. The patch test reads those
        // fields back as file_size and w8.
        const bool in_rec =
            (i >= toc_pos + 2 && i < toc_pos + 5) || (i >= toc_pos + 8 && i < toc_pos + 12);
        if (!in_span && !in_rec) {
            ASSERT_EQ(before[i], after[i]) << "byte " << i;
        }
    }
}

TEST_F(RpfInner, PatchRewritesOnlyTheEntry) {
    const Bytes before = disk();
    const auto le = *located(arc, "common/data/dlclist.xml");
    const std::string next = kList + "<!-- added -->\n";
    const PatchResult r = patch_rpf_inner_file(arc, "common/data/dlclist.xml", as_bytes(next));
    // The raw entry is stored deflated after the patch, so its record's file_size becomes the blob
    // length and w8 the new text length.
    const Bytes blob = detail::deflate(as_bytes(next));
    EXPECT_EQ(r.inner_path, "common/data/dlclist.xml");
    EXPECT_EQ(r.on_disk, blob.size());
    // The span is the one sector the 300-byte raw entry already owned. The patch writes inside it
    // and does not move the entry.
    EXPECT_EQ(r.sector_span, 512u);
    EXPECT_EQ(r.uncompressed, next.size());
    const Bytes after = disk();
    expect_only_entry_changed(before, after, le.offset, 512, le.toc_pos);
    EXPECT_EQ(Bytes(after.begin() + le.offset, after.begin() + le.offset + blob.size()), blob);
    // The unused rest of the sector is zero-filled, not left with old bytes.
    for (std::size_t i = le.offset + blob.size(); i < le.offset + 512; ++i)
        ASSERT_EQ(after[i], 0) << i;
    const auto now = *located(arc, "common/data/dlclist.xml");
    EXPECT_EQ(now.record.file_size, blob.size());
    EXPECT_EQ(now.record.w8, next.size());
    EXPECT_EQ(now.offset, le.offset);
    EXPECT_EQ(to_string(read_rpf_inner_file(arc, "common/data/dlclist.xml")), next);
    // A successful patch leaves no journal behind.
    EXPECT_FALSE(fs::exists(patch_journal_path(arc)));

    // Empty content: the two-byte empty stream.
    const PatchResult e = patch_rpf_inner_file(arc, "common/data/shop.meta", {});
    // Empty content still deflates to two stored bytes.
    EXPECT_EQ(e.on_disk, 2u);
    EXPECT_EQ(e.uncompressed, 0u);
    EXPECT_TRUE(read_rpf_inner_file(arc, "common/data/shop.meta").empty());
    // A compressed entry named .rpf is just a binary entry.
    patch_rpf_inner_file(arc, "common/data/packed.rpf", as_bytes("new"));
    EXPECT_EQ(to_string(read_rpf_inner_file(arc, "common/data/packed.rpf")), "new");
}

TEST_F(RpfInner, PatchRefusesResourcesNestedArchivesAndOverflows) {
    const Bytes before = disk();
    // These are a resource, a raw .awc and a raw nested archive. Each is refused with the same
    // message, and the archive is unchanged, as checked below.
    for (const char* p : {"common/data/w.ydr", "common/data/x.awc", "common/data/nested.rpf"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(error_of<InvalidDataError>([&] { patch_rpf_inner_file(arc, p, as_bytes("x")); }),
                  std::string(p) +
                      ": in-place editing is only supported for binary entries (xml/meta), not for "
                      "resources or "
                      "nested archives.");
    }
    // The sector boundary: the 300-byte raw entry owns one sector. Noise
    // barely compresses, so some length deflates to exactly 512 bytes.
    std::size_t fit = 0;
    // This searches lengths 480 to 529 for one whose noise deflates to exactly 512 bytes. The
    // ASSERT stops the test if the search finds none.
    for (std::size_t n = 480; n < 530 && !fit; ++n)
        if (detail::deflate(noise(n)).size() == 512) fit = n;
    ASSERT_NE(fit, 0u);
    std::size_t over = 0;
    // Starting from fit, this looks for the first length within 20 that deflates to 513, one byte
    // more than the sector.
    for (std::size_t n = fit; n < fit + 20 && !over; ++n)
        if (detail::deflate(noise(n)).size() == 513) over = n;
    ASSERT_NE(over, 0u);
    EXPECT_EQ(error_of<InvalidDataError>(
                  [&] { patch_rpf_inner_file(arc, "common/data/dlclist.xml", noise(over)); }),
              "common/data/dlclist.xml: new size (513 compressed bytes) doesn't fit in the current "
              "sector (512) "
              "\u2014 a full archive repack is required.");
    // A refused patch writes neither the archive nor a journal.
    EXPECT_EQ(disk(), before);
    EXPECT_FALSE(fs::exists(patch_journal_path(arc)));
    // A blob of exactly 512 bytes fills the sector and is accepted.
    const PatchResult r = patch_rpf_inner_file(arc, "common/data/dlclist.xml", noise(fit));
    EXPECT_EQ(r.on_disk, 512u);
    EXPECT_EQ(read_rpf_inner_file(arc, "common/data/dlclist.xml"), noise(fit));
}

TEST_F(RpfInner, PatchRefusesAllocationsOutsideTheDataArea) {
    // Data placed over the header and TOC.
    Archive over;
    auto e = craft::raw("list.xml", as_bytes("x"));
    // Sector 0 places the entry's data on the header, TOC and name table.
    e.sector = 0;
    over.entries = {craft::dir("", 1, 1), e};
    const fs::path o = put("o.rpf", over.bytes());
    const Bytes ob = files::read_file(o);
    EXPECT_NE(error_of<InvalidDataError>([&] {
                  patch_rpf_inner_file(o, "list.xml", as_bytes("y"));
              }).find("overlaps the archive's header, TOC or name table"),
              std::string::npos);
    EXPECT_EQ(files::read_file(o), ob);

    // An allocation that runs past the end of the file.
    Archive past;
    auto l = craft::raw("list.xml", as_bytes("x"));
    // A raw length of 4000 runs the allocation past the end of the small file.
    l.x8 = 4000;
    past.entries = {craft::dir("", 1, 1), l};
    const fs::path p = put("p.rpf", past.bytes());
    const Bytes pb = files::read_file(p);
    EXPECT_THROW(patch_rpf_inner_file(p, "list.xml", as_bytes("y")), TruncatedDataError);
    EXPECT_EQ(files::read_file(p), pb);
    EXPECT_FALSE(fs::exists(patch_journal_path(p)));
}

TEST_F(RpfInner, ReadOnlyArchiveGetsTheLookupErrorsFirst) {
    const Bytes before = disk();
    // The archive is made read-only. If it still opens for writing, as it does for some privileged
    // users, the test is skipped.
    fs::permissions(arc, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    if (std::fstream(arc, std::ios::in | std::ios::out | std::ios::binary).is_open()) {
        fs::permissions(arc, fs::perms::owner_all);
        GTEST_SKIP() << "permissions do not bind this user";
    }
    // The lookup and kind checks run before the archive is opened for writing. That is why a
    // missing path and a resource report their own errors, and only the editable entry hits
    // FileSystemError.
    EXPECT_THROW(patch_rpf_inner_file(arc, "common/data/missing.xml", as_bytes("x")),
                 NotFoundError);
    EXPECT_THROW(patch_rpf_inner_file(arc, "common/data/w.ydr", as_bytes("x")), InvalidDataError);
    EXPECT_THROW(patch_rpf_inner_file(arc, "common/data/dlclist.xml", as_bytes("x")),
                 FileSystemError);
    EXPECT_FALSE(fs::exists(patch_journal_path(arc)));
    // Owner permissions are restored before the final byte comparison.
    fs::permissions(arc, fs::perms::owner_all);
    EXPECT_EQ(disk(), before);
}

TEST_F(RpfInner, CostDoesNotGrowWithTheArchive) {
    // A terabyte of hole after the entries: reading the whole file would
    // fail; the lookup, the read and the patch touch only what they need.
    const std::error_code ec = test::grow_sparse(arc, std::uint64_t{1} << 40);
    if (ec) GTEST_SKIP() << "no sparse files here: " << ec.message();
    EXPECT_EQ(to_string(read_rpf_inner_file(arc, "common/data/shop.meta")), "<shop/>");
    const PatchResult r = patch_rpf_inner_file(arc, "common/data/dlclist.xml", as_bytes("<big/>"));
    EXPECT_EQ(r.uncompressed, 6u);
    EXPECT_EQ(to_string(read_rpf_inner_file(arc, "common/data/dlclist.xml")), "<big/>");
    // Patching keeps the file at its grown size.
    EXPECT_EQ(fs::file_size(arc), std::uint64_t{1} << 40);
}

// Crash is a type of its own, not a library error. At span_written it leaves the journal in place,
// whereas a FileSystemError thrown at the same stage is undone at once.
struct Crash : std::runtime_error {
    Crash() : std::runtime_error("simulated crash") {}
};

TEST_F(RpfInner, CrashAfterTheJournalIsRolledBackByTheNextOpen) {
    const Bytes before = disk();
    for (detail::PatchStage stage :
         {detail::PatchStage::journal_written, detail::PatchStage::span_written}) {
        // crash_at is static so that the capture-less lambda can read the stage for this
        // iteration.
        static detail::PatchStage crash_at;
        crash_at = stage;
        files::test_seam.stop = detail::on_patch_stage([](detail::PatchStage s) {
            if (s == crash_at) throw Crash();
        });
        EXPECT_THROW(patch_rpf_inner_file(arc, "common/data/dlclist.xml", as_bytes("<changed/>")),
                     Crash);
        files::test_seam.stop = nullptr;
        // At either stage, the crash leaves the journal on disk.
        EXPECT_TRUE(fs::exists(patch_journal_path(arc)));
        // Only at span_written has the archive already been changed.
        if (stage == detail::PatchStage::span_written) {
            EXPECT_NE(disk(), before);  // torn mid-write
        }
        // The next open, a read, restores the archive byte for byte.
        EXPECT_EQ(read_rpf_inner_file(arc, "common/data/shop.meta"), to_bytes("<shop/>"));
        EXPECT_FALSE(fs::exists(patch_journal_path(arc)));
        EXPECT_EQ(disk(), before);
    }
    // A patch is an open too.
    files::test_seam.stop = detail::on_patch_stage([](detail::PatchStage s) {
        if (s == detail::PatchStage::span_written) throw Crash();
    });
    EXPECT_THROW(patch_rpf_inner_file(arc, "common/data/dlclist.xml", as_bytes("<a/>")), Crash);
    files::test_seam.stop = nullptr;
    patch_rpf_inner_file(arc, "common/data/shop.meta", as_bytes("<b/>"));
    EXPECT_EQ(to_string(read_rpf_inner_file(arc, "common/data/dlclist.xml")),
              kList + std::string(300 - kList.size(), ' '));
    EXPECT_EQ(to_string(read_rpf_inner_file(arc, "common/data/shop.meta")), "<b/>");
}

TEST_F(RpfInner, AWriteThatFailsIsUndoneAtOnce) {
    const Bytes before = disk();
    files::test_seam.stop = detail::on_patch_stage([](detail::PatchStage s) {
        // A FileSystemError at the same stage leaves no journal and restores the archive before
        // the call returns.
        if (s == detail::PatchStage::span_written) throw FileSystemError("disk full");
    });
    EXPECT_THROW(patch_rpf_inner_file(arc, "common/data/dlclist.xml", as_bytes("<changed/>")),
                 FileSystemError);
    EXPECT_FALSE(fs::exists(patch_journal_path(arc)));
    EXPECT_EQ(disk(), before);
}

TEST_F(RpfInner, IncompleteOrForeignJournals) {
    const Bytes before = disk();
    // Crashing at journal_written yields a genuine, complete journal while the archive is still
    // untouched.
    files::test_seam.stop = detail::on_patch_stage([](detail::PatchStage s) {
        if (s == detail::PatchStage::journal_written) throw Crash();
    });
    EXPECT_THROW(patch_rpf_inner_file(arc, "common/data/dlclist.xml", as_bytes("<changed/>")),
                 Crash);
    files::test_seam.stop = nullptr;
    const fs::path jp = patch_journal_path(arc);
    const Bytes journal = files::read_file(jp);
    // The journal must hold more than one sector plus 16 bytes, so the cut and flipped copies
    // below stay well formed in size.
    ASSERT_GT(journal.size(), 512u + 16u);

    // A journal cut short, or one whose checksum fails, was never finished:
    // the archive was not touched, so it is dropped and nothing is written.
    Bytes cut(journal.begin(), journal.end() - 3);
    Bytes flipped = journal;
    flipped[40] ^= 1;
    for (const Bytes& j : {cut, flipped, Bytes{}}) {
        // Spoil the archive's entry so a wrongful write-back would show.
        files::write_file(jp, j);
        Bytes marked = before;
        // The archive's last byte is altered. If the journal were written back, the archive would
        // stop matching marked.
        marked[marked.size() - 1] ^= 0x5A;
        files::write_file(arc, marked);
        EXPECT_EQ(to_string(read_rpf_inner_file(arc, "common/data/shop.meta")), "<shop/>");
        EXPECT_FALSE(fs::exists(jp));
        EXPECT_EQ(disk(), marked);
    }

    // A well-formed length and checksum around a range header that runs into
    // the checksum itself: damaged, so dropped without reading past its end.
    {
        // The fields, in order, are an 8-byte tag, an 8-byte total length of 44, an 8-byte archive
        // size, a 4-byte range count, an 8-byte position and the low 4 bytes of a length. The
        // length's high half would be the CRC32 over the first 40 bytes.
        Bytes odd = {'Q', 'V', 'K', 'J', 'R', 'N', 'L', '1'};
        for (int k = 0; k < 8; ++k) odd.push_back(k == 0 ? 44 : 0);  // own length
        // An archive size of 1 cannot match the archive.
        for (int k = 0; k < 8; ++k) odd.push_back(k == 0 ? 1 : 0);   // not the archive's size
        append_u32(odd, 1);                                          // one range
        for (int k = 0; k < 8; ++k) odd.push_back(0);                // its position
        append_u32(odd, 8);                                          // low half of its length
        append_u32(odd, static_cast<std::uint32_t>(::crc32_z(0, odd.data(), odd.size())));
        ASSERT_EQ(odd.size(), 44u);
        files::write_file(jp, odd);
        files::write_file(arc, before);
        EXPECT_EQ(to_string(read_rpf_inner_file(arc, "common/data/shop.meta")), "<shop/>");
        EXPECT_FALSE(fs::exists(jp));
        EXPECT_EQ(disk(), before);
    }

    // A complete journal made for an archive of another size is left alone.
    files::write_file(arc, before);
    files::write_file(jp, journal);
    Bytes longer = before;
    longer.resize(before.size() + 512, 0);
    files::write_file(arc, longer);
    EXPECT_THROW(read_rpf_inner_file(arc, "common/data/shop.meta"), InvalidDataError);
    EXPECT_TRUE(fs::exists(jp));
    EXPECT_EQ(disk(), longer);
}

}  // namespace
}  // namespace qvk::rpf

/*
 * Tests the shop-id search: parsing ids out of shop meta text, reading them from one pack in each
 * of its layouts, finding dlcpacks roots, scanning game and output folders, and picking and
 * logging a free id. Helpers at the top build packs on disk in the loose, unpacked and packed
 * layouts, plus raw archive headers, so each test can lay out its own folder tree. Most tests
 * build their own TempDir trees. One test changes the process-wide working directory and sets it
 * back afterwards.
 */
#include "meta/shopid.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "archive/rpf.hpp"
#include "common/files.hpp"
#include "common/log_lines.hpp"
#include "common/sparse.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/game_layout.hpp"

namespace qvk::shopid {
namespace {

// The 64-bit extremes, used to check parsing limits and the overflow guard when counting upward.
constexpr ShopId MAX = std::numeric_limits<ShopId>::max();
constexpr ShopId MIN = std::numeric_limits<ShopId>::min();

// For example, {7} yields one Item whose id line reads value="7". An empty list still yields a
// well-formed weaponsList with no items.
std::string shop_meta(const std::vector<ShopId>& ids) {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CWeaponShopItemArray>\n  <weaponsList>\n";
    for (ShopId id : ids)
        s += "    <Item>\n      <id value=\"" + std::to_string(id) + "\" />\n    </Item>\n";
    return s + "  </weaponsList>\n</CWeaponShopItemArray>\n";
}

using test::put;

// A shop meta in the loose layout below `base`.
void put_meta(const fs::path& base, std::string_view content) {
    // This is the relative path the search reads, both loose beside an archive and inside one.
    put(base / "common" / "data" / "shop_weapon.meta", content);
}

// A packed pack: `dlc.rpf` holding the given shop meta (and a neighbour file).
void put_packed(const fs::path& pack_dir, std::string_view meta) {
    // The archive is built from a scratch tree so the pack folder itself ends up holding only
    // dlc.rpf, with no loose meta beside it.
    files::TempDir tree;
    put_meta(tree.path(), meta);
    put(tree.path() / "content.xml", "<CDataFileMgr__ContentsOfDataFileXml />");
    files::create_folders(pack_dir);
    rpf::pack_folder_as_rpf(tree.path(), pack_dir / "dlc.rpf");
}

// A 16-byte archive header with the given encryption word, then `rest`.
Bytes header(std::uint32_t enc, std::string_view rest = {}) {
    // The four words take exactly the 16 bytes named above, so any `rest` begins right after the
    // header.
    Bytes b;
    append_u32(b, rpf::MAGIC);
    append_u32(b, 1);
    append_u32(b, 16);
    append_u32(b, enc);
    append(b, as_bytes(rest));
    return b;
}

// The three folder arguments of a resolve must always be named.
template <class T>
concept BuildsWithBaseOnly = requires {
    T{.base = 1};
};
// Each concept turns a would-be compile error into a boolean, so the static_asserts below check at
// compile time which designated initialisers ResolveRequest accepts.
template <class T>
concept BuildsWithAllThree = requires {
    T{.scan_dir = std::nullopt, .out_dir = "out", .exclude_slug = "x"};
};
static_assert(!BuildsWithBaseOnly<ResolveRequest>);
static_assert(BuildsWithAllThree<ResolveRequest>);

using Lines = test::LogLines;

// The accepted cases show the rules: tag and attribute names match in any case, any whitespace may
// separate them, duplicates collapse, and leading zeros and -0 parse as numbers. Text inside XML
// comments is still matched. Every rejected case needs an exact match to be refused: no space
// around '=' or inside the quotes, double quotes only, an optional '-' but no '+', digits only,
// and a closing quote.
TEST(ParseShopIds, PatternCases) {
    struct Case {
        std::string text;
        IdSet ids;
    };
    const std::vector<Case> cases = {
        {"<ID VALUE=\"7\" />", {7}},
        {"<id value=\"-12\"/>", {-12}},
        {"<id\tvalue=\"3\"/><id\nvalue=\"4\"/><id \r\n value=\"5\"", {3, 4, 5}},
        {"<id value=\"8\"/><id value=\"8\"/>", {8}},
        {"<id value=\"007\"/><id value=\"-0\"/>", {7, 0}},
        {"<!-- <id value=\"9\"/> --><Other><id value=\"10\">", {9, 10}},
        {"<id value=\" 1\"/>", {}},
        {"<id value=\"1.5\"/>", {}},
        {"<id value='1'/>", {}},
        {"<id value = \"1\"/>", {}},
        {"<id value=\"+1\"/>", {}},
        {"<id value=\"1a\"/>", {}},
        {"<idx value=\"1\"/>", {}},
        {"<id value=\"-\"/>", {}},
        {"<idvalue=\"1\"/>", {}},
        {"<id value=\"1", {}},
        {"no ids here", {}},
        {"", {}},
        // Ids beyond 64 bits are skipped; the extremes that fit are kept.
        {"<id value=\"9223372036854775807\"/><id value=\"-9223372036854775808\"/>", {MAX, MIN}},
        {"<id value=\"9223372036854775808\"/><id value=\"-9223372036854775809\"/><id value=\"2\"/>",
         {2}},
    };
    // Streaming the input text names the failing case in the report.
    for (const Case& c : cases) EXPECT_EQ(parse_shop_ids(c.text), c.ids) << c.text;
}

TEST(ParseShopIds, BomAndInvalidBytesAreDropped) {
    // The BOM and the invalid bytes sit around a clean document, so only the ids from the clean
    // part may come out.
    const std::string clean = shop_meta({1001, 1002});
    const std::string dirty =
        "\xEF\xBB\xBF" + clean + "\xFF\xC3(\xE0\x80 <!-- \xF4\x90\x80\x80 -->";
    // Ids survive because the BOM is removed and the invalid bytes are dropped rather than turned
    // into replacement characters that could break a match.
    EXPECT_EQ(parse_shop_ids(detail::decode_lenient(as_bytes(dirty))), (IdSet{1001, 1002}));
    // A dropped byte joins its neighbours; a valid character does not.
    EXPECT_EQ(parse_shop_ids(detail::decode_lenient(as_bytes("<id \xFF value=\"5\""))), IdSet{5});
    // Here the valid two-byte character stays between "id" and "value", so the pattern fails and
    // nothing is found.
    EXPECT_EQ(parse_shop_ids(detail::decode_lenient(as_bytes("<id \xC3\xA9 value=\"5\""))),
              IdSet{});
    // The complete two-byte character is kept while the incomplete and invalid sequences after "b"
    // and "c" vanish, leaving "bcd".
    EXPECT_EQ(detail::decode_lenient(as_bytes("a\xC3\xA9"
                                              "b\xE2\x82"
                                              "c\xED\xA0\x80"
                                              "d")),
              "a\xC3\xA9"
              "bcd");
}

TEST(ReadPackShopIds, PackShapes) {
    files::TempDir tmp;
    const fs::path& t = tmp.path();

    // Packed: only the archive counts, even when it has no shop meta.
    put_packed(t / "packed", shop_meta({1100, 1101}));
    // The loose meta with id 1 sits beside the archive and must be ignored.
    put_meta(t / "packed", shop_meta({1}));
    EXPECT_EQ(detail::read_pack_shop_ids(t / "packed"), (IdSet{1100, 1101}));

    files::TempDir tree;
    put(tree.path() / "common" / "data" / "other.meta", "x");
    // This archive holds only an unrelated meta file, yet it still hides the loose meta beside it,
    // so the result is empty.
    files::create_folders(t / "packed_without_meta");
    rpf::pack_folder_as_rpf(tree.path(), t / "packed_without_meta" / "dlc.rpf");
    put_meta(t / "packed_without_meta", shop_meta({2}));
    EXPECT_EQ(detail::read_pack_shop_ids(t / "packed_without_meta"), IdSet{});

    // Unpacked folder and loose layout: both are read and joined.
    put_meta(t / "both" / "dlc.rpf", shop_meta({3}));
    // The BOM shows that loose files go through the same lenient decoding as archive contents.
    put_meta(t / "both", "\xEF\xBB\xBF" + shop_meta({4}));
    EXPECT_EQ(detail::read_pack_shop_ids(t / "both"), (IdSet{3, 4}));
    put_meta(t / "loose", shop_meta({5}));
    EXPECT_EQ(detail::read_pack_shop_ids(t / "loose"), IdSet{5});

    // Unreadable archives declare nothing and raise nothing.
    put(t / "garbage" / "dlc.rpf", "this is not an archive at all, just bytes");
    put(t / "short" / "dlc.rpf", "7FPR");
    put(t / "encrypted" / "dlc.rpf", header(0x0FFFFFF9, std::string(600, 'x')));
    put(t / "truncated" / "dlc.rpf", to_string(header(rpf::ENC_OPEN)));
    // "missing" was never created, so an absent pack folder is also expected to give an empty set
    // without throwing.
    for (const char* name : {"garbage", "short", "encrypted", "truncated", "missing"}) {
        EXPECT_EQ(detail::read_pack_shop_ids(t / name), IdSet{}) << name;
    }
}

TEST(ReadPackShopIds, BadHeaderIsNeverReadPastIt) {
    // A game pack can be gigabytes; a sparse file stands in for one. Reading
    // it whole would take far longer than this allows (or exhaust memory).
    files::TempDir tmp;
    const fs::path archive = tmp.path() / "huge" / "dlc.rpf";
    put(archive, header(0x0FFFFFF9));
    // 64ull << 30 is 64 GiB. The header stays valid and only the tail is sparse, so a reader that
    // stops at the header finishes at once.
    const std::error_code ec = test::grow_sparse(archive, 64ull << 30);
    // On a file system without sparse files the test is skipped rather than failed.
    if (ec) GTEST_SKIP() << "no sparse files here: " << ec.message();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(detail::read_pack_shop_ids(archive.parent_path()), IdSet{});
    // The two-second bound is what shows that the reader stopped at the bad header.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(ReadPackShopIds, LeavesAPackMidEditUntouched) {
    // A journal beside an archive means an interrupted edit; reading the
    // archive through the archive code would finish or discard that edit.
    // The search only reads, so such a pack declares nothing and both files
    // stay exactly as they are.
    files::TempDir tmp;
    const fs::path pack = tmp.path() / "pack";
    put_packed(pack, shop_meta({1500}));
    // The journal name is the archive path with ".qvk-journal" appended.
    const fs::path journal = fs::path((pack / "dlc.rpf").string() + ".qvk-journal");
    put(journal, "not a journal");
    // The archive is compared byte for byte after the search to prove nothing was written.
    const Bytes archive_before = files::read_file(pack / "dlc.rpf");
    EXPECT_EQ(detail::read_pack_shop_ids(pack), IdSet{});
    ASSERT_TRUE(fs::exists(journal));
    EXPECT_EQ(to_string(files::read_file(journal)), "not a journal");
    EXPECT_EQ(files::read_file(pack / "dlc.rpf"), archive_before);
}

TEST(FindDlcpacksDirs, RootsAndDirectFolders) {
    files::TempDir tmp;
    const fs::path game = tmp.path() / "game";
    files::create_folders(game);
    // A game folder without any dlcpacks root, and a folder that does not exist, both give an
    // empty list rather than an error.
    EXPECT_TRUE(find_dlcpacks_dirs(game).empty());
    EXPECT_TRUE(find_dlcpacks_dirs(tmp.path() / "absent").empty());

    // Each root alone, then all four in their fixed order.
    std::vector<fs::path> all;
    for (std::string_view sub : game::DLCPACKS_FOLDERS) {
        files::TempDir one;
        files::create_folders(one.path() / fs::path(sub));
        EXPECT_EQ(find_dlcpacks_dirs(one.path()), std::vector<fs::path>{one.path() / fs::path(sub)})
            << sub;
        all.push_back(game / fs::path(sub));
    }
    // The roots are created in reverse, so the expected order must come from the fixed list, not
    // from creation order or listing order.
    for (auto it = all.rbegin(); it != all.rend(); ++it) files::create_folders(*it);
    EXPECT_EQ(find_dlcpacks_dirs(game), all);

    // A dlcpacks folder given directly, by name in any case or by content.
    const fs::path named = tmp.path() / "DlcPacks";
    files::create_folders(named / "empty");
    // The folder is picked up by its name alone, even though it only holds an empty subfolder.
    EXPECT_EQ(find_dlcpacks_dirs(named), std::vector<fs::path>{named});
    const fs::path trailing = fs::path(named.string() + "/");
    // A trailing separator must not stop the name match or make the folder count twice.
    EXPECT_EQ(find_dlcpacks_dirs(trailing).size(), 1u);
    const fs::path packs = tmp.path() / "my packs";
    files::create_folders(packs / "a");
    // A folder with another name and no pack inside is not treated as a dlcpacks folder.
    EXPECT_TRUE(find_dlcpacks_dirs(packs).empty());
    // A subfolder holding dlc.rpf (here a folder) marks the parent as a dlcpacks folder, and the
    // nested root inside it is listed first.
    files::create_folders(packs / "b" / "dlc.rpf");
    files::create_folders(packs / "mods" / "x64" / "dlcpacks");
    EXPECT_EQ(find_dlcpacks_dirs(packs),
              (std::vector<fs::path>{packs / "mods" / "x64" / "dlcpacks", packs}));
}

TEST(ScanGameShopIds, CountsPacksWithIdsAndHonoursExclude) {
    files::TempDir tmp;
    const fs::path dlcpacks = tmp.path() / "mods" / "update" / "x64" / "dlcpacks";
    put_packed(dlcpacks / "alpha", shop_meta({1000, 1001}));
    put_packed(dlcpacks / "Beta", shop_meta({1003}));
    put_packed(dlcpacks / "empty", shop_meta({}));
    // This pack has an archive that cannot be read, so it adds no ids and is not counted.
    put(dlcpacks / "gamepack" / "dlc.rpf", header(0x0FFFFFF9, std::string(1000, 'z')));
    put(dlcpacks / "stray.txt", "<id value=\"5\"/>");
    put_packed(tmp.path() / "x64" / "dlcpacks" / "alpha", shop_meta({7}));

    Lines log;
    // Both roots are scanned. alpha, Beta and the second alpha give 3 packs with ids, while
    // "empty", "gamepack" and the stray file add none.
    EXPECT_EQ(scan_game_shop_ids(tmp.path(), std::nullopt, log.logger()),
              (IdSet{7, 1000, 1001, 1003}));
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"    scanned game folder: 3 add-on pack(s) with shop ids."});

    log.lines.clear();
    // The exclusion matches pack folder names in any case. An empty slug excludes nothing, and
    // excluding "alpha" removes it from both roots.
    EXPECT_EQ(scan_game_shop_ids(tmp.path(), "bEtA", log.logger()), (IdSet{7, 1000, 1001}));
    EXPECT_EQ(scan_game_shop_ids(tmp.path(), "", log.logger()), (IdSet{7, 1000, 1001, 1003}));
    EXPECT_EQ(scan_game_shop_ids(dlcpacks, "alpha", log.logger()), IdSet{1003});
    EXPECT_EQ(log.lines.back(), "    scanned game folder: 1 add-on pack(s) with shop ids.");

    log.lines.clear();
    files::TempDir bare;
    put_packed(bare.path() / "x64" / "dlcpacks" / "none", shop_meta({}));
    // When no pack has ids, no summary line is logged at all.
    EXPECT_EQ(scan_game_shop_ids(bare.path(), std::nullopt, log.logger()), IdSet{});
    EXPECT_TRUE(log.lines.empty());
}

TEST(ScanOutputShopIds, ManifestFirstThenShopMeta) {
    files::TempDir tmp;
    const fs::path& out = tmp.path();
    // An absent output folder yields nothing and raises nothing.
    EXPECT_EQ(scan_output_shop_ids(out / "absent"), IdSet{});

    // The manifest's integer wins; the pack's own meta is not read then.
    put(out / "good" / "manifest.json", "{\n  \"name\": \"good\",\n  \"shop_id\": 1234\n}");
    // The meta id 1 must not appear, because the manifest for "good" already supplied an id.
    put_meta(out / "good", shop_meta({1}));
    put(out / "negative" / "manifest.json", "{\"shop_id\": -5}");
    EXPECT_EQ(scan_output_shop_ids(out), (IdSet{-5, 1234}));

    // Anything but a 64-bit JSON integer falls back to the shop meta.
    const std::vector<std::string> unusable = {
        "{\"shop_id\": \"1234\"}",
        "{\"shop_id\": 1.0}",
        "{\"shop_id\": 1e3}",
        "{\"shop_id\": null}",
        "{\"shop_id\": true}",
        "{\"other\": 1}",
        "[1234]",
        "{\"shop_id\": 12",
        "\xEF\xBB\xBF{\"shop_id\": 1234}",
        "{\"shop_id\": 9223372036854775808}",
        "{\"x\": \"\xFF\", \"shop_id\": 1234}",
    };
    // Each case gets its own folder and a distinct meta id of 2000 plus its index, so a wrong
    // fallback shows which manifest caused it.
    for (std::size_t i = 0; i < unusable.size(); ++i) {
        files::TempDir one;
        put(one.path() / "pack" / "manifest.json", unusable[i]);
        put_meta(one.path() / "pack", shop_meta({static_cast<ShopId>(2000 + i)}));
        EXPECT_EQ(scan_output_shop_ids(one.path()), IdSet{static_cast<ShopId>(2000 + i)})
            << unusable[i];
    }

    // Packs without a manifest, exclusion, plain files.
    put_packed(out / "Packed", shop_meta({3000}));
    put(out / "notes.txt", "<id value=\"4\"/>");
    // The archive-only pack is read like a game pack, and the plain file at the top level is
    // ignored.
    EXPECT_EQ(scan_output_shop_ids(out), (IdSet{-5, 1234, 3000}));
    // Exclusion here is also case-insensitive and drops the whole pack, manifest included.
    EXPECT_EQ(scan_output_shop_ids(out, "packed"), (IdSet{-5, 1234}));
    EXPECT_EQ(scan_output_shop_ids(out, "GOOD"), (IdSet{-5, 3000}));
}

TEST(ScanShopIds, EmptyPathIsTheCurrentFolder) {
    // An empty folder text names the current folder, as the sub-paths joined
    // to it already do.
    files::TempDir tmp;
    put_packed(tmp.path() / "packs" / "one", shop_meta({1200}));
    put(tmp.path() / "out" / "built" / "manifest.json", "{\"shop_id\": 1300}");
    const fs::path before = fs::current_path();
    // The working directory is process-wide, so it is put back before any check runs.
    fs::current_path(tmp.path() / "packs");
    const std::vector<fs::path> dirs = find_dlcpacks_dirs("");
    // A null logger is accepted, and the scan then logs nothing.
    const IdSet game_ids = scan_game_shop_ids("", std::nullopt, nullptr);
    fs::current_path(tmp.path() / "out");
    const IdSet out_ids = scan_output_shop_ids("");
    fs::current_path(before);
    EXPECT_EQ(dirs.size(), 1u);
    EXPECT_EQ(game_ids, IdSet{1200});
    EXPECT_EQ(out_ids, IdSet{1300});
}

TEST(PickFreeShopId, LowestFreeAtOrAboveBase) {
    // The base defaults to 1000. Ids below it are ignored, and the first gap at or above it wins:
    // with 1000, 1001 and 1003 taken, 1002 is picked.
    EXPECT_EQ(pick_free_shop_id(IdSet{}), 1000);
    EXPECT_EQ(pick_free_shop_id(IdSet{1000, 1001, 1003}), 1002);
    EXPECT_EQ(pick_free_shop_id(IdSet{5}), 1000);
    EXPECT_EQ(pick_free_shop_id(IdSet{-3, -2}, -3), -1);
    // Any container of integers works, and duplicates count once.
    EXPECT_EQ(pick_free_shop_id(std::vector<int>{1000, 1000, 1001}), 1002);
    // The test expects MIN, so the unsigned value 2^63 is not taken as the id MIN.
    EXPECT_EQ(pick_free_shop_id(std::vector<std::uint64_t>{1ull << 63}, MIN), MIN);
}

TEST(PickFreeShopId, RefusesToCountPastTheMaximum) {
    // The search may reach MAX itself. It only throws when every id from the base up to MAX is
    // taken.
    EXPECT_EQ(pick_free_shop_id(IdSet{MAX - 1}, MAX - 1), MAX);
    EXPECT_EQ(pick_free_shop_id(IdSet{MAX - 2, MAX}, MAX - 2), MAX - 1);
    EXPECT_EQ(pick_free_shop_id(IdSet{MIN}, MIN), MIN + 1);
    // With base MAX and MAX taken there is nowhere to go, so the search throws instead of wrapping
    // around.
    EXPECT_THROW(pick_free_shop_id(IdSet{MAX}, MAX), InvalidDataError);
    try {
        pick_free_shop_id(IdSet{MAX - 1, MAX}, MAX - 1);
        FAIL() << "no error";
    } catch (const InvalidDataError& e) {
        EXPECT_STREQ(e.what(),
                     "no free shop id at or above 9223372036854775806: every id up to "
                     "9223372036854775807 is in use");
    }
}

TEST(ResolveShopId, ScansBothFoldersAndLogsTheChoice) {
    Lines log;
    // With no folders given nothing is scanned, so the default 1000 is chosen and the log reports
    // no ids in use.
    EXPECT_EQ(resolve_shop_id({.scan_dir = std::nullopt,
                               .out_dir = std::nullopt,
                               .exclude_slug = std::nullopt,
                               .log = log.logger()}),
              1000);
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"Auto Shop ID: picked 1000 (already in use: none)."});

    files::TempDir game;
    files::TempDir out;
    put_packed(game.path() / "x64" / "dlcpacks" / "one", shop_meta({10, 1000}));
    put_packed(game.path() / "x64" / "dlcpacks" / "mine", shop_meta({1001}));
    put(out.path() / "two" / "manifest.json", "{\"shop_id\": -1}");
    put(out.path() / "mine" / "manifest.json", "{\"shop_id\": 1002}");
    log.lines.clear();
    // Excluding "MINE" drops 1001 from the game scan and 1002 from the output scan. The ids in use
    // are then -1, 10 and 1000, logged in ascending order, so 1001 is free.
    EXPECT_EQ(resolve_shop_id({.scan_dir = game.path(),
                               .out_dir = out.path(),
                               .exclude_slug = "MINE",
                               .log = log.logger()}),
              1001);
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "    scanned game folder: 1 add-on pack(s) with shop ids.",
                             "Auto Shop ID: picked 1001 (already in use: -1, 10, 1000)."}));

    // A dlcpacks folder that cannot be listed ends the search (Windows has
    // no permission bits that stop a listing).
#ifndef _WIN32
    if (::geteuid() != 0) {
        // This is skipped for root, whose access ignores permission bits. The folder's permissions
        // are restored at the end so the temporary tree can be removed.
        const fs::path locked = game.path() / "x64" / "dlcpacks";
        fs::permissions(locked, fs::perms::none);
        EXPECT_THROW(resolve_shop_id({.scan_dir = game.path(),
                                      .out_dir = std::nullopt,
                                      .exclude_slug = std::nullopt,
                                      .log = log.logger()}),
                     FileSystemError);
        fs::permissions(locked, fs::perms::owner_all);
    }
#endif
}

}  // namespace
}  // namespace qvk::shopid

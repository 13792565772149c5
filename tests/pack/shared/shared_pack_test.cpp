// The shared pack: state file, adding and replacing weapons, the packed
// archive, recovery from it, and hostile names in the state and archive.

#include "pack/shared/shared_pack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/gxt.hpp"
#include "archive/rpf.hpp"
#include "common/files.hpp"
#include "common/platform.hpp"
#include "common/rsc7.hpp"
#include "pack/pack_files.hpp"
#include "pack/shared/shared_pack_fixture.hpp"
#include "pack/shared/state_reading.hpp"
#include "pack/shared/stored_record.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"
#include "util/json.hpp"
#include "util/scoped_env.hpp"
#include "util/text.hpp"

namespace qvk::merge {
namespace {

using namespace pack_testing;

std::vector<std::string> keys(const json::Json& obj) {
    std::vector<std::string> k;
    for (const auto& [key, v] : obj.items()) k.push_back(key);
    return k;
}

TEST_F(Fixture, FreshStateWritesNothingAndSavesSixLines) {
    MergedPack p(out, logger);
    EXPECT_EQ(p.root(), out / "Quiverkit");
    EXPECT_EQ(p.manifest_path(), out / "Quiverkit" / "_src" / "_pack.json");
    EXPECT_EQ(
        to_json(p.data()).dump(),
        R"({"device":"dlcWeapon_addon","changeset":"DLC_QUIVERKIT","shared":{},"weapons":{}})");
    EXPECT_FALSE(present(out));
    EXPECT_TRUE(lines.empty());

    MergedPackTestAccess::save(p);
    EXPECT_EQ(to_string(files::read_file(state_file())),
              "{\r\n  \"device\": \"dlcWeapon_addon\",\r\n  \"changeset\": \"DLC_QUIVERKIT\",\r\n"
              "  \"shared\": {},\r\n  \"weapons\": {}\r\n}");
    EXPECT_THROW(
        try { p.build(); } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "Quiverkit pack is empty — nothing to build.");
            throw;
        },
        RuntimeError);
}

TEST_F(Fixture, StateFileRoundTripsExactly) {
    {
        MergedPack p(out, logger);
        add_a(p);
    }
    const std::string on_disk = to_string(files::read_file(state_file()));
    // CR LF between lines only; the XML line breaks stay escaped inside strings.
    EXPECT_EQ(on_disk.find("\n"), on_disk.find("\r\n") + 1);
    EXPECT_EQ(text::from_crlf(on_disk).find('\r'), std::string::npos);
    EXPECT_NE(on_disk.find(R"("content": "<CData>\n  <Item>A weapon.meta</Item>\n</CData>\n")"),
              std::string::npos);
    EXPECT_NE(on_disk.find("\"QKN_A\": \"Gewehr A — größer\""), std::string::npos);
    EXPECT_NE(on_disk.back(), '\n');

    MergedPack again(out, logger);
    EXPECT_EQ(text::to_crlf(json::dump_indented(to_json(again.data()))), on_disk);
    MergedPackTestAccess::save(again);
    EXPECT_EQ(to_string(files::read_file(state_file())), on_disk);
}

TEST_F(Fixture, AddingAndReplacingWeapons) {
    MergedPack p(out, logger);
    add_a(p);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "Merged into 'Quiverkit': weapon 'Gun A' (4 assets); pack now holds 1 weapon(s).");
    add_b(p);
    EXPECT_EQ(lines[1],
              "Merged into 'Quiverkit': weapon 'Gun B' (2 assets); pack now holds 2 weapon(s).");

    EXPECT_EQ(keys(to_json(p.data())),
              (std::vector<std::string>{"device", "changeset", "shared", "weapons"}));
    EXPECT_EQ(keys(to_json(p.data())["weapons"]),
              (std::vector<std::string>{"qk_aaaaaa", "qk_bbbbbb"}));
    // The first weapon's shared files stay.
    EXPECT_EQ(keys(to_json(p.data())["shared"]),
              (std::vector<std::string>{"loadouts.meta", "dlctext.meta", "pedpersonality.meta"}));
    EXPECT_EQ(to_json(p.data())["shared"]["dlctext.meta"], metas_of("A").at("dlctext.meta"));

    const json::Json a = to_json(p.data())["weapons"]["qk_aaaaaa"];
    EXPECT_EQ(keys(a), (std::vector<std::string>{"name", "labels", "assets", "files"}));
    std::vector<std::string> names;
    for (const auto& f : a["files"]) {
        EXPECT_EQ(keys(f),
                  (std::vector<std::string>{"sub", "name", "ftype", "persistent", "content"}));
        names.push_back(f["name"]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         "weapon_qk_aaaaaa.meta", "weaponanimations_qk_aaaaaa.meta",
                         "weaponcomponents_qk_aaaaaa.meta", "weaponarchetypes_qk_aaaaaa.meta",
                         "shop_weapon_qk_aaaaaa.meta", "contentunlocks_qk_aaaaaa.meta"}));
    EXPECT_EQ(a["files"][3]["sub"], "data");
    EXPECT_EQ(a["files"][3]["ftype"], "WEAPON_METADATA_FILE");
    EXPECT_EQ(a["files"][0]["content"], metas_of("A").at("weapon.meta"));
    EXPECT_EQ(files::read_file(pool() / "w_pi_a_qk+hi.ytd"), rsc7(body(2)));

    // Gun A again: keeps its place, drops w_pi_a_qk+hi.ytd and notes_qk.txt;
    // common_qk.ytd stays because Gun B lists it.
    p.add_weapon("qk_aaaaaa", "Gun A2", metas_of("A2"), labels_of("A2", "x"), input,
                 {{"w_pi_a.ydr", "w_pi_a_qk.ydr"}, {"missing.ydr", "missing_qk.ydr"}});
    // Another display name under the same suffix: the weapon replaced is named.
    EXPECT_EQ(lines[2],
              "[!] Replaced weapon 'Gun A' in 'Quiverkit': 'Gun A2' gives the same suffix "
              "qk_aaaaaa.");
    EXPECT_EQ(lines[3],
              "Merged into 'Quiverkit': weapon 'Gun A2' (1 assets); pack now holds 2 weapon(s).");
    EXPECT_EQ(keys(to_json(p.data())["weapons"]),
              (std::vector<std::string>{"qk_aaaaaa", "qk_bbbbbb"}));
    EXPECT_EQ(to_json(p.data())["weapons"]["qk_aaaaaa"]["name"], "Gun A2");
    EXPECT_EQ(to_json(p.data())["weapons"]["qk_aaaaaa"]["assets"],
              json::Json::array({"w_pi_a_qk.ydr"}));
    EXPECT_EQ(keys(to_json(p.data())["weapons"]["qk_aaaaaa"]["labels"]),
              (std::vector<std::string>{"QKN_A2", "SHARED_LABEL"}));
    EXPECT_EQ(to_json(p.data())["shared"]["dlctext.meta"], metas_of("A").at("dlctext.meta"));
    EXPECT_TRUE(present(pool() / "w_pi_a_qk.ydr"));
    EXPECT_FALSE(present(pool() / "w_pi_a_qk+hi.ytd"));
    EXPECT_FALSE(present(pool() / "notes_qk.txt"));
    EXPECT_TRUE(present(pool() / "common_qk.ytd"));
    EXPECT_TRUE(p.asset_used_by_others("common_qk.ytd", "qk_aaaaaa"));
    EXPECT_FALSE(p.asset_used_by_others("common_qk.ytd", "qk_bbbbbb"));

    // Gun B with no source left: nothing copied, its files go, the shared one too now.
    p.add_weapon("qk_bbbbbb", "Gun B", metas_of("B"), {}, dir.path() / "gone",
                 {{"w_pi_b.ydr", "w_pi_b_qk.ydr"}, {"common.ytd", "common_qk.ytd"}});
    // The same name again: no such line.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4],
              "Merged into 'Quiverkit': weapon 'Gun B' (0 assets); pack now holds 2 weapon(s).");
    EXPECT_EQ(to_json(p.data())["weapons"]["qk_bbbbbb"]["assets"], json::Json::array());
    EXPECT_FALSE(present(pool() / "w_pi_b_qk.ydr"));
    EXPECT_FALSE(present(pool() / "common_qk.ytd"));

    // What was saved is what is in memory.
    EXPECT_EQ(to_json(MergedPack(out, logger).data()), to_json(p.data()));
}

TEST_F(Fixture, FailedAddLeavesStateAsItWas) {
    MergedPack p(out, logger);
    MergedPackTestAccess::save(p);
    const std::string before = to_string(files::read_file(state_file()));
    Metas no_shared = metas_of("A");
    no_shared.erase("dlctext.meta");
    EXPECT_THROW(p.add_weapon("qk_aaaaaa", "A", no_shared, {}, input, {}), MissingKeyError);
    Metas no_weapon = metas_of("A");
    no_weapon.erase("weapon.meta");
    EXPECT_THROW(p.add_weapon("qk_aaaaaa", "A", no_weapon, {}, input, {}), MissingKeyError);
    EXPECT_EQ(to_json(p.data()), to_json(MergedPackTestAccess::fresh()));
    EXPECT_EQ(to_string(files::read_file(state_file())), before);

    // An empty shared map is filled by the next weapon.
    p.add_weapon("qk_aaaaaa", "A", metas_of("A"), {}, input, {});
    EXPECT_EQ(to_json(p.data())["shared"].size(), 3u);
}

TEST_F(Fixture, BuiltArchiveHoldsTheWholePack) {
    MergedPack p(out, logger);
    add_a(p);
    add_b(p);
    const std::size_t logged = lines.size();
    const json::Json state_before = to_json(p.data());
    const BuildResult r = p.build();
    EXPECT_EQ(lines.size(), logged);
    EXPECT_EQ(to_json(p.data()), state_before);
    EXPECT_EQ(r.root, out / "Quiverkit");
    EXPECT_EQ(r.dlc_rpf, out / "Quiverkit" / "dlc.rpf");
    EXPECT_EQ(r.weapons, (std::vector<std::string>{"qk_aaaaaa", "qk_bbbbbb"}));
    EXPECT_EQ(r.folder, "Quiverkit");
    EXPECT_EQ(r.size, fs::file_size(out / "Quiverkit" / "dlc.rpf"));
    EXPECT_EQ(keys(r.to_json()),
              (std::vector<std::string>{"root", "dlc_rpf", "weapons", "folder", "size"}));
    EXPECT_EQ(r.to_json()["weapons"], json::Json::array({"qk_aaaaaa", "qk_bbbbbb"}));

    const auto tree = rpf::read_rpf_tree(out / "Quiverkit" / "dlc.rpf");
    std::vector<std::string> top;
    for (const auto& rec : tree)
        if (rec.path.find('/') == std::string::npos) top.push_back(rec.path);
    EXPECT_EQ(top, (std::vector<std::string>{"_pack.json", "common", "content.xml", "setup2.xml",
                                             "x64"}));

    const std::string embedded = to_string(record(tree, "_pack.json").data);
    EXPECT_EQ(embedded, json::dump_one_line(to_json(p.data())));
    EXPECT_EQ(embedded.rfind(R"({"device": "dlcWeapon_addon", "changeset": "DLC_QUIVERKIT", )"
                             R"("shared": {"loadouts.meta": "<CData>\n  <Item>A loadouts.meta)"
                             R"(</Item>\n</CData>\n", "dlctext.meta": )",
                             0),
              0u);
    EXPECT_NE(embedded.find(R"("assets": ["w_pi_b_qk.ydr", "common_qk.ytd"], "files": [{"sub": )"
                            R"("ai", "name": "weapon_qk_bbbbbb.meta", "ftype": "WEAPONINFO_FILE", )"
                            R"("persistent": false, "content": ")"),
              std::string::npos);
    EXPECT_NE(embedded.find(R"("QKN_A": "Gewehr A — größer")"), std::string::npos);
    EXPECT_EQ(embedded.back(), '}');
    EXPECT_EQ(embedded.find('\n'), std::string::npos);
    EXPECT_EQ(json::parse(embedded), to_json(p.data()));

    std::vector<ContentEntry> entries = {
        {"common/data/ai/loadouts.meta", "LOADOUTS_FILE", false},
        {"common/data/dlctext.meta", "TEXTFILE_METAFILE", true},
        {"common/data/pedpersonality.meta", "PED_PERSONALITY_FILE", false},
    };
    for (const char* s : {"qk_aaaaaa", "qk_bbbbbb"}) {
        const std::string x(s);
        entries.push_back({"common/data/ai/weapon_" + x + ".meta", "WEAPONINFO_FILE", false});
        entries.push_back(
            {"common/data/ai/weaponanimations_" + x + ".meta", "WEAPON_ANIMATIONS_FILE", false});
        entries.push_back(
            {"common/data/ai/weaponcomponents_" + x + ".meta", "WEAPONCOMPONENTSINFO_FILE", false});
        entries.push_back(
            {"common/data/weaponarchetypes_" + x + ".meta", "WEAPON_METADATA_FILE", false});
        entries.push_back(
            {"common/data/shop_weapon_" + x + ".meta", "WEAPON_SHOP_INFO_METADATA_FILE", false});
        entries.push_back(
            {"common/data/contentunlocks_" + x + ".meta", "CONTENT_UNLOCKING_META_FILE", false});
    }
    entries.push_back({"%PLATFORM%/models/cdimages/weapons.rpf", "RPF_FILE", true});
    EXPECT_EQ(
        to_string(record(tree, "content.xml").data),
        text::to_crlf(pack_files::render_content_xml("dlcWeapon_addon", "DLC_QUIVERKIT", entries)));
    EXPECT_EQ(p.content_xml(entries),
              pack_files::render_content_xml("dlcWeapon_addon", "DLC_QUIVERKIT", entries));
    EXPECT_EQ(to_string(record(tree, "setup2.xml").data),
              text::to_crlf(pack_files::render_setup2_xml("dlcWeapon_addon", "DLC_QUIVERKIT")));
    for (const auto& e : entries) {
        if (e.path.rfind("common/", 0) != 0) continue;
        EXPECT_NO_THROW(record(tree, e.path)) << e.path;
    }
    EXPECT_EQ(to_string(record(tree, "common/data/ai/weapon_qk_bbbbbb.meta").data),
              text::to_crlf(metas_of("B").at("weapon.meta")));
    EXPECT_EQ(to_string(record(tree, "common/data/dlctext.meta").data),
              text::to_crlf(metas_of("A").at("dlctext.meta")));

    // The pool's resources, and nothing else, in weapons.rpf.
    std::vector<std::string> pooled;
    for (const auto& f : nested(record(tree, "x64/models/cdimages/weapons.rpf").data)) {
        pooled.push_back(f.name);
        if (f.name == "w_pi_b_qk.ydr") {
            EXPECT_EQ(f.data, rsc7(body(3)));
        }
    }
    EXPECT_EQ(pooled, (std::vector<std::string>{"common_qk.ytd", "w_pi_a_qk+hi.ytd",
                                                "w_pi_a_qk.ydr", "w_pi_b_qk.ydr"}));

    // Twelve language archives with the labels of both weapons, the later
    // weapon winning a shared label.
    std::vector<std::string> langs, expected;
    for (auto lang : pack_files::LANGS)
        expected.push_back("x64/data/lang/" + std::string(lang) + "dlc.rpf");
    std::sort(expected.begin(), expected.end());
    for (const auto& rec : tree) {
        if (rec.path.rfind("x64/data/lang/", 0) != 0) continue;
        langs.push_back(rec.path);
        const auto inner = nested(rec.data);
        ASSERT_EQ(inner.size(), 1u);
        EXPECT_EQ(inner[0].name, "global.gxt2");
        const auto table = gxt::read_gxt2(inner[0].data);
        EXPECT_EQ(table.size(), 3u);
        EXPECT_EQ(table.at(gxt::joaat("SHARED_LABEL")), "from B");
        EXPECT_EQ(table.at(gxt::joaat("QKN_A")), "Gewehr A — größer");
    }
    EXPECT_EQ(langs, expected);
    EXPECT_TRUE(rpf::verify_rpf_resources(out / "Quiverkit" / "dlc.rpf").empty());
}

TEST_F(Fixture, RecoversStateAndPoolFromTheArchive) {
    json::Json state;
    {
        MergedPack p(out, logger);
        add_a(p);
        add_b(p);
        p.build();
        state = to_json(p.data());
    }
    fs::remove(state_file());
    fs::remove_all(pool());
    lines.clear();

    MergedPack p(out, logger);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"    Recovered 2 weapon(s) from the existing pack."}));
    EXPECT_EQ(to_json(p.data()), state);
    EXPECT_EQ(to_string(files::read_file(state_file())), text::to_crlf(json::dump_indented(state)));
    // Resources come back as header plus inflated body; the text file was never packed.
    EXPECT_EQ(files::read_file(pool() / "w_pi_a_qk+hi.ytd"), rsc7(body(2)));
    EXPECT_EQ(files::read_file(pool() / "common_qk.ytd"), rsc7(body(4)));
    EXPECT_FALSE(present(pool() / "notes_qk.txt"));

    // The next build extends the recovered pack.
    p.add_weapon("qk_cccccc", "Gun C", metas_of("C"), {}, input, {});
    EXPECT_EQ(p.build().weapons, (std::vector<std::string>{"qk_aaaaaa", "qk_bbbbbb", "qk_cccccc"}));

    // With a state file present the archive is not opened at all.
    put(out / "Quiverkit" / "dlc.rpf", to_bytes("garbage"));
    lines.clear();
    EXPECT_EQ(to_json(MergedPack(out, logger).data())["weapons"].size(), 3u);
    EXPECT_TRUE(lines.empty());
}

// Packs `tree` (relative path to content) as the shared pack's dlc.rpf.
void pack_as_dlc(const fs::path& out, const std::vector<std::pair<std::string, Bytes>>& tree) {
    files::TempDir t;
    for (const auto& [path, content] : tree) {
        const fs::path p = t.path() / path;
        if (path.back() == '/') {
            files::create_folders(p);
        } else {
            put(p, content);
        }
    }
    files::create_folders(out / "Quiverkit");
    rpf::pack_folder_as_rpf(t.path(), out / "Quiverkit" / "dlc.rpf");
}

TEST_F(Fixture, UnusableArchivesGiveAFreshState) {
    const std::string good = json::dump_one_line(to_json(MergedPackTestAccess::fresh()));
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Bytes>> tree;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"no state",
         {{"content.xml", to_bytes("<x/>")}, {"_PACK.JSON", to_bytes(good)}},
         "    [!] Existing pack has no embedded manifest; starting a fresh pack."},
        {"a folder named like the state",
         {{"_pack.json/", {}}},
         "    [!] Existing pack has no embedded manifest; starting a fresh pack."},
        {"malformed JSON",
         {{"_pack.json", to_bytes("{\"device\": ")}},
         "    [!] Embedded manifest is unreadable; starting a fresh pack."},
        {"byte-order mark",
         {{"_pack.json", to_bytes("\xEF\xBB\xBF" + good)}},
         "    [!] Embedded manifest is unreadable; starting a fresh pack."},
        {"invalid UTF-8",
         {{"_pack.json", to_bytes("{\"device\": \"\xFF\"}")}},
         "    [!] Embedded manifest is unreadable; starting a fresh pack."},
        {"not an object",
         {{"_pack.json", to_bytes("[1, 2]")}},
         "    [!] Embedded manifest is unreadable; starting a fresh pack."},
    };
    // The archive is kept aside under a time-stamped sibling name, so the
    // fresh pack's build cannot overwrite what it may hold.
    const auto kept_aside = [&](const Bytes& old_archive) {
        EXPECT_FALSE(present(out / "Quiverkit" / "dlc.rpf"));
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(out / "Quiverkit"))
            names.push_back(files::last_component(e.path()));
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(names[0].starts_with("dlc.rpf.unreadable-20")) << names[0];
        EXPECT_EQ(names[0].size(), std::string("dlc.rpf.unreadable-20261216-114805").size());
        EXPECT_EQ(files::read_file(out / "Quiverkit" / names[0]), old_archive);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], "    [!] Kept the unreadable archive as " + names[0] + ".");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out);
        pack_as_dlc(out, c.tree);
        const Bytes old_archive = files::read_file(out / "Quiverkit" / "dlc.rpf");
        lines.clear();
        MergedPack p(out, logger);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], c.line);
        EXPECT_EQ(to_json(p.data()), to_json(MergedPackTestAccess::fresh()));
        EXPECT_FALSE(present(out / "Quiverkit" / "_src"));
        kept_aside(old_archive);
    }

    fs::remove_all(out);
    put(out / "Quiverkit" / "dlc.rpf", to_bytes("PK\x03\x04 not an archive"));
    lines.clear();
    MergedPack p(out, logger);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(
        lines[0].rfind("    [!] Could not read existing dlc.rpf (not an RPF7 archive (magic=0x", 0),
        0u)
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with("); starting a fresh pack."));
    EXPECT_EQ(to_json(p.data()), to_json(MergedPackTestAccess::fresh()));
    kept_aside(to_bytes("PK\x03\x04 not an archive"));

    // A name already taken is never reused.
    const fs::path other = dir.path() / "other" / "dlc.rpf";
    put(other, to_bytes("again"));
    const fs::path first = unreadable_aside_path(other);
    put(first, to_bytes("taken"));
    const fs::path second = unreadable_aside_path(other);
    EXPECT_NE(second, first);
    EXPECT_FALSE(present(second));
    EXPECT_TRUE(files::last_component(second).starts_with("dlc.rpf.unreadable-"));
}

TEST_F(Fixture, RecoveryFindsANestedStateWithoutAssets) {
    json::Json state = to_json(MergedPackTestAccess::fresh());
    state.erase("weapons");
    pack_as_dlc(out, {{"deep/er/_pack.json", to_bytes(json::dump_one_line(state))}});
    MergedPack p(out, logger);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"    Recovered 0 weapon(s) from the existing pack."}));
    EXPECT_EQ(to_json(p.data()), state);
    EXPECT_TRUE(present(pool()));
    // A state without weapons fails the steps that need them, clearly.
    EXPECT_THROW(p.add_weapon("qk_a", "A", metas_of("A"), {}, input, {}), MissingKeyError);
    EXPECT_THROW(p.build(), MissingKeyError);
}

TEST_F(Fixture, DamagedNestedArchiveFailsTheConstructor) {
    pack_as_dlc(
        out, {{"_pack.json", to_bytes(json::dump_one_line(to_json(MergedPackTestAccess::fresh())))},
              {"x64/models/cdimages/weapons.rpf",
               to_bytes("not an archive, long enough for a header")}});
    EXPECT_THROW(MergedPack(out, logger), InvalidDataError);
    EXPECT_FALSE(present(state_file()));
    EXPECT_EQ(temp_folders_left(), 0u);
}

TEST_F(Fixture, MalformedStateFileFailsEvenWithAGoodArchive) {
    {
        MergedPack p(out, logger);
        add_a(p);
        p.build();
    }
    files::write_file(state_file(), to_bytes("{\"device\": "));
    EXPECT_THROW(MergedPack(out, logger), JsonSyntaxError);
    files::write_file(state_file(), to_bytes("\xEF\xBB\xBF{}"));
    EXPECT_THROW(MergedPack(out, logger), JsonSyntaxError);
    files::write_file(state_file(), to_bytes("{\"device\": \"\xC3\"}"));
    EXPECT_THROW(MergedPack(out, logger), InvalidDataError);
}

TEST_F(Fixture, StatesOfTheWrongShapeFailClearly) {
    for (const char* text : {R"([])", R"({"weapons": []})", R"({"weapons": {"qk_a": 5}})",
                             R"({"weapons": {"qk_a": {"assets": "x"}}})",
                             R"({"weapons": {"qk_a": {"assets": [1]}}})"}) {
        SCOPED_TRACE(text);
        put(state_file(), to_bytes(text));
        MergedPack p(out, logger);
        EXPECT_THROW(p.add_weapon("qk_a", "A", metas_of("A"), {}, input, {}), InvalidDataError);
    }
    const std::string files_ok =
        R"("files": [{"sub": "ai", "name": "w.meta", "content": "", "ftype": "T", "persistent": false}])";
    struct BuildCase {
        std::string state;
        bool missing;  // MissingKeyError, else InvalidDataError
    };
    const std::vector<BuildCase> builds = {
        {R"({"device": "d", "changeset": "c", "weapons": {"qk_a": {}}})", true},
        {R"({"device": "d", "changeset": "c", "weapons": {"qk_a": {"files": [{"sub": "ai"}]}}})",
         true},
        {R"({"changeset": "c", "weapons": {"qk_a": {)" + files_ok + "}}}", true},
        {R"({"device": 1, "changeset": "c", "weapons": {"qk_a": {)" + files_ok + "}}}", false},
        {R"({"device": "d", "changeset": "c", "shared": 5, "weapons": {"qk_a": {)" + files_ok +
             "}}}",
         false},
        {R"({"device": "d", "changeset": "c", "weapons": {"qk_a": {"labels": {"L": 1}, )" +
             files_ok + "}}}",
         false},
        {R"({"device": "d", "changeset": "c", "weapons": {"qk_a": {"files": {}}}})", false},
    };
    for (const auto& c : builds) {
        SCOPED_TRACE(c.state);
        put(state_file(), to_bytes(c.state));
        MergedPack p(out, logger);
        if (c.missing) {
            EXPECT_THROW(p.build(), MissingKeyError);
        } else {
            EXPECT_THROW(p.build(), InvalidDataError);
        }
        EXPECT_FALSE(present(out / "Quiverkit" / "dlc.rpf"));
    }
    // A failed build leaves its tree behind; a good one leaves nothing.
    EXPECT_EQ(temp_folders_left(), builds.size());
    fs::remove_all(tmp);
    files::create_folders(tmp);
    put(state_file(),
        to_bytes(R"({"device": "d", "changeset": "c", "weapons": {"qk_a": {)" + files_ok + "}}}"));
    MergedPack(out, logger).build();
    EXPECT_EQ(temp_folders_left(), 0u);
    // No shared files and no pool: the weapon's file first, an empty
    // weapons.rpf still listed last.
    const auto tree = rpf::read_rpf_tree(out / "Quiverkit" / "dlc.rpf");
    EXPECT_EQ(to_string(record(tree, "content.xml").data),
              text::to_crlf(pack_files::render_content_xml(
                  "d", "c",
                  {{"common/data/ai/w.meta", "T", false},
                   {"%PLATFORM%/models/cdimages/weapons.rpf", "RPF_FILE", true}})));
    EXPECT_TRUE(nested(record(tree, "x64/models/cdimages/weapons.rpf").data).empty());
}

// Which step refuses a state of the wrong shape, with which error. The
// constructor loads every one; an add refuses only what it needs (the
// state's weapons, and the entry it replaces), a build what it packs; an
// add that goes through keeps the rest as it came.
TEST_F(Fixture, EachStepRefusesWhatItNeedsWithItsMessage) {
    const auto failure = [](const std::function<void()>& step) -> std::string {
        try {
            step();
        } catch (const MissingKeyError& e) {
            return std::string("missing: ") + e.what();
        } catch (const InvalidDataError& e) {
            return std::string("invalid: ") + e.what();
        } catch (const RuntimeError& e) {
            return std::string("runtime: ") + e.what();
        }
        return "";
    };
    const std::string dc = R"("device": "d", "changeset": "c", )";
    const std::string file = R"({"sub": "ai", "name": "w.meta", "content": "", "ftype": "T", )"
                             R"("persistent": false})";
    struct Case {
        std::string state;
        bool at_add;  // else the add goes through and the build fails
        std::string error;
    };
    const std::vector<Case> cases = {
        {"[]", true, "invalid: the shared pack's state is not a JSON object"},
        {"{}", true, "missing: the shared pack's state has no key \"weapons\""},
        {R"({"weapons": []})", true, "invalid: the state's \"weapons\" is not a JSON object"},
        {R"({"weapons": {"qk_a": 5}})", true, "invalid: weapon 'qk_a' is not a JSON object"},
        {R"({"weapons": {"qk_a": {"assets": "x"}}})", true,
         "invalid: weapon 'qk_a': \"assets\" is not a JSON array"},
        {R"({"weapons": {"qk_a": {"assets": ["a", 1]}}})", true,
         "invalid: weapon 'qk_a': an asset name is not a text"},
        {R"({"changeset": "c", "weapons": {}})", false,
         "missing: the shared pack's state has no key \"device\""},
        {R"({"device": 1, "changeset": "c", "weapons": {}})", false,
         "invalid: the state's \"device\" is not a text"},
        {R"({"device": "d", "weapons": {}})", false,
         "missing: the shared pack's state has no key \"changeset\""},
        {"{" + dc + R"("shared": 5, "weapons": {}})", false,
         "invalid: the state's \"shared\" is not a JSON object"},
        {"{" + dc + R"("shared": {"x": 1, "dlctext.meta": 1}, "weapons": {}})", false,
         "invalid: shared file 'dlctext.meta' is not a text"},
        {"{" + dc + R"("weapons": {"qk_b": 5}})", false,
         "invalid: weapon 'qk_b' is not a JSON object"},
        {"{" + dc + R"("weapons": {"qk_b": {"labels": [], "files": 1}}})", false,
         "invalid: weapon 'qk_b': \"labels\" is not a JSON object"},
        {"{" + dc + R"("weapons": {"qk_b": {"labels": {"L": "l", "M": 1}}}})", false,
         "invalid: weapon 'qk_b': label 'M' is not a text"},
        {"{" + dc + R"("weapons": {"qk_b": {"labels": {}}}})", false,
         "missing: weapon 'qk_b' has no key \"files\""},
        {"{" + dc + R"("weapons": {"qk_b": {"files": {}}}})", false,
         "invalid: weapon 'qk_b': \"files\" is not a JSON array"},
        {"{" + dc + R"("weapons": {"qk_b": {"files": [5]}}})", false,
         "invalid: weapon 'qk_b': file entry 0 is not a JSON object"},
        {"{" + dc + R"("weapons": {"qk_b": {"files": [)" + file + R"(, {"sub": "ai"}]}}})", false,
         "missing: weapon 'qk_b': file entry 1 has no key \"name\""},
        {"{" + dc + R"("weapons": {"qk_b": {"files": [{"sub": 1}]}}})", false,
         "invalid: weapon 'qk_b': file entry 0: \"sub\" is not a text"},
        {"{" + dc +
             R"("weapons": {"qk_b": {"files": [{"sub": "ai", "name": "n", "content": "", )"
             R"("ftype": "T", "persistent": "no"}]}}})",
         false, "invalid: weapon 'qk_b': file entry 0: \"persistent\" is not true or false"},
        // The first problem in the order the build reads the state.
        {R"({"shared": 5, "weapons": {"qk_b": 5}})", false,
         "invalid: the state's \"shared\" is not a JSON object"},
        {R"({"weapons": {"qk_b": {"files": 1}}, "device": 1})", false,
         "invalid: weapon 'qk_b': \"files\" is not a JSON array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        fs::remove_all(out);
        put(state_file(), to_bytes(c.state));
        MergedPack p(out, logger);
        const std::string at_add =
            failure([&] { p.add_weapon("qk_a", "A", metas_of("A"), {}, input, {}); });
        if (c.at_add) {
            EXPECT_EQ(at_add, c.error);
            EXPECT_EQ(files::read_text_file(state_file()), c.state);
            continue;
        }
        EXPECT_EQ(at_add, "");
        EXPECT_EQ(failure([&] { MergedPack(out, logger).build(); }), c.error);
        EXPECT_FALSE(present(out / "Quiverkit" / "dlc.rpf"));
        // What the add did not change is saved as it came.
        const json::Json was = json::parse(c.state);
        const json::Json saved = json::parse(files::read_text_file(state_file()));
        for (const auto& [key, value] : was.items()) {
            if (key == "weapons") continue;
            EXPECT_EQ(saved.at(key), value) << key;
        }
        for (const auto& [suffix, weapon] : was.at("weapons").items())
            EXPECT_EQ(saved.at("weapons").at(suffix), weapon) << suffix;
    }
}

TEST_F(Fixture, HostileNamesInTheStateAreNeitherWrittenNorDeleted) {
    // Files a hostile state names from inside the pool.
    put(out / "Quiverkit" / "_src" / "victim", to_bytes("keep"));
    put(pool() / "a" / "b", to_bytes("keep"));
#ifndef _WIN32
    // On Windows "C:x" names a stream of a file "C", which the pool's
    // clean-up rightly takes for a file no weapon lists.
    put(pool() / "C:x", to_bytes("keep"));
#endif
    put(pool() / "a\\b", to_bytes("keep"));
    json::Json state = to_json(MergedPackTestAccess::fresh());
    json::Json files_list = json::Json::array();
    for (const char* n :
         {"../evil.meta", "a/b.meta", "C:evil.meta", "a\\evil.meta", "..", ".", "", "good.meta"})
        files_list.push_back(
            {{"sub", "ai"}, {"name", n}, {"content", "x"}, {"ftype", "T"}, {"persistent", false}});
    state["weapons"]["qk_x"] = {{"name", "X"},
                                {"labels", json::Json::object()},
                                {"assets", {"../victim", "a/b", "C:x", "a\\b", "..", "", "."}},
                                {"files", files_list}};
    put(state_file(), to_bytes(json::dump_indented(state)));

    MergedPack p(out, logger);
    p.build();
    std::vector<std::string> metas_in_tree;
    for (const auto& r : rpf::read_rpf_tree(out / "Quiverkit" / "dlc.rpf"))
        if (r.path.ends_with(".meta")) metas_in_tree.push_back(r.path);
    EXPECT_EQ(metas_in_tree, std::vector<std::string>{"common/data/ai/good.meta"});

    p.add_weapon("qk_x", "X", metas_of("X"), {}, input, {});
    EXPECT_TRUE(present(out / "Quiverkit" / "_src" / "victim"));
    EXPECT_TRUE(present(pool() / "a" / "b"));
#ifndef _WIN32
    EXPECT_TRUE(present(pool() / "C:x"));
#endif
    EXPECT_TRUE(present(pool() / "a\\b"));
    EXPECT_TRUE(present(pool()));

    // Renames that would reach out of the pool are not copied either.
    p.add_weapon("qk_y", "Y", metas_of("Y"), {}, input,
                 {{"w_pi_a.ydr", "../escaped.ydr"},
                  {"../input/w_pi_a.ydr", "fine.ydr"},
                  {"w_pi_b.ydr", "w_pi_b_qk.ydr"}});
    EXPECT_EQ(to_json(p.data())["weapons"]["qk_y"]["assets"], json::Json::array({"w_pi_b_qk.ydr"}));
    EXPECT_FALSE(present(out / "Quiverkit" / "_src" / "escaped.ydr"));
    EXPECT_FALSE(present(pool() / "fine.ydr"));
}

TEST_F(Fixture, HostileNamesInTheArchiveAreNotExtracted) {
    files::TempDir t;
    rpf::RpfWriter w;
    for (const char* n : {"../escaped.ydr", "a\\b.ydr", "C:x.ydr", "..", "ok.ydr"})
        w.add_binary(n, as_bytes(std::string("data of ") + n));
    w.build(t.path() / "weapons.rpf");
    pack_as_dlc(
        out, {{"_pack.json", to_bytes(json::dump_one_line(to_json(MergedPackTestAccess::fresh())))},
              {"x64/models/cdimages/weapons.rpf", files::read_file(t.path() / "weapons.rpf")}});

    MergedPack p(out, logger);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"    Recovered 0 weapon(s) from the existing pack."}));
    std::vector<std::string> in_pool;
    for (const auto& e : fs::directory_iterator(pool()))
        in_pool.push_back(files::last_component(e.path()));
    EXPECT_EQ(in_pool, std::vector<std::string>{"ok.ydr"});
    EXPECT_EQ(to_string(files::read_file(pool() / "ok.ydr")), "data of ok.ydr");
    EXPECT_FALSE(present(out / "Quiverkit" / "_src" / "escaped.ydr"));
}

TEST_F(Fixture, LabelsOfAllWeaponsShareOneTable) {
    // Two names with one hash: the name first met keeps its place in the
    // merged map, so the later weapon's other name comes after it and wins.
    ASSERT_EQ(gxt::joaat("qk_lbl_21420"), gxt::joaat("qk_lbl_21453"));
    MergedPack p(out, logger);
    p.add_weapon("qk_aaaaaa", "A", metas_of("A"), {{"qk_lbl_21420", "a"}}, input, {});
    p.add_weapon("qk_bbbbbb", "B", metas_of("B"), {{"qk_lbl_21453", "b"}, {"qk_lbl_21420", "a2"}},
                 input, {});
    edit_state([](json::Json& s) { s["shared"].erase("dlctext.meta"); });
    MergedPack(out, logger).build();
    auto tree = rpf::read_rpf_tree(out / "Quiverkit" / "dlc.rpf");
    std::size_t tables = 0;
    for (const auto& rec : tree) {
        if (rec.path.rfind("x64/data/lang/", 0) != 0) continue;
        ++tables;
        const auto table = gxt::read_gxt2(nested(rec.data).at(0).data);
        ASSERT_EQ(table.size(), 1u);
        EXPECT_EQ(table.at(gxt::joaat("qk_lbl_21420")), "b");
    }
    EXPECT_EQ(tables, 12u);
    // A shared file missing from the state is neither packed nor listed.
    const std::string content = to_string(record(tree, "content.xml").data);
    EXPECT_EQ(content.find("dlctext"), std::string::npos);
    EXPECT_NE(content.find("dlcWeapon_addon:/common/data/pedpersonality.meta"), std::string::npos);
    EXPECT_THROW(record(tree, "common/data/dlctext.meta"), NotFoundError);

    // No labels anywhere: still twelve archives, each with an empty table.
    edit_state([](json::Json& s) {
        for (auto& [suffix, weapon] : s["weapons"].items()) weapon["labels"] = json::Json::object();
    });
    MergedPack(out, logger).build();
    tree = rpf::read_rpf_tree(out / "Quiverkit" / "dlc.rpf");
    tables = 0;
    for (const auto& rec : tree) {
        if (rec.path.rfind("x64/data/lang/", 0) != 0) continue;
        ++tables;
        EXPECT_TRUE(gxt::read_gxt2(nested(rec.data).at(0).data).empty());
    }
    EXPECT_EQ(tables, 12u);
}

TEST_F(Fixture, NothingIsWrittenThroughLinksAndAFailedBuildKeepsTheOldArchive) {
    const fs::path outside = dir.path() / "outside";
    for (const char* v : {"archive", "stale", "copied", "recovered"})
        put(outside / v, to_bytes("keep"));
    const auto untouched = [&](const char* v) {
        return to_string(files::read_file(outside / v)) == "keep";
    };
    const fs::path dlc = out / "Quiverkit" / "dlc.rpf";

    MergedPack p(out, logger);
    add_a(p);
    p.build();
    const Bytes good = files::read_file(dlc);
    // A pool resource the writer refuses fails the build before packing.
    const Bytes model = files::read_file(pool() / "w_pi_a_qk.ydr");
    put(pool() / "w_pi_a_qk.ydr", to_bytes("not a resource at all"));
    EXPECT_THROW(p.build(), InvalidDataError);
    EXPECT_EQ(files::read_file(dlc), good);
    put(pool() / "w_pi_a_qk.ydr", model);

    QVK_SKIP_WITHOUT_SYMLINKS();
    fs::remove(dlc);
    fs::create_symlink(outside / "archive", dlc);
    p.build();
    EXPECT_TRUE(untouched("archive"));
    EXPECT_FALSE(fs::is_symlink(dlc));

    // A stale pool file that is a link: the link goes, not its target; a
    // copy over a link replaces the link.
    fs::remove(pool() / "w_pi_a_qk+hi.ytd");
    fs::create_symlink(outside / "stale", pool() / "w_pi_a_qk+hi.ytd");
    fs::remove(pool() / "common_qk.ytd");
    fs::create_symlink(outside / "copied", pool() / "common_qk.ytd");
    p.add_weapon("qk_aaaaaa", "Gun A", metas_of("A"), {}, input,
                 {{"w_pi_a.ydr", "w_pi_a_qk.ydr"}, {"common.ytd", "common_qk.ytd"}});
    EXPECT_FALSE(present(pool() / "w_pi_a_qk+hi.ytd"));
    EXPECT_TRUE(untouched("stale"));
    EXPECT_TRUE(untouched("copied"));
    EXPECT_FALSE(fs::is_symlink(pool() / "common_qk.ytd"));
    p.build();

    // Recovery writes pool files beside a link, never through it.
    fs::remove(state_file());
    fs::remove(pool() / "w_pi_a_qk.ydr");
    fs::create_symlink(outside / "recovered", pool() / "w_pi_a_qk.ydr");
    MergedPack again(out, logger);
    EXPECT_TRUE(untouched("recovered"));
    EXPECT_FALSE(fs::is_symlink(pool() / "w_pi_a_qk.ydr"));
    EXPECT_EQ(files::read_file(pool() / "w_pi_a_qk.ydr"), rsc7(body(1)));
}

// Order of a re-add with fewer files: new files in, state saved, then the
// stale ones out. A failure to save leaves pool and state as they were.
TEST_F(Fixture, StalePoolFilesGoOnlyAfterTheStateIsSaved) {
    MergedPack p(out, logger);
    add_a(p);
    const Bytes state_before = files::read_file(state_file());
    const Bytes hi_before = files::read_file(pool() / "w_pi_a_qk+hi.ytd");
    const Bytes model_before = files::read_file(pool() / "w_pi_a_qk.ydr");
    put(input / "w_pi_a.ydr", rsc7(body(9)));  // the re-add brings a new model

    // A non-empty folder where the state file goes: the save fails.
    fs::remove(state_file());
    put(state_file() / "blocker", to_bytes("x"));
    EXPECT_THROW(p.add_weapon("qk_aaaaaa", "Gun A", metas_of("A"), {}, input,
                              {{"w_pi_a.ydr", "w_pi_a_qk.ydr"}}),
                 FileSystemError);
    EXPECT_EQ(files::read_file(pool() / "w_pi_a_qk+hi.ytd"), hi_before);
    EXPECT_EQ(files::read_file(pool() / "w_pi_a_qk.ydr"), model_before);
    EXPECT_EQ(to_json(p.data())["weapons"]["qk_aaaaaa"]["assets"].size(), 4u);

    fs::remove_all(state_file());
    files::write_file(state_file(), state_before);
    p.add_weapon("qk_aaaaaa", "Gun A", metas_of("A"), {}, input, {{"w_pi_a.ydr", "w_pi_a_qk.ydr"}});
    EXPECT_FALSE(present(pool() / "w_pi_a_qk+hi.ytd"));
    EXPECT_EQ(files::read_file(pool() / "w_pi_a_qk.ydr"), rsc7(body(9)));
    EXPECT_FALSE(present(out / "Quiverkit" / "_src" / ".incoming"));
    EXPECT_FALSE(present(out / "Quiverkit" / "_src" / ".replaced"));
}

// A resource the state lists but the pool lacks is never shipped silently.
TEST_F(Fixture, AListedPoolFileThatIsMissingFailsTheBuild) {
    MergedPack p(out, logger);
    add_a(p);
    add_b(p);
    p.build();
    const Bytes good = files::read_file(out / "Quiverkit" / "dlc.rpf");
    fs::remove(pool() / "w_pi_a_qk+hi.ytd");
    try {
        p.build();
        FAIL() << "no error";
    } catch (const NotFoundError& e) {
        EXPECT_EQ(std::string(e.what()),
                  files::path_text(pool() / "w_pi_a_qk+hi.ytd") +
                      ": missing from the shared pack's asset pool, though weapon 'Gun A' "
                      "(qk_aaaaaa) lists it.\nAdd that weapon again from its replace folder, "
                      "or, when the game holds this pack, delete the staged pack " +
                      files::path_text(out / "Quiverkit") +
                      " so that the next player build restores it from the game's copy.");
    }
    // The same through an update of another weapon, which changes nothing.
    {
        PackUpdate update(p, "qk_bbbbbb", "Gun B", metas_of("B"), {}, input,
                          {{"w_pi_b.ydr", "w_pi_b_qk.ydr"}});
        EXPECT_THROW(update.build(), NotFoundError);
    }
    EXPECT_EQ(files::read_file(out / "Quiverkit" / "dlc.rpf"), good);
    EXPECT_FALSE(present(out / "Quiverkit" / ".pending"));
    // A listed file that is never packed (not a resource) is no loss.
    fs::remove(pool() / "notes_qk.txt");
    p.add_weapon("qk_aaaaaa", "Gun A", metas_of("A"), {}, input,
                 {{"w_pi_a+hi.ytd", "w_pi_a_qk+hi.ytd"}, {"notes.txt", "notes_qk.txt"}});
    fs::remove(pool() / "notes_qk.txt");
    EXPECT_NO_THROW(p.build());
}

// An update that is dropped before commit() leaves no trace; one that is
// committed moves its archive into place and names it there.
TEST_F(Fixture, AnUpdateChangesThePackOnlyWhenCommitted) {
    MergedPack p(out, logger);
    add_a(p);
    p.build();
    const auto files_now = [&] {
        std::map<std::string, Bytes> m;
        for (const auto& e : fs::recursive_directory_iterator(out))
            if (e.is_regular_file()) m[e.path().string()] = files::read_file(e.path());
        return m;
    };
    const auto before = files_now();
    const json::Json state_before = to_json(p.data());
    {
        PackUpdate update(p, "qk_bbbbbb", "Gun B", metas_of("B"), {}, input,
                          {{"w_pi_b.ydr", "w_pi_b_qk.ydr"}, {"common.ytd", "common_qk.ytd"}});
        const BuildResult r = update.build();
        EXPECT_EQ(r.dlc_rpf, out / "Quiverkit" / "dlc.rpf");
        EXPECT_EQ(r.weapons, (std::vector<std::string>{"qk_aaaaaa", "qk_bbbbbb"}));
        EXPECT_EQ(fs::file_size(update.archive()), r.size);
        EXPECT_TRUE(rpf::verify_rpf_resources(update.archive()).empty());
    }
    EXPECT_EQ(files_now(), before);
    EXPECT_EQ(to_json(p.data()), state_before);

    PackUpdate update(p, "qk_bbbbbb", "Gun B", metas_of("B"), {}, input,
                      {{"w_pi_b.ydr", "w_pi_b_qk.ydr"}});
    const BuildResult r = update.build();
    const Bytes built = files::read_file(update.archive());
    update.commit();
    EXPECT_EQ(files::read_file(out / "Quiverkit" / "dlc.rpf"), built);
    EXPECT_EQ(r.size, built.size());
    EXPECT_EQ(to_json(p.data()), to_json(update.state()));
    EXPECT_EQ(to_json(MergedPack(out, logger).data()), to_json(p.data()));
    // The same bytes as a build of the saved state and pool.
    p.build();
    EXPECT_EQ(files::read_file(out / "Quiverkit" / "dlc.rpf"), built);
}

// Sets a file's modification (and access) time, in the file layer's ticks.
void set_time(const fs::path& p, std::int64_t ticks) {
    files::File f(p, files::File::Mode::read_write);
    f.set_times({ticks, ticks});
}
std::int64_t time_of(const fs::path& p) {
    return files::File(p, files::File::Mode::read).times().modification;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// A build that copies the stored bytes of unchanged pool files and texts
// writes the archive a full build writes, and copies nothing a change has
// touched: a pool file edited in place, an archive replaced (even by one
// of the same length and time), a text's bytes changed in place, a
// damaged record, a record whose texts point at one another's bytes or
// give them other lengths, a record of the version before.
TEST_F(Fixture, CopiedStoredBytesGiveTheArchiveOfAFullBuild) {
    const fs::path dlc = out / "Quiverkit" / "dlc.rpf";
    const fs::path record = out / "Quiverkit" / "_src" / "_stored.txt";
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"unchanged", [] {}},
        {"pool file edited",
         [&] {
             // Same length; its time moves on, as any edit's does.
             const auto time = fs::last_write_time(pool() / "w_pi_a_qk.ydr");
             put(pool() / "w_pi_a_qk.ydr", rsc7(body(9)));
             fs::last_write_time(pool() / "w_pi_a_qk.ydr", time + std::chrono::seconds(2));
         }},
        {"pool file edited within the second",
         [&] {
             // Same length, its time moved by a fraction of a second that
             // stays within the whole second (all a clock of whole seconds
             // sees).
             const fs::path model = pool() / "w_pi_a_qk.ydr";
             const std::int64_t second = test::ON_WINDOWS ? 10'000'000 : 1'000'000'000;
             const std::int64_t was = time_of(model);
             const std::int64_t into = ((was % second) + second) % second;
             put(model, rsc7(body(9)));
             set_time(model, into < second / 2 ? was + second / 4 : was - second / 4);
         }},
        {"pool file touched",
         [&] {
             const auto time = fs::last_write_time(pool() / "w_pi_a_qk.ydr");
             fs::last_write_time(pool() / "w_pi_a_qk.ydr", time + std::chrono::seconds(2));
         }},
        {"archive replaced",
         [&] {
             // Another archive whose entries carry the very records the
             // record holds, only not the same bytes.
             const Bytes a = files::read_file(pool() / "w_pi_a_qk.ydr");
             put(pool() / "w_pi_a_qk.ydr", rsc7(body(9)));
             MergedPack(out, logger).build();
             put(pool() / "w_pi_a_qk.ydr", a);
         }},
        {"archive replaced, same length and time",
         [&] {
             // As a copy that keeps the time, or a clock too coarse to move.
             const auto size = fs::file_size(dlc);
             const auto time = fs::last_write_time(dlc);
             const Bytes a = files::read_file(pool() / "w_pi_a_qk.ydr");
             put(pool() / "w_pi_a_qk.ydr", rsc7(body(9)));
             MergedPack(out, logger).build();
             put(pool() / "w_pi_a_qk.ydr", a);
             ASSERT_EQ(fs::file_size(dlc), size);
             fs::last_write_time(dlc, time);
         }},
        {"record damaged", [&] { put(record, to_bytes("{\"archive_size\": [")); }},
        {"texts misplaced",
         [&] {
             // Each text's digest given the next one's place.
             std::vector<std::string> lines = lines_of(files::read_text_file(record));
             std::vector<std::size_t> texts;
             for (std::size_t i = 0; i < lines.size(); ++i)
                 if (lines[i].starts_with("text ")) texts.push_back(i);
             const auto place = [&](std::size_t i) {
                 return lines[i].substr(0, lines[i].rfind(' '));
             };
             const auto digest = [&](std::size_t i) {
                 return lines[i].substr(lines[i].rfind(' '));
             };
             const std::string first = place(texts.front());
             for (std::size_t k = 0; k < texts.size(); ++k)
                 lines[texts[k]] =
                     (k + 1 < texts.size() ? place(texts[k + 1]) : first) + digest(texts[k]);
             files::write_text_file(record, joined(lines));
         }},
        {"text lengths changed",
         [&] {
             // What each text inflates to, one byte more: its bytes are
             // the same, the length the archive would give them is not.
             std::vector<std::string> lines = lines_of(files::read_text_file(record));
             for (std::string& line : lines) {
                 if (!line.starts_with("text ")) continue;
                 std::vector<std::string> w;
                 for (std::size_t at = 0, sp;; at = sp + 1) {
                     sp = line.find(' ', at);
                     w.push_back(line.substr(at, sp - at));
                     if (sp == std::string::npos) break;
                 }
                 ASSERT_EQ(w.size(), 6u) << line;
                 w[3] = std::to_string(std::stoull(w[3]) + 1);
                 line = w[0] + " " + w[1] + " " + w[2] + " " + w[3] + " " + w[4] + " " + w[5];
             }
             files::write_text_file(record, joined(lines));
         }},
        {"a text's stored bytes changed, same length and time",
         [&] {
             // A meta text's, which the next build copies.
             std::uint64_t offset = 0;
             for (const std::string& line : lines_of(files::read_text_file(record)))
                 if (line.starts_with("text ") && line[line.rfind(' ') + 1] == 'm')
                     offset = std::stoull(line.substr(5));
             ASSERT_GT(offset, 0u);
             const auto time = fs::last_write_time(dlc);
             Bytes bytes = files::read_file(dlc);
             bytes.at(offset + 1) ^= 0x40;
             put(dlc, bytes);
             fs::last_write_time(dlc, time);
         }},
        {"record of the version before",
         [&] {
             // Its texts (without their lengths and checks) are left
             // aside; its pool files are as good as ever.
             std::vector<std::string> lines = lines_of(files::read_text_file(record));
             for (std::string& line : lines) {
                 if (line.starts_with("qvk-stored ")) line = "qvk-stored 5";
                 if (!line.starts_with("text ")) continue;
                 const std::size_t third = line.find(' ', line.find(' ', 5) + 1);
                 line = line.substr(0, third) + " " +
                        line.substr(line.rfind(' ') + 1 + (line[line.rfind(' ') + 1] == 'm'));
             }
             files::write_text_file(record, joined(lines));
             const std::optional<StoredRecord> read = load_stored_record(record, dlc);
             ASSERT_TRUE(read);
             EXPECT_FALSE(read->entries.empty());
             EXPECT_TRUE(read->texts.empty());
         }},
    };
    for (const auto& [what, change] : cases) {
        SCOPED_TRACE(what);
        fs::remove_all(out);
        MergedPack p(out, logger);
        add_a(p);
        p.build();
        ASSERT_TRUE(files::is_file(record));
        const std::string before = files::read_text_file(record);
        // What the next build copies: the pool file, checked, and the texts.
        const std::optional<StoredRecord> noted = load_stored_record(record, dlc);
        ASSERT_TRUE(noted);
        ASSERT_FALSE(noted->entries.empty());
        for (const auto& [name, e] : noted->entries) EXPECT_TRUE(e.stored_crc) << name;
        ASSERT_GT(noted->texts.size(), 2u);
        change();
        if (what.starts_with("archive replaced")) files::write_text_file(record, before);
        if (what == "texts misplaced") {
            // Bound to the archive as it now lies, or it would not be used.
            std::vector<std::string> lines = lines_of(files::read_text_file(record));
            for (std::string& line : lines)
                if (line.starts_with("archive "))
                    line = "archive " + std::to_string(fs::file_size(dlc)) + " " +
                           std::to_string(time_of(dlc));
            files::write_text_file(record, joined(lines));
        }

        PackUpdate update(p, "qk_bbbbbb", "Gun B", metas_of("B"), {}, input,
                          {{"w_pi_b.ydr", "w_pi_b_qk.ydr"}});
        update.build();
        const Bytes copied = files::read_file(update.archive());
        update.commit();
        fs::remove(record);
        p.build();
        EXPECT_EQ(copied, files::read_file(dlc));
        EXPECT_TRUE(rpf::verify_rpf_resources(dlc).empty());
        // A build made again without copies is no failure: nothing is left
        // behind for a look at it.
        EXPECT_EQ(temp_folders_left(), 0u);
    }
}

// The road of a build: the stored bytes it copies are left unread for its
// self-check, which reads them anyway and checks them there. Copied bytes
// that are not those recorded (a stored blob damaged in place, an archive
// replaced by another of the same length and time) never reach the pack:
// the archive is made again without copies, as a full build makes it. And
// without the check nothing is committed.
TEST_F(Fixture, CopiesLeftForTheSelfCheckAreCheckedByIt) {
    const fs::path dlc = out / "Quiverkit" / "dlc.rpf";
    const fs::path record = out / "Quiverkit" / "_src" / "_stored.txt";
    const Renames a = {{"w_pi_a.ydr", "w_pi_a_qk.ydr"}, {"common.ytd", "common_qk.ytd"}};
    const Renames b = {{"w_pi_b.ydr", "w_pi_b_qk.ydr"}};
    // An add as a build makes it; returns the self-check's problems.
    const auto add_checked = [&](MergedPack& p, const std::string& suffix, const std::string& tag,
                                 const Renames& renames) {
        PackUpdate update(p, suffix, "Gun " + tag, metas_of(tag), {}, input, renames);
        update.build_for_check();
        const std::vector<std::string> problems = update.check();
        update.commit();
        return problems;
    };
    const std::string inner = "x64/models/cdimages/weapons.rpf";
    const auto stored_of = [&](const std::string& name) {
        for (const rpf::StoredEntry& e : rpf::stored_entries(dlc, inner))
            if (e.name == name) return e;
        throw std::runtime_error(name + " is not in the archive");
    };
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"unchanged", [] {}},
        {"a stored blob damaged in place",
         [&] {
             // One byte of its compressed body, length and time kept.
             const rpf::StoredEntry e = stored_of("w_pi_a_qk.ydr");
             const std::int64_t time = time_of(dlc);
             files::File f(dlc, files::File::Mode::read_write);
             std::uint8_t byte = 0;
             const std::uint64_t at = e.offset + e.record.stored_size() / 2;
             f.read_at(at, &byte, 1);
             byte ^= 0x10;
             f.write_at(at, &byte, 1);
             f.close();
             set_time(dlc, time);
         }},
        {"archive replaced, same length and time",
         [&] {
             const auto size = fs::file_size(dlc);
             const std::int64_t time = time_of(dlc);
             const std::string kept = files::read_text_file(record);
             const Bytes was = files::read_file(pool() / "w_pi_a_qk.ydr");
             put(pool() / "w_pi_a_qk.ydr", rsc7(body(9)));
             MergedPack(out, logger).build();
             put(pool() / "w_pi_a_qk.ydr", was);
             files::write_text_file(record, kept);
             ASSERT_EQ(fs::file_size(dlc), size);
             set_time(dlc, time);
         }},
    };
    for (const auto& [what, change] : cases) {
        SCOPED_TRACE(what);
        fs::remove_all(out);
        {
            MergedPack p(out, logger);
            EXPECT_TRUE(add_checked(p, "qk_aaaaaa", "A", a).empty());
        }
        // The check noted what the next build may copy.
        const std::optional<StoredRecord> noted = load_stored_record(record, dlc);
        ASSERT_TRUE(noted);
        ASSERT_EQ(noted->entries.size(), 2u);
        for (const auto& [name, e] : noted->entries) EXPECT_TRUE(e.stored_digest) << name;
        change();

        MergedPack p(out, logger);
        EXPECT_TRUE(add_checked(p, "qk_bbbbbb", "B", b).empty());
        const Bytes built = files::read_file(dlc);
        fs::remove(record);
        p.build();
        EXPECT_EQ(built, files::read_file(dlc));
        EXPECT_TRUE(rpf::verify_rpf_resources(dlc).empty());
    }

    // Built for the check but never checked: the commit fails and the pack
    // stays as it was.
    const Bytes before = files::read_file(dlc);
    const std::string state = files::read_text_file(state_file());
    MergedPack p(out, logger);
    {
        PackUpdate update(p, "qk_cccccc", "Gun C", metas_of("C"), {}, input, b);
        update.build_for_check();
        // Refused before anything is written, the journal included.
        std::vector<fs::path> written;
        files::test_seam.io = [&](files::IoStep step, const fs::path& path, const fs::path&) {
            if (step == files::IoStep::write || step == files::IoStep::rename)
                written.push_back(path);
        };
        EXPECT_THROW(update.commit(), Error);
        files::test_seam.io = nullptr;
        EXPECT_TRUE(written.empty()) << written.front();
    }
    EXPECT_EQ(files::read_file(dlc), before);
    EXPECT_EQ(files::read_text_file(state_file()), state);
}

// Two colour variants of one model, of one length and one time (as from one
// zip), built one after the other under one name: the pack ships the one
// built last, though the stored-bytes record matches the first by length
// and time.
TEST_F(Fixture, AFileCopiedInAgainIsComparedByItsBytesNotItsTime) {
    const fs::path dlc = out / "Quiverkit" / "dlc.rpf";
    const Bytes red = rsc7(body(1)), blue = rsc7(body(5));
    ASSERT_EQ(red.size(), blue.size());
    const std::int64_t when = time_of(input / "w_pi_a.ydr");
    const Renames renames = {{"w_pi_a.ydr", "w_pi_a_qk.ydr"}};
    for (const Bytes* variant : {&red, &blue}) {
        put(input / "w_pi_a.ydr", *variant);
        set_time(input / "w_pi_a.ydr", when);
        MergedPack p(out, logger);
        PackUpdate update(p, "qk_aaaaaa", "Gun A", metas_of("A"), {}, input, renames);
        update.build();
        update.commit();
        EXPECT_EQ(packed_assets(dlc).at("w_pi_a_qk.ydr"), *variant);
        EXPECT_EQ(files::read_file(pool() / "w_pi_a_qk.ydr"), *variant);
    }
    // And so does every later build.
    MergedPack(out, logger).build();
    EXPECT_EQ(packed_assets(dlc).at("w_pi_a_qk.ydr"), blue);
}

// The digest records and journals hold is the same function of the bytes
// on every processor and in every version: a record written by one build
// is read by the next, on whatever machine.
TEST(StoredDigest, IsTheSameFunctionOfTheBytesEverywhere) {
    const struct {
        std::size_t size;
        std::uint64_t digest;
    } cases[] = {
        {0, 0x7297F1D32B0B859Aull},    {1, 0x2AE078B3169C031Full},    {31, 0x72E8CF94748121F9ull},
        {32, 0x169311A169BE0C68ull},   {33, 0x2EE2C0326E43E187ull},   {100, 0x65A06DEC0BD0A5ABull},
        {1000, 0xA249261D92E251C9ull}, {4099, 0xF7F3D3E26C0CF82Aull},
    };
    for (const auto& c : cases) {
        Bytes data(c.size);
        for (std::size_t i = 0; i < c.size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
        EXPECT_EQ(stored_digest(data), c.digest) << c.size;
    }
}

// A weapon re-added whose input changed only in letter case: the pool and
// weapons.rpf hold the new name alone, and the next build finds it, on a
// file system that tells case apart and on one that does not (where the
// new file lands on the old one's name).
TEST_F(Fixture, AnInputRenamedOnlyInLetterCaseReplacesItsPoolFile) {
    const fs::path dlc = out / "Quiverkit" / "dlc.rpf";
    MergedPack p(out, logger);
    p.add_weapon("qk_aaaaaa", "Gun A", metas_of("A"), {}, input,
                 {{"w_pi_a+hi.ytd", "w_pi_a_qk+hi.ytd"}});
    p.build();
    fs::remove(input / "w_pi_a+hi.ytd");
    put(input / "w_pi_a+hi.YTD", rsc7(body(7)));
    p.add_weapon("qk_aaaaaa", "Gun A", metas_of("A"), {}, input,
                 {{"w_pi_a+hi.YTD", "w_pi_a_qk+hi.YTD"}});
    std::vector<std::string> in_pool;
    for (const auto& e : fs::directory_iterator(pool()))
        in_pool.push_back(files::last_component(e.path()));
    EXPECT_EQ(in_pool, std::vector<std::string>{"w_pi_a_qk+hi.YTD"});
    EXPECT_EQ(files::read_file(pool() / "w_pi_a_qk+hi.YTD"), rsc7(body(7)));
    MergedPack again(out, logger);
    ASSERT_NO_THROW(again.build());
    const auto packed = packed_assets(dlc);
    EXPECT_EQ(names_of(packed), std::vector<std::string>{"w_pi_a_qk+hi.YTD"});
    EXPECT_EQ(packed.at("w_pi_a_qk+hi.YTD"), rsc7(body(7)));
}

// Another weapon under a weapon's name (another replace folder picked,
// the name left as it was) is named with what it is made from.
TEST_F(Fixture, ReplacingAWeaponByADifferentOneIsSaidSo) {
    const auto weapon_meta = [](const char* base, const char* model) {
        return std::string(
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CWeaponInfoBlob>\n"
                   "  <Infos><Item><Infos>\n    <Item type=\"CWeaponInfo\">\n"
                   "      <Name>") +
               base + "_QKAAAAAA</Name>\n      <Model>" + model +
               "_qkaaaaaa</Model>\n    </Item>\n  </Infos></Item></Infos>\n</CWeaponInfoBlob>\n";
    };
    const auto metas = [&](const char* base, const char* model) {
        Metas m = metas_of("A");
        m.set("weapon.meta", weapon_meta(base, model));
        return m;
    };
    MergedPack p(out, logger);
    p.add_weapon("qk_aaaaaa", "Old Name", metas("WEAPON_PISTOL", "w_pi_pistol"), {}, input, {});
    lines.clear();
    p.add_weapon("qk_aaaaaa", "Old Name", metas("WEAPON_PISTOL", "w_pi_pistol"), {}, input, {});
    EXPECT_EQ(lines.size(), 1u);  // the same weapon again: no word
    lines.clear();
    p.add_weapon("qk_aaaaaa", "Old Name", metas("WEAPON_SMG", "w_sb_smg"), {}, input, {});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "[!] Replacing 'Old Name' (base WEAPON_PISTOL, model w_pi_pistol) with a different "
              "weapon: base WEAPON_SMG, model w_sb_smg.");
    lines.clear();
    p.add_weapon("qk_aaaaaa", "Old Name", metas("WEAPON_SMG", "w_sb_smg_blue"), {}, input, {});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "[!] Replacing 'Old Name' (base WEAPON_SMG, model w_sb_smg) with a different "
              "weapon: base WEAPON_SMG, model w_sb_smg_blue.");
    // A stored text that says nothing of the kind (edited by hand): no word.
    lines.clear();
    p.add_weapon("qk_aaaaaa", "Old Name", metas_of("A"), {}, input, {});
    p.add_weapon("qk_aaaaaa", "Old Name", metas("WEAPON_SMG", "w_sb_smg"), {}, input, {});
    EXPECT_EQ(lines.size(), 2u);
}

}  // namespace
}  // namespace qvk::merge

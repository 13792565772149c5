// Whole builds into the shared pack, end to end: weapons collected and
// replaced, a fresh start when the game lost its copy, the self-check.

#include "app/pipeline.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "analysis/naming.hpp"
#include "app/pipeline_fixtures.hpp"
#include "archive/rpf.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"
#include "util/json.hpp"
#include "util/locked_folder.hpp"
#include "util/text.hpp"

namespace qvk::pipeline {
namespace {

using namespace testing;

// The lines of one shared-pack build from the weapon hash on.
Lines merged_tail(const Lines& lines, std::size_t weapons, const fs::path& out) {
    Lines tail;
    const long from = find_prefix(lines, "WEAPON hash: ");
    if (from < 0) return tail;
    tail.assign(lines.begin() + from + 1, lines.end());
    const fs::path dlc = out / "Quiverkit" / "dlc.rpf";
    const Lines want = {
        "Packed 'Quiverkit' into a single dlc.rpf (" + std::to_string(fs::file_size(dlc)) +
            " bytes, " + std::to_string(weapons) + " weapon(s)).",
        "Self-checking RPF resources\u2026",
        "Self-check passed: all resources unpack to their flagged size \u2014 ready to install.",
        "output: " + files::path_text(out / "Quiverkit"),
    };
    EXPECT_EQ(tail, want);
    return tail;
}

TEST_F(PipelineTest, SharedPackCollectsWeaponsAndReplacesOneBySuffix) {
    BuildOptions a = options("Alpha Gun");
    a.merge_pack = true;
    a.pack_rpf = false;  // the shared pack is packed whatever this says
    const std::optional<Json> first = build_addon(input, out, a);
    ASSERT_TRUE(first);
    merged_tail(lines, 1, out);
    EXPECT_EQ(keys(*first), (std::vector<std::string>{"root", "dlc_rpf", "packed", "merged",
                                                      "assets", "weapons_in_pack", "manifest"}));
    const std::string alpha = naming::Namer("Alpha Gun").suffix();
    const std::string bravo = naming::Namer("Bravo Gun").suffix();
    EXPECT_EQ(first->at("root"), files::path_text(out / "Quiverkit"));
    EXPECT_EQ(first->at("dlc_rpf"), files::path_text(out / "Quiverkit" / "dlc.rpf"));
    EXPECT_EQ(first->at("packed"), true);
    EXPECT_EQ(first->at("merged"), true);
    EXPECT_EQ(first->at("assets"), Json::array());
    EXPECT_EQ(first->at("weapons_in_pack"), Json::array({alpha}));
    EXPECT_EQ(json::dump_one_line(first->at("manifest")),
              "{\"folder\": \"Quiverkit\", \"weapons\": [\"" + alpha + "\"]}");

    lines.clear();
    BuildOptions b = options("Bravo Gun");
    b.merge_pack = true;
    const std::optional<Json> second = build_addon(input, out, b);
    ASSERT_TRUE(second);
    merged_tail(lines, 2, out);
    EXPECT_EQ(second->at("weapons_in_pack"), Json::array({alpha, bravo}));

    lines.clear();
    ASSERT_TRUE(build_addon(input, out, a));
    merged_tail(lines, 2, out);
    EXPECT_TRUE(rpf::verify_rpf_resources(out / "Quiverkit" / "dlc.rpf").empty());
    EXPECT_EQ(find_prefix(lines, "Installed 'Quiverkit' pack not found"), -1);
}

TEST_F(PipelineTest, SharedPackStartsAfreshWhenTheGameLostItsCopy) {
    BuildOptions a = options("Alpha Gun");
    a.merge_pack = true;
    ASSERT_TRUE(build_addon(input, out, a));  // staged, never installed

    lines.clear();
    BuildOptions b = options("Bravo Gun");
    b.merge_pack = true;
    b.pack_rpf = false;  // accepted: the shared pack is packed anyway
    b.install_game_dir = game;
    const std::optional<Json> second = build_addon(input, out, b);
    ASSERT_TRUE(second);
    EXPECT_TRUE(contains(lines, "Installed 'Quiverkit' pack not found in the game (" +
                                    files::path_text(installed("Quiverkit")) +
                                    ") \u2014 starting a fresh pack instead of extending the "
                                    "previously staged one."));
    const std::string bravo = naming::Namer("Bravo Gun").suffix();
    EXPECT_EQ(second->at("weapons_in_pack"), Json::array({bravo}));
    EXPECT_EQ(keys(*second).back(), "installed_to");
    EXPECT_EQ(second->at("installed_to"), files::path_text(game));
    EXPECT_EQ(files::read_file(installed("Quiverkit")),
              files::read_file(out / "Quiverkit" / "dlc.rpf"));
    EXPECT_NE(files::read_text_file(dlclist()).find("<Item>dlcpacks:/Quiverkit/</Item>"),
              std::string::npos);
    const long output = find_prefix(lines, "output: ");
    ASSERT_GE(output, 0);
    EXPECT_EQ(lines[output + 1], "Installing into game: " + files::path_text(game));

    // Installed now: the next build extends the staged pack.
    lines.clear();
    a.install_game_dir = game;
    const std::optional<Json> third = build_addon(input, out, a);
    ASSERT_TRUE(third);
    EXPECT_EQ(find_prefix(lines, "Installed 'Quiverkit' pack not found"), -1);
    EXPECT_EQ(third->at("weapons_in_pack").size(), 2u);
}

TEST_F(PipelineTest, SharedPackStartsAfreshEvenWhenPartOfTheStagedPackWillNotGo) {
    BuildOptions a = options("Alpha Gun");
    a.merge_pack = true;
    ASSERT_TRUE(build_addon(input, out, a));  // staged, never installed
    put(out / "Quiverkit" / "stale.txt", as_bytes("old"));
    // Many entries beside the one that will not go, so that some lie after
    // it in any listing order.
    for (int i = 0; i < 20; ++i)
        put(out / "Quiverkit" / "_src" / "assets" / ("stale" + std::to_string(i) + ".ydr"),
            as_bytes("old"));
    const qvk::testing::LockedFolder lock(out / "Quiverkit" / "_src" / "held");
    if (!lock.locked()) GTEST_SKIP() << "no way to make a file undeletable here";

    lines.clear();
    BuildOptions b = options("Bravo Gun");
    b.merge_pack = true;
    b.install_game_dir = game;
    const std::optional<Json> result = build_addon(input, out, b);
    ASSERT_TRUE(result);
    EXPECT_NE(find_prefix(lines, "Installed 'Quiverkit' pack not found in the game ("), -1);
    EXPECT_EQ(result->at("weapons_in_pack"), Json::array({naming::Namer("Bravo Gun").suffix()}));
    EXPECT_FALSE(fs::exists(out / "Quiverkit" / "stale.txt"));
    for (int i = 0; i < 20; ++i)
        EXPECT_FALSE(fs::exists(out / "Quiverkit" / "_src" / "assets" /
                                ("stale" + std::to_string(i) + ".ydr")));
    EXPECT_TRUE(fs::exists(out / "Quiverkit" / "_src" / "held" / "probe"));
}

TEST_F(PipelineTest, SharedPackWithACorruptResourceIsNotInstalled) {
    put(input / "w_pi_pistol.ydr", resource(600, 1));
    BuildOptions o = options();
    o.merge_pack = true;
    o.install_game_dir = game;
    try {
        build_addon(input, out, o);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "dlc.rpf check failed: 1 resources are corrupt.\nThe replace folder's file " +
                      files::path_text(input / "w_pi_pistol.ydr") +
                      " is damaged or cut short: export it again from the modelling tool, or "
                      "download the mod again, then build again.");
    }
    const long failed = find_prefix(lines, "[!] Check FAILED");
    ASSERT_GE(failed, 0);
    ASSERT_EQ(static_cast<long>(lines.size()), failed + 3);
    EXPECT_EQ(lines[failed], "[!] Check FAILED \u2014 1 problem resources:");
    EXPECT_TRUE(lines[failed + 1].starts_with("    \u2717 ")) << lines[failed + 1];
    // The "Merged into" line came before the check: the log says it did not happen.
    EXPECT_LT(find_prefix(lines, "Merged into 'Quiverkit': "), failed);
    EXPECT_EQ(lines[failed + 2],
              "[!] Nothing was merged: the 'Quiverkit' pack was left as it was.");
    EXPECT_FALSE(fs::exists(installed("Quiverkit")));
    // Nothing was staged before, so nothing was thrown away.
    EXPECT_EQ(find_prefix(lines, "Installed 'Quiverkit' pack not found"), -1);
    EXPECT_EQ(files::read_text_file(dlclist()), DLCLIST);
}

// The suffixes in the state embedded in a shared pack's archive, in order.
// Another weapon of the state `model` (the weapon `first`), under
// `suffix`: its files renamed, no assets of its own.
Json weapon_like(const Json& model, const std::string& first, const std::string& suffix) {
    Json w = model;
    w["assets"] = Json::array();
    for (auto& f : w["files"]) {
        std::string name = f["name"].get<std::string>();
        name.replace(name.find(first), first.size(), suffix);
        f["name"] = name;
    }
    return w;
}

std::vector<std::string> weapons_in(const fs::path& dlc_rpf) {
    if (!fs::exists(dlc_rpf)) return {};
    std::vector<std::string> out;
    const Json state = json::parse(to_string(rpf::read_rpf_inner_file(dlc_rpf, "_pack.json")));
    for (const auto& item : state.at("weapons").items()) out.push_back(item.key());
    return out;
}

std::vector<std::string> suffixes(std::initializer_list<const char*> names) {
    std::vector<std::string> out;
    for (const char* n : names) out.push_back(naming::Namer(n).suffix());
    return out;
}

// Every file under `root` with its bytes.
std::map<std::string, Bytes> snapshot(const fs::path& root) {
    std::map<std::string, Bytes> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out[e.path().lexically_relative(root).string()] = files::read_file(e.path());
    return out;
}

// A player build puts the game's own pack first: whatever the staging
// folder went through, the weapons a game holds stay in it.
TEST_F(PipelineTest, SharedPackExtendsThePackTheGameHolds) {
    const fs::path game_b = dir.path() / "game_b";
    const fs::path broken = dir.path() / "broken";  // has mods, no pack list
    files::create_folders(broken / "mods");
    struct Step {
        const char* name;
        const fs::path* game;
        bool delete_staging_first = false;
        bool fails = false;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::string> in_a, in_b, staged;
        const char* last_line_start;    // a line of the last build, or null
        const char* dropped = nullptr;  // the weapon the restore drops, if any
    };
    const std::vector<Case> cases = {
        {"another game between",
         {{"Alpha", &game}, {"Bravo", &game}, {"Charlie", &game_b}, {"Delta", &game}},
         suffixes({"Alpha", "Bravo", "Delta"}),
         suffixes({"Charlie"}),
         suffixes({"Alpha", "Bravo", "Delta"}),
         "Restored the staged 'Quiverkit' pack from the game's installed copy (",
         "Charlie"},
        {"a failed install between",
         {{"Alpha", &game}, {"Bravo", &game}, {"Charlie", &broken, false, true}, {"Delta", &game}},
         suffixes({"Alpha", "Bravo", "Delta"}),
         {},
         suffixes({"Alpha", "Bravo", "Delta"}),
         "Restored the staged 'Quiverkit' pack from the game's installed copy (",
         "Charlie"},
        {"staging deleted by hand",
         {{"Alpha", &game}, {"Bravo", &game}, {"Charlie", &game, true}},
         suffixes({"Alpha", "Bravo", "Charlie"}),
         {},
         suffixes({"Alpha", "Bravo", "Charlie"}),
         "Restored the staged 'Quiverkit' pack from the game's installed copy ("},
        {"same game throughout",
         {{"Alpha", &game}, {"Bravo", &game}, {"Alpha", &game}},
         suffixes({"Alpha", "Bravo"}),
         {},
         suffixes({"Alpha", "Bravo"}),
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out);
        fs::remove_all(game / "mods" / "update" / "x64");
        fs::remove_all(game_b);
        put(game_b / "mods" / "update" / "update.rpf" / "common" / "data" / "dlclist.xml",
            as_bytes(DLCLIST));
        for (const auto& step : c.steps) {
            lines.clear();
            if (step.delete_staging_first) fs::remove_all(out / "Quiverkit");
            BuildOptions o = options(step.name);
            o.merge_pack = true;
            o.install_game_dir = *step.game;
            if (step.fails) {
                EXPECT_THROW(build_addon(input, out, o), NotFoundError);
            } else {
                ASSERT_TRUE(build_addon(input, out, o));
            }
        }
        EXPECT_EQ(weapons_in(installed("Quiverkit")), c.in_a);
        EXPECT_EQ(
            weapons_in(game_b / "mods" / "update" / "x64" / "dlcpacks" / "Quiverkit" / "dlc.rpf"),
            c.in_b);
        EXPECT_EQ(weapons_in(out / "Quiverkit" / "dlc.rpf"), c.staged);
        EXPECT_EQ(keys(json::parse(files::read_text_file(out / "Quiverkit" / "_src" / "_pack.json"))
                           .at("weapons")),
                  c.staged);
        EXPECT_EQ(files::read_file(installed("Quiverkit")),
                  files::read_file(out / "Quiverkit" / "dlc.rpf"));
        EXPECT_TRUE(rpf::verify_rpf_resources(installed("Quiverkit")).empty());
        if (c.last_line_start) {
            const long restored = find_prefix(lines, c.last_line_start);
            ASSERT_NE(restored, -1);
            // The line names the weapon it drops.
            const std::string& line = lines[restored];
            if (c.dropped) {
                EXPECT_TRUE(line.ends_with(
                    " Dropped from the staged copy, as the game's copy lacks them: '" +
                    std::string(c.dropped) + "' (" + naming::Namer(c.dropped).suffix() + ")."))
                    << line;
            } else {
                EXPECT_TRUE(line.ends_with("; the staged copy was missing.")) << line;
            }
        } else {
            EXPECT_EQ(find_prefix(lines, "Restored the staged"), -1);
        }
        // Nothing of the restore is left beside the staged pack, nor the
        // lock file that keeps other windows out of it (the per-user folder
        // holds that).
        EXPECT_EQ(snapshot(out).size(), snapshot(out / "Quiverkit").size());
        EXPECT_FALSE(fs::exists(out / ".Quiverkit.lock"));
    }
}

TEST_F(PipelineTest, SharedPackNeverInstallsAPackThatDropsAWeaponOfTheGame) {
    BuildOptions a = options("Alpha");
    a.merge_pack = true;
    a.install_game_dir = game;
    ASSERT_TRUE(build_addon(input, out, a));
    const fs::path state = out / "Quiverkit" / "_src" / "_pack.json";
    const Bytes alpha_only = files::read_file(state);
    BuildOptions b = options("Bravo");
    b.merge_pack = true;
    b.install_game_dir = game;
    ASSERT_TRUE(build_addon(input, out, b));

    // The state file lost Bravo while the staged archive still matches the
    // game's: the next build would install a pack without Bravo.
    files::write_file(state, alpha_only);
    const auto staged_before = snapshot(out);
    const Bytes installed_before = files::read_file(installed("Quiverkit"));
    BuildOptions c = options("Charlie");
    c.merge_pack = true;
    c.install_game_dir = game;
    try {
        build_addon(input, out, c);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "The new 'Quiverkit' pack lacks 'Bravo' (" + naming::Namer("Bravo").suffix() +
                      ") of the pack installed in " + files::path_text(game) +
                      "; nothing was changed.\nDelete the staged pack " +
                      files::path_text(out / "Quiverkit") +
                      " so that the next build restores it from the game.");
    }
    EXPECT_EQ(files::read_file(installed("Quiverkit")), installed_before);
    EXPECT_EQ(snapshot(out), staged_before);

    // As the message says: the staging goes, the game's pack comes back.
    fs::remove_all(out / "Quiverkit");
    ASSERT_TRUE(build_addon(input, out, c));
    EXPECT_EQ(weapons_in(installed("Quiverkit")), suffixes({"Alpha", "Bravo", "Charlie"}));

    // A game's pack that cannot be read is never replaced.
    files::write_file(installed("Quiverkit"), as_bytes("not an archive"));
    const auto staged_now = snapshot(out);
    BuildOptions d = options("Delta");
    d.merge_pack = true;
    d.install_game_dir = game;
    try {
        build_addon(input, out, d);
        FAIL() << "no error";
    } catch (const InvalidDataError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with(files::path_text(installed("Quiverkit")) +
                                                      ": the game's 'Quiverkit' pack cannot be "
                                                      "read ("))
            << e.what();
    }
    EXPECT_EQ(to_string(files::read_file(installed("Quiverkit"))), "not an archive");
    EXPECT_EQ(snapshot(out), staged_now);
}

// Adding, building and the self-check are one change: a build that fails
// anywhere leaves the state file, the pool and dlc.rpf as they were, so
// the next good weapon builds.
TEST_F(PipelineTest, FailedSharedBuildLeavesThePackAsItWas) {
    struct Case {
        const char* what;
        Bytes model;
    };
    const std::vector<Case> cases = {
        {"a corrupt resource (self-check)", resource(600, 9)},
        {"a model that is not RSC7 (writer)", to_bytes("not a resource at all")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out);
        BuildOptions a = options("Alpha");
        a.merge_pack = true;
        ASSERT_TRUE(build_addon(input, out, a));
        const auto before = snapshot(out);

        const fs::path bad = dir.path() / "bad";
        fs::remove_all(bad);
        fs::copy(input, bad);
        files::write_file(bad / "w_pi_pistol.ydr", c.model);
        BuildOptions b = options("Bravo");
        b.merge_pack = true;
        lines.clear();
        EXPECT_ANY_THROW(build_addon(bad, out, b));
        EXPECT_EQ(snapshot(out), before);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "[!] Nothing was merged: the 'Quiverkit' pack was left as it was.");

        BuildOptions ch = options("Charlie");
        ch.merge_pack = true;
        const std::optional<Json> r = build_addon(input, out, ch);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->at("weapons_in_pack"), Json(suffixes({"Alpha", "Charlie"})));
    }
}

// The first add that fails leaves no pack folder behind, in the output
// folder or the staging folder.
TEST_F(PipelineTest, FailedFirstSharedAddLeavesNoFolders) {
    const fs::path bad = dir.path() / "bad";
    fs::copy(input, bad);
    files::write_file(bad / "w_pi_pistol.ydr", to_bytes("not a resource at all"));
    for (const bool player : {false, true}) {
        SCOPED_TRACE(player ? "player" : "modder");
        fs::remove_all(out);
        put(out / "notes.txt", as_bytes(std::string("mine")));
        const auto before = tree_of(out);
        BuildOptions o = options("Alpha");
        o.merge_pack = true;
        if (player) o.install_game_dir = game;
        EXPECT_ANY_THROW(build_addon(bad, out, o));
        EXPECT_EQ(tree_of(out), before);
        EXPECT_FALSE(fs::exists(installed("Quiverkit")));
    }
}

// The pool is one folder and the game's file system ignores letter case, so
// two inputs that differ only in case would leave one weapon without a file.
TEST_F(PipelineTest, SharedPackRefusesInputsDifferingOnlyInLetterCase) {
    BuildOptions a = options("Alpha");
    a.merge_pack = true;
    ASSERT_TRUE(build_addon(input, out, a));
    const auto before = snapshot(out);

    const fs::path twin = dir.path() / "twin";
    fs::copy(input, twin);
    files::write_file(twin / "W_PI_PISTOL.ydr", resource(512, 7));
    if (fs::equivalent(twin / "W_PI_PISTOL.ydr", twin / "w_pi_pistol.ydr"))
        GTEST_SKIP() << "this file system ignores letter case: one folder holds no such twins";
    BuildOptions b = options("Bravo");
    b.merge_pack = true;
    try {
        build_addon(twin, out, b);
        ADD_FAILURE() << "no error";
    } catch (const InvalidDataError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("'W_PI_PISTOL.ydr'"), std::string::npos) << what;
        EXPECT_NE(what.find("'w_pi_pistol.ydr'"), std::string::npos) << what;
        EXPECT_NE(what.find("differ only in letter case"), std::string::npos) << what;
    }
    EXPECT_EQ(snapshot(out), before);
}

// The texture entry weapons.rpf of a pack's archive holds.
Bytes packed_texture(const fs::path& dlc_rpf) {
    for (const auto& r : rpf::read_rpf_tree(dlc_rpf)) {
        if (r.path != "x64/models/cdimages/weapons.rpf") continue;
        files::TempDir t;
        files::write_file(t.path() / "w.rpf", r.data);
        for (auto& f : rpf::read_rpf(t.path() / "w.rpf"))
            if (text::to_lower(f.name).ends_with(".ytd")) return f.data;
    }
    return {};
}

// Two colour variants of one weapon, extracted from one zip (same length,
// same time), built one after the other under one name: the pack, and the
// game, get the one built last.
TEST_F(PipelineTest, SharedPackShipsTheVariantBuiltLast) {
    const fs::path red = dir.path() / "red", blue = dir.path() / "blue";
    fs::copy(input, red);
    fs::copy(input, blue);
    const Bytes red_ytd = resource(512, 20), blue_ytd = resource(512, 40);
    files::write_file(red / "w_pi_pistol.ytd", red_ytd);
    files::write_file(blue / "w_pi_pistol.ytd", blue_ytd);
    const files::FileTimes when =
        files::File(red / "w_pi_pistol.ytd", files::File::Mode::read).times();
    files::File(blue / "w_pi_pistol.ytd", files::File::Mode::read_write).set_times(when);

    BuildOptions o = options("Test Gun");
    o.merge_pack = true;
    o.install_game_dir = game;
    ASSERT_TRUE(build_addon(red, out, o));
    EXPECT_EQ(packed_texture(installed("Quiverkit")), red_ytd);
    ASSERT_TRUE(build_addon(blue, out, o));
    EXPECT_TRUE(contains(lines,
                         "Self-check passed: all resources unpack to their flagged size "
                         "\u2014 ready to install."));
    EXPECT_EQ(packed_texture(out / "Quiverkit" / "dlc.rpf"), blue_ytd);
    EXPECT_EQ(packed_texture(installed("Quiverkit")), blue_ytd);
}

// A weapon whose input changed only in letter case, built again: the pool
// and weapons.rpf hold the new name alone, and the next build finds every
// file (where the file system ignores case, the new file lands on the old
// one's name).
TEST_F(PipelineTest, SharedPackFollowsAnInputRenamedOnlyInLetterCase) {
    BuildOptions a = options("Alpha");
    a.merge_pack = true;
    ASSERT_TRUE(build_addon(input, out, a));
    const fs::path renamed = dir.path() / "renamed";
    fs::copy(input, renamed);
    fs::remove(renamed / "w_pi_pistol.ytd");
    files::write_file(renamed / "w_pi_pistol.YTD", resource(512, 30));
    ASSERT_TRUE(build_addon(renamed, out, a));

    const fs::path pool = out / "Quiverkit" / "_src" / "assets";
    std::vector<std::string> textures;
    for (const auto& e : fs::directory_iterator(pool)) {
        const std::string name = files::last_component(e.path());
        if (text::to_lower(name).ends_with(".ytd")) textures.push_back(name);
    }
    ASSERT_EQ(textures.size(), 1u);
    EXPECT_TRUE(textures[0].ends_with(".YTD")) << textures[0];
    EXPECT_EQ(files::read_file(pool / files::path_from_text(textures[0])), resource(512, 30));

    BuildOptions b = options("Bravo");
    b.merge_pack = true;
    ASSERT_TRUE(build_addon(input, out, b));
    // Alpha's textures in weapons.rpf: its model names end in its tag.
    const std::string tag = "_qk" + naming::Namer("Alpha").suffix().substr(3) + ".";
    std::vector<std::string> packed;
    for (const auto& r : rpf::read_rpf_tree(out / "Quiverkit" / "dlc.rpf")) {
        if (r.path != "x64/models/cdimages/weapons.rpf") continue;
        files::TempDir t;
        files::write_file(t.path() / "w.rpf", r.data);
        for (const auto& f : rpf::read_rpf(t.path() / "w.rpf"))
            if (text::to_lower(f.name).ends_with(".ytd") && f.name.find(tag) != std::string::npos)
                packed.push_back(f.name);
    }
    EXPECT_EQ(packed, textures);
}

// A second weapon's folder built under the first one's name takes its
// place in the shop: the log says which weapon goes and what comes.
TEST_F(PipelineTest, SharedPackSaysWhenADifferentWeaponTakesAWeaponsPlace) {
    BuildOptions o = options("Test Gun");
    o.merge_pack = true;
    ASSERT_TRUE(build_addon(input, out, o));
    const fs::path smg = dir.path() / "smg";
    put(smg / "w_sb_smg.ydr", resource(512, 5));
    put(smg / "w_sb_smg.ytd", resource(512, 6));
    lines.clear();
    o.replace = true;  // asked first, and allowed
    ASSERT_TRUE(build_addon(smg, out, o));
    const std::string warning =
        "[!] Replacing 'Test Gun' (base WEAPON_PISTOL, model w_pi_pistol) with a different "
        "weapon: base WEAPON_SMG, model w_sb_smg.";
    const long at = find_prefix(lines, "[!] Replacing ");
    ASSERT_NE(at, -1);
    EXPECT_EQ(lines[at], warning);
    EXPECT_EQ(find_prefix(lines, "Merged into 'Quiverkit': "), at + 1);
    // The same weapon again: no such line.
    lines.clear();
    ASSERT_TRUE(build_addon(smg, out, o));
    EXPECT_EQ(find_prefix(lines, "[!] Replacing "), -1);
}

// The archive's name table reaches only 16-bit offsets: a weapon the
// shared pack has no room for is refused before anything changes, saying
// how many it holds.
TEST_F(PipelineTest, AFullSharedPackRefusesAnotherWeaponInWords) {
    BuildOptions o = options("Test Gun");
    o.merge_pack = true;
    ASSERT_TRUE(build_addon(input, out, o));
    // Weapons without assets, under names like every weapon's, fill it up.
    const fs::path state = out / "Quiverkit" / "_src" / "_pack.json";
    Json pack = json::parse(files::read_text_file(state));
    const std::string first = naming::Namer("Test Gun").suffix();
    const Json model = pack["weapons"][first];
    for (int i = 1; pack["weapons"].size() < 372; ++i) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "qk_%06x", i);
        Json w = weapon_like(model, first, suffix);
        pack["weapons"][suffix] = w;
    }
    files::write_text_file(state, json::dump_indented(pack));
    const std::string before = test::slurp(state);
    const std::string archive = test::slurp(out / "Quiverkit" / "dlc.rpf");

    o.name = "Another Gun";
    EXPECT_EQ(failure_of(input, out, o),
              "The shared pack 'Quiverkit' is full at 372 weapons: its archive has no room for "
              "the names of another weapon's files.\nBuild this weapon as a standalone pack.");
    EXPECT_EQ(test::slurp(state), before);
    EXPECT_EQ(test::slurp(out / "Quiverkit" / "dlc.rpf"), archive);
    EXPECT_FALSE(fs::exists(out / "Quiverkit" / "_src" / ".incoming"));
}

// The asset archive inside the pack has a name table of its own: a pack
// whose weapons bring many or long asset names fills it before the outer
// one, and is refused in the same words, before anything changes.
TEST_F(PipelineTest, AFullAssetArchiveRefusesAnotherWeaponInWords) {
    BuildOptions o = options("Test Gun");
    o.merge_pack = true;
    ASSERT_TRUE(build_addon(input, out, o));
    const fs::path pack_dir = out / "Quiverkit";
    const fs::path state = pack_dir / "_src" / "_pack.json";
    Json pack = json::parse(files::read_text_file(state));
    const std::string first = naming::Namer("Test Gun").suffix();
    const Json model = pack["weapons"][first];
    // The table: the root's empty name, then each pool name and its NUL.
    std::size_t table = 1;
    for (const auto& a : model["assets"]) table += a.get<std::string>().size() + 1;
    // Weapons of 31 long asset names each, their files in the pool, fill
    // it to 10 bytes short of its reach: any asset of another weapon
    // overflows it.
    constexpr std::size_t REACH = 65536;
    for (int i = 1; table < REACH - 10; ++i) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "qk_%06x", i);
        Json w = weapon_like(model, first, suffix);
        for (int k = 0; k < 31 && table < REACH - 10; ++k) {
            std::string name = "w_pi_filler_" + std::string(suffix) + "_" + std::to_string(k) +
                               "_a_texture_with_a_long_name.ytd";
            if (REACH - 10 - table < name.size() + 1 + 60)
                name = std::string(REACH - 10 - table - 1 - 4, 'x') + ".ytd";
            table += name.size() + 1;
            w["assets"].push_back(name);
            put(pack_dir / "_src" / "assets" / name, resource(512, 7));
        }
        pack["weapons"][suffix] = w;
    }
    ASSERT_EQ(table, REACH - 10);
    const std::size_t held = pack["weapons"].size();
    files::write_text_file(state, json::dump_indented(pack));
    const auto before = tree_of(pack_dir);

    o.name = "Another Gun";
    EXPECT_EQ(failure_of(input, out, o),
              "The shared pack 'Quiverkit' is full at " + std::to_string(held) +
                  " weapons: its archive has no room for the names of another weapon's "
                  "files.\nBuild this weapon as a standalone pack.");
    EXPECT_EQ(tree_of(pack_dir), before);
}

}  // namespace
}  // namespace qvk::pipeline

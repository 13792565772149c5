// Whole builds into the shared pack, end to end: weapons collected and
// replaced, a fresh start when the game lost its copy, the self-check.

#include "app/pipeline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/naming.hpp"
#include "app/pipeline_fixtures.hpp"
#include "archive/rpf.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/locked_folder.hpp"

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
    const std::string alpha = naming::Namer("Alpha Gun").suffix;
    const std::string bravo = naming::Namer("Bravo Gun").suffix;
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
    const std::string bravo = naming::Namer("Bravo Gun").suffix;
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
    EXPECT_EQ(result->at("weapons_in_pack"), Json::array({naming::Namer("Bravo Gun").suffix}));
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
        EXPECT_STREQ(e.what(), "dlc.rpf check failed: 1 resources are corrupt.");
    }
    const long failed = find_prefix(lines, "[!] Check FAILED");
    ASSERT_GE(failed, 0);
    ASSERT_EQ(static_cast<long>(lines.size()), failed + 2);
    EXPECT_EQ(lines[failed], "[!] Check FAILED \u2014 1 problem resources:");
    EXPECT_TRUE(lines[failed + 1].starts_with("    \u2717 ")) << lines[failed + 1];
    EXPECT_FALSE(fs::exists(installed("Quiverkit")));
    // Nothing was staged before, so nothing was thrown away.
    EXPECT_EQ(find_prefix(lines, "Installed 'Quiverkit' pack not found"), -1);
    EXPECT_EQ(files::read_text_file(dlclist()), DLCLIST);
}

}  // namespace
}  // namespace qvk::pipeline

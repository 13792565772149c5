// Builds that would put another weapon in the place of one a pack already
// holds under the same name: refused, naming both, until the user allows
// it; the same weapon built again goes through.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/naming.hpp"
#include "app/pipeline.hpp"
#include "app/pipeline_fixtures.hpp"
#include "archive/rpf.hpp"
#include "pack/replacement.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace qvk::pipeline {
namespace {

using namespace testing;
using replacement::ReplaceRefused;

class ReplaceTest : public PipelineTest {
protected:
    void SetUp() override {
        PipelineTest::SetUp();
        smg = dir.path() / "smg \u0436";
        put(smg / "w_sb_smg.ydr", resource(512, 5));
        put(smg / "w_sb_smg.ytd", resource(512, 6));
    }

    // The weapon meta of the weapon named `name` in the archive `dlc_rpf`.
    static std::string weapon_meta(const fs::path& dlc_rpf, const std::string& name) {
        return to_string(rpf::read_rpf_inner_file(
            dlc_rpf, "common/data/ai/weapon_" + naming::Namer(name).suffix() + ".meta"));
    }

    fs::path smg;
};

struct Road {
    const char* what;
    bool merge;
    bool packed;
    bool player;  // installed into the game, the staging folder emptied between builds
};

// A weapon meta the replacement question read is not parsed again by the
// add: the readings give what reading it afresh gives, for every text and
// namespace, asked in any order and again.
TEST(MetaReadings, GiveWhatAFreshReadingGives) {
    const auto meta = [](const std::string& name, const std::string& model) {
        return "<CWeaponInfoBlob><Infos><Item type=\"CWeaponInfo\"><Name>" + name +
               "</Name><Model>" + model + "</Model></Item></Infos></CWeaponInfoBlob>";
    };
    const std::string pistol = meta("WEAPON_PISTOL_QK1A2B3C", "w_pi_pistol_qk1a2b3c");
    const std::string smg = meta("WEAPON_SMG_QK1A2B3C", "w_sb_smg_qk1a2b3c");
    const std::pair<std::string, std::string> asked[] = {
        {pistol, "qk_1a2b3c"}, {smg, "qk_1a2b3c"},           {pistol, "qk_1a2b3c"},
        {pistol, "qk_999999"}, {"<not a meta", "qk_1a2b3c"}, {smg, "qk_1a2b3c"},
    };
    replacement::MetaReadings readings;
    for (const auto& [text, suffix] : asked) {
        SCOPED_TRACE(text + " " + suffix);
        const auto fresh = replacement::facts_of_meta(text, suffix);
        const auto read = readings.facts(text, suffix);
        ASSERT_EQ(read.has_value(), fresh.has_value());
        if (!fresh) continue;
        EXPECT_EQ(read->base, fresh->base);
        EXPECT_EQ(read->model, fresh->model);
    }
    EXPECT_EQ(readings.facts(pistol, "qk_1a2b3c")->base, "WEAPON_PISTOL");
}

TEST_F(ReplaceTest, AnotherWeaponUnderAUsedNameIsRefusedUntilTheUserAllowsIt) {
    const std::vector<Road> roads = {
        {"standalone, packed", false, true, false},
        {"standalone, loose", false, false, false},
        {"shared", true, true, false},
        {"standalone, in the game", false, true, true},
        {"shared, in the game", true, true, true},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        fs::remove_all(out);
        fs::remove_all(game / "mods" / "update" / "x64");
        put(dlclist(), as_bytes(DLCLIST));
        BuildOptions o = options("Test Gun");
        o.merge_pack = road.merge;
        o.pack_rpf = road.packed;
        if (road.player) o.install_game_dir = game;
        ASSERT_TRUE(build_addon(input, out, o));
        // The game's copy is what a player's build replaces.
        if (road.player) fs::remove_all(out);
        const auto out_before = tree_of(dir.path() / "out");
        const auto game_before = tree_of(game);

        o.name = "test-gun";  // the same names, another display name
        try {
            build_addon(smg, out, o);
            ADD_FAILURE() << "no refusal";
        } catch (const ReplaceRefused& e) {
            EXPECT_EQ(e.pack(), road.merge ? "Quiverkit" : "test_gun");
            EXPECT_EQ(e.existing().name, "Test Gun");
            EXPECT_EQ(e.existing().base, "WEAPON_PISTOL");
            EXPECT_EQ(e.existing().model, "w_pi_pistol");
            EXPECT_EQ(e.incoming().name, "test-gun");
            EXPECT_EQ(e.incoming().base, "WEAPON_SMG");
            EXPECT_EQ(e.incoming().model, "w_sb_smg");
            const std::string m = e.what();
            EXPECT_NE(m.find("'Test Gun' (base WEAPON_PISTOL, model w_pi_pistol)"),
                      std::string::npos)
                << m;
            EXPECT_NE(m.find("'test-gun' (base WEAPON_SMG, model w_sb_smg) would replace it"),
                      std::string::npos)
                << m;
            EXPECT_NE(m.find("\nTo keep both, build this weapon under another name"),
                      std::string::npos)
                << m;
        }
        EXPECT_EQ(tree_of(dir.path() / "out"), out_before);
        EXPECT_EQ(tree_of(game), game_before);

        lines.clear();
        o.replace = true;
        ASSERT_TRUE(build_addon(smg, out, o));
        EXPECT_TRUE(
            contains(lines,
                     "[!] Replacing 'Test Gun' (base WEAPON_PISTOL, model w_pi_pistol) with "
                     "a different weapon: base WEAPON_SMG, model w_sb_smg."));
        const std::string pack = road.merge ? "Quiverkit" : "test_gun";
        const std::string meta =
            road.packed
                ? weapon_meta(road.player ? installed(pack) : out / pack / "dlc.rpf", "Test Gun")
                : test::slurp(out / pack / "common" / "data" / "ai" /
                              ("weapon_" + naming::Namer("Test Gun").suffix() + ".meta"));
        EXPECT_NE(meta.find("<Model>w_sb_smg_"), std::string::npos);
    }
}

// Names without a letter or digit share the fallback namespace "addon":
// a second such weapon asks before it takes the first one's place, and the
// same name built again does not.
TEST_F(ReplaceTest, TwoNamesWithoutALetterOrDigitMeetTheQuestion) {
    for (const bool merge : {false, true}) {
        SCOPED_TRACE(merge ? "shared" : "standalone");
        fs::remove_all(out);
        BuildOptions o = options("\u2605\u2605\u2605");
        o.merge_pack = merge;
        ASSERT_TRUE(build_addon(input, out, o));
        ASSERT_TRUE(build_addon(input, out, o));
        const auto before = tree_of(out);

        o.name = "!!!";
        try {
            build_addon(smg, out, o);
            ADD_FAILURE() << "no refusal";
        } catch (const ReplaceRefused& e) {
            EXPECT_EQ(e.pack(), merge ? "Quiverkit" : "addon");
            EXPECT_EQ(e.existing().name, "\u2605\u2605\u2605");
            EXPECT_EQ(e.existing().base, "WEAPON_PISTOL");
            EXPECT_EQ(e.incoming().name, "!!!");
            EXPECT_EQ(e.incoming().base, "WEAPON_SMG");
        }
        EXPECT_EQ(tree_of(out), before);

        o.replace = true;
        const std::optional<Json> result = build_addon(smg, out, o);
        ASSERT_TRUE(result);
        const fs::path dlc = out / (merge ? "Quiverkit" : "addon") / "dlc.rpf";
        EXPECT_EQ(result->at("dlc_rpf"), files::path_text(dlc));
        EXPECT_NE(weapon_meta(dlc, "!!!").find("<Model>w_sb_smg_qkc8425e"), std::string::npos);
    }
}

// Letter case aside, the same name and the same weapon (an updated model)
// build again without a question; another display name asks.
TEST_F(ReplaceTest, TheSameWeaponRebuildsFreely) {
    for (const bool merge : {false, true}) {
        SCOPED_TRACE(merge ? "shared" : "standalone");
        fs::remove_all(out);
        BuildOptions o = options("Test Gun");
        o.merge_pack = merge;
        ASSERT_TRUE(build_addon(input, out, o));
        put(input / "w_pi_pistol.ydr", resource(512, 77));
        o.name = "TEST GUN";
        lines.clear();
        ASSERT_TRUE(build_addon(input, out, o));
        EXPECT_EQ(find_prefix(lines, "[!] Replacing"), -1);
        o.name = "Test-Gun";
        EXPECT_THROW(build_addon(input, out, o), ReplaceRefused);
        put(input / "w_pi_pistol.ydr", resource(512, 1));
    }
}

// A pack in the way that cannot be read is never taken for the same
// weapon: the build asks, and does not crash.
TEST_F(ReplaceTest, ADamagedPackInTheWayAsks) {
    BuildOptions o = options("Test Gun");
    ASSERT_TRUE(build_addon(input, out, o));
    const fs::path archive = out / "test_gun" / "dlc.rpf";
    put(archive, as_bytes(std::string("not an archive")));
    const std::string m = failure_of<ReplaceRefused>(input, out, o);
    EXPECT_EQ(m.rfind(files::path_text(archive) + ": ", 0), 0u) << m;
    EXPECT_NE(m.find("a weapon that cannot be read"), std::string::npos) << m;
    EXPECT_EQ(test::slurp(archive), "not an archive");
    o.replace = true;
    ASSERT_TRUE(build_addon(input, out, o));
    EXPECT_NE(weapon_meta(archive, "Test Gun").find("<Model>w_pi_pistol_"), std::string::npos);
}

// An archive that cannot be read where the pack goes, in a folder the build
// would not replace or in the game, is refused in words whatever the answer
// to a question would be, and nothing changes; once it is gone, the build
// goes through.
TEST_F(ReplaceTest, AnUnreadableArchiveTheBuildWouldNotReplaceIsRefused) {
    for (const bool player : {false, true}) {
        SCOPED_TRACE(player ? "in the game" : "in the output folder");
        fs::remove_all(out);
        fs::remove_all(game / "mods" / "update" / "x64");
        put(dlclist(), as_bytes(DLCLIST));
        BuildOptions o = options("Test Gun");
        if (player) {
            o.install_game_dir = game;
            ASSERT_TRUE(build_addon(input, out, o));
        }
        const fs::path archive = player ? installed("test_gun") : out / "test_gun" / "dlc.rpf";
        put(archive, as_bytes(std::string("not an archive")));
        const auto out_before = tree_of(out);
        const auto game_before = tree_of(game);
        for (const bool replace : {false, true}) {
            SCOPED_TRACE(replace ? "replace allowed" : "replace not allowed");
            o.replace = replace;
            try {
                build_addon(input, out, o);
                ADD_FAILURE() << "no error";
            } catch (const ReplaceRefused& e) {
                ADD_FAILURE() << "asked: " << e.what();
            } catch (const InvalidDataError& e) {
                const std::string m = e.what();
                EXPECT_EQ(m.rfind(files::path_text(archive) +
                                      ": a dlc.rpf that cannot be read lies where the pack "
                                      "'test_gun' goes (",
                                  0),
                          0u)
                    << m;
                EXPECT_TRUE(
                    m.ends_with("); the build leaves it as it is.\nMove or delete that "
                                "file, then build again, or build this weapon under "
                                "another name."))
                    << m;
            }
            EXPECT_EQ(tree_of(out), out_before);
            EXPECT_EQ(tree_of(game), game_before);
        }
        fs::remove(archive);
        ASSERT_TRUE(build_addon(input, out, o));
        EXPECT_NE(weapon_meta(archive, "Test Gun").find("<Model>w_pi_pistol_"), std::string::npos);
    }
}

}  // namespace
}  // namespace qvk::pipeline

// What a build leaves in the game and in the user's folders: the game's
// list read as the game reads it (comments, CDATA sections and processing
// instructions are no lines, pack paths blind to letter case and slash
// direction), a rebuild that fails its check leaving the previous pack as it
// was, and no lock files, half-made restores or cut-short copies left beside
// the packs.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "analysis/naming.hpp"
#include "app/pipeline_fixtures.hpp"
#include "archive/rpf.hpp"
#include "pack/pack_files.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"

namespace qvk::pipeline::testing {
namespace {

// The names directly in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : files::list_folder(dir)) out.push_back(files::last_component(e.path));
    std::sort(out.begin(), out.end());
    return out;
}

class GameList : public PipelineTest {
protected:
    void SetUp() override {
        PipelineTest::SetUp();
        // A game folder as players have it, under a name that is not ASCII.
        game = dir.path() / files::path_from_text("Spiele/Grand Theft Auto V 東京");
        put_list(DLCLIST);
    }
    void put_list(std::string_view text) const { put(dlclist(), as_bytes(text)); }
    std::string slug() const {
        return pack_files::pack_folder_name(naming::Namer("Test Gun").slug());
    }
};

// The list as the game reads it: a commented-out line lists nothing, so a
// live line is added and the comment stays; a line that differs only in
// letter case or slash direction lists the pack, so none is added.
TEST_F(GameList, TheListIsReadAsTheGameReadsIt) {
    const std::string beach = "\t\t<Item>dlcpacks:/mpbeach/</Item>\n";
    const std::string comment = "\t\t<!-- <Item>dlcpacks:/Quiverkit/</Item> -->\n";
    const std::string quoted = "\t\t<![CDATA[<Item>dlcpacks:/Quiverkit/</Item>]]>\n";
    const std::string instruction = "\t\t<?off <Item>dlcpacks:/Quiverkit/</Item>?>\n";
    const struct {
        const char* what;
        std::string list;
        std::string after;  // the list after the install
    } cases[] = {
        {"commented out", "<Paths>\n" + beach + comment + "\t</Paths>\n",
         "<Paths>\n" + beach + comment + "\t\t<Item>dlcpacks:/Quiverkit/</Item>\n\t</Paths>\n"},
        {"in a CDATA section", "<Paths>\n" + beach + quoted + "\t</Paths>\n",
         "<Paths>\n" + beach + quoted + "\t\t<Item>dlcpacks:/Quiverkit/</Item>\n\t</Paths>\n"},
        {"in a processing instruction", "<Paths>\n" + beach + instruction + "\t</Paths>\n",
         "<Paths>\n" + beach + instruction + "\t\t<Item>dlcpacks:/Quiverkit/</Item>\n\t</Paths>\n"},
        {"another letter case", "<Paths>\n\t\t<Item>DLCPACKS:/quiverkit/</Item>\n\t</Paths>\n", ""},
        {"backslashes", "<Paths>\n\t\t<Item>dlcpacks:\\Quiverkit\\</Item>\n\t</Paths>\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(game);
        fs::remove_all(out);
        put_list(c.list);
        lines.clear();
        BuildOptions o = options();
        o.merge_pack = true;
        o.install_game_dir = game;
        ASSERT_TRUE(build_addon(input, out, o));
        EXPECT_EQ(files::read_text_file(dlclist()), c.after.empty() ? c.list : c.after);
        EXPECT_TRUE(contains(lines, c.after.empty()
                                        ? "    dlclist.xml: 'dlcpacks:/Quiverkit/' already present "
                                          "\u2014 skipping."
                                        : "    dlclist.xml: added "
                                          "'<Item>dlcpacks:/Quiverkit/</Item>'."));
        EXPECT_EQ(files::read_file(installed("Quiverkit")),
                  files::read_file(out / "Quiverkit" / "dlc.rpf"));
        EXPECT_TRUE(rpf::verify_rpf_resources(installed("Quiverkit")).empty());
    }
}

// A standalone rebuild whose archive fails its self-check leaves the
// previous pack exactly as it was, and nothing of its own beside it.
TEST_F(GameList, ARebuildThatFailsItsCheckLeavesThePreviousPack) {
    ASSERT_TRUE(build_addon(input, out, options()));
    const fs::path pack = out / slug();
    const Bytes archive = files::read_file(pack / "dlc.rpf");
    const Bytes manifest = files::read_file(pack / "manifest.json");

    put(input / "w_pi_pistol.ydr", resource(300, 1));
    lines.clear();
    EXPECT_THROW(build_addon(input, out, options()), RuntimeError);
    EXPECT_TRUE(
        contains(lines, "[!] Archive is NOT usable in the game (see above). Build aborted."));
    EXPECT_EQ(files::read_file(pack / "dlc.rpf"), archive);
    EXPECT_EQ(files::read_file(pack / "manifest.json"), manifest);
    EXPECT_EQ(names_in(pack), (std::vector<std::string>{"dlc.rpf", "manifest.json"}));
    // The pack lock lies in the per-user folder, not in the user's.
    EXPECT_EQ(names_in(out), std::vector<std::string>{slug()});
    EXPECT_FALSE(names_in(dir.path() / "local" / "QuiverkitBuilder" / "locks").empty());
}

// What restores cut off by kills left beside the staged pack (the folder
// being laid out, the old pack moved aside, one more for each later kill)
// is removed by the next build; folders of those names that hold what is
// not a pack's stay.
TEST_F(GameList, HalfMadeRestoresAreRemovedByTheNextBuild) {
    BuildOptions o = options("Alpha Gun");
    o.merge_pack = true;
    o.install_game_dir = game;
    ASSERT_TRUE(build_addon(input, out, o));
    const fs::path staged = out / "Quiverkit";
    for (const char* name : {".Quiverkit-restore", ".Quiverkit-restore-2", ".Quiverkit-old"}) {
        put(out / name / "dlc.rpf", files::read_file(staged / "dlc.rpf"));
        put(out / name / "_src" / "_pack.json", files::read_file(staged / "_src" / "_pack.json"));
    }
    put(out / ".Quiverkit-old-3" / "notes.txt", as_bytes("mine"));
    put(out / ".Quiverkit-older" / "dlc.rpf", as_bytes("mine"));

    BuildOptions b = options("Bravo Gun");
    b.merge_pack = true;
    b.install_game_dir = game;
    const std::optional<Json> result = build_addon(input, out, b);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->at("weapons_in_pack").size(), 2u);
    EXPECT_EQ(names_in(out),
              (std::vector<std::string>{".Quiverkit-old-3", ".Quiverkit-older", "Quiverkit"}));
    EXPECT_EQ(files::read_file(installed("Quiverkit")), files::read_file(staged / "dlc.rpf"));
}

// A restore from the game that fails names the file as the user knows it,
// in the staged pack, never under the restore's hidden folder.
TEST_F(GameList, AFailedRestoreNamesTheStagedPack) {
    BuildOptions o = options("Alpha Gun");
    o.merge_pack = true;
    o.install_game_dir = game;
    ASSERT_TRUE(build_addon(input, out, o));
    const fs::path staged = out / "Quiverkit";
    files::remove_tree_best_effort(staged);

    files::test_seam.io = [](files::IoStep step, const fs::path& p, const fs::path&) {
        if (step == files::IoStep::write &&
            files::path_text(p).find("-restore") != std::string::npos)
            throw FileSystemError(files::path_text(p) + ": No space left on device", ErrorFacts(p));
    };
    BuildOptions b = options("Bravo Gun");
    b.merge_pack = true;
    b.install_game_dir = game;
    try {
        (void)build_addon(input, out, b);
        ADD_FAILURE() << "no error";
    } catch (const FileSystemError& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.find("-restore"), std::string::npos) << message;
        EXPECT_NE(message.find(files::path_text(staged / "dlc.rpf")), std::string::npos) << message;
        EXPECT_EQ(e.facts().path, staged / "dlc.rpf") << files::path_text(e.facts().path);
    }
    files::test_seam.io = nullptr;
    EXPECT_EQ(names_in(out), std::vector<std::string>{});
}

// A copy into the game cut short by a kill leaves its hidden file, up to a
// whole pack, beside the installed dlc.rpf: the next build's install
// removes it, and a file of the user's with a name alike stays.
TEST_F(GameList, ACutShortCopyIntoTheGameIsRemovedByTheNextBuild) {
    BuildOptions o = options("Alpha Gun");
    o.merge_pack = true;
    o.install_game_dir = game;
    ASSERT_TRUE(build_addon(input, out, o));
    const fs::path pack = installed("Quiverkit").parent_path();
    put(pack / "..dlc.rpf.qvk-install-2718281828-0.tmp-777-31337-2",
        files::read_file(installed("Quiverkit")));
    put(pack / "..dlc.rpf.qvk-install-2718281828-0.tmp-777-31337-2 (Kopie)", as_bytes("mine"));

    BuildOptions b = options("Bravo Gun");
    b.merge_pack = true;
    b.install_game_dir = game;
    ASSERT_TRUE(build_addon(input, out, b));
    EXPECT_EQ(names_in(pack),
              (std::vector<std::string>{
                  "..dlc.rpf.qvk-install-2718281828-0.tmp-777-31337-2 (Kopie)", "dlc.rpf"}));
    EXPECT_EQ(files::read_file(installed("Quiverkit")),
              files::read_file(out / "Quiverkit" / "dlc.rpf"));
}

}  // namespace
}  // namespace qvk::pipeline::testing

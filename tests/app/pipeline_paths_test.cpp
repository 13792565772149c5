// Every road of a build walked with folders as Windows users have them: a
// profile whose name has non-ASCII letters (the program's staging folder
// lies in it), and folders whose paths run past 260 characters. Each road
// checks the files it leaves, the archives read back.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analysis/scanner.hpp"
#include "app/pipeline_fixtures.hpp"
#include "archive/rpf.hpp"
#include "common/platform.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace qvk::pipeline::testing {
namespace {

struct Folders {
    const char* kind;
    // The folders below the temporary one, as UTF-8 text.
    std::string input, data, staging, game;
};

// A folder name of `n` letters, for paths well past MAX_PATH.
std::string long_name(char letter, std::size_t n) { return std::string(n, letter); }

std::string long_path(char letter) {
    const std::string part = long_name(letter, 70);
    return part + "/" + part + "/" + part + "/" + part + "/" + part;  // 354 characters
}

const Folders FOLDER_KINDS[] = {
    {"non-ASCII names", "Zoë/Replace ñandú", "Jogo/data",
     "Иван Петров/AppData/Local/QuiverkitBuilder/staging", "Spiele/Grand Theft Auto V 東京"},
    {"paths over 260 characters", long_path('r'), long_path('d'), long_path('s'), long_path('g')},
};

// update.rpf as an archive holding the list, as in a game folder.
void pack_update_rpf(const fs::path& game, const fs::path& scratch) {
    test::put(scratch / "common" / "data" / "dlclist.xml", DLCLIST);
    files::create_folders(game / "mods" / "update");
    rpf::pack_folder_as_rpf(scratch, game / "mods" / "update" / "update.rpf");
}

std::string listed(const fs::path& game) {
    return to_string(rpf::read_rpf_inner_file(game / "mods" / "update" / "update.rpf",
                                              "common/data/dlclist.xml"));
}

// LOCALAPPDATA for one test, set as wide text on Windows so that any name
// reaches the program whole.
class LocalAppData {
public:
    void set(const fs::path& p) {
#ifdef _WIN32
        if (const wchar_t* old = ::_wgetenv(L"LOCALAPPDATA")) old_ = old;
        ::_wputenv_s(L"LOCALAPPDATA", p.c_str());
#else
        if (const char* old = std::getenv("LOCALAPPDATA")) old_ = old;
        ::setenv("LOCALAPPDATA", p.c_str(), 1);
#endif
        set_ = true;
    }
    ~LocalAppData() {
        if (!set_) return;
#ifdef _WIN32
        ::_wputenv_s(L"LOCALAPPDATA", old_ ? old_->c_str() : L"");
#else
        old_ ? ::setenv("LOCALAPPDATA", old_->c_str(), 1) : ::unsetenv("LOCALAPPDATA");
#endif
    }

private:
    std::optional<fs::path::string_type> old_;
    bool set_ = false;
};

class Roads : public ::testing::TestWithParam<Folders> {
protected:
    void SetUp() override {
        const Folders& f = GetParam();
        input = dir.path() / files::path_from_text(f.input);
        data = dir.path() / files::path_from_text(f.data);
        templates = data / "templates";
        out = dir.path() / files::path_from_text(f.staging);
        game = dir.path() / files::path_from_text(f.game);
        test::put_vanilla_metas(data);
        test::put(input / "w_pi_pistol.ydr", resource(512, 1));
        test::put(input / "w_pi_pistol.ytd", resource(512, 2));
        test::put(input / "w_pi_pistol_mag1.ydr", resource(512, 3));
        test::put(input / "w_at_pi_supp.ydr", resource(512, 4));
        pack_update_rpf(game, dir.path() / "update-tree");
        // The staging folder is the program's own: its per-user folder is
        // the one that holds it.
        local = out.parent_path().parent_path();
        appdata.set(local);
    }

    BuildOptions options(std::string name, bool pack, bool merge) {
        BuildOptions o;
        o.templates_dir = templates;
        o.data_dir = data;
        o.name = std::move(name);
        o.pack_rpf = pack;
        o.merge_pack = merge;
        o.log = [this](const std::string& line) { lines.push_back(line); };
        return o;
    }

    // A build that must succeed; the pack folder it reports.
    fs::path build(const BuildOptions& o) {
        lines.clear();
        const std::optional<Json> r = build_addon(input, out, o);
        if (!r) {
            ADD_FAILURE() << "no result; log:\n" << ::testing::PrintToString(lines);
            return {};
        }
        return files::path_from_text((*r)["root"].get<std::string>());
    }

    // The pack's archive read back: sound resources and its descriptor.
    static void expect_archive(const fs::path& rpf) {
        ASSERT_TRUE(files::is_file(rpf)) << files::path_text(rpf);
        EXPECT_EQ(rpf::verify_rpf_resources(rpf), std::vector<std::string>{});
        EXPECT_NE(to_string(rpf::read_rpf_inner_file(rpf, "setup2.xml")).find("<deviceName>"),
                  std::string::npos);
    }

    files::TempDir dir;
    LocalAppData appdata;
    fs::path input, data, templates, out, game, local;
    Lines lines;
};

TEST_P(Roads, EveryRoadWorksAndLeavesTheFiles) {
    if (test::ON_WINDOWS && std::string(GetParam().kind) == "non-ASCII names") {
        // The fault shows only where the narrow code page is not UTF-8.
        const std::string name = "Иван Петров";
        ASSERT_NE(fs::path(name).wstring(), files::path_from_text(name).wstring())
            << "the narrow code page is UTF-8 here; run under a code page such as cp1252";
    }
    ASSERT_TRUE(ensure_templates(data, templates, [](const std::string&) {}));

    {
        SCOPED_TRACE("scan");
        const scanner::ScanResult scan = scanner::InputScanner(templates).scan(input);
        EXPECT_EQ(scan.main_model, "w_pi_pistol");
        EXPECT_EQ(scan.base_weapon, "WEAPON_PISTOL");
    }
    {
        SCOPED_TRACE("components");
        const std::vector<scanner::ComponentGroup> groups = scanner::list_component_groups(input);
        ASSERT_EQ(groups.size(), 2u);
    }
    {
        SCOPED_TRACE("packed, then rebuilt");
        for (int round = 0; round < 2; ++round) {
            const fs::path root = build(options("Packed Gun", true, false));
            expect_archive(root / "dlc.rpf");
            EXPECT_TRUE(contains(lines, "output: " + files::path_text(root)));
        }
    }
    {
        SCOPED_TRACE("loose, then rebuilt");
        for (int round = 0; round < 2; ++round) {
            const fs::path root = build(options("Loose Gun", false, false));
            EXPECT_TRUE(files::is_file(root / "content.xml"));
            EXPECT_TRUE(files::is_file(root / "manifest.json"));
            EXPECT_FALSE(files::exists(root / "dlc.rpf"));
        }
    }
    {
        SCOPED_TRACE("shared pack, two weapons");
        build(options("Shared One", true, true));
        const fs::path root = build(options("Shared Two", true, true));
        expect_archive(root / "dlc.rpf");
        EXPECT_NE(find_prefix(lines, "Packed 'Quiverkit' into a single dlc.rpf ("), -1);
    }
    {
        SCOPED_TRACE("install, standalone and shared");
        BuildOptions standalone = options("Installed Gun", true, false);
        standalone.install_game_dir = game;
        const fs::path root = build(standalone);
        const std::string pack = files::last_component(root);
        const fs::path installed =
            game / "mods" / "update" / "x64" / "dlcpacks" / files::path_from_text(pack) / "dlc.rpf";
        expect_archive(installed);
        EXPECT_EQ(files::read_file(installed), files::read_file(root / "dlc.rpf"));

        BuildOptions shared = options("Shared Three", true, true);
        shared.install_game_dir = game;
        const fs::path shared_root = build(shared);
        const fs::path shared_installed =
            game / "mods" / "update" / "x64" / "dlcpacks" / "Quiverkit" / "dlc.rpf";
        expect_archive(shared_installed);
        EXPECT_EQ(files::read_file(shared_installed), files::read_file(shared_root / "dlc.rpf"));

        const std::string list = listed(game);
        EXPECT_NE(list.find("dlcpacks:/" + pack + "/"), std::string::npos) << list;
        EXPECT_NE(list.find("dlcpacks:/Quiverkit/"), std::string::npos) << list;
        EXPECT_NE(list.find("dlcpacks:/mpbeach/"), std::string::npos) << list;

        // The builds' lock files lie in the per-user folder (beside the
        // staging folder), none in the staging folder or in the game.
        EXPECT_FALSE(files::list_folder(local / "QuiverkitBuilder" / "locks").empty());
        for (const fs::path& folder : {out, game})
            for (const files::FolderEntry& e : files::list_tree(folder))
                EXPECT_FALSE(files::last_component(e.path).ends_with(".lock"))
                    << files::path_text(e.path);
    }
    // Everything goes again, however long the paths.
    files::remove_tree(dir.path() / "update-tree");
    files::remove_tree(out);
    EXPECT_FALSE(files::entry_exists(out));
}

INSTANTIATE_TEST_SUITE_P(Folders, Roads, ::testing::ValuesIn(FOLDER_KINDS),
                         [](const ::testing::TestParamInfo<Folders>& info) {
                             return info.index == 0 ? std::string("NonAscii") : std::string("Long");
                         });

// Makes the folder `name` inside `parent` under that very name: on Windows
// through the \\?\ form, which keeps a name's trailing space or dot.
void make_folder_named(const fs::path& parent, const std::string& name) {
    fs::path at = parent;
    for (const fs::path& part : files::path_from_text(name)) {
        at /= part;
#ifdef _WIN32
        const std::wstring whole = L"\\\\?\\" + fs::path(at).make_preferred().native();
        ASSERT_TRUE(::CreateDirectoryW(whole.c_str(), nullptr) != 0) << files::path_text(at);
#else
        fs::create_directory(at);
#endif
    }
}

// A name that ends in a space or a dot is an ordinary name on Linux. On
// Windows the system drops that end (an output folder "outsp " is made as
// "outsp", and nothing below it is found; a replace folder "indot." is
// never found): the build refuses such a folder in words before it makes
// anything.
TEST_F(PipelineTest, FolderNamesThatEndInASpaceOrADot) {
    struct Case {
        const char* input;  // below the test folder; empty for the usual one
        const char* output;
        const char* odd;  // the name that ends in a space or a dot
    };
    const std::vector<Case> cases = {
        {"", "outsp ", "outsp "},
        {"", "outdot./deeper", "outdot."},
        {"indot.", "", "indot."},
        {"insp /sub", "", "insp "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.odd);
        const bool odd_input = *c.input != '\0';
        const fs::path in = odd_input ? dir.path() / files::path_from_text(c.input) : input;
        const fs::path to = odd_input ? out : dir.path() / files::path_from_text(c.output);
        if (odd_input) {
            make_folder_named(dir.path(), c.input);
            if (!test::ON_WINDOWS) fs::copy(input, in);
        }
        BuildOptions o = options();
        if (test::ON_WINDOWS) {
            const auto before = tree_of(dir.path());
            EXPECT_EQ(failure_of(in, to, o),
                      std::string("A folder name cannot end in a space or a dot on Windows: "
                                  "\u00ab") +
                          c.odd + "\u00bb in \u00ab" + files::path_text(odd_input ? in : to) +
                          "\u00bb.\nRename that folder, or choose another one.");
            EXPECT_EQ(tree_of(dir.path()), before);
            continue;
        }
        ASSERT_TRUE(build_addon(in, to, o));
        EXPECT_TRUE(fs::is_regular_file(to / "test_gun" / "dlc.rpf"));
    }
}

}  // namespace
}  // namespace qvk::pipeline::testing

// Two windows of the program, one pack: a build that finds another process
// building into the same pack folder is refused at once and leaves that
// build alone, whose pack and install come out whole; a pack of another
// name is built meanwhile. The other window is a second process (forked on
// POSIX systems; on Windows this program started again) that stops in the
// middle of its build, holding the pack, until it is told to go on.

#include "app/pipeline.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "analysis/naming.hpp"
#include "app/pipeline_fixtures.hpp"
#include "archive/rpf.hpp"
#include "pack/pack_files.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace qvk::pipeline {
namespace {

using namespace testing;
using namespace std::chrono_literals;

#ifdef _WIN32
// Set in the second process: the first one's fixture folder, "|" and which
// build to run.
constexpr const wchar_t* CHILD_ENV = L"QVK_SECOND_WINDOW";
#endif

bool wait_for_file(const fs::path& p, std::chrono::seconds limit) {
    for (const auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until;) {
        if (files::exists(p)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The folders of the fixture below `base`, as PipelineTest lays them out.
struct Folders {
    explicit Folders(const fs::path& base)
        : data(base / "data"),
          templates(data / "templates"),
          input(base / "replace"),
          out(base / "out"),
          game(base / "game"),
          holding(base / "holding"),
          go_on(base / "go-on") {}
    fs::path data, templates, input, out, game, holding, go_on;
};

// The other window's build: "Alpha Gun" into the shared pack with an
// install ("shared"), or as a pack of its own ("standalone"). It stops at
// its weapon-hash line, when its pack is built but not yet in place, says
// so and waits to be told to go on. True when it finished.
bool other_window_build(const fs::path& base, const std::string& road) {
    const Folders f(base);
    BuildOptions o;
    o.templates_dir = f.templates;
    o.data_dir = f.data;
    o.name = "Alpha Gun";
    o.merge_pack = road == "shared";
    if (o.merge_pack) o.install_game_dir = f.game;
    o.log = [&f](const std::string& line) {
        if (!line.starts_with("WEAPON hash: ")) return;
        files::write_file(f.holding, as_bytes("held"));
        wait_for_file(f.go_on, std::chrono::seconds(120));
    };
    try {
        return build_addon(f.input, f.out, o).has_value();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the other window's build failed: %s\n", e.what());
        return false;
    }
}

// The other window, running other_window_build as a process of its own.
class OtherWindow {
public:
    OtherWindow(const fs::path& base, const std::string& road) {
#ifdef _WIN32
        const std::wstring value = base.wstring() + L"|" + std::wstring(road.begin(), road.end());
        ::SetEnvironmentVariableW(CHILD_ENV, value.c_str());
        wchar_t self[32768];
        const DWORD n = ::GetModuleFileNameW(nullptr, self, 32768);
        std::wstring line = L"\"" + std::wstring(self, n) +
                            L"\" --gtest_filter=PipelineLockSecondWindow.DISABLED_Build"
                            L" --gtest_also_run_disabled_tests";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        const BOOL made = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0,
                                           nullptr, nullptr, &si, &pi);
        ::SetEnvironmentVariableW(CHILD_ENV, nullptr);
        if (!made) throw RuntimeError("CreateProcessW failed");
        ::CloseHandle(pi.hThread);
        process_ = pi.hProcess;
#else
        pid_ = ::fork();
        if (pid_ < 0) throw RuntimeError("fork failed");
        if (pid_ == 0) ::_exit(other_window_build(base, road) ? 0 : 1);
#endif
    }
    ~OtherWindow() { finished(); }

    // Waits for the process to end; true when its build finished.
    bool finished() {
#ifdef _WIN32
        if (!process_) return code_ == 0;
        ::WaitForSingleObject(process_, 300000);
        DWORD code = 1;
        ::GetExitCodeProcess(process_, &code);
        ::CloseHandle(process_);
        process_ = nullptr;
        code_ = code;
#else
        if (pid_ <= 0) return code_ == 0;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
#endif
        return code_ == 0;
    }

private:
#ifdef _WIN32
    HANDLE process_ = nullptr;
#else
    pid_t pid_ = 0;
#endif
    unsigned long code_ = 1;
};

class PipelineLock : public PipelineTest {
protected:
    std::string refusal(const std::string& folder) const {
        return "Another Quiverkit Builder window is building into '" + folder +
               "' \u2014 wait for it to finish, then build again.";
    }
    // Runs `build` and returns the message it failed with ("" when it did not).
    static std::string failure_of(const std::function<void()>& build) {
        try {
            build();
        } catch (const RuntimeError& e) {
            return e.what();
        }
        return "";
    }
    // The suffixes the shared pack's archive `dlc_rpf` holds.
    static Json weapons_in(const fs::path& dlc_rpf) {
        const Json state =
            json::parse(to_string(rpf::read_rpf_inner_file(dlc_rpf, "_pack.json")), "state");
        Json out = Json::array();
        for (const auto& item : state.at("weapons").items()) out.push_back(item.key());
        return out;
    }
};

TEST_F(PipelineLock, SecondWindowIsRefusedWhileTheFirstBuildsTheSharedPack) {
    const Folders f(dir.path());
    OtherWindow other(dir.path(), "shared");
    ASSERT_TRUE(wait_for_file(f.holding, std::chrono::seconds(120)))
        << "the other window's build did not get to its pack";

    BuildOptions b = options("Bravo Gun");
    b.merge_pack = true;
    b.install_game_dir = game;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of([&] { build_addon(input, out, b); }), refusal("Quiverkit"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    // Refused before it touched the staged pack: no fresh start of its own.
    EXPECT_EQ(find_prefix(lines, "Installed 'Quiverkit' pack not found"), -1);
    EXPECT_EQ(find_prefix(lines, "WEAPON hash: "), -1);

    files::write_file(f.go_on, as_bytes("go"));
    ASSERT_TRUE(other.finished());
    const std::string alpha = naming::Namer("Alpha Gun").suffix();
    const std::string bravo = naming::Namer("Bravo Gun").suffix();
    EXPECT_EQ(weapons_in(installed("Quiverkit")), Json::array({alpha}));
    EXPECT_TRUE(rpf::verify_rpf_resources(installed("Quiverkit")).empty());

    // Once the other window is done, the same build goes through and keeps
    // its weapon.
    lines.clear();
    const std::optional<Json> again = build_addon(input, out, b);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->at("weapons_in_pack"), Json::array({alpha, bravo}));
    EXPECT_EQ(weapons_in(installed("Quiverkit")), Json::array({alpha, bravo}));
    EXPECT_EQ(files::read_file(installed("Quiverkit")),
              files::read_file(out / "Quiverkit" / "dlc.rpf"));
    EXPECT_EQ(files::read_text_file(dlclist()).find("dlcpacks:/Quiverkit/"),
              files::read_text_file(dlclist()).rfind("dlcpacks:/Quiverkit/"));
    // The lock lies beside the pack, never in it or in its archive.
    for (const auto& e : rpf::ArchiveListing(out / "Quiverkit" / "dlc.rpf").tree())
        EXPECT_EQ(e.path.find(".lock"), std::string::npos) << e.path;
}

// Two windows installing two packs into one game: the second waits for the
// first's install (saying so), then lists its own pack after it; with no
// time to wait it is refused in words and changes nothing.
TEST_F(PipelineLock, ASecondInstallIntoTheGameWaitsForTheFirst) {
    const Folders f(dir.path());
    const std::string bravo = pack_files::pack_folder_name(naming::Namer("Bravo Gun").slug());
    const std::string waiting =
        "Another Quiverkit Builder window is installing into this game \u2014 waiting for it (up "
        "to ";
    {
        OtherWindow other(dir.path(), "shared");
        ASSERT_TRUE(wait_for_file(f.holding, std::chrono::seconds(120)))
            << "the other window's build did not get to its pack";
        BuildOptions b = options("Bravo Gun");
        b.install_game_dir = game;
        b.game_wait = std::chrono::milliseconds(0);
        EXPECT_EQ(failure_of([&] { build_addon(input, out, b); }),
                  "Another Quiverkit Builder window is still installing into " +
                      files::path_text(game) + " \u2014 wait for it to finish, then build again.");
        EXPECT_EQ(files::read_text_file(dlclist()), DLCLIST);
        EXPECT_FALSE(files::exists(installed(bravo)));
        files::write_file(f.go_on, as_bytes("go"));
        ASSERT_TRUE(other.finished());
    }

    fs::remove_all(out);
    fs::remove(f.holding);
    fs::remove(f.go_on);
    put(dlclist(), as_bytes(DLCLIST));
    fs::remove_all(game / "mods" / "update" / "x64");
    OtherWindow other(dir.path(), "shared");
    ASSERT_TRUE(wait_for_file(f.holding, std::chrono::seconds(120)))
        << "the other window's build did not get to its pack";
    BuildOptions b = options("Bravo Gun");
    b.install_game_dir = game;
    b.log = [&](const std::string& line) {
        lines.push_back(line);
        // The other window goes on once this one waits for it.
        if (line.starts_with(waiting)) files::write_file(f.go_on, as_bytes("go"));
    };
    const std::optional<Json> result = build_addon(input, out, b);
    if (!files::exists(f.go_on)) files::write_file(f.go_on, as_bytes("go"));
    ASSERT_TRUE(other.finished());
    ASSERT_TRUE(result);
    EXPECT_GE(find_prefix(lines, waiting), 0);
    EXPECT_LT(find_prefix(lines, waiting), find_prefix(lines, "Installing into game: "));
    const std::string list = files::read_text_file(dlclist());
    const std::size_t shared = list.find("<Item>dlcpacks:/Quiverkit/</Item>");
    const std::size_t own = list.find("<Item>dlcpacks:/" + bravo + "/</Item>");
    ASSERT_NE(shared, std::string::npos) << list;
    ASSERT_NE(own, std::string::npos) << list;
    EXPECT_LT(shared, own) << list;
    EXPECT_EQ(files::read_file(installed(bravo)), files::read_file(out / bravo / "dlc.rpf"));
    EXPECT_EQ(files::read_file(installed("Quiverkit")),
              files::read_file(out / "Quiverkit" / "dlc.rpf"));
    // The locks lie in the per-user folder: none in the game or beside the packs.
    for (const auto& e : fs::recursive_directory_iterator(game))
        EXPECT_EQ(files::path_text(e.path()).find(".lock"), std::string::npos) << e.path();
    for (const auto& e : fs::directory_iterator(out))
        EXPECT_EQ(files::last_component(e.path()).find(".lock"), std::string::npos) << e.path();
}

TEST_F(PipelineLock, StandalonePackIsHeldByItsFolderAlone) {
    const Folders f(dir.path());
    OtherWindow other(dir.path(), "standalone");
    ASSERT_TRUE(wait_for_file(f.holding, std::chrono::seconds(120)))
        << "the other window's build did not get to its pack";
    const std::string alpha = pack_files::pack_folder_name(naming::Namer("Alpha Gun").slug());

    EXPECT_EQ(failure_of([&] { build_addon(input, out, options("Alpha Gun")); }), refusal(alpha));
    // A pack of another name is no other window's business.
    const std::optional<Json> bravo = build_addon(input, out, options("Bravo Gun"));
    ASSERT_TRUE(bravo);
    EXPECT_TRUE(
        rpf::verify_rpf_resources(files::path_from_text(bravo->at("dlc_rpf").get<std::string>()))
            .empty());

    files::write_file(f.go_on, as_bytes("go"));
    ASSERT_TRUE(other.finished());
    EXPECT_TRUE(rpf::verify_rpf_resources(out / alpha / "dlc.rpf").empty());
    EXPECT_TRUE(build_addon(input, out, options("Alpha Gun")));
    for (const auto& e : rpf::ArchiveListing(out / alpha / "dlc.rpf").tree())
        EXPECT_EQ(e.path.find(".lock"), std::string::npos) << e.path;
}

#ifdef _WIN32
// The other window's side: this program started again by OtherWindow, the
// one run in which this test is not left out.
TEST(PipelineLockSecondWindow, DISABLED_Build) {
    wchar_t value[32768];
    const DWORD n = ::GetEnvironmentVariableW(CHILD_ENV, value, 32768);
    ASSERT_TRUE(n > 0 && n < 32768) << "started by hand, without the other test";
    const std::wstring text(value, n);
    const std::size_t bar = text.rfind(L'|');
    ASSERT_NE(bar, std::wstring::npos);
    const std::wstring road = text.substr(bar + 1);  // ASCII
    EXPECT_TRUE(
        other_window_build(fs::path(text.substr(0, bar)), std::string(road.begin(), road.end())));
}
#endif

}  // namespace
}  // namespace qvk::pipeline

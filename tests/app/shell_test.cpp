// The page bridge against a fake window host: request checks and their
// refusal texts, the one-build-at-a-time flag, the script texts of the page
// events, the final outcomes, and the small page calls.

#include "app/shell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analysis/naming.hpp"
#include "common/files.hpp"
#include "common/platform.hpp"
#include "common/rsc7.hpp"
#include "common/vanilla_metas.hpp"
#include "pack/install/installer.hpp"
#include "pack/replacement.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"
#include "util/json.hpp"
#include "util/scoped_env.hpp"
#include "util/user_folder.hpp"

namespace qvk::shell {
namespace {

using json::Json;

// Records every script under a mutex, because the build worker evaluates scripts while the test
// thread reads them. The on_script hook runs first and outside the lock, so a hook may call back
// into the Api (even start a build) without deadlocking. With fail set, the script is recorded
// before the throw, so tests still count each event that was tried against a page that is gone.
class FakeWindow : public Window {
public:
    void evaluate_js(const std::string& script) override {
        if (on_script) on_script(script);
        std::lock_guard lock(mutex_);
        scripts_.push_back(script);
        if (fail) throw RuntimeError("page is gone");
    }
    // Records each dialog title and returns whatever the test set in chosen; the default, no
    // value, is the answer of a cancelled dialog.
    std::optional<std::vector<std::string>> choose_folder(const std::string& title) override {
        titles.push_back(title);
        return chosen;
    }

    // Returns a copy taken under the lock, so the caller can walk it while the worker keeps adding
    // scripts.
    std::vector<std::string> scripts() const {
        std::lock_guard lock(mutex_);
        return scripts_;
    }

    // Called with each script before it is recorded; tests use it to watch or block event
    // delivery.
    std::function<void(const std::string&)> on_script;
    std::optional<std::vector<std::string>> chosen;
    std::vector<std::string> titles;
    bool fail = false;

private:
    // Mutable so that the const scripts() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> scripts_;
};

// Stands in for the window system. There is one window, which create_window returns together with
// the spec it was given. start only counts its calls. open_folder throws FileSystemError with
// open_error's text if that is set, and otherwise records the folder.
class FakeHost : public Host {
public:
    Window& create_window(const WindowSpec& s, Api&) override {
        setup = s;
        return window;
    }
    void start() override { ++started; }
    void open_folder(const fs::path& folder) override {
        if (open_error) throw FileSystemError(*open_error);
        opened.push_back(folder);
    }

    FakeWindow window;
    WindowSpec setup;
    int started = 0;
    std::vector<fs::path> opened;
    std::optional<std::string> open_error;
};

// Fixed paths that no test creates, in the order root, data, templates, web.
// WorkerPassesTheRequestOn checks that data and templates reach the build from here.
Folders test_folders() {
    return Folders{"/opt/qvk", "/opt/qvk/data", "/opt/qvk/data/templates", "/opt/qvk/web"};
}

// Polls every 2 ms for up to 10 seconds. It returns false on timeout rather than waiting for ever,
// so a stuck worker fails the ASSERT or EXPECT around it instead of hanging the test run.
bool wait_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A build engine that waits until the test lets it finish.
class Gate {
public:
    // Sets the flag under the lock before notifying, so a waiter that arrives after open() sees
    // the flag and does not block.
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    // The predicate form covers spurious wakeups and an open() that came before the wait.
    void wait() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// For tests where every request must be refused or thrown before the worker starts; any call
// records a test failure.
BuildFn never_called() {
    return
        [](const fs::path&, const fs::path&, const pipeline::BuildOptions&) -> std::optional<Json> {
            ADD_FAILURE() << "no build may start";
            return std::nullopt;
        };
}

// Creates or truncates the file and writes one byte; tests only need it to exist as a regular
// file.
void touch(const fs::path& p) { std::ofstream(p, std::ios::binary) << "x"; }

using EnvVar = qvk::testing::ScopedEnv;

// Each test gets a fresh temporary folder holding an input folder and a game folder with a mods
// subfolder, which is what the player-mode check looks for.
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        input = tmp.path() / "in";
        game = tmp.path() / "game";
        fs::create_directories(input);
        fs::create_directories(game / "mods");
    }

    // A minimal request without a mode, which the tests treat as the modder flow. Keys in extra
    // are added or replace input and output; for example modder({{"price", 5}}) gives input,
    // output and price 5.
    Json modder(Json extra = Json::object()) {
        Json o = Json::object();
        o["input"] = input.string();
        o["output"] = (tmp.path() / "out").string();
        for (auto& [k, v] : extra.items()) o[k] = v;
        return o;
    }

    // Declared before local because members are built in declaration order and local's value uses
    // tmp.path(); in reverse order at destruction, the variable is restored before the folder is
    // removed.
    files::TempDir tmp;
    // The staging folder of every player build goes below the test folder.
    EnvVar local{"LOCALAPPDATA", (tmp.path() / "local").string()};
    // Set in SetUp rather than here, after tmp exists.
    fs::path input;
    fs::path game;
};

// ---- build requests ---------------------------------------------------------

TEST_F(ShellTest, RefusalTexts) {
    // never_called makes sure that no refusal below reaches the build engine.
    FakeHost host;
    Api api(test_folders(), host, never_called());
    const std::string in = input.string();
    const std::string no_mods = (tmp.path() / "nomods").string();
    fs::create_directories(no_mods);
    // field names the form field the page should mark; it stays "" when the refusal names none.
    struct Case {
        Json opts;
        std::string error;
        std::string field = "";  // the form field the refusal names
    };
    // The cases follow the order of the checks: input, then prices, then the game folder in player
    // mode, then output. Blank or null input counts as none. A price string "12.9" or "1e3" is
    // refused, and so is a component price given as the number 250.5. In the first component case
    // the empty "a" is skipped and "b" is named although "c" is bad too. The last case shows that
    // mode "Player" is not player mode, since output is still required.
    const std::vector<Case> cases = {
        {Json::object(), "No Replace-files folder selected.", "input"},
        {{{"input", "   "}}, "No Replace-files folder selected.", "input"},
        {{{"input", nullptr}}, "No Replace-files folder selected.", "input"},
        {{{"input", (tmp.path() / "missing").string()}},
         "Replace-files folder not found.",
         "input"},
        {{{"input", in}, {"price", "   "}}, "Price and ammo price must be numbers.", "price"},
        {{{"input", in}, {"price", "12.9"}}, "Price and ammo price must be numbers.", "price"},
        {{{"input", in}, {"price", "1e3"}}, "Price and ammo price must be numbers.", "price"},
        {{{"input", in}, {"ammo", Json::array({1})}},
         "Price and ammo price must be numbers.",
         "ammo"},
        {{{"input", in}, {"ammo", {{"a", 1}}}}, "Price and ammo price must be numbers.", "ammo"},
        {{{"input", in}, {"price", 1e300}}, "Price and ammo price must be numbers.", "price"},
        {{{"input", in}, {"ammo", "-2147483649"}},
         "The ammo price -2147483649 does not fit the game's price field (ammoCost in "
         "shop_weapon.meta), which holds -2147483648 to 2147483647.",
         "ammo"},
        {{{"input", in}, {"component_prices", {{"a", ""}, {"b", 250.5}, {"c", "x"}}}},
         "Price of component \u00abb\u00bb must be an integer.",
         "component_prices"},
        {{{"input", in}, {"component_prices", {{"w_pi_x_mag1", nullptr}}}},
         "Price of component \u00abw_pi_x_mag1\u00bb must be an integer.",
         "component_prices"},
        {{{"input", in}, {"component_prices", {{"s", true}}}},
         "Price of component \u00abs\u00bb must be an integer.",
         "component_prices"},
        {{{"input", in}, {"component_prices", {{"s", "12.5"}}}},
         "Price of component \u00abs\u00bb must be an integer.",
         "component_prices"},
        {{{"input", in}, {"mode", "player"}}, "No GTA V game folder selected.", "game"},
        {{{"input", in}, {"mode", "player"}, {"game", "  "}},
         "No GTA V game folder selected.",
         "game"},
        {{{"input", in}, {"mode", "player"}, {"game", no_mods}},
         "The selected game folder has no \u00abmods\u00bb directory.\n"
         "Add-On install is only possible through the mods folder.\n"
         "In the game folder, mods/update/update.rpf must be one this program can edit: an "
         "unencrypted (OPEN) copy of the game's whole update/update.rpf, which RPF archive tools "
         "can save, or that whole archive unpacked into a folder named update.rpf (the list "
         "common/data/dlclist.xml alone is not the archive). A plain copy of the game's own "
         "update.rpf is encrypted and cannot be edited.",
         "game"},
        {{{"input", in}}, "No output folder selected.", "output"},
        {{{"input", in}, {"mode", "Player"}, {"game", game.string()}},
         "No output folder selected.",
         "output"},
    };
    // Every refusal comes back as an answer, not an exception, with ok false, the exact text and
    // the field; value("field", "") turns a missing field into "".
    for (const auto& c : cases) {
        const Json answer = api.build(c.opts);
        EXPECT_EQ(answer["ok"], false) << json::dump_one_line(c.opts);
        EXPECT_EQ(answer["error"], c.error) << json::dump_one_line(c.opts);
        EXPECT_EQ(answer.value("field", ""), c.field) << json::dump_one_line(c.opts);
    }
    // Refused requests never set the busy flag, so the next request is not told that a build is
    // running.
    EXPECT_FALSE(api.busy());
    // Every price that is no whole number is named at once; the text is
    // the first one's.
    const Json all = api.build(Json{{"input", in},
                                    {"price", "x"},
                                    {"ammo", "y"},
                                    {"component_prices", {{"a", "1"}, {"b", "z"}, {"c", "2.5"}}}});
    // Price is checked first, so its text is the answer's error.
    EXPECT_EQ(all["error"], "Price and ammo price must be numbers.");
    // bad_prices follows the order price, ammo, then the components as they were sent. The valid
    // "a": "1" is left out, and component entries carry field "component" and the stem.
    EXPECT_EQ(
        json::dump_one_line(all["bad_prices"]),
        R"([{"field": "price", "error": "Price and ammo price must be numbers."}, )"
        R"({"field": "ammo", "error": "Price and ammo price must be numbers."}, )"
        "{\"field\": \"component\", \"stem\": \"b\", \"error\": \"Price of component \u00abb\u00bb "
        "must be an integer.\"}, "
        "{\"field\": \"component\", \"stem\": \"c\", \"error\": \"Price of component \u00abc\u00bb "
        "must be an integer.\"}]");
    // A game folder without "mods" is refused before the staging folder is
    // made.
    EXPECT_FALSE(fs::exists(tmp.path() / "local"));
}

// Every price the game's signed 32-bit field holds passes, negative ones
// included; one beyond it is refused, naming the range that passes.
TEST_F(ShellTest, PricesPassWithinTheGamesFieldAndAreRefusedBeyondIt) {
    // The same range suffix ends each of the three refusals below.
    const std::string range = ", which holds -2147483648 to 2147483647.";
    // taken is the value the request should hold; shown is the refused value as the refusal text
    // writes it.
    struct Case {
        Json value;
        std::optional<std::int64_t> taken;  // none: refused
        std::string shown = {};             // the refused value, as the refusal names it
    };
    // Both ends of the signed 32-bit range pass, also as a string with spaces and underscores; one
    // past either end is refused, as a number or as a string.
    const std::vector<Case> cases = {
        {-1, -1},
        {"-1", -1},
        {-2147483648LL, -2147483648LL},
        {" -2_147_483_648 ", -2147483648LL},
        {2147483647LL, 2147483647LL},
        {-2147483649LL, std::nullopt, "-2147483649"},
        {2147483648LL, std::nullopt, "2147483648"},
        {"2147483648", std::nullopt, "2147483648"},
    };
    // Each value is tried as price, as ammo and as a component price. The component case puts a
    // valid "ok" entry first, so the refusal must come from W_AT_PI_SUPP itself.
    for (const Case& c : cases) {
        SCOPED_TRACE(json::dump_one_line(c.value));
        const std::string& shown = c.shown;
        // Each refusal names its own field in shop_weapon.meta: cost for the weapon and
        // components, ammoCost for ammo. The component's name is quoted in plain single quotes
        // here, not the «» of the integer refusal.
        const std::vector<std::pair<Json, std::string>> requests = {
            {modder({{"price", c.value}}), "The weapon price " + shown +
                                               " does not fit the game's price field (cost in "
                                               "shop_weapon.meta)" +
                                               range},
            {modder({{"ammo", c.value}}), "The ammo price " + shown +
                                              " does not fit the game's price field (ammoCost "
                                              "in shop_weapon.meta)" +
                                              range},
            {modder({{"component_prices", {{"ok", 5}, {"W_AT_PI_SUPP", c.value}}}}),
             "The price of component 'W_AT_PI_SUPP' " + shown +
                 " does not fit the game's price field (cost in shop_weapon.meta)" + range},
        };
        for (const auto& [opts, refusal] : requests) {
            // check_request is called directly, with no Api, so no busy flag or worker is
            // involved; refusal is an optional text.
            const detail::Checked checked = detail::check_request(opts);
            if (!c.taken) {
                EXPECT_EQ(checked.refusal, refusal);
                continue;
            }
            ASSERT_FALSE(checked.refusal) << *checked.refusal;
            const BuildRequest& r = checked.request;
            // Reads back the field this request set, chosen by which key it carries; the component
            // price comes from the kept JSON map as a 64-bit integer.
            const std::int64_t taken =
                opts.contains("price")  ? r.price
                : opts.contains("ammo") ? r.ammo
                                        : r.component_prices.at("W_AT_PI_SUPP").get<std::int64_t>();
            EXPECT_EQ(taken, *c.taken);
        }
    }
}

// Names without a letter or digit are names like any other: they build
// under the fallback namespace, where the replacement question keeps two
// of them apart.
TEST_F(ShellTest, ANameWithoutALetterOrDigitIsAccepted) {
    // Pairs of sent and kept name. Only surrounding white space is removed, so "   " is kept as an
    // empty name rather than refused.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"\u2605\u2605\u2605", "\u2605\u2605\u2605"},
        {" !!! ", "!!!"},
        {"\u2014\u2014", "\u2014\u2014"},
        {"   ", ""},
    };
    // ASSERT stops at the first refused name, since *c.refusal below would show its text.
    for (const auto& [sent, taken] : names) {
        const detail::Checked c = detail::check_request(modder({{"name", sent}}));
        ASSERT_FALSE(c.refusal) << sent << ": " << *c.refusal;
        EXPECT_EQ(c.request.name, taken);
    }
}

// A name that ends in a space or a dot: on Windows, where the system drops
// that end, refused before any folder is made; elsewhere an ordinary name.
TEST_F(ShellTest, FolderNamesThatEndInASpaceOrADot) {
    // On Windows the system drops a trailing dot or space, so these folders are created only
    // elsewhere, where they exist as named.
    const fs::path indot = tmp.path() / "indot.";
    const fs::path outsp = tmp.path() / "outsp ";
    const fs::path game_dot = tmp.path() / "game.";
    if (!test::ON_WINDOWS) {
        fs::create_directories(indot);
        fs::create_directories(game_dot / "mods");
    }
    // named is the path the refusal quotes (for output it keeps the trailing "/" that was sent);
    // odd is the offending folder name.
    struct Case {
        Json opts;
        fs::path named;  // the folder the refusal names
        const char* odd;
    };
    const std::vector<Case> cases = {
        {modder({{"output", outsp.string() + "/"}}), outsp.string() + "/", "outsp "},
        {modder({{"input", indot.string()}}), indot, "indot."},
        {{{"input", input.string()}, {"mode", "player"}, {"game", game_dot.string()}},
         game_dot,
         "game."},
    };
    // Off Windows these folders are ordinary and no refusal may come. On Windows the text names
    // both the odd folder name and the path it sits in.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.odd);
        const detail::Checked checked = detail::check_request(c.opts);
        if (!test::ON_WINDOWS) {
            EXPECT_FALSE(checked.refusal) << *checked.refusal;
            continue;
        }
        EXPECT_EQ(checked.refusal.value_or(""),
                  std::string("A folder name cannot end in a space or a dot on Windows: \u00ab") +
                      c.odd + "\u00bb in \u00ab" + files::path_text(c.named) +
                      "\u00bb.\nRename that folder, or choose another one.");
    }
    // On Windows the refusal comes before the output folder or the staging folder is made.
    if (test::ON_WINDOWS) {
        EXPECT_FALSE(fs::exists(tmp.path() / "outsp"));
        EXPECT_FALSE(fs::exists(tmp.path() / "local"));
    }
}

// whole_number turns any JSON value into an integer, or nullopt when it cannot.
TEST_F(ShellTest, Conversions) {
    using detail::whole_number;
    // An empty string, null, false and an empty array count as 0, so an empty form field means no
    // price.
    EXPECT_EQ(whole_number(Json("")), 0);
    EXPECT_EQ(whole_number(Json(nullptr)), 0);
    EXPECT_EQ(whole_number(Json(false)), 0);
    EXPECT_EQ(whole_number(Json::array()), 0);
    // true counts as 1.
    EXPECT_EQ(whole_number(Json(true)), 1);
    // Numbers are cut toward zero: 12.9 gives 12 and -12.9 gives -12, not -13.
    EXPECT_EQ(whole_number(Json(12.9)), 12);
    EXPECT_EQ(whole_number(Json(-12.9)), -12);
    // Strings are trimmed, take a leading sign and single underscores between digits: "+1_000"
    // gives 1000.
    EXPECT_EQ(whole_number(Json(" -5 ")), -5);
    EXPECT_EQ(whole_number(Json("+1_000")), 1000);
    EXPECT_EQ(whole_number(Json("\u0661\u0662")), 12);  // Arabic-Indic digits
    EXPECT_EQ(whole_number(Json(-7)), -7);
    // Two underscores in a row make the string no number.
    EXPECT_EQ(whole_number(Json("1__0")), std::nullopt);
    // The largest unsigned 64-bit value does not fit a signed 64-bit result, so it gives nullopt.
    EXPECT_EQ(whole_number(Json(18446744073709551615ull)), std::nullopt);

    // One request that exercises each conversion: a trimmed price string, a fractional ammo
    // number, component prices where "" and " " are dropped while 0 and -5 are kept, a name
    // trimmed of a space and a tab, a null desc, and packed given as 0.
    Json opts = modder(
        {{"price", " 42 "},
         {"ammo", 3.99},
         {"component_prices",
          {{"W_PI_X_MAG1", " 250 "}, {"b", ""}, {"c", 300}, {"d", 0}, {"e", "-5"}, {"f", " "}}},
         {"name", " \u041f\u0438\u0441\u0442\u043e\u043b\u0435\u0442\t"},
         {"desc", nullptr},
         {"packed", 0}});
    detail::Checked c = detail::check_request(opts);
    ASSERT_FALSE(c.refusal);
    EXPECT_EQ(c.request.price, 42);
    EXPECT_EQ(c.request.ammo, 3);
    // Only the four components with a price remain, and their keys keep the case they were sent
    // in.
    EXPECT_EQ(json::dump_one_line(c.request.component_prices),
              R"({"W_PI_X_MAG1": 250, "c": 300, "d": 0, "e": -5})");
    EXPECT_EQ(c.request.name, "\u041f\u0438\u0441\u0442\u043e\u043b\u0435\u0442");
    // A null desc falls back to the default text.
    EXPECT_EQ(c.request.desc, "An add-on weapon.");
    // merge was not sent and defaults to on; install stays empty outside player mode.
    EXPECT_TRUE(c.request.merge);
    EXPECT_FALSE(c.request.pack);
    EXPECT_FALSE(c.request.install);
    EXPECT_EQ(c.request.output, tmp.path() / "out");

    // Defaults; white space around the folder is removed.
    c = detail::check_request(Json{{"input", "  " + input.string() + "\t"},
                                   {"output", (tmp.path() / "a" / "b").string()}});
    ASSERT_FALSE(c.refusal);
    EXPECT_EQ(c.request.input, input.string());
    EXPECT_EQ(c.request.name, "Custom Weapon");
    EXPECT_EQ(c.request.price, 0);
    EXPECT_TRUE(c.request.pack);
    // The output folder is created here, parents included, during the check and before any build.
    EXPECT_TRUE(fs::is_directory(tmp.path() / "a" / "b"));  // made with its parents

    // These five values turn merge off, while the string "false" turns it on.
    for (const Json& off : {Json(false), Json(nullptr), Json(0), Json(""), Json::object()})
        EXPECT_FALSE(detail::check_request(modder({{"merge", off}})).request.merge);
    EXPECT_TRUE(detail::check_request(modder({{"merge", "false"}})).request.merge);
}

TEST_F(ShellTest, PlayerFlowStagesAndAlwaysPacks) {
    // Player mode ignores the output that was sent and builds into the staging folder under
    // LOCALAPPDATA, which the check creates. packed false is overridden, and the game path is
    // trimmed and becomes the install target.
    const detail::Checked c = detail::check_request(Json{{"mode", "player"},
                                                         {"input", input.string()},
                                                         {"game", " " + game.string() + " "},
                                                         {"output", "/nonexistent/ignored"},
                                                         {"packed", false}});
    ASSERT_FALSE(c.refusal);
    EXPECT_TRUE(c.request.pack);
    EXPECT_EQ(c.request.install, game);
    EXPECT_EQ(c.request.output, tmp.path() / "local" / "QuiverkitBuilder" / "staging");
    EXPECT_TRUE(fs::is_directory(c.request.output));
}

// Values of the wrong JSON type, which the page's own form does not send, make build throw instead
// of returning a refusal. So does an output path below a regular file, where the folder cannot be
// made.
TEST_F(ShellTest, MalformedRequestsFailTheCall) {
    FakeHost host;
    Api api(test_folders(), host, never_called());
    touch(tmp.path() / "file");
    const std::vector<Json> bad = {
        Json::array({1}),
        Json("input"),
        Json{{"input", 5}},
        modder({{"component_prices", "x"}}),
        modder({{"component_prices", Json::array({1})}}),
        modder({{"name", Json::array({1})}}),
        modder({{"desc", 3}}),
        modder({{"output", (tmp.path() / "file" / "sub").string()}}),  // a file in the way
    };
    for (const Json& opts : bad) EXPECT_THROW(api.build(opts), Error) << json::dump_one_line(opts);
    // A throwing request leaves the busy flag clear, so later builds are not blocked.
    EXPECT_FALSE(api.busy());
}

// ---- the worker ---------------------------------------------------------------

TEST_F(ShellTest, OneBuildAtATime) {
    // The engine counts its runs, logs one line and waits on the gate, so the first build stays
    // running until the test opens it.
    FakeHost host;
    Gate gate;
    std::atomic<int> builds{0};
    Api api(test_folders(), host,
            [&](const fs::path&, const fs::path&, const pipeline::BuildOptions& o) {
                ++builds;
                o.log("working");
                gate.wait();
                return std::optional<Json>(Json{{"root", "/out/pack"}, {"packed", true}});
            });
    // Without bind the events would reach no window.
    api.bind(host.window);
    std::vector<bool> busy_at_done;
    std::vector<std::string> kept_at_done;
    // The hook runs on the thread that delivers events. At each qvkDone it notes the busy flag and
    // the last kept event. At the first one it starts the second build from inside the hook, to
    // show the end is already complete then.
    host.window.on_script = [&](const std::string& s) {
        if (!s.starts_with("window.qvkDone(")) return;
        busy_at_done.push_back(api.busy());
        const Json held = api.state();
        kept_at_done.push_back(held["events"].back()["fn"].get<std::string>());
        // Asked the moment the first verdict shows, the next build is taken.
        if (busy_at_done.size() == 1) {
            EXPECT_EQ(api.build(modder())["ok"], true);
        }
    };

    // The answer comes at once, before the build ends; the build itself runs on the worker.
    EXPECT_EQ(json::dump_one_line(api.build(modder())), R"({"ok": true, "accepted": true})");
    EXPECT_TRUE(api.busy());
    // Refused at once: nothing converted, no folder made.
    const fs::path second = tmp.path() / "second";
    // "already running" is checked before the request's own checks, so the bad price is not
    // reported and the second folder is not made.
    EXPECT_EQ(json::dump_one_line(api.build(
                  Json{{"input", input.string()}, {"output", second.string()}, {"price", "bad"}})),
              R"({"ok": false, "error": "A build is already running."})");
    EXPECT_FALSE(fs::exists(second));
    // Waits until the engine has started, so the gate is what holds the build.
    EXPECT_TRUE(wait_until([&] { return builds == 1; }));

    // The gate stays open, so the second build started from the hook passes without waiting.
    gate.open();
    // idle also waits for the events to be delivered, not only for the build to end.
    ASSERT_TRUE(wait_until([&] { return builds == 2 && api.idle(); }));
    EXPECT_EQ(
        host.window.scripts(),
        (std::vector<std::string>{
            R"(window.qvkPhase("start"))",
            R"(window.qvkLog("working"))",
            R"(window.qvkDone({"ok": true, "fired": true, "title": "Done", "detail": "Add-On built:\n/out/pack", "path": "/out/pack", "outcome": "packed"}))",
            R"(window.qvkPhase("start"))",
            R"(window.qvkLog("working"))",
            R"(window.qvkDone({"ok": true, "fired": true, "title": "Done", "detail": "Add-On built:\n/out/pack", "path": "/out/pack", "outcome": "packed"}))",
        }));
    // The end was kept, and the flag cleared, before the final event ran;
    // the build asked for then ran after it.
    EXPECT_EQ(busy_at_done, (std::vector<bool>{false, false}));
    // At each verdict the kept events already ended with qvkDone.
    EXPECT_EQ(kept_at_done, (std::vector<std::string>{"qvkDone", "qvkDone"}));
    EXPECT_EQ(builds, 2);
}

// Eight threads ask at once. Exactly one must win the busy flag, which shows the flag is taken
// atomically rather than checked and set in two steps.
TEST_F(ShellTest, RequestsArrivingTogetherStartOneWorker) {
    FakeHost host;
    Gate gate;
    std::atomic<int> builds{0};
    Api api(test_folders(), host,
            [&](const fs::path&, const fs::path&, const pipeline::BuildOptions&) {
                ++builds;
                gate.wait();
                return std::optional<Json>();
            });
    constexpr int N = 8;
    std::atomic<int> ready{0};
    std::atomic<int> accepted{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    // Each thread spins until all are ready, so the build calls overlap as closely as the
    // scheduler allows.
    for (int i = 0; i < N; ++i)
        threads.emplace_back([&] {
            ++ready;
            while (ready < N) std::this_thread::yield();
            const Json answer = api.build(modder());
            // An answer that is neither accepted nor "already running" counts in neither total, so
            // the two checks below catch it.
            if (answer.value("accepted", false))
                ++accepted;
            else if (answer.value("error", "") == "A build is already running.")
                ++refused;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(refused, N - 1);
    // The gate opens only after every thread has asked, so the one accepted build is still running
    // while the others are refused.
    gate.open();
    ASSERT_TRUE(wait_until([&] { return api.idle(); }));
    EXPECT_EQ(builds, 1);
}

// The engine records its arguments, so the test can check how a page request becomes BuildOptions.
TEST_F(ShellTest, WorkerPassesTheRequestOn) {
    FakeHost host;
    std::optional<pipeline::BuildOptions> seen;
    fs::path seen_in, seen_out;
    Api api(test_folders(), host,
            [&](const fs::path& in, const fs::path& out, const pipeline::BuildOptions& o) {
                seen_in = in;
                seen_out = out;
                seen = o;
                return std::optional<Json>();
            });
    // Player mode with every field set; merge false is sent to check that an off value reaches the
    // build.
    ASSERT_EQ(api.build(Json{{"mode", "player"},
                             {"input", input.string()},
                             {"game", game.string()},
                             {"name", " Gun "},
                             {"desc", "Shiny"},
                             {"price", "7"},
                             {"ammo", 8},
                             {"component_prices", {{"w_at_pi_supp", "90"}}},
                             {"merge", false}})["ok"],
              true);
    ASSERT_TRUE(wait_until([&] { return api.idle(); }));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen_in, input);
    // The build writes to the staging folder, not to any output the page sent.
    EXPECT_EQ(seen_out, tmp.path() / "local" / "QuiverkitBuilder" / "staging");
    EXPECT_EQ(seen->templates_dir, fs::path("/opt/qvk/data/templates"));
    EXPECT_EQ(seen->data_dir, fs::path("/opt/qvk/data"));
    // The name is trimmed, the price string and the ammo number both convert, and the component
    // price string becomes 90.
    EXPECT_EQ(seen->name, "Gun");
    EXPECT_EQ(seen->desc, "Shiny");
    EXPECT_EQ(seen->price, 7);
    EXPECT_EQ(seen->ammo_cost, 8);
    ASSERT_TRUE(seen->component_prices);
    EXPECT_EQ(json::dump_one_line(*seen->component_prices), R"({"w_at_pi_supp": 90})");
    // pack_rpf is on because player mode always packs; install_game_dir is the game folder.
    EXPECT_TRUE(seen->pack_rpf);
    EXPECT_FALSE(seen->merge_pack);
    EXPECT_EQ(seen->install_game_dir, game);
    EXPECT_FALSE(seen->shop_id);
    // Before bind the events go nowhere; the build still ran.
    EXPECT_TRUE(host.window.scripts().empty());
}

// The warnings a finished build's event carries keep the lines listed
// under each (a check's problems), as the log shows them; a listed line
// after an ordinary line is no warning's.
TEST(BuildFacts, AWarningKeepsTheLinesListedUnderIt) {
    // BuildFacts listens to the log lines and keeps the warnings. A line starting "[!]" or "    !"
    // opens a warning, and the indented lines after it are kept with it. The ordinary line
    // "Packing…" closes the listing, so "✗ C", which follows it, is dropped.
    detail::BuildFacts facts;
    for (const char* line : {"Scan: main model = w_pi_custom", "[!] Component check: 2 problem(s):",
                             "    \u2717 A: missing from weaponcomponents.meta",
                             "    \u2717 B: missing from weaponcomponents.meta", "Packing\u2026",
                             "    \u2717 C: not under a warning", "    ! No exact template.",
                             "    - listed under the scan warning", "    [!] sub-step", "done"})
        facts.hear(line);
    EXPECT_EQ(facts.warnings,
              (std::vector<std::string>{
                  "[!] Component check: 2 problem(s):",
                  "    \u2717 A: missing from weaponcomponents.meta",
                  "    \u2717 B: missing from weaponcomponents.meta", "    ! No exact template.",
                  "    - listed under the scan warning", "    [!] sub-step"}));
}

// The engine's outcome, or its exception, decides the final qvkDone event.
TEST_F(ShellTest, FinalEvents) {
    struct Case {
        std::function<std::optional<Json>()> outcome;
        std::string done;
    };
    // No result gives "unfinished" with ok false and no fired key. A non-empty installed_to gives
    // "installed", with the game folder as path; an empty one counts as not installed. packed
    // false gives "loose". An exception gives "failed", with the type name and message as trace
    // and the message as help. A result without root fails with MissingKeyError.
    const std::vector<Case> cases = {
        {[] { return std::optional<Json>(); },
         "window.qvkDone({\"ok\": false, \"title\": \"Build not finished\", \"detail\": \"Base "
         "weapon "
         "could not be determined \u2014 see the log.\", \"outcome\": \"unfinished\"})"},
        {[] {
             return std::optional<Json>(Json{{"root", "C:\\out\\Pack"},
                                             {"packed", true},
                                             {"installed_to", "C:\\Games\\GTA V"}});
         },
         R"(window.qvkDone({"ok": true, "fired": true, "title": "Installed into GTA V", "detail": "Mod built and installed into the game:\nC:\\Games\\GTA V", "path": "C:\\Games\\GTA V", "outcome": "installed"}))"},
        {[] {
             return std::optional<Json>(
                 Json{{"root", "/o/p"}, {"packed", true}, {"installed_to", ""}});
         },
         R"(window.qvkDone({"ok": true, "fired": true, "title": "Done", "detail": "Add-On built:\n/o/p", "path": "/o/p", "outcome": "packed"}))"},
        {[] {
             return std::optional<Json>(Json{{"root", "/o/p"}, {"packed", false}});
         },
         "window.qvkDone({\"ok\": true, \"fired\": true, \"title\": \"Done \u2014 loose folders\", "
         "\"detail\": \"Add-On built unpacked. Pack the *.rpf folders with an RPF archive tool "
         "(see "
         "manifest.json).\", \"path\": \"/o/p\", \"outcome\": \"loose\"})"},
        {[]() -> std::optional<Json> {
             throw RuntimeError(
                 "dlc.rpf check failed: 2 resources are corrupt (unpacked size doesn't match the "
                 "flagged size).");
         },
         "window.qvkDone({\"ok\": false, \"title\": \"Build failed\", \"detail\": \"An error "
         "occurred during the build \u2014 see the log.\", \"trace\": \"qvk::RuntimeError: dlc.rpf "
         "check failed: 2 resources are corrupt (unpacked size doesn't match the flagged "
         "size).\", \"help\": \"dlc.rpf check failed: 2 resources are corrupt (unpacked size "
         "doesn't match the flagged size).\", \"outcome\": \"failed\"})"},
        // A result without its pack folder is a failed build, not a crash.
        {[] {
             return std::optional<Json>(Json{{"packed", true}});
         },
         "window.qvkDone({\"ok\": false, \"title\": \"Build failed\", \"detail\": \"An error "
         "occurred during the build \u2014 see the log.\", \"trace\": \"qvk::MissingKeyError: The "
         "build result has no 'root'.\", \"help\": \"The build result has no 'root'.\", "
         "\"outcome\": \"failed\"})"},
    };
    // A fresh host and Api for each case, and an engine that logs nothing, so exactly the start
    // phase and the done event are sent.
    for (const auto& c : cases) {
        FakeHost host;
        Api api(test_folders(), host,
                [&](const fs::path&, const fs::path&, const pipeline::BuildOptions&) {
                    return c.outcome();
                });
        api.bind(host.window);
        ASSERT_EQ(api.build(modder())["ok"], true);
        ASSERT_TRUE(wait_until([&] { return api.idle(); }));
        const auto scripts = host.window.scripts();
        ASSERT_EQ(scripts.size(), 2u);
        EXPECT_EQ(scripts[0], R"(window.qvkPhase("start"))");
        EXPECT_EQ(scripts[1], c.done);
    }
}

// With fail set, every evaluate_js throws after recording.
TEST_F(ShellTest, LostEventsDoNotStopTheBuild) {
    FakeHost host;
    host.window.fail = true;
    std::atomic<int> lines{0};
    Api api(test_folders(), host,
            [&](const fs::path&, const fs::path&, const pipeline::BuildOptions& o) {
                o.log("one");
                ++lines;
                o.log("two");
                ++lines;
                return std::optional<Json>(Json{{"root", "/o"}, {"packed", true}});
            });
    api.bind(host.window);
    ASSERT_EQ(api.build(modder())["ok"], true);
    ASSERT_TRUE(wait_until([&] { return api.idle(); }));
    // Both log calls returned normally, so a failed delivery does not propagate into the engine.
    EXPECT_EQ(lines, 2);
    EXPECT_EQ(host.window.scripts().size(), 4u);  // phase, two lines, done: all tried
}

// ---- the words of a failure ------------------------------------------------------

// Each failure says which file or folder is at fault and what to do; no
// error kind and no hidden temporary name, and in the player flow whether
// the game was left as it was.
TEST(ShellFailure, HelpTexts) {
    using detail::FailureKind;
    // Each FailureSetting holds input, output, data folder, optional game folder and whether
    // installing has begun. player adds a game folder and installing sets the flag, so the same
    // failure can be read in each setting.
    const fs::path root = fs::path("/q");
    detail::FailureSetting modder{root / "in", root / "out", root / "prog" / "data", std::nullopt,
                                  false};
    detail::FailureSetting player = modder;
    player.game = root / "GTA V";
    detail::FailureSetting installing = player;
    installing.installing = true;
    // Paths are written as the platform's path text, so the expected strings match on every
    // system.
    const auto t = [](const fs::path& p) { return files::path_text(p); };
    const std::string pack_dir =
        t(root / "GTA V" / "mods" / "update" / "x64" / "dlcpacks" / "Quiverkit");
    const std::string update_rpf = t(root / "GTA V" / "mods" / "update" / "update.rpf");
    const fs::path in_game = root / "GTA V" / "mods" / "update" / "x64" / "dlcpacks" / "Quiverkit";
    struct Case {
        FailureKind kind;
        std::string message;
        ErrorFacts facts;
        const detail::FailureSetting* at;
        std::string help;
    };
    // In the cases below, the installer's temporary name (".dlc.rpf.qvk-install-83-0",
    // ".setup2.xml.tmp-…") is shown as the file it stands for. A held file in the game says the
    // game may be running. Installing adds that nothing was changed, unless list_not_restored says
    // the list was changed. In the player setting without installing, the text ends "Nothing in
    // the game was changed."; in the modder setting no game sentence is added.
    const std::vector<Case> cases = {
        {FailureKind::file_system,
         pack_dir + files::path_text(fs::path("/")) +
             ".dlc.rpf.qvk-install-83-0: Access is denied.",
         {in_game / ".dlc.rpf.qvk-install-83-0", Cause::held},
         &installing,
         pack_dir + files::path_text(fs::path("/")) +
             "dlc.rpf: Access is denied.\n"
             "The game may be running: close GTA V (and any archive tool or mod manager that has "
             "this "
             "file open), then build again.\n"
             "The installation stopped before it changed anything: nothing in the game was "
             "changed."},
        {FailureKind::file_system,
         update_rpf + ": The process cannot access the file because it is being used by another "
                      "process.",
         {root / "GTA V" / "mods" / "update" / "update.rpf", Cause::held},
         &installing,
         update_rpf + ": The process cannot access the file because it is being used by another "
                      "process.\n"
                      "The game may be running: close GTA V (and any archive tool or mod manager "
                      "that has this "
                      "file open), then build again.\n"
                      "The installation stopped before it changed anything: nothing in the game "
                      "was changed."},
        // The installer could not take its entry out of the list again: the
        // game was changed, and the message says how.
        {FailureKind::file_system,
         update_rpf + ": Sharing violation\nNothing was installed, but dlclist.xml still lists the "
                      "pack: restoring the old list failed (x).",
         ErrorFacts(root / "GTA V" / "mods" / "update" / "update.rpf", Cause::held)
             .add(Cause::list_not_restored),
         &installing,
         update_rpf + ": Sharing violation\nNothing was installed, but dlclist.xml still lists the "
                      "pack: restoring the old list failed (x).\n"
                      "The game may be running: close GTA V (and any archive tool or mod manager "
                      "that has this "
                      "file open), then build again."},
        // The installer's own two lines stand; the game was not touched.
        {FailureKind::missing,
         "update.rpf not found (neither folder nor archive): " + update_rpf +
             "\nCheck the mods/update structure in the game folder.",
         {root / "GTA V" / "mods" / "update" / "update.rpf", Cause::list_not_found},
         &installing,
         "update.rpf not found (neither folder nor archive): " + update_rpf +
             "\nCheck the mods/update structure in the game folder.\n" +
             std::string(installer::MODS_RECIPE) +
             " The picture beside the game folder shows where.\n"
             "The installation stopped before it changed anything: nothing in the game was "
             "changed."},
        {FailureKind::bad_data, t(root / "in" / "w_pi_x.ydr") + ": not an RSC7 resource",
         ErrorFacts(root / "in" / "w_pi_x.ydr"), &player,
         t(root / "in" / "w_pi_x.ydr") +
             ": not an RSC7 resource\nA file of the replace folder is damaged or is no game "
             "resource: download the mod again, or take that file out of " +
             t(root / "in") + ".\nNothing in the game was changed."},
        {FailureKind::bad_data, t(root / "prog" / "data" / "weapons.meta") + ": mismatched tag",
         ErrorFacts(root / "prog" / "data" / "weapons.meta"), &modder,
         t(root / "prog" / "data" / "weapons.meta") +
             ": mismatched tag\nPut an intact copy of this file, taken from the game's update.rpf "
             "(common/data/ai), in the data folder " +
             t(root / "prog" / "data") + "."},
        {FailureKind::missing,
         t(root / "prog" / "data" / "templates" / "WEAPON_PISTOL.json") +
             ": No such file or directory",
         ErrorFacts(root / "prog" / "data" / "templates" / "WEAPON_PISTOL.json"), &modder,
         t(root / "prog" / "data" / "templates" / "WEAPON_PISTOL.json") +
             ": No such file or directory\nThe template library may be damaged: delete the "
             "folder " +
             t(root / "prog" / "data" / "templates") + " so that the next build makes it again."},
        {FailureKind::file_system,
         t(root / "out" / "pack" / ".setup2.xml.tmp-12-345678-9") + ": No space left on device",
         {root / "out" / "pack" / ".setup2.xml.tmp-12-345678-9", Cause::disk_full},
         &modder,
         t(root / "out" / "pack" / "setup2.xml") +
             ": No space left on device\nCheck that the disk has free space and that this "
             "account may write to " +
             t(root / "out") + "."},
        {FailureKind::file_system,
         t(root / "out" / "dlc.rpf") + ": Permission denied",
         {root / "out" / "dlc.rpf", Cause::held},
         &modder,
         t(root / "out" / "dlc.rpf") +
             ": Permission denied\nAnother program may hold this file open, or this account may "
             "not write there: close such programs, check the folder's permissions, then build "
             "again."},
        {FailureKind::other,
         "dlc.rpf check failed: 1 resources are corrupt.",
         {},
         &player,
         "dlc.rpf check failed: 1 resources are corrupt.\nNothing in the game was changed."},
        // A full or read-only disk of the game says which it is.
        {FailureKind::file_system,
         t(in_game / "dlc.rpf") + ": No space left on device",
         {in_game / "dlc.rpf", Cause::disk_full},
         &installing,
         t(in_game / "dlc.rpf") +
             ": No space left on device\nThe disk that holds the game folder " + t(root / "GTA V") +
             " is full: free some space on it, then build again.\nThe installation stopped "
             "before it changed anything: nothing in the game was changed."},
        {FailureKind::file_system,
         update_rpf + ": Read-only file system",
         {root / "GTA V" / "mods" / "update" / "update.rpf", Cause::read_only},
         &installing,
         update_rpf + ": Read-only file system\nThe game folder " + t(root / "GTA V") +
             " lies on a read-only disk: make it writable, then build again.\nThe installation "
             "stopped before it changed anything: nothing in the game was changed."},
        // The words follow the facts, not the wording: a message that names
        // the game folder, a game file and a held file in passing, about a
        // file elsewhere, gets the advice for where that file lies.
        {FailureKind::file_system,
         t(root / "out" / "w.ydr") + ": cannot copy (as for " + update_rpf + ": Access is denied)",
         ErrorFacts(root / "out" / "w.ydr"), &player,
         t(root / "out" / "w.ydr") + ": cannot copy (as for " + update_rpf +
             ": Access is denied)\nCheck that the disk has free space and that this account may "
             "write to " +
             t(root / "out") + ".\nNothing in the game was changed."},
    };
    // failure_help builds the text from kind, message, facts and setting; the message is printed
    // on failure to tell the cases apart.
    for (const auto& c : cases)
        EXPECT_EQ(detail::failure_help(c.kind, c.message, c.facts, *c.at), c.help) << c.message;
}

#ifdef _WIN32
// The texts Windows itself gives for a file another program holds.
TEST(ShellFailure, WindowsTextsOfAHeldFileSayTheGameMayRun) {
    // The last field sets installing, and the game folder is given, so a held game file gets the
    // game-running advice.
    detail::FailureSetting player{"C:\\in", "C:\\out", "C:\\data", fs::path("C:\\GTA V"), true};
    const fs::path rpf = "C:\\GTA V\\mods\\update\\update.rpf";
    for (int code : {5, 32, 33}) {  // access denied, sharing and lock violation
        // Message and facts both come from the system's own error code, so the check rests on what
        // error_facts makes of the code and not on any wording.
        const std::error_code ec(code, std::system_category());
        const std::string help =
            detail::failure_help(detail::FailureKind::file_system, files::error_text(rpf, ec),
                                 files::error_facts(rpf, ec), player);
        const std::string message = files::error_text(rpf, ec);
        EXPECT_NE(help.find("The game may be running"), std::string::npos) << message;
    }
}
#endif

// The worker says how far the build got: a failure once the install step
// has begun is one of the install step.
TEST_F(ShellTest, FailedEventCarriesTheWordsOfTheInstallStep) {
    // The engine reports the install phase and then throws with the temporary file name. The
    // worker must treat the failure as one of the install step, although the request itself was an
    // ordinary player build.
    FakeHost host;
    const fs::path pack = game / "mods" / "update" / "x64" / "dlcpacks" / "Quiverkit";
    Api api(test_folders(), host,
            [&](const fs::path&, const fs::path&,
                const pipeline::BuildOptions& o) -> std::optional<Json> {
                o.on_phase("install");
                throw FileSystemError(
                    files::path_text(pack / ".dlc.rpf.qvk-install-9-1") + ": Access is denied.",
                    {pack / ".dlc.rpf.qvk-install-9-1", Cause::held});
            });
    api.bind(host.window);
    ASSERT_EQ(api.build(Json{
                  {"mode", "player"}, {"input", input.string()}, {"game", game.string()}})["ok"],
              true);
    ASSERT_TRUE(wait_until([&] { return api.idle(); }));
    const auto scripts = host.window.scripts();
    // Start phase, install phase and the done event, with no log lines.
    ASSERT_EQ(scripts.size(), 3u);
    const std::string prefix = "window.qvkDone(";
    ASSERT_TRUE(scripts[2].starts_with(prefix));
    // Strips "window.qvkDone(" and the closing ")" to get the event's JSON.
    const Json done =
        json::parse(scripts[2].substr(prefix.size(), scripts[2].size() - prefix.size() - 1));
    EXPECT_EQ(done["title"], "Build failed");
    EXPECT_NE(done["trace"].get<std::string>().find("FileSystemError"), std::string::npos);
    const std::string help = done["help"].get<std::string>();
    // The help text carries no error type name and no temporary file name; those stay in trace.
    EXPECT_EQ(help.find("Error"), std::string::npos) << help;
    EXPECT_EQ(help.find(".qvk-install"), std::string::npos) << help;
    // rfind with position 0 tests that help starts with the final dlc.rpf path.
    EXPECT_EQ(help.rfind(files::path_text(pack / "dlc.rpf") + ": Access is denied.\n", 0), 0u)
        << help;
    EXPECT_NE(help.find("The game may be running"), std::string::npos) << help;
    EXPECT_NE(help.find("nothing in the game was changed"), std::string::npos) << help;
}

// ---- builds walked through the pipeline -------------------------------------------

// The page's road: a real build from the window's request, with the events
// it sends.
class ShellBuildTest : public ShellTest {
protected:
    // A real build setup. prog/data gets the vanilla metas and the input one weapon model with no
    // exact template. The game gets an empty dlclist.xml inside an unpacked update.rpf folder,
    // which the installer can edit.
    void SetUp() override {
        ShellTest::SetUp();
        prog = tmp.path() / "prog";
        test::put_vanilla_metas(prog / "data");
        // No template of this exact name: the class fallback warns.
        test::put(input / "w_pi_custom.ydr",
                  test::rsc7(0, test::ONE_PAGE, Bytes(512, std::uint8_t{7})));
        test::put(dlclist(),
                  "<SMandatoryPacksData>\n\t<Paths>\n\t</Paths>\n</SMandatoryPacksData>\n");
    }

    // The list the installer adds the pack to, inside the unpacked update.rpf folder.
    fs::path dlclist() const {
        return game / "mods" / "update" / "update.rpf" / "common" / "data" / "dlclist.xml";
    }
    // Where an installed pack folder of the given name lies in the game.
    fs::path pack_in_game(std::string_view pack) const {
        return game / "mods" / "update" / "x64" / "dlcpacks" / std::string(pack);
    }

    // Runs one build; the scripts the page received.
    std::vector<std::string> run_build(const Json& request) {
        // No build function is passed, so the Api runs its own build; a fresh host per build keeps
        // the scripts of each build apart.
        FakeHost host;
        Api api(Folders{prog, prog / "data", prog / "data" / "templates", prog / "web"}, host);
        api.bind(host.window);
        const Json answer = api.build(request);
        EXPECT_EQ(answer["ok"], true) << json::dump_one_line(answer);
        EXPECT_TRUE(wait_until([&] { return api.idle(); }));
        return host.window.scripts();
    }

    // Returns the argument text of each call to fn, by cutting "window.fn(" and the last ")"; for
    // example, window.qvkPhase("start") gives "start" with its quotes.
    static std::vector<std::string> calls_of(const std::vector<std::string>& scripts,
                                             std::string_view fn) {
        const std::string prefix = "window." + std::string(fn) + "(";
        std::vector<std::string> out;
        for (const auto& s : scripts)
            if (s.starts_with(prefix))
                out.push_back(s.substr(prefix.size(), s.size() - prefix.size() - 1));
        return out;
    }

    // merge true puts the weapon in the shared pack and false in a pack of its own.
    Json player(bool merge) const {
        return Json{{"mode", "player"},
                    {"input", input.string()},
                    {"game", game.string()},
                    {"name", "Test Gun"},
                    {"merge", merge}};
    }

    fs::path prog;
};

// The success event says what was built, from the build's own facts: the
// weapon, the shared pack's count, where it went, and the warnings, in the
// order the steps ran.
TEST_F(ShellBuildTest, SuccessEventCarriesTheBuildsFacts) {
    // A merged player build walks every phase, templates and install included.
    const std::vector<std::string> scripts = run_build(player(true));
    EXPECT_EQ(calls_of(scripts, "qvkPhase"),
              (std::vector<std::string>{R"("start")", R"("templates")", R"("scan")", R"("metas")",
                                        R"("pack")", R"("self-check")", R"("install")"}));
    const std::vector<std::string> done = calls_of(scripts, "qvkDone");
    ASSERT_EQ(done.size(), 1u);
    const Json event = json::parse(done[0]);
    std::vector<std::string> keys;
    for (const auto& item : event.items()) keys.push_back(item.key());
    // The keys and their order are part of what the page receives.
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "fired", "title", "detail", "path", "outcome",
                                              "weapon", "weapon_count", "installed_pack_folder",
                                              "pack", "warnings"}));
    EXPECT_EQ(event["title"], "Installed into GTA V");
    EXPECT_EQ(event["weapon"]["name"], "Test Gun");
    // The base weapon comes from the class fallback, so the hash is the one Namer plans for
    // WEAPON_PISTOL.
    EXPECT_EQ(event["weapon"]["hash"],
              naming::Namer("Test Gun").plan("WEAPON_PISTOL", {}, {}).weapon_hash);
    EXPECT_EQ(event["weapon"]["base"], "WEAPON_PISTOL");
    EXPECT_EQ(event["outcome"], "installed");
    // The facts have names of their own: the result's `installed_to` is the
    // game folder, the event's `path`.
    EXPECT_EQ(event["weapon_count"], 1);
    EXPECT_EQ(event["installed_pack_folder"], files::path_text(pack_in_game("Quiverkit")));
    EXPECT_EQ(event["pack"], files::path_text(tmp.path() / "local" / "QuiverkitBuilder" /
                                              "staging" / "Quiverkit"));
    EXPECT_TRUE(files::is_file(pack_in_game("Quiverkit") / "dlc.rpf"));
    // The only warning is the missing exact template for w_pi_custom.
    ASSERT_EQ(event["warnings"].size(), 1u) << event["warnings"].dump();
    // As logged, without the log's marker.
    const std::string warning = event["warnings"][0]["text"].get<std::string>();
    EXPECT_TRUE(warning.starts_with("No exact template for 'w_pi_custom'.")) << warning;
    EXPECT_EQ(event["warnings"][0]["listed"], false);
    // The log carries the same warning with the "    ! " marker that the event's text leaves off.
    bool logged = false;
    for (const auto& line : calls_of(scripts, "qvkLog"))
        logged = logged || json::parse(line) == "    ! " + warning;
    EXPECT_TRUE(logged);
    // manual appears only for a packed build that was installed into no game.
    EXPECT_FALSE(event.contains("manual"));

    // A standalone build of its own pack, laid out loose: no count, no
    // install, no self-check.
    const std::vector<std::string> loose = run_build(Json{{"input", input.string()},
                                                          {"output", (tmp.path() / "out").string()},
                                                          {"name", "Test Gun"},
                                                          {"merge", false},
                                                          {"packed", false}});
    // The loose modder build skips templates, self-check and install.
    EXPECT_EQ(calls_of(loose, "qvkPhase"),
              (std::vector<std::string>{R"("start")", R"("scan")", R"("metas")", R"("pack")"}));
    const Json loose_done = json::parse(calls_of(loose, "qvkDone").at(0));
    EXPECT_FALSE(loose_done.contains("weapon_count"));
    EXPECT_FALSE(loose_done.contains("installed_pack_folder"));
    EXPECT_FALSE(loose_done.contains("manual"));
    // Its own pack folder is the slug of the name, under the output folder.
    EXPECT_EQ(loose_done["pack"],
              files::path_text(tmp.path() / "out" / naming::Namer("Test Gun").slug()));

    // Packed into no game: how to install it by hand, under its folder.
    const Json packed_done =
        json::parse(calls_of(run_build(Json{{"input", input.string()},
                                            {"output", (tmp.path() / "packed").string()},
                                            {"name", "Test Gun"},
                                            {"merge", false}}),
                             "qvkDone")
                        .at(0));
    const std::string folder = naming::Namer("Test Gun").slug();
    EXPECT_EQ(packed_done["outcome"], "packed");
    // manual gives the dlclist line and where to copy the dlc.rpf; path_text of a path ending in
    // "" keeps the trailing separator.
    EXPECT_EQ(packed_done["manual"]["line"], "<Item>dlcpacks:/" + folder + "/</Item>");
    EXPECT_EQ(packed_done["manual"]["copy"],
              "Copy the dlc.rpf of the folder " + folder + " into " +
                  files::path_text(fs::path("mods/update/x64/dlcpacks") / folder / "") + ".");
}

// A full or read-only game disk, or a file the game holds, is named as
// such, whatever the system's words for it.
TEST_F(ShellBuildTest, AFullOrReadOnlyGameDiskSaysWhichItIs) {
    // error is the errno to raise, advice the sentence that must follow the system text.
    struct Case {
        int error;
        std::string advice;
    };
    const std::vector<Case> cases = {
        {ENOSPC, "The disk that holds the game folder " + files::path_text(game) +
                     " is full: free some space on it, then build again."},
        {EROFS, "The game folder " + files::path_text(game) +
                    " lies on a read-only disk: make it writable, then build again."},
        {EACCES,
         "The game may be running: close GTA V (and any archive tool or mod manager "
         "that has this file open), then build again."},
    };
    // The list is read before any build, so each case can check it stayed untouched.
    const std::string list = test::slurp(dlclist());
    const fs::path dlcpacks = game / "mods" / "update" / "x64" / "dlcpacks";
    for (const Case& c : cases) {
        // Fails every write to a file that lies directly in a pack folder of the game's dlcpacks,
        // so the installation fails at its first file in the game.
        files::test_seam.io = [&](files::IoStep step, const fs::path& p, const fs::path&) {
            if (step == files::IoStep::write && p.parent_path().parent_path() == dlcpacks)
                files::raise(p, files::errno_code(c.error));
        };
        const std::vector<std::string> scripts = run_build(player(false));
        // Cleared right after the build, so the hook does not reach later builds or tests.
        files::test_seam.io = nullptr;
        const std::vector<std::string> done = calls_of(scripts, "qvkDone");
        ASSERT_EQ(done.size(), 1u);
        const Json event = json::parse(done[0]);
        // merge false, so the pack folder is the slug of the name.
        const fs::path archive = pack_in_game(naming::Namer("Test Gun").slug()) / "dlc.rpf";
        // The help is the system's text for the final dlc.rpf, the advice for the cause, then the
        // sentence that nothing was changed.
        EXPECT_EQ(event["help"], files::error_text(archive, files::errno_code(c.error)) + "\n" +
                                     c.advice +
                                     "\nThe installation stopped before it changed anything: "
                                     "nothing in the game was changed.")
            << c.error;
        EXPECT_EQ(test::slurp(dlclist()), list);
        EXPECT_FALSE(fs::exists(archive));
    }
}

// A build that stopped for want of vanilla metas says which, and where it
// looked, in its event: the page's verdict needs no log line.
TEST_F(ShellBuildTest, AnUnfinishedEventNamesTheMissingMetas) {
    // Removing one vanilla meta stops the build before it finishes.
    fs::remove(prog / "data" / "weaponcomponents.meta");
    const std::vector<std::string> done = calls_of(run_build(player(false)), "qvkDone");
    ASSERT_EQ(done.size(), 1u);
    const Json event = json::parse(done[0]);
    std::vector<std::string> keys;
    for (const auto& item : event.items()) keys.push_back(item.key());
    // An unfinished event has no fired, path or pack keys, but does have missing_metas and
    // warnings.
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "title", "detail", "outcome", "missing_metas",
                                              "warnings"}));
    EXPECT_EQ(event["title"], "Build not finished");
    EXPECT_EQ(event["missing_metas"]["folder"], files::path_text(prog / "data"));
    EXPECT_EQ(event["missing_metas"]["names"], Json::array({"weaponcomponents.meta"}));

    // A build whose scan found no base weapon stops without it.
    test::put_vanilla_metas(prog / "data");
    fs::remove_all(input);
    test::put(input / "w_at_pi_supp.ydr", test::rsc7(0, test::ONE_PAGE, Bytes(64, 1)));
    const std::vector<std::string> unscanned = calls_of(run_build(player(false)), "qvkDone");
    ASSERT_EQ(unscanned.size(), 1u);
    // This build also ends unfinished, but since no meta is missing it has no missing_metas.
    EXPECT_FALSE(json::parse(unscanned[0]).contains("missing_metas")) << unscanned[0];
}

// A build refused because it would replace another weapon asks the page:
// the failed event carries both weapons, and the request that answers
// "Replace" reaches the build with replacing allowed (off unless sent).
TEST_F(ShellTest, ARefusedReplacementAsksThePageAndItsAnswerReachesTheBuild) {
    // The engine records each replace flag and refuses unless replacing is allowed.
    FakeHost host;
    std::vector<bool> allowed;
    Api api(test_folders(), host,
            [&](const fs::path&, const fs::path&,
                const pipeline::BuildOptions& o) -> std::optional<Json> {
                allowed.push_back(o.replace);
                if (o.replace) return Json{{"root", "/o/p"}, {"packed", true}};
                throw replacement::ReplaceRefused(
                    "test_gun",
                    replacement::Existing{{"Test Gun", "WEAPON_PISTOL", "w_pi_pistol"}, "/o", true},
                    {"test-gun", "WEAPON_SMG", "w_sb_smg"});
            });
    api.bind(host.window);
    const std::string prefix = "window.qvkDone(";
    // Parses the last script sent, which must be qvkDone.
    const auto done = [&] {
        const std::string last = host.window.scripts().back();
        EXPECT_TRUE(last.starts_with(prefix)) << last;
        return json::parse(last.substr(prefix.size(), last.size() - prefix.size() - 1));
    };
    ASSERT_EQ(api.build(modder())["ok"], true);
    ASSERT_TRUE(wait_until([&] { return api.idle(); }));
    const Json refused = done();
    // The refused event is a failed one with a replace key added.
    const std::vector<std::string> keys = {"ok",   "title",   "detail", "trace",
                                           "help", "outcome", "replace"};
    std::vector<std::string> seen;
    for (const auto& item : refused.items()) seen.push_back(item.key());
    EXPECT_EQ(seen, keys);
    // The event shows name, base and model for each weapon, plus the pack; the Existing's other
    // fields do not appear.
    EXPECT_EQ(
        json::dump_one_line(refused["replace"]),
        R"({"existing": {"name": "Test Gun", "base": "WEAPON_PISTOL", "model": "w_pi_pistol"}, )"
        R"("incoming": {"name": "test-gun", "base": "WEAPON_SMG", "model": "w_sb_smg"}, )"
        R"("pack": "test_gun"})");
    // Only a request that sends replace true lets the build replace.
    ASSERT_EQ(api.build(modder(Json{{"replace", true}}))["ok"], true);
    ASSERT_TRUE(wait_until([&] { return api.idle(); }));
    EXPECT_EQ(done()["ok"], true);
    EXPECT_EQ(allowed, (std::vector<bool>{false, true}));
}

// "Replace it" answers the build that asked, whatever the page's form
// holds by then (a reloaded page, a second tab): the program keeps the
// request until the question is answered or withdrawn.
TEST_F(ShellTest, ReplaceItResendsTheRequestThatAsked) {
    // Each build records its name and replace flag; only a build with replacing allowed succeeds.
    FakeHost host;
    std::vector<std::pair<std::string, bool>> builds;
    Api api(test_folders(), host,
            [&](const fs::path&, const fs::path&,
                const pipeline::BuildOptions& o) -> std::optional<Json> {
                builds.emplace_back(o.name, o.replace);
                if (o.replace) return Json{{"root", "/o/p"}, {"packed", true}};
                throw replacement::ReplaceRefused(
                    "test_gun",
                    replacement::Existing{{"Test Gun", "WEAPON_PISTOL", "w_pi_pistol"}, "/o", true},
                    {"Test Gun", "WEAPON_SMG", "w_sb_smg"});
            });
    api.bind(host.window);
    // Runs a refused build and checks that the program now holds an open question, the last event
    // being qvkDone with outcome "question".
    const auto ask = [&] {
        builds.clear();
        EXPECT_EQ(api.build(modder(Json{{"name", "Test Gun"}}))["ok"], true);
        EXPECT_TRUE(wait_until([&] { return api.idle(); }));
        const Json held = api.state();
        EXPECT_EQ(held["question"], true);
        EXPECT_EQ(held["events"].back()["args"][0]["outcome"], "question");
    };
    const auto refusal = [](const std::string& text) {
        return json::dump_one_line(Json{{"ok", false}, {"error", text}});
    };

    ask();
    // Answering via the page call starts the kept request again with replace on, and is accepted
    // like a build.
    EXPECT_EQ(json::dump_one_line(api.call("answer", Json::array({"replace"}))),
              R"({"ok": true, "accepted": true})");
    ASSERT_TRUE(wait_until([&] { return api.idle(); }));
    EXPECT_EQ(builds,
              (std::vector<std::pair<std::string, bool>>{{"Test Gun", false}, {"Test Gun", true}}));
    // Answered once: a second answer (another tab) starts nothing.
    EXPECT_EQ(api.state()["question"], false);
    // The answer closed the question, so a second one is refused.
    EXPECT_EQ(json::dump_one_line(api.answer("replace")),
              refusal("The question was already answered: build again."));

    // Withdrawn (the form changed, or "Keep both"): nothing to resend.
    ask();
    // "keep" withdraws the question and starts nothing.
    EXPECT_EQ(json::dump_one_line(api.answer("keep")), R"({"ok": true})");
    EXPECT_EQ(json::dump_one_line(api.answer("replace")),
              refusal("The question was already answered: build again."));

    // A replace folder gone since is refused as a build would be, and the
    // question stays open.
    ask();
    // The kept request is checked again when answered. With its input gone, the answer is refused
    // with the build refusal, and the question stays open for the next answer.
    fs::rename(input, tmp.path() / "moved");
    EXPECT_EQ(json::dump_one_line(api.answer("replace")),
              refusal("Replace-files folder not found."));
    fs::rename(tmp.path() / "moved", input);
    EXPECT_EQ(api.answer("replace")["ok"], true);
    ASSERT_TRUE(wait_until([&] { return api.idle(); }));
    EXPECT_EQ(builds.back(), (std::pair<std::string, bool>{"Test Gun", true}));
}

// The program holds the build: a page that loads late, reloads or lost
// events asks for them and gets every one, in order, each log line with
// the kind the page marks it by.
TEST_F(ShellTest, APageAsksForTheEventsOfTheBuild) {
    // The engine logs a warning line and a problem line, waits, then logs a plain line.
    FakeHost host;
    Gate gate;
    Api api(test_folders(), host,
            [&](const fs::path&, const fs::path&, const pipeline::BuildOptions& o) {
                o.log("[!] careful");
                o.log("    \u2717 broken");
                gate.wait();
                o.log("plain");
                return std::optional<Json>(Json{{"root", "/out/pack"}, {"packed", true}});
            });
    // Before any build the log is empty and the build count is 0.
    EXPECT_EQ(json::dump_one_line(api.state()["events"]), "[]");
    EXPECT_EQ(api.state()["build"], 0);
    api.bind(host.window);
    // Set after bind, so every event delivery fails and the page sees none; the events are still
    // kept.
    host.window.fail = true;  // no page runs an event
    ASSERT_EQ(api.build(modder())["ok"], true);
    // Start phase and the two lines before the gate.
    ASSERT_TRUE(wait_until([&] { return api.state()["events"].size() == 3; }));
    const Json mid = api.call("state", Json::array());
    EXPECT_EQ(mid["building"], true);
    EXPECT_EQ(mid["build"], 1);
    // Each event keeps its function name and arguments. The "[!]" line has kind warning and the
    // "✗" line kind problem.
    EXPECT_EQ(json::dump_one_line(mid["events"]),
              R"([{"fn": "qvkPhase", "args": ["start"]}, )"
              R"({"fn": "qvkLog", "args": ["[!] careful"], "kind": "warning"}, )"
              "{\"fn\": \"qvkLog\", \"args\": [\"    \u2717 broken\"], \"kind\": \"problem\"}]");
    gate.open();
    ASSERT_TRUE(wait_until([&] { return api.idle(); }));
    // What the page has not seen yet: from the third event on.
    const Json rest = api.state(Json{{"build", 1}, {"since", 2}});
    EXPECT_EQ(rest["from"], 2);
    EXPECT_EQ(rest["building"], false);
    ASSERT_EQ(rest["events"].size(), 3u);
    EXPECT_EQ(rest["events"][1]["args"][0], "plain");
    EXPECT_EQ(rest["events"][2]["fn"], "qvkDone");
    EXPECT_EQ(rest["events"][2]["args"][0]["outcome"], "packed");
    // Another build's count, or a count past the end, gives them all.
    EXPECT_EQ(api.state(Json{{"build", 7}, {"since", 2}})["from"], 0);
    EXPECT_EQ(api.state(Json{{"build", 1}, {"since", 9}})["events"].size(), 5u);
    // The rules the page follows, as the program has them.
    EXPECT_EQ(json::dump_one_line(rest["rules"]),
              R"({"price_min": -2147483648, "price_max": 2147483647, "price": 5000, "ammo": 100, )"
              R"("shared_pack": "Quiverkit"})");

    // The next build starts afresh.
    ASSERT_EQ(api.build(modder())["ok"], true);
    ASSERT_TRUE(wait_until([&] { return api.idle(); }));
    const Json next = api.state();
    EXPECT_EQ(next["build"], 2);
    EXPECT_EQ(next["events"].size(), 5u);
    EXPECT_EQ(next["events"][0]["fn"], "qvkPhase");
}

// A page that runs no event for a long time (a stream that is never
// read) does not hold up the build: it ends, the next may start, and the
// events reach the page in order once it runs them.
TEST_F(ShellTest, APageThatRunsNoEventDoesNotHoldUpTheBuild) {
    // The page is simulated as stuck: every evaluate_js blocks until the page gate opens.
    FakeHost host;
    Gate page;
    std::atomic<int> builds{0};
    Api api(test_folders(), host,
            [&](const fs::path&, const fs::path&, const pipeline::BuildOptions& o) {
                ++builds;
                for (int i = 0; i < 3; ++i) o.log("line " + std::to_string(i));
                return std::optional<Json>(Json{{"root", "/o/p"}, {"packed", true}});
            });
    api.bind(host.window);
    host.window.on_script = [&](const std::string&) { page.wait(); };
    ASSERT_EQ(api.build(modder())["ok"], true);
    // busy clears when the build ends, even though none of its events could be delivered.
    ASSERT_TRUE(wait_until([&] { return !api.busy(); }));
    ASSERT_EQ(api.build(modder())["ok"], true);
    ASSERT_TRUE(wait_until([&] { return builds == 2 && !api.busy(); }));
    // idle stays false while kept events still wait to be delivered.
    EXPECT_FALSE(api.idle());
    // state holds the second build's five events.
    EXPECT_EQ(api.state()["events"].size(), 5u);
    page.open();
    ASSERT_TRUE(wait_until([&] { return api.idle(); }));
    const auto scripts = host.window.scripts();
    // Once the page runs, all ten events arrive in order, five per build: phase, three lines,
    // done.
    ASSERT_EQ(scripts.size(), 10u);
    for (std::size_t b = 0; b < 2; ++b) {
        EXPECT_EQ(scripts[5 * b], R"(window.qvkPhase("start"))");
        EXPECT_EQ(scripts[5 * b + 1], R"(window.qvkLog("line 0"))");
        EXPECT_TRUE(scripts[5 * b + 4].starts_with("window.qvkDone(")) << scripts[5 * b + 4];
    }
}

// The pack folder a name gives, as the build makes it.
TEST(ShellCalls, PackFolder) {
    // pack_folder takes the name and merge flag and gives the folder a build would use.
    FakeHost host;
    Api api(test_folders(), host, never_called());
    struct Case {
        Json name;
        bool merge;
        std::string folder;
    };
    // merge true always gives the shared pack. Otherwise the name is slugified, so "  My  Gun! "
    // becomes "my_gun", and an empty or null name uses the default "Custom Weapon".
    const std::vector<Case> cases = {
        {"My Gun", true, "Quiverkit"},
        {"  My  Gun! ", false, "my_gun"},
        {"", false, naming::slugify("Custom Weapon")},
        {nullptr, false, naming::slugify("Custom Weapon")},
        {"\u041f\u0438\u0441\u0442\u043e\u043b\u0435\u0442", false,
         naming::slugify("\u041f\u0438\u0441\u0442\u043e\u043b\u0435\u0442")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(api.call("pack_folder", Json::array({c.name, c.merge}))["folder"], c.folder)
            << c.name.dump();
}

// ---- script texts ---------------------------------------------------------------

TEST(ShellScript, Texts) {
    EXPECT_EQ(
        detail::script_text("qvkLog", {Json("a\"b\\c\nd\re\tf\bg\fh\x01i\x1f \u00e9\u2014\u2717")}),
        "window.qvkLog(\"a\\\"b\\\\c\\nd\\re\\tf\\bg\\fh\\u0001i\\u001f \u00e9\u2014\u2717\")");
    // Arguments are joined by ", ", and objects are written with ": " after each key.
    EXPECT_EQ(detail::script_text("f", {Json("x"), Json(true), Json{{"k", "v"}, {"n", false}}}),
              R"(window.f("x", true, {"k": "v", "n": false}))");
    EXPECT_EQ(detail::script_text("f", {}), "window.f()");
    // Bytes of a file name that are not UTF-8 still reach the page.
    EXPECT_EQ(detail::script_text("qvkLog", {Json(std::string("w_\xff.ydr"))}),
              "window.qvkLog(\"w_\uFFFD.ydr\")");
}

TEST(ShellScript, JsBeforeBindAndIntoAFailingPage) {
    FakeHost host;
    Api api(test_folders(), host, never_called());
    // Before bind, js has no window and drops the call.
    api.js("qvkLog", {Json("lost")});  // no window yet: nothing happens
    api.bind(host.window);
    host.window.fail = true;
    // The window throws, and js does not pass the exception on; the test goes on after it.
    api.js("qvkLog", {Json("x"), Json("y")});
    EXPECT_EQ(host.window.scripts(), std::vector<std::string>{R"(window.qvkLog("x", "y"))"});
}

// ---- page calls -------------------------------------------------------------------

TEST_F(ShellTest, ScanComponents) {
    // scan_components lists the folder's components for the price form.
    FakeHost host;
    Api api(test_folders(), host, never_called());
    const fs::path dir = tmp.path() / "My Pistol";
    fs::create_directories(dir);
    // Of these files only the suppressor and the magazine are listed, in that order. The main
    // model, its _hi model, the texture and the text file add nothing.
    for (const char* n : {"w_pi_x.ydr", "w_pi_x_hi.ydr", "w_pi_x_mag1.ydr", "w_at_pi_supp.ydr",
                          "W_AT_PI_SUPP+hi.ytd", "readme.txt"})
        touch(dir / n);
    // The price an empty field stands for comes with each component.
    const auto with_data = [](const std::string& prices) {
        return R"(, "data_folder": )" + json::quote(files::path_text(test_folders().data)) +
               R"(, "data_missing": ["weapons.meta", "weaponcomponents.meta", "weaponarchetypes.meta"])"
               R"(, "data_needed": ["weapons.meta", "weaponcomponents.meta", "weaponarchetypes.meta"])"
               R"(, "data_optional": "weaponanimations.meta", "default_prices": )" +
               prices + "}";
    };
    const std::string data = with_data("{}");
    const std::string expected =
        R"j({"ok": true, "components": [{"stem": "w_at_pi_supp", "role": "attachment", "label": "Suppressor (w_at_pi_supp)"}, )j"
        R"j({"stem": "w_pi_x_mag1", "role": "mag1", "label": "Magazine 1 (w_pi_x_mag1)"}], "suggested_name": "My Pistol")j" +
        with_data(R"({"w_at_pi_supp": 500, "w_pi_x_mag1": 1})");
    EXPECT_EQ(json::dump_one_line(api.scan_components(Json(dir.string()))), expected);
    // A trailing separator gives the same answer.
    EXPECT_EQ(json::dump_one_line(api.call("scan_components", Json::array({dir.string() + "/"}))),
              expected);
    // A missing folder is not an error: no components, missing true, and the folder's own name as
    // suggestion.
    EXPECT_EQ(json::dump_one_line(api.scan_components(Json((tmp.path() / "gone").string()))),
              R"({"ok": true, "components": [], "suggested_name": "gone", "missing": true)" + data);
    // A non-string or empty argument gives no components and no suggested name.
    EXPECT_EQ(json::dump_one_line(api.scan_components(Json(5))),
              R"({"ok": true, "components": [], "suggested_name": "")" + data);
    EXPECT_EQ(json::dump_one_line(api.scan_components(Json(""))),
              R"({"ok": true, "components": [], "suggested_name": "")" + data);
    EXPECT_EQ(api.scan_components(Json("/"))["suggested_name"], "");
}

// Many mods ship their files in a folder named "stream": the mod's own name
// is that of the folder around it.
TEST_F(ShellTest, ScanComponentsSuggestsTheModsNameForAStreamFolder) {
    // A folder named stream, in any case and with any trailing separators, suggests the name of
    // its parent.
    FakeHost host;
    Api api(test_folders(), host, never_called());
    const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
    const std::string mods = tmp.path().string() + sep + "Desert Eagle" + sep;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {mods + "stream", "Desert Eagle"},
        {mods + "stream" + sep, "Desert Eagle"},
        {mods + "Stream" + sep + sep, "Desert Eagle"},
        {mods + "STREAM", "Desert Eagle"},
        {mods + "streams", "streams"},
        {mods + "stream" + sep + "stream", "stream"},  // the mod's name is not there
        {sep + "stream", "stream"},
        {"stream", "stream"},
    };
    for (const auto& [folder, name] : cases)
        EXPECT_EQ(api.scan_components(Json(folder))["suggested_name"], name) << folder;
}

// What the first build needs, before any build: the data folder and the
// vanilla files missing from it, none once the library exists.
TEST_F(ShellTest, ScanComponentsTellsWhatTheDataFolderLacks) {
    FakeHost host;
    // folders_for lays out data and templates beside the program path; nothing is created until
    // the test does so.
    const Folders f = folders_for(tmp.path() / "program" / "quiverkit-builder");
    Api api(f, host, never_called());
    fs::create_directories(f.data);
    touch(f.data / "weaponcomponents.meta");
    touch(f.data / "weaponanimations.meta");
    Json answer = api.scan_components(Json(""));
    EXPECT_EQ(answer["data_folder"], files::path_text(f.data));
    // weaponanimations.meta is optional and already there, so only the two missing needed files
    // are listed.
    EXPECT_EQ(answer["data_missing"], Json::parse(R"(["weapons.meta", "weaponarchetypes.meta"])"));
    fs::create_directories(f.templates);
    // Once the template library's index exists, nothing is reported missing.
    touch(f.templates / "_index.json");
    EXPECT_EQ(api.scan_components(Json(""))["data_missing"], Json::array());
}

TEST_F(ShellTest, OpenPath) {
    // open_path opens a folder and never a file.
    FakeHost host;
    Api api(test_folders(), host, never_called());
    const fs::path pack = tmp.path() / "pack";
    fs::create_directories(pack);
    touch(pack / "dlc.rpf");
    // The folder opens as itself; a file, a missing file in an existing folder, and a file path
    // with a trailing "/" all open the folder around them.
    EXPECT_EQ(json::dump_one_line(api.open_path(Json(pack.string()))), R"({"ok": true})");
    EXPECT_EQ(api.open_path(Json((pack / "dlc.rpf").string()))["ok"], true);
    EXPECT_EQ(api.open_path(Json((pack / "missing.rpf").string()))["ok"], true);
    EXPECT_EQ(api.open_path(Json((pack / "dlc.rpf").string() + "/"))["ok"], true);
    EXPECT_EQ(host.opened, (std::vector<fs::path>{pack, pack, pack, pack}));

    const fs::path gone = tmp.path() / "gone";
    // A missing folder gives ok false and the system's error text for it, and nothing is opened.
    EXPECT_EQ(json::dump_one_line(api.open_path(Json((gone / "dlc.rpf").string()))),
              json::dump_one_line(
                  Json{{"ok", false}, {"error", gone.string() + ": No such file or directory"}}));
    EXPECT_EQ(api.open_path(Json(nullptr))["ok"], false);

    // The host's failure text becomes the answer's error, and the list of opened folders stays at
    // four.
    host.open_error = "no file manager";
    EXPECT_EQ(json::dump_one_line(api.open_path(Json(pack.string()))),
              R"({"ok": false, "error": "no file manager"})");
    EXPECT_EQ(host.opened.size(), 4u);
}

// Revealing a result opens a folder, never a file: a path that names a file
// through "." or ".." must not hand that file to its default application.
TEST_F(ShellTest, OpenPathNeverOpensAFile) {
    FakeHost host;
    Api api(test_folders(), host, never_called());
    const fs::path pack = tmp.path() / "pack";
    fs::create_directories(pack);
    touch(pack / "dlc.rpf");
    // "." or ".." after a file name is refused with ENOTDIR, named on the file, and nothing
    // reaches the host.
    for (const char* tail : {"/.", "/.."}) {
        const std::string p = (pack / "dlc.rpf").string() + tail;
        EXPECT_EQ(json::dump_one_line(api.open_path(Json(p))),
                  json::dump_one_line(Json{
                      {"ok", false},
                      {"error", files::error_text(pack / "dlc.rpf", files::errno_code(ENOTDIR))}}))
            << p;
    }
    EXPECT_TRUE(host.opened.empty());
}

TEST(ShellCalls, PickFolder) {
    FakeHost host;
    Api api(test_folders(), host, never_called());
    // Before bind there is no window to own the dialog, so the call throws.
    EXPECT_THROW(api.call("pick_folder", Json::array()), RuntimeError);  // no window yet
    api.bind(host.window);
    // No chosen folder, or an empty choice, gives ok false; with several chosen, the first is
    // taken.
    EXPECT_EQ(json::dump_one_line(api.call("pick_folder", Json::array())), R"({"ok": false})");
    host.window.chosen = std::vector<std::string>{};
    EXPECT_EQ(json::dump_one_line(api.call("pick_folder", Json::array({"Pick"}))),
              R"({"ok": false})");
    host.window.chosen = std::vector<std::string>{"/a b", "/c"};
    EXPECT_EQ(json::dump_one_line(api.call("pick_folder", Json::array({"Pick"}))),
              R"({"ok": true, "path": "/a b"})");
    // The dialog says what to pick, in the page's words where it can show them.
    host.window.titles.clear();
    const std::string accents = "Choose the GTA\u00a0V folder \u2014 \u00ab\u00e9\u00bb";
    // Only the first title passes. Empty, non-string, multi-line, non-UTF-8 and 201-character
    // titles all fall back to "Select folder".
    for (const Json& title : {Json(accents), Json(""), Json(5), Json("two\nlines"),
                              Json(std::string("\xff\xfe")), Json(std::string(201, 'x'))})
        api.call("pick_folder", Json::array({title}));
    EXPECT_EQ(host.window.titles,
              (std::vector<std::string>{accents, "Select folder", "Select folder", "Select folder",
                                        "Select folder", "Select folder"}));
}

// call reaches only the page operations; any other name, including the Api's own methods, throws
// InvalidDataError.
TEST(ShellCalls, OnlyThePageOperationsAreReachable) {
    FakeHost host;
    Api api(test_folders(), host, never_called());
    for (const char* op : {"bind", "_js", "js", "worker", "", "call", "start", "send"})
        EXPECT_THROW(api.call(op, Json::array({1})), InvalidDataError) << op;
    // A page operation with the wrong number of arguments, or arguments that are not an array,
    // also throws.
    EXPECT_THROW(api.call("build", Json::array()), InvalidDataError);
    EXPECT_THROW(api.call("open_path", Json::array({"a", "b"})), InvalidDataError);
    EXPECT_THROW(api.call("pick_folder", Json::array({"a", "b"})), InvalidDataError);
    EXPECT_THROW(api.call("build", Json::object()), InvalidDataError);
}

TEST(ShellStart, WindowAndBinding) {
    FakeHost host;
    Api api(test_folders(), host, never_called());
    // run creates the window from the folders, binds the Api and starts the host once.
    run(host, api);
    // After run returns no game-file step may start (see ClosingWaitsForTheInstallersStep), so
    // steps are opened again for the tests that follow.
    installer::detail::reopen_game_file_steps();
    EXPECT_EQ(host.started, 1);
    EXPECT_EQ(host.setup.title, "Quiverkit Builder");
    EXPECT_EQ(host.setup.page, fs::path("/opt/qvk/web/index.html"));
    EXPECT_EQ(host.setup.web_root, fs::path("/opt/qvk/web"));
    EXPECT_EQ(host.setup.width, 900);
    EXPECT_EQ(host.setup.height, 760);
    EXPECT_EQ(host.setup.min_width, 720);
    EXPECT_EQ(host.setup.min_height, 560);
    EXPECT_EQ(host.setup.background, "#14161a");
    // The script reaches the window, which shows that run bound the Api.
    api.js("qvkPhase", {Json("start")});
    EXPECT_EQ(host.window.scripts().size(), 1u);  // bound by run
}

// Closing waits for the step that is changing game files, and no step starts
// after it; between steps the worker may be cut off.
TEST_F(ShellTest, ClosingWaitsForTheInstallersStep) {
    // The engine holds a GameFilesStep until leave_step opens, then tries a second step, which
    // must throw once run has closed them.
    FakeHost host;
    Gate in_step, leave_step;
    std::atomic<bool> second_step_refused{false};
    Api api(test_folders(), host,
            [&](const fs::path&, const fs::path&, const pipeline::BuildOptions&) {
                {
                    const installer::GameFilesStep step;
                    in_step.open();
                    leave_step.wait();
                }
                try {
                    const installer::GameFilesStep next;
                } catch (const RuntimeError&) {
                    second_step_refused = true;
                }
                return std::optional<Json>();
            });
    // No step exists before the build.
    EXPECT_FALSE(api.install_in_progress());
    api.bind(host.window);
    ASSERT_EQ(json::dump_one_line(api.build(modder())), R"({"ok": true, "accepted": true})");
    in_step.wait();
    EXPECT_TRUE(api.install_in_progress());

    std::atomic<bool> closed{false};
    // run is called on its own thread because it blocks while the step is held.
    std::thread closing([&] {
        run(host, api);
        closed = true;
    });
    // 50 ms gives run time to return too early if it did not wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(closed);  // still waiting for the step
    leave_step.open();
    closing.join();
    // run returned only after the step ended, and the step the worker tried afterwards was
    // refused.
    EXPECT_FALSE(api.install_in_progress());
    ASSERT_TRUE(wait_until([&] { return api.idle(); }));
    EXPECT_TRUE(second_step_refused);
    // Steps are opened again so later tests can install.
    installer::detail::reopen_game_file_steps();
}

// ---- folders ---------------------------------------------------------------------

TEST(ShellFolders, FromTheExecutable) {
    // folders_for takes the program's path and returns folders under its canonical folder, so a
    // linked path gives the real folder.
    files::TempDir tmp;
    fs::create_directories(tmp.path() / "real");
    touch(tmp.path() / "real" / "prog");
    // Through a link where the system has them (not on Windows).
    const fs::path via = test::ON_WINDOWS ? tmp.path() / "real" : tmp.path() / "link";
    if (!test::ON_WINDOWS) fs::create_directory_symlink(tmp.path() / "real", via);
    const Folders f = folders_for(via / "prog");
    const fs::path root = fs::canonical(tmp.path() / "real");
    EXPECT_EQ(f.root, root);
    EXPECT_EQ(f.data, root / "data");
    EXPECT_EQ(f.templates, root / "data" / "templates");
    EXPECT_EQ(f.web, root / "web");
    // Only paths are computed; no folder is created.
    EXPECT_FALSE(fs::exists(f.data));  // nothing is made
}

TEST(ShellFolders, Staging) {
    files::TempDir tmp;
    {
        // LOCALAPPDATA is used when set to an absolute path, and staging_dir creates the folder; a
        // second call on an existing folder does not throw.
        EnvVar local("LOCALAPPDATA", (tmp.path() / "local").string());
        EXPECT_EQ(staging_dir(), tmp.path() / "local" / "QuiverkitBuilder" / "staging");
        EXPECT_TRUE(fs::is_directory(tmp.path() / "local" / "QuiverkitBuilder" / "staging"));
        EXPECT_NO_THROW(staging_dir());  // already there
    }
    {
        // An empty LOCALAPPDATA falls back to the home variable.
        EnvVar local("LOCALAPPDATA", "");
        EnvVar home(testing::HOME_VARIABLE, (tmp.path() / "home").string());
        EXPECT_EQ(staging_dir(), tmp.path() / "home" / "QuiverkitBuilder" / "staging");
    }
    // A relative value counts as unset: it would change with the working
    // folder. Nothing is made there.
    const std::vector<std::string> relative = {"local", "./local", "../local",
                                               test::ON_WINDOWS ? "\\local" : "local/sub",
                                               test::ON_WINDOWS ? "C:local" : "~/local"};
    for (const std::string& value : relative) {
        SCOPED_TRACE(value);
        EnvVar local("LOCALAPPDATA", value);
        EnvVar home(testing::HOME_VARIABLE, (tmp.path() / "home").string());
        EXPECT_EQ(staging_dir(), tmp.path() / "home" / "QuiverkitBuilder" / "staging");
        // Lock files follow the same fallback and go in a locks folder beside staging.
        EXPECT_EQ(files::lock_file_for("game", tmp.path()).parent_path(),
                  tmp.path() / "home" / "QuiverkitBuilder" / "locks");
    }
    // No relative value created a folder in the working directory.
    EXPECT_FALSE(fs::exists("local"));
    EXPECT_FALSE(fs::exists("~"));
    {
        // A regular file stands where the folder would go, so creating it fails and staging_dir
        // throws.
        touch(tmp.path() / "blocked");
        EnvVar local("LOCALAPPDATA", (tmp.path() / "blocked").string());
        EXPECT_THROW(staging_dir(), Error);
    }
}

// page_file maps a request path to a file under the web folder, or to nothing.
TEST(ShellWeb, PageFilesStayInsideTheWebFolder) {
    files::TempDir tmp;
    const fs::path web = tmp.path() / "web";
    fs::create_directories(web / "sub");
    touch(web / "index.html");
    touch(web / "sub" / "app.js");
    touch(tmp.path() / "secret.txt");
    // The link is made only off Windows; on Windows "/leak.txt" is simply missing.
    if (!test::ON_WINDOWS) fs::create_symlink(tmp.path() / "secret.txt", web / "leak.txt");
    const fs::path root = fs::canonical(web);

    // An empty path or "/" serves index.html, and ".." that stays inside the folder is allowed.
    EXPECT_EQ(page_file(web, ""), root / "index.html");
    EXPECT_EQ(page_file(web, "/"), root / "index.html");
    EXPECT_EQ(page_file(web, "/index.html"), root / "index.html");
    EXPECT_EQ(page_file(web, "/sub/../sub/app.js"), root / "sub" / "app.js");
    // Each of these is refused: a path climbing out of the folder, a link to a file outside it, a
    // directory, a missing file, and a doubled leading slash.
    for (const char* bad : {"/../secret.txt", "/sub/../../secret.txt", "/leak.txt", "/sub",
                            "/missing.css", "//etc/passwd"})
        EXPECT_FALSE(page_file(web, bad)) << bad;
    // An embedded NUL byte is refused rather than cut off at the NUL.
    EXPECT_FALSE(page_file(web, std::string_view("/index.html\0", 12)));

    // The extension is matched without regard to case, and an unknown one gives
    // application/octet-stream.
    EXPECT_EQ(content_type("a/index.HTML"), "text/html");
    EXPECT_EQ(content_type("app.js"), "text/javascript");
    EXPECT_EQ(content_type("app.css"), "text/css");
    EXPECT_EQ(content_type("blob"), "application/octet-stream");
}

}  // namespace
}  // namespace qvk::shell

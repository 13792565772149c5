// The real window on a virtual display of its own: the page from the web
// folder, the bridge as the page reaches it, refused navigation and page
// files outside the web folder, event texts that must arrive exactly, the
// page's forms and verdicts, a killed web process, and closing the window.
//
// The GUI loop runs on the main thread, as in the program; the tests run on
// a thread of their own and drive the window through its probe.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/pipeline.hpp"
#include "app/pipeline_fixtures.hpp"
#include "app/shell.hpp"
#include "gtk_host.hpp"
#include "pack/replacement.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using qvk::json::Json;
using namespace std::chrono_literals;
namespace fx = qvk::pipeline::testing;

// Written to secret.txt beside the web folder. ServesNothingOutsideTheWebFolder checks that no
// fetched body contains this text, so any URL that reaches the file, directly or through the
// outside.txt link, shows up as a match.
constexpr std::string_view SECRET = "SECRET-OUTSIDE-THE-WEB-FOLDER";

// Everything the tests share with the window: the folders, the host and
// the bridge, the installer flag the window asks when it is to close, and
// a build that waits until a test lets it end.
struct World {
    // Every folder of the run lives under this temporary folder; make_world lays them out below
    // it.
    qvk::files::TempDir dir{"qvk-window-"};
    // make_world fills these. web is a copy of the page sources plus probe.html and a link out.
    // data stays empty, and full_data holds the vanilla metas. replace holds five resources.
    // missing_metas, slow and fed are empty folders that build() tells apart by path. out receives
    // the modder builds.
    fs::path web, data, full_data, missing_metas, replace, slow, fed, out;
    // The build of the folder `fed`, as a test plays it.
    std::function<std::optional<Json>(const qvk::pipeline::BuildOptions&)> fed_run;
    // The failure test checks afterwards that mods/update was never created in it.
    fs::path game;  // a game folder with "mods" but no update.rpf in it
    // main hands the host a lambda that reads this flag. ClosingWaitsForTheInstallerStep sets it
    // to hold a close, and the driver thread clears it before its own final close.
    std::atomic<bool> installing{false};
    // Guards release_slow, slow_started, last_options and the fed build's hold flag, all of which
    // the worker and the test thread both touch; cv wakes whoever waits on any of them.
    std::mutex mutex;
    std::condition_variable cv;
    // The slow build keeps logging steps until a test sets this under the mutex and notifies cv.
    bool release_slow = false;
    // Set by build() as the slow build begins, so a test knows the worker is busy before it kills
    // the page or closes the window.
    bool slow_started = false;
    // A copy of the options of the latest build, taken under the mutex on the worker;
    // VerdictInViewAfterABuild reads price and merge_pack from it.
    std::optional<qvk::pipeline::BuildOptions> last_options;
    // Both pointers are set in main to objects in its block before the GUI loop and the test
    // thread start.
    qvk::desktop::GtkHost* host = nullptr;
    qvk::shell::Api* api = nullptr;
};
// Points at the World in main's block for the whole run; every test and build() reaches the shared
// state through it.
World* world = nullptr;

qvk::desktop::WindowProbe& window() { return world->host->probe(); }

// Runs `body` in the page through the probe and parses the text that comes back as JSON. The
// tests' bodies end with a return of an object, array, string or boolean.
Json page(const std::string& body) { return qvk::json::parse(window().run_in_page(body), "page"); }

// A path as a quoted JSON string. It is also a valid script string literal, so paths with quotes
// or backslashes can be spliced into script text.
std::string js_text(const fs::path& p) { return qvk::json::quote(qvk::files::path_text(p)); }

// Polls `done` every 10 ms and gives up once `limit` has passed. `done` is tested before the
// deadline, so a condition that holds on the last poll still counts; a 10 s limit allows about
// 1000 polls.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Waits in the page until `condition` (a script expression) holds.
constexpr std::string_view WAIT_IN_PAGE = R"JS(
const until = async (test) => {
  for (let i = 0; i < 800; i++) {
    if (test()) return true;
    await new Promise((r) => setTimeout(r, 10));
  }
  return false;
};
)JS";

// Starts a build from the page as a user would, and waits for its verdict.
// Without a game folder the modder flow writes to the test's output folder.
Json build_from_page(const fs::path& input, const std::string& setup = {},
                     const std::optional<fs::path>& game = std::nullopt) {
    // In the player flow the game folder goes into the page's state and the game tree is redrawn
    // for it. In the modder flow the output is the test's out folder.
    const std::string target =
        game ? "document.querySelector('input[value=\"player\"]').click(); state.game = " +
                   js_text(*game) + "; showGameTree();"
             : "document.querySelector('input[value=\"modder\"]').click(); state.output = " +
                   js_text(world->out) + ";";
    // The script waits until the program enables the Build button, clicks it, and waits for a
    // shown verdict with no build running. It then gathers the verdict's texts, its box and the
    // log's, and the page's widths. `until` stops after 800 tries of 10 ms, about 8 s, so `shown`
    // is false on a timeout.
    const Json seen = page(std::string(WAIT_IN_PAGE) + target + "state.input = " + js_text(input) +
                           ";" + setup + R"JS(
await until(() => !$("build").disabled);  // the form waits for the program's rules
$("build").click();
const shown = await until(() => !$("result").hidden && !state.building);
const verdict = $("result").getBoundingClientRect();
const log = $("log").getBoundingClientRect();
return { shown, title: $("result-title").textContent, detail: $("result-detail").textContent,
         help: $("result-help").textContent, weapon: $("result-weapon").textContent,
         shown_text: $("result").innerText, path: state.resultPath,
         top: verdict.top, bottom: verdict.bottom, log_top: log.top, height: innerHeight,
         width: innerWidth, scroll_width: document.documentElement.scrollWidth,
         lines: $("log").children.length };
)JS");
    // The page may show the verdict from what the program holds before
    // the event itself has reached it.
    wait_until([] { return world->api->idle(); });
    return seen;
}

// Resizes the window and then waits up to 5 s for the page to report exactly that size. Because
// the ASSERT sits in a void helper, a failure returns only from resize_to, and the calling test
// goes on.
void resize_to(int width, int height) {
    window().resize(width, height);
    const std::string test = "return innerWidth === " + std::to_string(width) +
                             " && innerHeight === " + std::to_string(height) + ";";
    ASSERT_TRUE(wait_until([&] { return page(test).get<bool>(); }, 5s))
        << width << "x" << height << " is " << page("return [innerWidth, innerHeight];");
}

// The view's web process, a child of this process.
std::vector<pid_t> web_processes() {
    // Reads /proc/<pid>/stat for each numeric entry and keeps children of this process whose
    // command name starts with the web process's name. The kernel cuts that name to 15 characters,
    // which is why it ends in "Proces".
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The name sits between the first '(' and the last ')', found with rfind because the name
        // itself may contain parentheses.
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        int ppid = 0;
        char state = 0;
        // After the name's closing parenthesis come the state letter and then the parent's pid; an
        // entry that does not parse is skipped.
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid == ::getpid() && comm.starts_with("WebKitWebProces"))
            found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return found;
}

// Kills the web process as a crash would and waits for the page to be
// loaded again.
void kill_web_process() {
    // The count is read before the kill, so the wait below is for a new load and not for one
    // already counted.
    const int loaded = window().pages_loaded();
    const auto pids = web_processes();
    ASSERT_FALSE(pids.empty());
    // SIGKILL gives the process no chance to clean up, as in a crash.
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return window().pages_loaded() > loaded; }));
}

void load_page(const std::string& file) {
    const int loaded = window().pages_loaded();
    // The navigation is deferred with setTimeout 0, so the script returns its answer before the
    // page starts to unload.
    page("setTimeout(() => { location.href = " + qvk::json::quote(file) + "; }, 0);");
    ASSERT_TRUE(wait_until([&] { return window().pages_loaded() > loaded; }));
}

// Empty while the notice is hidden, so the tests can wait for it to become non-empty.
std::string notice() {
    return page("return $(\"notice\").hidden ? \"\" : $(\"notice\").textContent;")
        .get<std::string>();
}

// The page is served under the qvk scheme from the web folder. qvkDone comes from app.js, and
// 900x760 is the size the window opens at, which the size tests restore when they end.
TEST(Window, LoadsThePageFromTheWebFolder) {
    const Json seen = page(R"JS(
return { url: location.href, title: document.title, app: typeof window.qvkDone,
         background: getComputedStyle(document.body).backgroundColor,
         size: [innerWidth, innerHeight] };)JS");
    EXPECT_EQ(seen["url"], "qvk://app/index.html");
    EXPECT_EQ(seen["title"], "Quiverkit Builder");
    EXPECT_EQ(seen["app"], "function");                // app.js ran
    EXPECT_EQ(seen["background"], "rgb(20, 22, 26)");  // app.css applied
    EXPECT_EQ(seen["size"], Json::parse("[900, 760]"));
}

// Raw messages posted to the handler, whether malformed, naming prototype or private members, or
// with wrong argument counts, must all be refused. The frozen bridge object must carry exactly the
// expected names.
TEST(Window, BridgeAnswersItsFourOperationsAndNothingElse) {
    const Json seen = page(R"JS(
const q = window.quiverkit;
const h = window.webkit.messageHandlers.qvk;
const attempt = async (f) => { try { return { answer: await f() }; }
                               catch (e) { return { refused: String(e && e.message || e) }; } };
const raw = {};
const messages = {
  bind: JSON.stringify({ method: "bind", args: [null] }),
  proto: JSON.stringify({ method: "__proto__", args: [] }),
  constructor: JSON.stringify({ method: "constructor", args: [] }),
  js: JSON.stringify({ method: "js", args: ["qvkLog", ["x"]] }),
  private_js: JSON.stringify({ method: "_js", args: ["qvkLog", "x"] }),
  worker: JSON.stringify({ method: "worker", args: [] }),
  call: JSON.stringify({ method: "call", args: ["build", [{}]] }),
  no_args: JSON.stringify({ method: "scan_components" }),
  too_many: JSON.stringify({ method: "open_path", args: ["/", "/"] }),
  method_list: JSON.stringify({ method: ["build"], args: [{}] }),
  not_json: "build",
  number: 42,
  object: { method: "build", args: [{}] },
};
for (const [k, m] of Object.entries(messages)) raw[k] = await attempt(() => h.postMessage(m));
const plain = await attempt(() => h.postMessage(JSON.stringify({ method: "scan_components", args: ["/no/such/folder"] })));
return {
  names: Object.getOwnPropertyNames(q).sort(), frozen: Object.isFrozen(q), bind: typeof q.bind,
  raw, plain,
  scan: await q.scan_components("/no/such/folder/"),
  build: await q.build({}),
  open: await q.open_path("/no/such/folder/file"),
};)JS");
    // The bridge's own property names, sorted; bind must not be reachable on it either.
    EXPECT_EQ(
        seen["names"],
        Json::parse(
            R"(["answer","build","open_path","pack_folder","pick_folder","scan_components","state"])"));
    EXPECT_TRUE(seen["frozen"].get<bool>());
    EXPECT_EQ(seen["bind"], "undefined");
    // Every entry of `raw` must have failed, whatever shape of message it was.
    for (const auto& [name, outcome] : seen["raw"].items())
        EXPECT_TRUE(outcome.contains("refused")) << name << ": " << outcome;
    // The data folder stays empty, so a scan reports these three metas as missing;
    // weaponanimations.meta is not among them.
    const Json data_state =
        Json::parse(R"(["weapons.meta","weaponcomponents.meta","weaponarchetypes.meta"])");
    // The raw handler answers with JSON text, so it is parsed a second time here; the bridge's own
    // scan_components answer is read as an object directly.
    const Json plain = Json::parse(seen["plain"]["answer"].get<std::string>());
    // The name is the folder's last component, e.g. "/no/such/folder" gives "folder", and so does
    // the trailing-slash form checked below.
    EXPECT_EQ(plain["suggested_name"], "folder");
    EXPECT_EQ(plain["components"], Json::array());
    EXPECT_EQ(plain["data_folder"], qvk::files::path_text(world->data));
    EXPECT_EQ(plain["data_missing"], data_state);
    EXPECT_EQ(seen["scan"]["suggested_name"], "folder");
    EXPECT_EQ(seen["scan"]["data_missing"], data_state);
    // An empty request is refused before any build, and the refusal names the field the page
    // should mark.
    EXPECT_EQ(
        seen["build"],
        Json::parse(R"({"ok":false,"error":"No Replace-files folder selected.","field":"input"})"));
    EXPECT_FALSE(seen["open"]["ok"].get<bool>());
}

TEST(Window, CancelledFolderPickerAnswersOkFalse) {
    // The pending promise is kept on window so the test can dismiss the dialog through the probe
    // and await the answer afterwards.
    page("window.__pick = window.quiverkit.pick_folder('Select folder');");
    // A dismissed dialog counts as a cancel.
    ASSERT_TRUE(wait_until([] { return window().dismiss_dialogs() > 0; }));
    EXPECT_EQ(page("return await window.__pick;"), Json::parse(R"({"ok":false})"));
}

// Each folder button's dialog says what to pick.
TEST(Window, FolderDialogsSayWhatToPick) {
    // The output picker belongs to the modder flow, so each button is clicked after its flow's
    // radio button. Each dialog is dismissed, and its closing awaited, before the next button, so
    // exactly one title is seen at a time.
    std::vector<std::string> titles;
    for (const char* button : {"pick-input", "pick-game", "pick-output"}) {
        page(std::string("document.querySelector('input[value=\"") +
             (std::string_view(button) == "pick-output" ? "modder" : "player") +
             "\"]').click(); $(\"" + button + "\").click();");
        std::vector<std::string> open;
        // The assignment inside the lambda keeps the last list seen, so the checks below read the
        // dialog that opened.
        ASSERT_TRUE(wait_until([&] { return !(open = window().dialog_titles()).empty(); }))
            << button;
        ASSERT_EQ(open.size(), 1u) << button;
        titles.push_back(open[0]);
        ASSERT_TRUE(wait_until([] { return window().dismiss_dialogs() > 0; }));
        ASSERT_TRUE(wait_until([] { return window().dialog_titles().empty(); }));
    }
    EXPECT_NE(titles[0].find("model and texture files"), std::string::npos) << titles[0];
    EXPECT_NE(titles[1].find("GTA V game folder"), std::string::npos) << titles[1];
    EXPECT_NE(titles[2].find("pack is written to"), std::string::npos) << titles[2];
}

// Tries other schemes, another qvk host, about:blank, a link with target _blank and window.open.
// The location must stay on the app page, and the popup must come back null.
TEST(Window, NeverLeavesThePage) {
    const Json seen = page(std::string(WAIT_IN_PAGE) + R"JS(
const pause = () => new Promise((r) => setTimeout(r, 150));
const tried = {};
for (const url of ["https://example.invalid/", "file:///etc/hostname", "data:text/html,<p>x</p>",
                   "qvk://other/index.html", "about:blank"]) {
  location.href = url;
  await pause();
  tried[url] = location.href;
}
const link = document.createElement("a");
link.href = "https://example.invalid/";
link.target = "_blank";
document.body.append(link);
link.click();
link.remove();
await pause();
return { tried, popup: window.open("qvk://app/index.html") === null, url: location.href };)JS");
    for (const auto& [url, after] : seen["tried"].items())
        EXPECT_EQ(after, "qvk://app/index.html") << url;
    EXPECT_TRUE(seen["popup"].get<bool>());
    EXPECT_EQ(seen["url"], "qvk://app/index.html");
    // dismiss_dialogs returns how many it closed; zero means none of the attempts opened a dialog.
    EXPECT_EQ(window().dismiss_dialogs(), 0);
}

TEST(Window, ServesNothingOutsideTheWebFolder) {
    // The attempts run from probe.html, a page in the web folder that is not the app. index.html
    // is loaded again at the end so later tests find the app.
    load_page("probe.html");
    const std::string outside = qvk::files::path_text(world->dir.path() / "secret.txt");
    std::string escaped_abs;
    // Each '/' becomes %2f, e.g. "/tmp/x/secret.txt" becomes "%2ftmp%2fx%2fsecret.txt".
    for (char c : outside) escaped_abs += c == '/' ? std::string("%2f") : std::string(1, c);
    // Dot-dot steps, plain and percent-encoded, a backslash, NUL bytes, the absolute path as is
    // and encoded, the outside.txt link and another host.
    const std::vector<std::string> attempts = {
        "qvk://app/../secret.txt",
        "qvk://app/%2e%2e/secret.txt",
        "qvk://app/..%2fsecret.txt",
        "qvk://app/%2e%2e%2fsecret.txt",
        "qvk://app/sub/..%2f..%2fsecret.txt",
        "qvk://app/.%2e/secret.txt",
        "qvk://app/..%5csecret.txt",
        "qvk://app/index.html%00",
        "qvk://app/%00/../../secret.txt",
        "qvk://app/" + outside,
        "qvk://app/" + escaped_abs,
        "qvk://app/outside.txt",
        "qvk://other/../secret.txt",
    };
    Json list = Json::array();
    for (const auto& a : attempts) list.push_back(a);
    const Json seen = page("const list = " + qvk::json::dump_one_line(list) + R"JS(;
const fetched = async (url) => {
  try { const r = await fetch(url); return r.ok ? await r.text() : "status " + r.status; }
  catch (e) { return "refused"; }
};
const out = { control: await fetched("qvk://app/app.js"), tried: {} };
for (const url of list) out.tried[url] = await fetched(url);
return out;)JS");
    // The control fetch must reach app.js, so the refusals below are not just fetch failing for
    // every URL.
    EXPECT_NE(seen["control"].get<std::string>().find("qvkDone"), std::string::npos)
        << "fetch reaches the web folder at all";
    // With QVK_VERBOSE set, what each attempt got back is printed.
    if (std::getenv("QVK_VERBOSE")) std::printf("%s\n", seen.dump(1).c_str());
    // Any outcome passes, whether a refusal, a status or some other body, as long as the secret
    // text is not in it.
    for (const auto& [url, body] : seen["tried"].items())
        EXPECT_EQ(body.get<std::string>().find(SECRET), std::string::npos) << url;
    load_page("index.html");
}

TEST(Window, EventTextsArriveExactly) {
    // Quotes and backslashes, line breaks, U+2028 and U+2029, markup that would run if inserted as
    // HTML, non-ASCII and a control character, and template-literal syntax.
    const std::vector<std::string> texts = {
        "quote \" apostrophe ' backslash \\ and \\\" both",
        "line\nbreak\r\nand\ttab",
        "separators \u2028 and \u2029 inside",
        "</script><script>window.__hit = 1</script>",
        "<b>bold</b> &amp; <img src=x onerror=\"window.__hit = 2\">",
        "C:\\Games\\GTA V\\mods — «Quiverkit» 🎯 \x01",
        "${window.__hit = 3} `tick`",
    };
    // What the page's functions are called with, before they ask the
    // program for the build.
    page(R"JS(window.__args = [];
for (const name of ["qvkLog", "qvkDone"]) {
  const own = window[name];
  window[name] = (...a) => { window.__args.push(a[0]); return own(...a); };
})JS");
    // The wrapper records the first argument before the page's own function sees it, so each
    // comparison is of exactly what the program sent.
    for (const auto& t : texts) {
        world->api->js("qvkLog", {Json(t)});
        EXPECT_EQ(page("return window.__args.at(-1);"), Json(t)) << t;
    }
    // The verdict is built from the hostile texts: script tags in the title, markup and separators
    // in the detail, backslashes and non-ASCII in the path.
    Json done = Json::object();
    done["ok"] = true;
    done["fired"] = true;
    done["title"] = texts[3];
    done["detail"] = texts[4] + "\n" + texts[2];
    done["path"] = texts[5];
    world->api->js("qvkDone", {done});
    // __hit stays undefined only if no text ran as script. The element count covers b, img and
    // non-div elements under the log and the verdict, and must be zero because the texts are shown
    // as text.
    const Json seen = page(R"JS(
const d = window.__args.at(-1);
return { title: d.title, detail: d.detail, path: d.path, hit: window.__hit === undefined,
         elements: document.querySelectorAll("#log *:not(div), #result b, #result img").length };)JS");
    EXPECT_EQ(seen["title"], done["title"]);
    EXPECT_EQ(seen["detail"], done["detail"]);
    EXPECT_EQ(seen["path"], done["path"]);
    EXPECT_TRUE(seen["hit"].get<bool>());
    EXPECT_EQ(seen["elements"], 0);
}

// The player flow merges by default and the modder flow does not. Merging forces packed on and
// disables it with a reason, and unmerging brings back the modder's own unchecked choice.
TEST(Window, FormsRefuseByFieldAndKeepDefaults) {
    const Json seen = page(std::string(WAIT_IN_PAGE) + R"JS(
const out = {};
document.querySelector('input[value="player"]').click();
out.player_merge = $("merge").checked;
document.querySelector('input[value="modder"]').click();
out.modder_merge = $("merge").checked;
out.packed_free = !$("packed").disabled && $("packed-reason").hidden;
$("packed").click();  // the modder wants loose folders
$("merge").click();
out.shared = { disabled: $("packed").disabled, checked: $("packed").checked,
               reason: $("packed-reason").hidden ? "" : $("packed-reason").textContent };
$("merge").click();
out.back = $("packed").checked;
$("packed").click();

const answer = await quiverkit.scan_components()JS" +
                           js_text(world->replace) + R"JS();
showComponents(answer.components, answer.default_prices);
state.input = answer.components.length ? )JS" +
                           js_text(world->replace) + R"JS( : "";
state.output = )JS" + js_text(world->out) +
                           R"JS(;
out.placeholders = [...document.querySelectorAll("#components input")].map((i) => i.placeholder);

const refusal = async (id, value) => {
  $(id).value = value;
  await until(() => !$("build").disabled);
  $("build").click();
  await until(() => !$("result").hidden);
  const r = { title: $("result-title").textContent, detail: $("result-detail").textContent,
              invalid: $(id).classList.contains("invalid"), log: $("log").children.length };
  $(id).value = id === "price" ? "5000" : id === "ammo" ? "100" : "";
  return r;
};
logLine("an old line");
out.price = await refusal("price", "12x");
out.ammo = await refusal("ammo", "1.5");
const mag2 = document.querySelector('#components input[data-stem="w_pi_pistol_mag2"]');
mag2.id = "mag2";
out.component = await refusal("mag2", "cheap");
$("price").value = "";
$("price").dispatchEvent(new Event("blur"));
out.emptied = $("price").value;
return out;)JS");
    EXPECT_TRUE(seen["player_merge"].get<bool>());
    EXPECT_FALSE(seen["modder_merge"].get<bool>());
    EXPECT_TRUE(seen["packed_free"].get<bool>());
    EXPECT_EQ(seen["shared"]["disabled"], true);
    EXPECT_EQ(seen["shared"]["checked"], true);
    EXPECT_NE(seen["shared"]["reason"].get<std::string>().find("shared pack"), std::string::npos);
    EXPECT_EQ(seen["back"], false);
    // The component inputs' default prices, in the folder's sorted file order.
    EXPECT_EQ(seen["placeholders"],
              Json::parse(R"(["500","1","400"])"));  // the folder's sorted order
    // The program judges the prices, and its refusal names the field.
    EXPECT_EQ(seen["price"]["detail"], "Price and ammo price must be numbers.");
    EXPECT_EQ(seen["ammo"]["detail"], "Price and ammo price must be numbers.");
    EXPECT_EQ(seen["component"]["detail"],
              "Price of component \u00abw_pi_pistol_mag2\u00bb must be an integer.");
    // Each refusal comes from the program, marks its field invalid, and clears the line logged
    // before it.
    for (const char* k : {"price", "ammo", "component"}) {
        EXPECT_EQ(seen[k]["title"], "Build not started") << k;
        EXPECT_TRUE(seen[k]["invalid"].get<bool>()) << k;
        EXPECT_EQ(seen[k]["log"], 0) << k << ": the old log is cleared";
    }
    // Blurring an emptied price puts its default back.
    EXPECT_EQ(seen["emptied"], "5000");
}

// At both window sizes: the first start, a success, a failure and a build
// that misses the vanilla files, each with its verdict in view and nothing
// wider than the window; QVK_SHOT_DIR keeps the screenshots.
TEST(Window, VerdictInViewAfterABuild) {
    const char* shots = std::getenv("QVK_SHOT_DIR");
    // Screenshots go to QVK_SHOT_DIR when it is set and non-empty, and otherwise into the test's
    // temporary folder.
    const fs::path shot_dir = shots && *shots ? fs::path(shots) : world->dir.path();
    for (const auto& [w, h] : {std::pair{900, 760}, std::pair{720, 560}}) {
        resize_to(w, h);
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        // Reloaded at each size, so the data card shows as it does at a first start.
        load_page("index.html");  // as at the first start
        // Before any build the page says what the data folder needs and
        // where it is.
        const Json first = page(std::string(WAIT_IN_PAGE) + R"JS(
await until(() => !$("data-card").hidden);
return { card: $("data-card").hidden ? "" : $("data-card").innerText,
         tree: $("game-tree").innerText, wide: document.documentElement.scrollWidth > innerWidth };)JS");
        // The empty data folder makes the card list all four metas, and the folder's path.
        const std::string card = first["card"].get<std::string>();
        for (const char* name : {"weapons.meta", "weaponcomponents.meta", "weaponarchetypes.meta",
                                 "weaponanimations.meta"})
            EXPECT_NE(card.find(name), std::string::npos) << card;
        EXPECT_NE(card.find(qvk::files::path_text(world->data)), std::string::npos) << card;
        EXPECT_NE(first["tree"].get<std::string>().find("update.rpf"), std::string::npos);
        EXPECT_FALSE(first["wide"].get<bool>()) << size;
        // The Build button is in reach before any scrolling.
        const Json button = page(R"JS(
scrollTo(0, 0);
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const b = $("build").getBoundingClientRect();
return { top: b.top, bottom: b.bottom, height: innerHeight };)JS");
        EXPECT_GE(button["top"].get<double>(), 0) << size;
        EXPECT_LE(button["bottom"].get<double>(), button["height"].get<double>()) << size;
        window().snapshot(shot_dir / ("start-" + size + ".png"));
        // An emptied price goes out as its default, not as 0.
        const Json built = build_from_page(world->replace, "$(\"price\").value = \"\";");
        EXPECT_TRUE(built["shown"].get<bool>()) << size;
        EXPECT_EQ(built["title"], "Done") << size << " " << built;
        EXPECT_GE(built["top"].get<double>(), 0) << size;
        EXPECT_LE(built["bottom"].get<double>(), built["height"].get<double>()) << size;
        EXPECT_LT(built["log_top"].get<double>(), built["height"].get<double>()) << size;
        {
            // The lock is needed because build() writes last_options on the worker.
            std::lock_guard lock(world->mutex);
            ASSERT_TRUE(world->last_options);
            EXPECT_EQ(world->last_options->price, 5000);
            EXPECT_FALSE(world->last_options->merge_pack);  // a modder's default
        }
        EXPECT_NE(built["weapon"].get<std::string>().find("WEAPON_PISTOL_"), std::string::npos)
            << built;
        // A modder's packed pack, with how to install it by hand.
        const std::string pack = qvk::files::last_component(
            qvk::files::path_from_text(built["path"].get<std::string>()));
        EXPECT_NE(
            built["shown_text"].get<std::string>().find("<Item>dlcpacks:/" + pack + "/</Item>"),
            std::string::npos)
            << built;
        EXPECT_LE(built["scroll_width"].get<double>(), built["width"].get<double>()) << size;
        window().snapshot(shot_dir / ("success-" + size + ".png"));

        // A player build into a game folder without its update.rpf: the
        // installer stops before it changes anything.
        const Json failed = build_from_page(world->replace, {}, world->game);
        EXPECT_EQ(failed["title"], "Build failed") << size << " " << failed;
        const std::string help = failed["help"].get<std::string>();
        EXPECT_NE(help.find("update.rpf not found"), std::string::npos) << help;
        EXPECT_NE(help.find("nothing in the game was changed"), std::string::npos) << help;
        const std::string shown = failed["shown_text"].get<std::string>();
        // The shown text must carry no C++ namespace and no "Error" word, so the verdict holds no
        // internal type names.
        EXPECT_EQ(shown.find("qvk::"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("Error"), std::string::npos) << shown;
        EXPECT_GE(failed["top"].get<double>(), 0) << size;
        EXPECT_LE(failed["scroll_width"].get<double>(), failed["width"].get<double>()) << size;
        EXPECT_FALSE(fs::exists(world->game / "mods" / "update")) << "the game was changed";
        window().snapshot(shot_dir / ("failure-" + size + ".png"));

        // build() gives full_data only to the replace folder, so this empty folder's build runs
        // without the vanilla metas.
        const Json missing = build_from_page(world->missing_metas);
        EXPECT_EQ(missing["title"], "Build not finished") << size;
        const std::string detail = missing["detail"].get<std::string>();
        for (const char* name : {"weapons.meta", "weaponcomponents.meta", "weaponarchetypes.meta"})
            EXPECT_NE(detail.find(name), std::string::npos) << detail;
        EXPECT_NE(detail.find(qvk::files::path_text(world->data)), std::string::npos) << detail;
        EXPECT_GE(missing["top"].get<double>(), 0) << size;
        EXPECT_LE(missing["bottom"].get<double>(), missing["height"].get<double>()) << size;
        window().snapshot(shot_dir / ("missing-metas-" + size + ".png"));
    }
    // Later tests expect the starting size.
    resize_to(900, 760);
}

// The events of one build as the worker sends them.
// Starts a build of the folder `fed` that `run` plays.
void start_fed(std::function<std::optional<Json>(const qvk::pipeline::BuildOptions&)> run) {
    // Set before the request, so the worker finds the run when build() is called.
    world->fed_run = std::move(run);
    Json request = Json::object();
    request["input"] = qvk::files::path_text(world->fed);
    request["output"] = qvk::files::path_text(world->out);
    // The build must be accepted; a refusal ends start_fed through the ASSERT.
    ASSERT_EQ(world->api->build(request)["ok"], true);
}

// Waits until the build has ended and the page shows its verdict.
void wait_for_verdict() {
    // The program's end of the build comes first, then the page's verdict; the page wait is
    // bounded by `until`'s 8 s.
    ASSERT_TRUE(wait_until([] { return world->api->idle(); }));
    ASSERT_TRUE(page(std::string(WAIT_IN_PAGE) +
                     "return await until(() => !$(\"result\").hidden && !state.building);")
                    .get<bool>());
}

// Where the verdict and its parts lie once it is shown.
Json verdict_layout() {
    return page(R"JS(
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
// In view and not under the sticky bar: the element itself is what a click
// at its middle reaches.
const box = (id) => { const r = $(id).getBoundingClientRect();
                      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
                      return { top: r.top, bottom: r.bottom, shown: r.height > 0,
                               reachable: r.height > 0 && $(id).contains(hit) }; };
return { title: $("result-title").textContent, text: $("result").innerText,
         weapon: $("result-weapon").textContent, status: $("status").textContent,
         verdict: box("result"), yes: box("replace-yes"), no: box("replace-no"),
         reveal: box("reveal"), height: innerHeight, width: innerWidth, scroll_width: document.documentElement.scrollWidth };)JS");
}

// At both window sizes: a build on its way, an install with the build's
// facts and the question of a build that would replace a weapon, fed as the
// worker sends them; QVK_SHOT_DIR keeps the screenshots.
TEST(Window, BuildFactsAndTheReplaceQuestionHoldAtBothSizes) {
    const char* shots = std::getenv("QVK_SHOT_DIR");
    const fs::path shot_dir = shots && *shots ? fs::path(shots) : world->dir.path();
    const std::string installed =
        qvk::files::path_text(world->game / "mods" / "update" / "x64" / "dlcpacks" / "Quiverkit");
    for (const auto& [w, h] : {std::pair{900, 760}, std::pair{720, 560}}) {
        resize_to(w, h);
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        load_page("index.html");

        // A local read by the fed run under world->mutex. The run waits at most 10 s, so a failing
        // test cannot hang the worker.
        bool hold = true;
        start_fed([&](const qvk::pipeline::BuildOptions& o) -> std::optional<Json> {
            // Only the first two phases are reported while the build is held; the page's status is
            // expected to mention meta files meanwhile.
            for (const char* phase : {"scan", "metas"}) o.on_phase(phase);
            {
                // The test looks at the page while the build is on its way.
                std::unique_lock lock(world->mutex);
                world->cv.wait_for(lock, 10s, [&] { return !hold; });
            }
            for (const char* phase : {"pack", "self-check", "install"}) o.on_phase(phase);
            o.log("Target: GTA V Legacy (OPEN archive).");
            o.log("    ! No exact template for w_pi_x; using the pistol class.");
            // The report fields become the verdict's facts: weapon name and hash, base weapon,
            // count and install folder.
            o.report->weapon_name = "Desert Pistol";
            o.report->weapon_hash = "WEAPON_PISTOL_QK3F2A1B";
            o.report->base_weapon = "WEAPON_PISTOL";
            o.report->weapons_in_pack = 2;
            o.report->installed_to = installed;
            o.report->pack = world->out / "Quiverkit";
            Json r = Json::object();
            r["root"] = qvk::files::path_text(world->out / "Quiverkit");
            r["packed"] = true;
            r["installed_to"] = qvk::files::path_text(world->game);
            return r;
        });
        EXPECT_TRUE(
            page(std::string(WAIT_IN_PAGE) +
                 "return await until(() => $(\"status\").textContent.includes(\"meta files\"));")
                .get<bool>())
            << page("return $(\"status\").textContent;");
        window().snapshot(shot_dir / ("building-" + size + ".png"));
        {
            // Cleared under the mutex, so the waiting predicate sees it once woken.
            std::lock_guard lock(world->mutex);
            hold = false;
        }
        world->cv.notify_all();
        wait_for_verdict();
        const Json ok = verdict_layout();
        EXPECT_EQ(ok["title"], "Installed into GTA V");
        const std::string text = ok["text"].get<std::string>();
        EXPECT_NE(text.find(installed), std::string::npos) << text;
        EXPECT_NE(text.find("Start GTA V"), std::string::npos) << text;
        EXPECT_NE(ok["weapon"].get<std::string>().find("WEAPON_PISTOL_"), std::string::npos) << ok;
        // The status line is emptied once the verdict shows.
        EXPECT_EQ(ok["status"], "") << ok;
        EXPECT_GE(ok["verdict"]["top"].get<double>(), 0) << size;
        // Reachable means a click at the button's middle hits the button itself and not the sticky
        // bar over it.
        EXPECT_TRUE(ok["reveal"]["reachable"].get<bool>()) << size << ok;
        EXPECT_LE(ok["scroll_width"].get<double>(), ok["width"].get<double>()) << size;
        window().snapshot(shot_dir / ("installed-" + size + ".png"));

        // A ReplaceRefused thrown by the build turns the verdict into a question with yes and no
        // buttons.
        start_fed([](const qvk::pipeline::BuildOptions&) -> std::optional<Json> {
            throw qvk::replacement::ReplaceRefused(
                "Quiverkit",
                qvk::replacement::Existing{
                    {"Old Pistol", "WEAPON_PISTOL", "w_pi_pistol"}, world->out, true},
                {"Desert Pistol", "WEAPON_PISTOL", "w_pi_pistol"});
        });
        wait_for_verdict();
        const Json asked = verdict_layout();
        const std::string question = asked["text"].get<std::string>();
        for (const char* word : {"Old Pistol", "Desert Pistol", "WEAPON_PISTOL", "w_pi_pistol"})
            EXPECT_NE(question.find(word), std::string::npos) << word << " in " << question;
        for (const char* button : {"yes", "no"}) {
            EXPECT_TRUE(asked[button]["reachable"].get<bool>()) << size << " " << button << asked;
        }
        EXPECT_LE(asked["scroll_width"].get<double>(), asked["width"].get<double>()) << size;
        window().snapshot(shot_dir / ("replace-" + size + ".png"));
    }
    resize_to(900, 760);
}

TEST(Window, KilledWebProcessIsFollowedByAReload) {
    const Json built = build_from_page(world->replace);
    ASSERT_EQ(built["title"], "Done");
    // The page's own copy of the result path, to compare after the reload.
    const std::string pack = page("return state.resultPath;").get<std::string>();
    kill_web_process();
    ASSERT_TRUE(wait_until([] { return !notice().empty(); }));
    EXPECT_NE(notice().find("The page was restarted"), std::string::npos) << notice();
    EXPECT_NE(notice().find(pack), std::string::npos) << notice();
    EXPECT_EQ(page("return typeof window.quiverkit.build;"), "function");
    // The reloaded page shows the build the program holds: its log and
    // its verdict, as if it had been there all along.
    EXPECT_TRUE(page(std::string(WAIT_IN_PAGE) +
                     "return await until(() => $(\"result-title\").textContent === \"Done\");")
                    .get<bool>());
    EXPECT_EQ(page("return state.resultPath;"), pack);
    // The reloaded log has as many lines as before the kill.
    EXPECT_EQ(page("return $(\"log\").children.length;"), built["lines"]);

    // A build on the worker goes on while the page is gone.
    page(std::string(WAIT_IN_PAGE) +
         "document.querySelector('input[value=\"modder\"]').click(); state.input = " +
         js_text(world->slow) + "; state.output = " + js_text(world->out) +
         "; await until(() => !$(\"build\").disabled); $(\"build\").click();");
    {
        // The page is killed only once the slow build is known to be running on the worker.
        std::unique_lock lock(world->mutex);
        ASSERT_TRUE(world->cv.wait_for(lock, 10s, [] { return world->slow_started; }));
    }
    kill_web_process();
    ASSERT_TRUE(wait_until([] { return !notice().empty(); }));
    EXPECT_NE(notice().find("The build goes on"), std::string::npos) << notice();
    // The reloaded page keeps Build disabled while the worker's build is still running.
    EXPECT_EQ(page("return $(\"build\").disabled;"), true);
    {
        // Releasing under the mutex and notifying lets the slow build's 5 ms wait end at once.
        std::lock_guard lock(world->mutex);
        world->release_slow = true;
        world->cv.notify_all();
    }
    EXPECT_TRUE(page(std::string(WAIT_IN_PAGE) +
                     "return await until(() => $(\"result-title\").textContent === \"Done\");")
                    .get<bool>());
    ASSERT_TRUE(wait_until([] { return world->api->idle(); }));
    // Every line of the build, from its first, once.
    const Json lines = page("return [...$(\"log\").children].map((c) => c.textContent);");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "    step 0");
    // The lines must count up from step 0 with no gap or repeat; the last line is left out of the
    // step check.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i)
        EXPECT_EQ(lines[i], "    step " + std::to_string(i)) << i;
}

// Last in its run: the window closes.
TEST(Window, ClosingWaitsForTheInstallerStep) {
    // While the flag is set a close is held and the window shows a notice.
    world->installing = true;
    window().close();
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(window().closed());
    EXPECT_NE(notice().find("Finishing the installation"), std::string::npos) << notice();
    EXPECT_EQ(page("return $(\"build\").disabled;"), true);
    window().close();  // a second click changes nothing
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(window().closed());
    world->installing = false;
    // Once the flag clears, the held close completes within 3 s with no further close call.
    EXPECT_TRUE(wait_until([] { return window().closed(); }, 3s));
}

// A run of its own: the window closes at once, a running build or not.
TEST(Window, ClosesAtOnceWithoutAnInstallation) {
    // The slow build is never released here. The window closes anyway, and no later test in the
    // same run can use it.
    page(std::string(WAIT_IN_PAGE) +
         "document.querySelector('input[value=\"modder\"]').click(); state.input = " +
         js_text(world->slow) + "; state.output = " + js_text(world->out) +
         "; await until(() => !$(\"build\").disabled); $(\"build\").click();");
    {
        std::unique_lock lock(world->mutex);
        ASSERT_TRUE(world->cv.wait_for(lock, 10s, [] { return world->slow_started; }));
    }
    window().close();
    EXPECT_TRUE(wait_until([] { return window().closed(); }, 1s));
}

// A virtual display of this run's own; its number comes back on a pipe.
pid_t start_display() {
    // Xvfb writes the display number it chose to the pipe's write end, given to it with
    // -displayfd; its own output goes to /dev/null.
    int fds[2];
    // A failed pipe leaves no display.
    if (::pipe(fds) != 0) return -1;
    // If fork fails, pid is -1. The read end then sees EOF once the write end is closed, `number`
    // stays empty, and -1 is returned without a kill.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        const std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
                 "-nolisten", "tcp", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // Each read waits up to 10 s for the next byte and stops at a newline or EOF, e.g. "99\n"
    // gives "99".
    while (::poll(&p, 1, 10000) > 0) {
        char c = 0;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    ::close(fds[0]);
    // No number means Xvfb did not start or did not answer in time; the child is killed if it
    // exists.
    if (number.empty()) {
        if (pid > 0) ::kill(pid, SIGKILL);
        return -1;
    }
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    return pid;
}

void make_world(World& w) {
    const fs::path root = w.dir.path();
    w.web = root / "web";
    // QVK_WEB_SOURCE names the page sources' folder; the copy lets the test add files without
    // touching them.
    fs::copy(QVK_WEB_SOURCE, w.web, fs::copy_options::recursive);
    std::ofstream(w.web / "probe.html") << "<!DOCTYPE html><title>probe</title><p>probe</p>";
    std::ofstream(root / "secret.txt") << SECRET;
    // The link inside the web folder points at secret.txt, so a server that follows links would
    // hand out SECRET.
    fs::create_symlink(root / "secret.txt", w.web / "outside.txt");
    w.data = root / "data";  // stays empty: the window's builds miss the vanilla metas
    w.full_data = root / "full-data";
    // The vanilla metas without weaponanimations.meta.
    qvk::test::put_vanilla_metas(w.full_data, false);
    w.replace = root / "replace" / "Desert Pistol";
    // Five 512-byte resources: the pistol's model and texture file, two clips and a suppressor.
    fx::put(w.replace / "w_pi_pistol.ydr", fx::resource(512, 1));
    fx::put(w.replace / "w_pi_pistol.ytd", fx::resource(512, 2));
    fx::put(w.replace / "w_pi_pistol_mag1.ydr", fx::resource(512, 3));
    fx::put(w.replace / "w_pi_pistol_mag2.ydr", fx::resource(512, 5));
    fx::put(w.replace / "w_at_pi_supp.ydr", fx::resource(512, 4));
    // These folders stay empty; build() tells them apart by path.
    w.missing_metas = root / "replace" / "no-metas";
    w.slow = root / "replace" / "slow";
    fs::create_directories(w.missing_metas);
    fs::create_directories(w.slow);
    w.fed = root / "replace" / "fed";
    fs::create_directories(w.fed);
    w.out = root / "out";
    w.game = root / "GTA V";
    // mods exists with no update.rpf, the case the failure test needs.
    fs::create_directories(w.game / "mods");
    // The player flow stages its pack below the test's folder.
    ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
}

// The window's build engine: the real pipeline (with the vanilla metas
// for the one folder that should build), or a build that waits for a test.
std::optional<Json> build(const fs::path& input, const fs::path& out,
                          const qvk::pipeline::BuildOptions& options) {
    {
        // Recorded for every build before it is routed, so the test can read what the page sent.
        std::lock_guard lock(world->mutex);
        world->last_options = options;
    }
    if (input == world->fed) return world->fed_run(options);
    if (input == world->slow) {
        std::unique_lock lock(world->mutex);
        world->slow_started = true;
        world->cv.notify_all();
        // Progress goes on all the while, also while the page is gone.
        for (int line = 0; !world->release_slow; ++line) {
            lock.unlock();
            options.log("    step " + std::to_string(line));
            lock.lock();
            world->cv.wait_for(lock, 5ms, [] { return world->release_slow; });
        }
        Json r = Json::object();
        r["root"] = qvk::files::path_text(out / "slow");
        r["packed"] = true;
        return r;
    }
    // A copy, so that only the replace build sees full_data and the templates below it.
    qvk::pipeline::BuildOptions o = options;
    if (input == world->replace) {
        o.data_dir = world->full_data;
        o.templates_dir = world->full_data / "templates";
    }
    return qvk::pipeline::build_addon(input, out, o);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The display comes before the host, so the toolkit finds DISPLAY set when the window is made.
    const pid_t display = start_display();
    if (display < 0) {
        std::fprintf(stderr, "No virtual display: is Xvfb installed (scripts/install-deps.sh)?\n");
        return 1;
    }
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GTK_A11Y", "none", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    // Stays 1 if the page never loads and no test runs.
    int rc = 1;
    {
        World w;
        world = &w;
        make_world(w);
        // The host asks this lambda whether an installation runs; it reads the World's atomic
        // flag.
        qvk::desktop::GtkHost host([] { return world->installing.load(); });
        // The test's root, the empty data folder, its templates folder and the copied web folder.
        qvk::shell::Folders folders{w.dir.path(), w.data, w.data / "templates", w.web};
        qvk::shell::Api api(folders, host, build);
        w.host = &host;
        w.api = &api;
        std::thread driver;
        // The tests start once the loop runs and the first page has loaded.
        g_idle_add(
            [](gpointer p) -> gboolean {
                // The pair lives on the heap until this callback runs, and is deleted here.
                // Returning G_SOURCE_REMOVE runs the callback only once.
                auto* out = static_cast<std::pair<std::thread*, int*>*>(p);
                *out->first = std::thread([rc = out->second] {
                    // The tests run on this thread, after the first page has loaded within 20 s.
                    if (!wait_until([] { return window().pages_loaded() > 0; }, 20s))
                        std::fprintf(stderr, "The page did not load.\n");
                    else
                        *rc = RUN_ALL_TESTS();
                    // Clearing the flag first keeps the final close from being held; the window
                    // may already be closed by the last test.
                    world->installing = false;
                    if (!window().closed()) window().close();
                });
                delete out;
                return G_SOURCE_REMOVE;
            },
            new std::pair<std::thread*, int*>(&driver, &rc));
        // Runs the GUI loop on the main thread until the window closes.
        qvk::shell::run(host, api);
        if (driver.joinable()) driver.join();
        ::kill(display, SIGTERM);
        ::waitpid(display, nullptr, 0);
        // std::_Exit below does not flush stdio, so the test output is flushed here.
        std::fflush(nullptr);
        // Like the program: a build still on its worker is abandoned, and the
        // toolkit's threads are not torn down.
        std::_Exit(rc);
    }
}

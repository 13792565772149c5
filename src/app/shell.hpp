#pragma once
// The desktop shell without its window: the folders the program works with,
// the page bridge `Api` that answers the page's calls and runs builds on a
// worker thread, and the host interface a windowing toolkit implements.
// Nothing here includes toolkit headers, so the bridge is tested with a fake
// host.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/pipeline.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace qvk::shell {

namespace fs = std::filesystem;

// The run-time folders, fixed once at start and never changed. The shell
// creates and checks none of them.
struct Folders {
    fs::path root;       // the folder holding the executable, links resolved
    fs::path data;       // root / "data": the vanilla weapon meta files
    fs::path templates;  // data / "templates": the template library
    fs::path web;        // root / "web": the page
};

// The folders of a program whose executable is `executable` (an absolute
// path; links are resolved).
Folders folders_for(const fs::path& executable);

// "staging" inside "QuiverkitBuilder" inside LOCALAPPDATA when that is set
// to an absolute path, else inside the home folder; created when missing. A folder
// that cannot be created raises the file-system error.
fs::path staging_dir();

// What the window is opened with.
struct WindowSpec {
    std::string title;
    fs::path page;  // the page file inside the web folder
    fs::path web_root;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    std::string background;  // "#rrggbb"
};

// The one window, as the bridge uses it. Both calls may come from any
// thread.
class Window {
public:
    virtual ~Window() = default;
    // Runs `script` in the page and returns once it has run. Raises when the
    // script throws or the page cannot run it (window gone, page not loaded).
    virtual void evaluate_js(const std::string& script) = 0;
    // The native folder dialog: folder kind, one folder, no start folder,
    // `title` (UTF-8) saying what to pick. None (or an empty list) when the
    // user cancels.
    virtual std::optional<std::vector<std::string>> choose_folder(const std::string& title) = 0;
};

class Api;

// The windowing toolkit. The host owns the window; page calls reach the
// bridge through Api::call, each on a thread of its own, and the answer
// (JSON) resolves the page's promise, an escaping error rejects it with the
// error's message.
class Host {
public:
    virtual ~Host() = default;
    virtual Window& create_window(const WindowSpec& setup, Api& bridge) = 0;
    // Runs the GUI loop on the calling thread; returns once the window has
    // closed.
    virtual void start() = 0;
    // Opens `folder` in the system file manager; returns once the request
    // is handed over. Raises NotFoundError or FileSystemError.
    virtual void open_folder(const fs::path& folder) = 0;
};

// The build engine the bridge drives; the pipeline's build_addon unless a
// test puts another in its place.
using BuildFn = std::function<std::optional<json::Json>(
    const fs::path& input_folder, const fs::path& out_dir, const pipeline::BuildOptions& options)>;

// One accepted build request, converted and checked.
struct BuildRequest {
    std::string input;  // the replace folder
    fs::path output;    // the pack's output folder (the staging folder for players)
    std::string name;
    std::string desc;
    std::int64_t price = 0;
    std::int64_t ammo = 0;
    json::Json component_prices = json::Json::object();
    bool pack = true;
    bool merge = true;
    std::optional<fs::path> install;  // the game folder in the player flow
    bool replace = false;             // may replace another weapon of the same name
};

// The page bridge. Page calls arrive through `call` on threads of their
// own; one build at a time runs on a background worker that reports to the
// page only through `js` (qvkPhase, qvkLog, qvkDone).
class Api {
public:
    Api(Folders folders, Host& host, BuildFn build_fn = pipeline::build_addon);
    // Stops sending events (those not sent yet are dropped).
    ~Api();
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    // Dispatches one page call: `args` is the JSON array of its arguments.
    // The page reaches pick_folder, scan_components, build, open_path,
    // state, answer and pack_folder; any other name, or a wrong number of
    // arguments, raises.
    json::Json call(std::string_view operation, const json::Json& args);

    // Stores the window; done once, before the GUI loop starts.
    void bind(Window& window);

    json::Json pick_folder(const json::Json& title = json::Json("Select folder"));
    json::Json scan_components(const json::Json& folder);
    json::Json build(const json::Json& opts);
    json::Json open_path(const json::Json& path);

    // The build the program holds, so that a page that loads or reloads
    // shows it as if it had been there all along: {"ok", "build" (the
    // build's number, 0 before the first), "from", "events" (each
    // {"fn", "args"}, a log line also its "kind"), "building", "question"
    // (whether "Replace it" would be taken), "rules"}. `ask` may be
    // {"build": n, "since": k}: the events of build n from the k-th on;
    // any other build (or none asked) gives every event from the first.
    json::Json state(const json::Json& ask = json::Json());
    // The answer to a replacement question: "replace" starts the request
    // that asked it again, allowed to replace the other weapon; anything
    // else withdraws the question.
    json::Json answer(const json::Json& choice);
    // The folder a build's pack goes to: the shared pack's when `merge`
    // is on, else the one the name gives.
    json::Json pack_folder(const json::Json& name, const json::Json& merge);

    // Evaluates "window.{fn}({args, joined by ", "})" in the page; does
    // nothing before `bind`, and drops every failure of the page.
    void js(std::string_view fn, const std::vector<json::Json>& args);

    // True while a build runs. Cleared once the build's end is kept, just
    // before the end is sent to the page.
    bool busy() const { return busy_.load(); }
    // True once no worker is left and every event has been sent.
    bool idle() const;

    // True while the installer is changing game files: a window that is
    // closing waits until this turns false (the page says the build is
    // finishing) before it lets the program end.
    bool install_in_progress() const noexcept;

    const Folders& folders() const { return folders_; }

private:
    json::Json start(BuildRequest request);
    void worker(BuildRequest request);
    // Keeps the event for the pages that ask, and queues it for sending.
    void send(std::string_view fn, json::Json arg);
    void queue(std::string fn, json::Json arg);
    // Sends the queued events to the page in order, on a thread of its
    // own: a page that is slow to run them, or a stream that is never
    // read, does not hold up the build, and the events stay in order.
    void sender();

    Folders folders_;
    Host& host_;
    BuildFn build_fn_;
    std::atomic<Window*> window_{nullptr};
    std::atomic<bool> busy_{false};
    std::atomic<int> workers_{0};

    // The events of the last build, kept until the next one begins.
    struct Journal {
        std::uint64_t build = 0;
        std::vector<json::Json> events;
        std::optional<BuildRequest> question;  // the request a replacement question is about
    };
    mutable std::mutex journal_mutex_;
    Journal journal_;
    // Held by a worker from its first event to its last: the events of two
    // builds never mix, and the next build's first event follows the last
    // one's end.
    std::mutex send_mutex_;

    mutable std::mutex outbox_mutex_;
    std::condition_variable outbox_changed_;
    std::deque<std::pair<std::string, json::Json>> outbox_;
    bool sending_ = false;
    bool closing_ = false;
    std::thread sender_;
};

// Opens the window on the page with `api` bound to it and runs the GUI loop
// until the window closes, then waits for the installer's running step and
// lets no later one start. A build may still run on its worker then, so the
// caller keeps `api` alive until the process ends.
void run(Host& host, Api& api);

// The file inside `web_root` that a request for `uri_path` (the path of a
// page URI, percent-decoded) names, or none when the path leaves the folder,
// names no regular file or cannot be resolved. "" and "/" name
// "index.html". A window host serves the page with it.
std::optional<fs::path> page_file(const fs::path& web_root, std::string_view uri_path);
// The content type sent with a page file.
std::string_view content_type(const fs::path& file);

namespace detail {

// The outcome of one build request's validation: a refusal text, or the
// request ready for the worker.
struct Checked {
    std::optional<std::string> refusal;
    // The form field a refusal is about ("input", "price", "ammo",
    // "component_prices", "game", "output"), empty when none.
    std::string field;
    // Every price that is not a whole number, not only the first: each
    // {"field": "price", "ammo" or "component", "stem" (a component's),
    // "error": the refusal text for it}.
    json::Json bad_prices = json::Json::array();
    BuildRequest request;
};

// Steps 2 to 8 of a build request: reads and converts the keys, refuses bad
// input with its text, makes the output folder (the staging folder for
// players). Raises (instead of refusing) on a request that is not a map, on
// a folder or name value that is neither false-like nor a text, and when a
// folder cannot be created.
Checked check_request(const json::Json& opts);

// False for null, false, 0, the empty text, the empty list and map.
bool truth(const json::Json& v);

// Conversion of `price` and `ammo`; none when the value is refused.
std::optional<std::int64_t> whole_number(const json::Json& v);

// The script text of one page event.
std::string script_text(std::string_view fn, const std::vector<json::Json>& args);

// What the worker saw of a build beside its result: the facts the build
// reported and its warning lines ("[!] ", "    [!] " and "    ! "), each
// with the lines listed under it ("    \u2717 " problems, "    - " scan
// warnings), in order.
struct BuildFacts {
    pipeline::BuildReport report;
    std::vector<std::string> warnings;
    // Takes a progress line into `warnings` when it is a warning or listed
    // under one.
    void hear(std::string_view line);

private:
    bool listing_ = false;  // whether the last line was a warning or listed under one
};
// The warnings heard, as the page shows them: each {"text" (without the
// log's marker), "listed" (a line listed under a warning)}.
json::Json warning_list(const BuildFacts& facts);
// How the page marks a progress line: "warning", "problem" or "".
std::string_view line_kind(std::string_view line);
// The page's values of the program's rules: the price range, the default
// prices, the shared pack's folder.
json::Json page_rules();
// The default price of each listed component, keyed by stem.
json::Json default_prices(const json::Json& components);
// The qvkDone object of a finished build (no result, installed, packed,
// loose). After the outcome's keys comes `outcome` ("unfinished",
// "installed", "packed", "loose"). A finished build that reported its
// weapon gains: `weapon` (name, hash, base), `weapon_count` (the shared
// pack's weapons), `installed_pack_folder` (the pack's folder in the game),
// `pack` (the built pack folder), `manual` (how to install a packed
// standalone pack by hand: `copy`, `list`, `line`) and `warnings` (each
// {"text", "listed"}, the text without the log's markers). One that
// stopped for want of vanilla meta files gains `missing_metas` (`folder`,
// `names`).
json::Json done_event(const std::optional<json::Json>& result, const BuildFacts& facts = {});
// The qvkDone object of a build that raised; `trace` is the error report,
// `help` the words the page shows for it (failure_help), sent after the
// other keys, then `outcome` "failed".
json::Json failed_event(const std::string& trace, const std::string& help);
// The error report of the exception being handled: its kind and message.
std::string current_error_trace();

// What the worker knew of a build when it failed: the folders it worked on
// and how far it got.
struct FailureSetting {
    fs::path input;                // the replace folder
    fs::path output;               // the output folder (the staging folder for players)
    fs::path data;                 // the data folder, the template library inside
    std::optional<fs::path> game;  // the game folder, in the player flow
    bool installing = false;       // the install step had begun
};
enum class FailureKind { missing, file_system, bad_data, other };
// The message with the hidden temporary name of the file at fault (the
// name a file is written under before it is renamed into place) put back
// to the name of the file it becomes.
std::string shown_message(std::string_view message, const ErrorFacts& facts);
// The failure in words a player can act on: the message (which names the
// file or folder at fault) without hidden temporary names, then what to
// do, chosen by the error's facts: close the game when a file it may hold
// is held, say so when the game's disk is full or read-only, else advice by
// where the file at fault lies unless the message brings its own; in the
// player flow, whether the game was left unchanged. Names no error kind.
std::string failure_help(FailureKind kind, std::string_view message, const ErrorFacts& facts,
                         const FailureSetting& at);
// The same for the exception being handled.
std::string current_failure_help(const FailureSetting& at);

// The failed qvkDone's "replace" member when the exception being handled
// refused to replace another weapon: {"existing": {"name", "base", "model"},
// "incoming": {...}, "pack": the pack's folder name}; none otherwise.
std::optional<json::Json> current_replace_question();

}  // namespace detail

}  // namespace qvk::shell

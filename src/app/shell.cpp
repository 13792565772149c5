#include "app/shell.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "analysis/naming.hpp"
#include "analysis/scanner.hpp"
#include "pack/install/installer.hpp"
#include "pack/pack_files.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/game_layout.hpp"
#include "util/text.hpp"
#include "util/user_folder.hpp"

namespace qvk::shell {

namespace {

json::Json refusal(std::string text) {
    json::Json r = json::Json::object();
    r["ok"] = false;
    r["error"] = std::move(text);
    return r;
}

const std::string& text_of(const json::Json& v, std::string_view what) {
    if (!v.is_string()) throw InvalidDataError(std::string(what) + " is not a text");
    return v.get_ref<const std::string&>();
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool is_stream(std::string_view name) { return text::ascii_lower(name) == "stream"; }

// The folder's own name; for the "stream" folder that so many mods ship
// their files in, the name of the folder around it (the mod's), so that
// two such mods are not both offered the name "stream".
std::string suggested_name(const fs::path& folder) {
    std::string name = files::last_component(folder);
    if (!is_stream(name)) return name;
    fs::path own = folder;
    while (!own.has_filename() && own.has_relative_path()) own = own.parent_path();
    std::string around = files::last_component(own.parent_path());
    // A drive or the root holds no mod name.
    return around.empty() || around.back() == ':' ? name : around;
}

// The page's words for a folder dialog; a title the toolkits could not
// show (no text, broken UTF-8, control characters) gives the plain one.
std::string dialog_title(const json::Json& title) {
    constexpr std::string_view plain = "Select folder";
    if (!title.is_string()) return std::string(plain);
    const std::string& t = title.get_ref<const std::string&>();
    if (t.empty() || t.size() > 200 || !text::is_valid_utf8(t)) return std::string(plain);
    for (const char c : t)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::string(plain);
    return t;
}

}  // namespace

Folders folders_for(const fs::path& executable) {
    Folders f;
    f.root = fs::weakly_canonical(fs::absolute(executable)).parent_path();
    f.data = f.root / "data";
    f.templates = f.data / "templates";
    f.web = f.root / "web";
    return f;
}

fs::path staging_dir() {
    fs::path dir = files::user_folder() / "staging";
    files::create_folders(dir);
    return dir;
}

Api::Api(Folders folders, Host& host, BuildFn build_fn)
    : folders_(std::move(folders)), host_(host), build_fn_(std::move(build_fn)) {
    sender_ = std::thread(&Api::sender, this);
}

Api::~Api() {
    {
        std::lock_guard lock(outbox_mutex_);
        closing_ = true;
    }
    outbox_changed_.notify_all();
    if (sender_.joinable()) sender_.join();
}

bool Api::idle() const {
    std::lock_guard lock(outbox_mutex_);
    return workers_.load() == 0 && outbox_.empty() && !sending_;
}

void Api::queue(std::string fn, json::Json arg) {
    {
        std::lock_guard lock(outbox_mutex_);
        outbox_.emplace_back(std::move(fn), std::move(arg));
    }
    outbox_changed_.notify_one();
}

void Api::sender() {
    std::unique_lock lock(outbox_mutex_);
    for (;;) {
        outbox_changed_.wait(lock, [&] { return closing_ || !outbox_.empty(); });
        if (closing_) return;
        auto [fn, arg] = std::move(outbox_.front());
        outbox_.pop_front();
        sending_ = true;
        lock.unlock();
        js(fn, {std::move(arg)});
        lock.lock();
        sending_ = false;
    }
}

json::Json Api::call(std::string_view operation, const json::Json& args) {
    if (!args.is_array()) throw InvalidDataError("page call arguments are not a list");
    const std::size_t n = args.size();
    const auto arity = [&](std::size_t lo, std::size_t hi) {
        if (n < lo || n > hi)
            throw InvalidDataError(std::string(operation) + "() takes " + std::to_string(hi) +
                                   " argument(s), " + std::to_string(n) + " given");
    };
    // bind is not offered to the page: a page that could rebind the window
    // would silence every later event of a build.
    if (operation == "pick_folder") {
        arity(0, 1);
        return n == 0 ? pick_folder() : pick_folder(args[0]);
    }
    if (operation == "scan_components") {
        arity(1, 1);
        return scan_components(args[0]);
    }
    if (operation == "build") {
        arity(1, 1);
        return build(args[0]);
    }
    if (operation == "open_path") {
        arity(1, 1);
        return open_path(args[0]);
    }
    if (operation == "state") {
        arity(0, 1);
        return n == 0 ? state() : state(args[0]);
    }
    if (operation == "answer") {
        arity(1, 1);
        return answer(args[0]);
    }
    if (operation == "pack_folder") {
        arity(2, 2);
        return pack_folder(args[0], args[1]);
    }
    throw InvalidDataError("no such bridge operation: " + std::string(operation));
}

bool Api::install_in_progress() const noexcept { return installer::game_files_step_running(); }

void Api::bind(Window& window) { window_.store(&window); }

json::Json Api::pick_folder(const json::Json& title) {
    Window* w = window_.load();
    if (!w) throw RuntimeError("The window is not open yet.");
    const auto chosen = w->choose_folder(dialog_title(title));
    json::Json r = json::Json::object();
    if (!chosen || chosen->empty()) {
        r["ok"] = false;
        return r;
    }
    r["ok"] = true;
    r["path"] = chosen->front();
    return r;
}

json::Json Api::scan_components(const json::Json& folder) {
    json::Json components = json::Json::array();
    try {
        for (const auto& g :
             scanner::list_component_groups(files::path_from_text(text_of(folder, "folder")))) {
            json::Json c = json::Json::object();
            c["stem"] = g.stem;
            c["role"] = g.role;
            c["label"] = g.label;
            components.push_back(std::move(c));
        }
    } catch (const std::exception&) {
        components = json::Json::array();
    }
    std::string suggested;
    bool gone = false;
    if (folder.is_string() && !folder.get_ref<const std::string&>().empty()) {
        const fs::path asked = files::path_from_text(folder.get_ref<const std::string&>());
        suggested = suggested_name(asked);
        gone = !files::is_folder(asked);
    }
    json::Json r = json::Json::object();
    r["ok"] = true;
    r["components"] = std::move(components);
    r["suggested_name"] = std::move(suggested);
    // A folder that is gone (moved, renamed, a drive unplugged) lists no
    // components either; the page must not read that as a folder without any.
    if (gone) r["missing"] = true;
    // What the first build needs, so that the page can say it before any
    // build (the page asks with the empty folder text at start).
    r["data_folder"] = files::path_text(folders_.data);
    json::Json missing = json::Json::array();
    if (!files::exists(folders_.templates / "_index.json"))
        for (std::string_view name : game::VANILLA_METAS)
            if (!files::exists(folders_.data / name)) missing.push_back(std::string(name));
    r["data_missing"] = std::move(missing);
    // The page names the files as the build does.
    json::Json needed = json::Json::array();
    for (std::string_view name : game::VANILLA_METAS) needed.push_back(std::string(name));
    r["data_needed"] = std::move(needed);
    r["data_optional"] = std::string(game::ANIMATIONS_META);
    // The price a field left empty stands for, as the build gives it.
    r["default_prices"] = detail::default_prices(r["components"]);
    return r;
}

json::Json Api::build(const json::Json& opts) {
    if (busy_.load()) return refusal("A build is already running.");
    detail::Checked checked = detail::check_request(opts);
    if (checked.refusal) {
        json::Json r = refusal(std::move(*checked.refusal));
        // The page marks the field at fault, and every price that is not a
        // whole number at once.
        if (!checked.field.empty()) r["field"] = checked.field;
        if (!checked.bad_prices.empty()) r["bad_prices"] = std::move(checked.bad_prices);
        return r;
    }
    return start(std::move(checked.request));
}

json::Json Api::start(BuildRequest request) {
    // Two requests may pass validation together: only one claims the flag.
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true))
        return refusal("A build is already running.");
    ++workers_;
    try {
        std::thread(&Api::worker, this, std::move(request)).detach();
    } catch (...) {
        --workers_;
        busy_.store(false);
        throw;
    }
    json::Json r = json::Json::object();
    r["ok"] = true;
    r["accepted"] = true;
    return r;
}

void Api::send(std::string_view fn, json::Json arg) {
    {
        json::Json event = json::Json::object();
        event["fn"] = std::string(fn);
        event["args"] = json::Json::array({arg});
        if (fn == "qvkLog" && arg.is_string()) {
            const std::string_view kind = detail::line_kind(arg.get_ref<const std::string&>());
            if (!kind.empty()) event["kind"] = std::string(kind);
        }
        std::lock_guard lock(journal_mutex_);
        journal_.events.push_back(std::move(event));
    }
    queue(std::string(fn), std::move(arg));
}

void Api::worker(BuildRequest request) {
    std::unique_lock one_build_at_a_time(send_mutex_);
    {
        std::lock_guard lock(journal_mutex_);
        journal_ = Journal{journal_.build + 1, {}, std::nullopt};
    }
    detail::FailureSetting setting;
    detail::BuildFacts facts;
    json::Json done;
    bool question = false;
    try {
        setting.input = files::path_from_text(request.input);
        setting.output = request.output;
        setting.data = folders_.data;
        setting.game = request.install;
        send("qvkPhase", json::Json("start"));
        pipeline::BuildOptions o;
        o.templates_dir = folders_.templates;
        o.data_dir = folders_.data;
        o.name = request.name;
        o.desc = request.desc;
        o.price = request.price;
        o.ammo_cost = request.ammo;
        o.component_prices = request.component_prices;
        o.pack_rpf = request.pack;
        o.merge_pack = request.merge;
        o.install_game_dir = request.install;
        o.replace = request.replace;
        o.log = [this, &facts](std::string_view line) {
            facts.hear(line);
            send("qvkLog", json::Json(std::string(line)));
        };
        o.on_phase = [this, &setting](std::string_view name) {
            // From here on a failure may have reached the game's files.
            if (name == "install") setting.installing = true;
            send("qvkPhase", json::Json(std::string(name)));
        };
        o.report = &facts.report;
        const auto result = build_fn_(files::path_from_text(request.input), request.output, o);
        done = detail::done_event(result, facts);
    } catch (...) {
        try {
            done = detail::failed_event(detail::current_error_trace(),
                                        detail::current_failure_help(setting));
            if (auto asked = detail::current_replace_question()) {
                done["replace"] = std::move(*asked);
                done["outcome"] = "question";
                question = true;
            }
        } catch (...) {
            done = json::Json();
        }
    }
    // A build that stopped or failed shows the warnings it got to.
    if (done.is_object() && !done.contains("warnings") && !facts.warnings.empty())
        done["warnings"] = detail::warning_list(facts);
    {
        // The end is kept before the flag is cleared, so that a page that
        // sees the flag cleared also finds the end; the flag is cleared
        // before the end is sent, so that a build asked for the moment the
        // verdict shows is taken.
        std::lock_guard lock(journal_mutex_);
        if (!done.is_null()) {
            json::Json event = json::Json::object();
            event["fn"] = "qvkDone";
            event["args"] = json::Json::array({done});
            journal_.events.push_back(std::move(event));
            if (question) journal_.question = std::move(request);
        }
        busy_.store(false);
    }
    // Even the error event could not be written: nothing is left to tell.
    if (!done.is_null()) queue("qvkDone", std::move(done));
    one_build_at_a_time.unlock();
    --workers_;
}

json::Json Api::state(const json::Json& ask) {
    std::uint64_t build = 0;
    std::size_t since = 0;
    if (ask.is_object()) {
        const auto b = ask.find("build");
        const auto k = ask.find("since");
        const auto count = [](const json::Json& v) -> std::uint64_t {
            if (v.is_number_unsigned()) return v.get<std::uint64_t>();
            if (v.is_number_integer() && v.get<std::int64_t>() > 0) return v.get<std::int64_t>();
            return 0;
        };
        if (b != ask.end()) build = count(*b);
        if (k != ask.end()) since = count(*k);
    }
    json::Json r = json::Json::object();
    r["ok"] = true;
    {
        std::lock_guard lock(journal_mutex_);
        if (build != journal_.build || since > journal_.events.size()) since = 0;
        json::Json events = json::Json::array();
        for (std::size_t i = since; i < journal_.events.size(); ++i)
            events.push_back(journal_.events[i]);
        r["build"] = journal_.build;
        r["from"] = since;
        r["events"] = std::move(events);
        r["building"] = busy_.load();
        r["question"] = journal_.question.has_value();
    }
    r["rules"] = detail::page_rules();
    return r;
}

json::Json Api::answer(const json::Json& choice) {
    const bool replace = choice.is_string() && choice.get_ref<const std::string&>() == "replace";
    std::optional<BuildRequest> asked;
    std::uint64_t build = 0;
    {
        std::lock_guard lock(journal_mutex_);
        // Taken, so that two pages answering together start one build.
        asked = std::move(journal_.question);
        journal_.question.reset();
        build = journal_.build;
    }
    json::Json r = json::Json::object();
    if (!replace) {
        r["ok"] = true;
        return r;
    }
    if (!asked) return refusal("The question was already answered: build again.");
    BuildRequest again = *asked;
    again.replace = true;
    if (!files::is_folder(files::path_from_text(again.input)))
        r = refusal("Replace-files folder not found.");
    else
        r = busy_.load() ? refusal("A build is already running.") : start(std::move(again));
    if (r["ok"] != true) {
        // Not taken: the question stays open.
        std::lock_guard lock(journal_mutex_);
        if (journal_.build == build && !journal_.question) journal_.question = std::move(asked);
    }
    return r;
}

json::Json Api::pack_folder(const json::Json& name, const json::Json& merge) {
    json::Json r = json::Json::object();
    r["ok"] = true;
    if (detail::truth(merge)) {
        r["folder"] = std::string(pack_files::SHARED_PACK_FOLDER);
        return r;
    }
    std::string text = name.is_string() ? text::strip(name.get_ref<const std::string&>()) : "";
    if (text.empty()) text = "Custom Weapon";
    try {
        r["folder"] = pack_files::pack_folder_name(naming::slugify(text));
    } catch (const std::exception&) {
        r["folder"] = "";
    }
    return r;
}

void Api::js(std::string_view fn, const std::vector<json::Json>& args) {
    Window* w = window_.load();
    if (!w) return;
    const std::string script = detail::script_text(fn, args);
    try {
        w->evaluate_js(script);
    } catch (...) {
        // A page without the function, a script error or a closed window:
        // the event is lost and the build goes on.
    }
}

json::Json Api::open_path(const json::Json& path) {
    try {
        std::string s = text_of(path, "path");
        if (has_nul(s)) throw InvalidDataError("path holds a NUL character");
        fs::path target = files::path_from_text(s);
        // "." or ".." below a file names no folder; Windows resolves them
        // lexically, so "file/.." would show the folder around the file.
        fs::path walked;
        for (const fs::path& part : target) {
            if ((part == "." || part == "..") && !walked.empty() && files::exists(walked) &&
                !files::is_folder(walked))
                files::raise(walked, files::errno_code(ENOTDIR));
            walked /= part;
        }
        if (!files::is_folder(target)) {
            // The parent of "a/b/" is "a", as for "a/b".
            while (s.size() > 1 && (s.back() == '/' || s.back() == fs::path::preferred_separator))
                s.pop_back();
            target = files::path_from_text(s).parent_path();
            if (target.empty()) target = ".";
        }
        if (!files::exists(target)) files::raise(target, files::errno_code(ENOENT));
        // "file/." and "file/.." leave the file itself as the parent; the
        // file manager's default handler would launch it instead of showing
        // a folder.
        if (!files::is_folder(target)) files::raise(target, files::errno_code(ENOTDIR));
        host_.open_folder(target);
        json::Json r = json::Json::object();
        r["ok"] = true;
        return r;
    } catch (const std::exception& e) {
        return refusal(e.what());
    }
}

void run(Host& host, Api& api) {
    WindowSpec setup;
    setup.title = "Quiverkit Builder";
    setup.page = api.folders().web / "index.html";
    setup.web_root = api.folders().web;
    setup.width = 900;
    setup.height = 760;
    setup.min_width = 720;
    setup.min_height = 560;
    setup.background = "#14161a";
    Window& window = host.create_window(setup, api);
    api.bind(window);
    host.start();
    // The window is gone; a game file half written would outlive it.
    installer::hold_game_file_steps();
}

}  // namespace qvk::shell

/*
 * Shows the program's page in a GTK window holding a WebKit view, serves the page's files from the
 * web folder under the qvk scheme, and carries the page's calls to shell::Api. A page call arrives
 * as JSON text at on_page_call, runs shell::Api::call on a detached thread, and its answer is
 * posted back to the GUI loop to settle the page's promise. Other threads reach the view through
 * post and on_ui, which queue work on GLib's default main context; on_ui also waits on a future
 * for the result. GtkHost's constructor must record the GUI thread first, so that work already on
 * that thread runs directly. WebWindow also reloads the page when its web process dies, and keeps
 * the window open while an install step runs.
 */
#include "gtk_host.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace qvk::desktop {

namespace {

namespace fs = std::filesystem;

// Registered on the default web context by WebWindow's constructor; the page's URIs start with
// APP_ORIGIN under it.
constexpr const char* SCHEME = "qvk";
// is_app_uri compares against this exact text, trailing slash included, so both the bridge check
// and the navigation policy hang on it.
constexpr std::string_view APP_ORIGIN = "qvk://app/";
// Must match window.webkit.messageHandlers.qvk in BRIDGE_SCRIPT and the "::qvk" detail of the
// signal connected in make_view.
constexpr const char* HANDLER = "qvk";

// The page's view of the bridge: each operation posts its name and its
// arguments as JSON and resolves with the answer parsed back. The names are
// fixed: the page reaches these and nothing else.
constexpr const char* BRIDGE_SCRIPT = R"JS((() => {
  const handler = window.webkit.messageHandlers.qvk;
  const call = (method, args) =>
    handler.postMessage(JSON.stringify({ method, args })).then(
      (answer) => JSON.parse(answer),
      (error) => { throw new Error(error && error.message ? error.message : String(error)); });
  const api = {};
  for (const name of ["pick_folder", "scan_components", "build", "open_path", "state", "answer",
                      "pack_folder"])
    api[name] = (...args) => call(name, args);
  Object.defineProperty(window, "quiverkit", { value: Object.freeze(api) });
})();)JS";

// Set by GtkHost's constructor; until then it holds a default id that equals no thread, so
// on_ui_thread is false everywhere.
std::thread::id ui_thread;

bool on_ui_thread() { return std::this_thread::get_id() == ui_thread; }

// Queues `fn` on the GUI loop without waiting.
void post(std::function<void()> fn) {
    // With a null context GLib uses the global default context: the call runs at once when the
    // calling thread owns that context, otherwise an idle source is attached to it. The heap copy
    // of fn is deleted by the destroy notify once the source is done.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(p))();
            } catch (...) {
                // Nothing may unwind through the toolkit's frames.
            }
            // Removing the source makes each post one-shot; GLib then calls the destroy notify
            // below.
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Runs `fn` on the GUI thread and waits for its value or its error; on the
// GUI thread itself it runs at once.
template <class F>
auto on_ui(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    // Waiting here would deadlock, since the future could only be served by the loop this very
    // thread has to run.
    if (on_ui_thread()) return fn();
    // packaged_task stores fn's value or exception in the future, so a RuntimeError thrown on the
    // GUI thread is rethrown to the caller by get(). It sits in a shared_ptr because std::function
    // needs a copyable callable and packaged_task is move-only.
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto result = task->get_future();
    post([task] { (*task)(); });
    // Blocks until the GUI loop runs the task, so this needs gtk_main to be running.
    return result.get();
}

bool is_app_uri(const char* uri) { return uri && std::string_view(uri).starts_with(APP_ORIGIN); }

// Takes ownership of error and frees it; the fallback text is used when error is null or carries
// no message.
std::string take_gerror(GError* error, std::string_view fallback) {
    std::string m = error && error->message ? error->message : std::string(fallback);
    if (error) g_error_free(error);
    return m;
}

// How long a probe call waits for the page before it gives up.
constexpr auto PROBE_WAIT = std::chrono::seconds(20);

// Waits at most PROBE_WAIT, then throws. The callback keeps its own shared_ptr to the promise, so
// a late answer still finds valid state. get() rethrows any error the callback set.
template <class T>
T wait_for_page(std::future<T>& result) {
    if (result.wait_for(PROBE_WAIT) != std::future_status::ready)
        throw RuntimeError("The page did not answer in time.");
    return result.get();
}

// The last build's outcome as the page was told it: the argument of the
// last qvkDone script, or null.
json::Json outcome_of(const std::string& done_script) {
    // For "window.qvkDone({\"title\":\"T\"})" the 15-character head and the final ")" are cut
    // away, leaving {"title":"T"} to parse. An empty script (no build yet), any other shape or
    // unparsable JSON gives null.
    constexpr std::string_view head = "window.qvkDone(";
    if (!done_script.starts_with(head) || !done_script.ends_with(")")) return nullptr;
    try {
        return json::parse(
            std::string_view(done_script).substr(head.size(), done_script.size() - head.size() - 1),
            "qvkDone");
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Empty for a non-object such as outcome_of's null, for a missing key, and for a value that is not
// a string.
std::string text_at(const json::Json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The line shown after the page was loaded again: the new page has lost the
// log and the verdict, so it says where they went.
std::string restart_notice(bool building, const json::Json& last) {
    // A running build wins over the last outcome. With last {"title":"T","path":"/x"} the text
    // ends "The last build (T) went to:" followed by a new line and /x; with only a title it ends
    // "The last build ended: T."; with neither, only this sentence remains.
    std::string text = "The page was restarted after its display process stopped.";
    if (building) return text + " The build goes on; its progress and result appear here.";
    const std::string title = text_at(last, "title");
    const std::string path = text_at(last, "path");
    if (!path.empty()) return text + " The last build (" + title + ") went to:\n" + path;
    if (!title.empty()) return text + " The last build ended: " + title + ".";
    return text;
}

constexpr std::string_view CLOSING_NOTICE =
    "Finishing the installation into the game\u2026 The window closes once it is done.";

}  // namespace

// Serves both as the shell::Window the bridge talks to and as the WindowProbe that drives the page
// from outside; GtkHost owns it.
class WebWindow final : public shell::Window, public WindowProbe {
public:
    // Order matters here. The scheme is registered before any load, make_view must run before
    // set_background and make_window because both use view_, and the page loads last. The scheme
    // handler gets this with no destroy notify, so the window must outlive the context's use of
    // it.
    WebWindow(const shell::WindowSpec& setup, shell::Api& bridge, GtkHost::InstallingFn installing)
        : bridge_(bridge),
          installing_(std::move(installing)),
          web_root_(setup.web_root),
          page_uri_(page_uri(setup)) {
        // Falls back to asking the Api; it captures the Api by reference, so it relies on the Api
        // outliving the window, as bridge_ already does.
        if (!installing_) installing_ = [&bridge] { return bridge.install_in_progress(); };
        WebKitWebContext* context = webkit_web_context_get_default();
        webkit_web_context_register_uri_scheme(context, SCHEME, &WebWindow::on_page_request, this,
                                               nullptr);
        // Registered as secure so that WebKit treats pages under qvk as a secure origin.
        webkit_security_manager_register_uri_scheme_as_secure(
            webkit_web_context_get_security_manager(context), SCHEME);
        make_view(context);
        set_background(setup.background);
        make_window(setup);
        webkit_web_view_load_uri(view_, page_uri_.c_str());
        gtk_widget_show_all(window_);
    }

    // On other threads this blocks until the script has run, rethrowing its error, with no time
    // limit. The qvkDone text is stored before the closed check, so the outcome is kept even after
    // the window closes.
    void evaluate_js(const std::string& script) override {
        // Kept to tell a reloaded page where the last build went.
        if (script.starts_with("window.qvkDone(")) {
            std::lock_guard lock(done_mutex_);
            last_done_ = script;
        }
        if (closed_) throw RuntimeError("The window is closed.");
        if (on_ui_thread()) {
            // The GUI thread cannot wait for its own loop: run it unawaited.
            if (!closed_) evaluate(script, nullptr);
            return;
        }
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        // Checked again on the GUI thread because the window may close between queueing and
        // running; the waiting thread then gets an error instead of blocking forever.
        post([this, script, done] {
            if (closed_) {
                done->set_exception(std::make_exception_ptr(RuntimeError("The window is closed.")));
                return;
            }
            // The heap copy is owned by evaluate's callback, which deletes it.
            evaluate(script, new std::shared_ptr<std::promise<void>>(done));
        });
        finished.get();
    }

    // gtk_native_dialog_run blocks the GUI thread's caller in a nested loop until the dialog is
    // answered. The result is empty on cancel or when no file name comes back; otherwise it holds
    // exactly one folder.
    std::optional<std::vector<std::string>> choose_folder(const std::string& title) override {
        return on_ui([this, title]() -> std::optional<std::vector<std::string>> {
            if (closed_) throw RuntimeError("The window is closed.");
            GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
                title.c_str(), GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr,
                nullptr);
            gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
            std::optional<std::vector<std::string>> chosen;
            if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
                if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                    chosen = std::vector<std::string>{name};
                    g_free(name);
                }
            }
            g_object_unref(dialog);
            return chosen;
        });
    }

    // The body runs as an async function whose result is awaited and stringified, with undefined
    // turned into null, so the answer is always JSON text: "return 1 + 1;" gives "2", and a body
    // with no return gives "null".
    std::string run_in_page(const std::string& body) override {
        auto done = std::make_shared<std::promise<std::string>>();
        auto finished = done->get_future();
        const std::string function =
            "const value = await (async () => {" + body +
            "\n})();\nreturn JSON.stringify(value === undefined ? null : value);";
        post([this, function, done] {
            if (closed_) {
                done->set_exception(std::make_exception_ptr(RuntimeError("The window is closed.")));
                return;
            }
            webkit_web_view_call_async_javascript_function(
                view_, function.c_str(), static_cast<gssize>(function.size()), nullptr, nullptr,
                nullptr, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer p) {
                    // Takes back the heap shared_ptr so that it is freed on every return path.
                    std::unique_ptr<std::shared_ptr<std::promise<std::string>>> waiting(
                        static_cast<std::shared_ptr<std::promise<std::string>>*>(p));
                    GError* error = nullptr;
                    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                        WEBKIT_WEB_VIEW(source), result, &error);
                    if (!value) {
                        (*waiting)->set_exception(std::make_exception_ptr(
                            RuntimeError(take_gerror(error, "The script failed."))));
                        return;
                    }
                    gchar* text = jsc_value_to_string(value);
                    (*waiting)->set_value(text ? text : "null");
                    g_free(text);
                    g_object_unref(value);
                },
                new std::shared_ptr<std::promise<std::string>>(done));
        });
        // Gives up after PROBE_WAIT with a RuntimeError.
        return wait_for_page(finished);
    }

    // Writes the visible region only. Shot bundles the promise and the file name because the
    // callback receives a single pointer.
    void snapshot(const fs::path& png) override {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        struct Shot {
            std::shared_ptr<std::promise<void>> done;
            std::string file;
        };
        post([this, done, file = files::path_text(png)] {
            webkit_web_view_get_snapshot(
                view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer p) {
                    std::unique_ptr<Shot> shot(static_cast<Shot*>(p));
                    GError* error = nullptr;
                    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(
                        WEBKIT_WEB_VIEW(source), result, &error);
                    if (!surface) {
                        shot->done->set_exception(std::make_exception_ptr(
                            RuntimeError(take_gerror(error, "No snapshot."))));
                        return;
                    }
                    const cairo_status_t status =
                        cairo_surface_write_to_png(surface, shot->file.c_str());
                    cairo_surface_destroy(surface);
                    // A cairo failure is reported with the file name in front of cairo's status
                    // text.
                    if (status != CAIRO_STATUS_SUCCESS)
                        shot->done->set_exception(std::make_exception_ptr(
                            RuntimeError(shot->file + ": " + cairo_status_to_string(status))));
                    else
                        shot->done->set_value();
                },
                new Shot{done, file});
        });
        wait_for_page(finished);
    }

    // Blocks until the resize has been requested; it does nothing after close.
    void resize(int width, int height) override {
        on_ui([this, width, height] {
            if (!closed_) gtk_window_resize(GTK_WINDOW(window_), width, height);
        });
    }

    // Answers every visible GtkDialog toplevel with CANCEL and returns how many there were;
    // g_list_free frees only the list nodes, not the windows.
    int dismiss_dialogs() override {
        return on_ui([] {
            int n = 0;
            GList* all = gtk_window_list_toplevels();
            for (GList* w = all; w; w = w->next)
                if (GTK_IS_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
                    gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CANCEL);
                    ++n;
                }
            g_list_free(all);
            return n;
        });
    }

    // A dialog without a title gives an empty string, so the count always matches the visible
    // dialogs.
    std::vector<std::string> dialog_titles() override {
        return on_ui([] {
            std::vector<std::string> titles;
            GList* all = gtk_window_list_toplevels();
            for (GList* w = all; w; w = w->next)
                if (GTK_IS_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
                    const gchar* title = gtk_window_get_title(GTK_WINDOW(w->data));
                    titles.emplace_back(title ? title : "");
                }
            g_list_free(all);
            return titles;
        });
    }

    // gtk_window_close raises delete-event, so on_delete still applies and may hold the window
    // open during an install.
    void close() override {
        on_ui([this] {
            if (!closed_) gtk_window_close(GTK_WINDOW(window_));
        });
    }

    // closed_ is atomic because worker threads read it; pages_loaded_ counts every finished load,
    // reloads included.
    bool closed() const override { return closed_; }
    int pages_loaded() const override { return pages_loaded_; }
    bool compositing_off() const override { return compositing_off_; }

private:
    // The view, with the bridge's script and message handler in its
    // content manager, and the settings the page runs under.
    void make_view(WebKitWebContext* context) {
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(content, HANDLER,
                                                                               nullptr);
        g_signal_connect(content, "script-message-with-reply-received::qvk",
                         G_CALLBACK(&WebWindow::on_page_call), this);
        const gchar* const allow[] = {"qvk://app/*", nullptr};
        WebKitUserScript* script =
            webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, script);
        // The content manager keeps its own reference to the script, as the view does to the
        // content manager below.
        webkit_user_script_unref(script);

        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                             "user-content-manager", content, nullptr));
        g_object_unref(content);
        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        // Turning accelerated compositing off under a software renderer made
        // no difference to the web process, which did not die in two dozen
        // runs of the window test under Xvfb with it on or off; so WebKit's
        // choice stands, and a machine where it helps can still ask for it.
        compositing_off_ = compositing_turned_off();
        // Only when QVK_COMPOSITING is exactly "off".
        if (compositing_off_)
            webkit_settings_set_hardware_acceleration_policy(
                settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        // Each handler gets this with no disconnect, so they rely on the window living as long as
        // the view.
        g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebWindow::on_decide_policy), this);
        g_signal_connect(view_, "web-process-terminated",
                         G_CALLBACK(&WebWindow::on_web_process_ended), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(&WebWindow::on_load_changed), this);
    }

    // The page's background behind the view and the window, so that no
    // other colour shows while it loads; a colour GDK cannot read is left.
    void set_background(const std::string& colour) {
        // If GDK cannot parse the colour, nothing is set. The CSS provider is added for the whole
        // screen, which keeps its own reference after the unref below.
        GdkRGBA background{};
        if (!gdk_rgba_parse(&background, colour.c_str())) return;
        webkit_web_view_set_background_color(view_, &background);
        GtkCssProvider* css = gtk_css_provider_new();
        const std::string rule = "window { background-color: " + colour + "; }";
        gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
        gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
    }

    // The minimum size is given as a geometry hint; delete-event and destroy drive the closing
    // rules below.
    void make_window(const shell::WindowSpec& setup) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), setup.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window_), setup.width, setup.height);
        GdkGeometry limits{};
        limits.min_width = setup.min_width;
        limits.min_height = setup.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        g_signal_connect(window_, "delete-event", G_CALLBACK(&WebWindow::on_delete), this);
        g_signal_connect(window_, "destroy", G_CALLBACK(&WebWindow::on_destroy), this);
    }

    static std::string page_uri(const shell::WindowSpec& setup) {
        const std::string relative =
            files::path_text(setup.page.lexically_relative(setup.web_root));
        gchar* escaped = g_uri_escape_string(relative.c_str(), "/", FALSE);
        std::string uri = std::string(APP_ORIGIN) + escaped;
        g_free(escaped);
        return uri;
    }

    // `done` (owned here) is fulfilled once the script has run; null when
    // nobody waits.
    void evaluate(const std::string& script, std::shared_ptr<std::promise<void>>* done) {
        webkit_web_view_evaluate_javascript(
            view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer p) {
                auto* waiting = static_cast<std::shared_ptr<std::promise<void>>*>(p);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                    WEBKIT_WEB_VIEW(source), result, &error);
                if (value) g_object_unref(value);
                if (!waiting) {
                    if (error) g_error_free(error);
                    return;
                }
                if (error)
                    (*waiting)->set_exception(std::make_exception_ptr(
                        RuntimeError(take_gerror(error, "The script failed."))));
                else
                    (*waiting)->set_value();
                delete waiting;
            },
            done);
    }

    // A page call: answered on a thread of its own, so that a long call (a
    // folder listing, a dialog) never stalls the window.
    static gboolean on_page_call(WebKitUserContentManager*, JSCValue* message,
                                 WebKitScriptMessageReply* reply, gpointer self_ptr) {
        auto* self = static_cast<WebWindow*>(self_ptr);
        // Only the program's own page may use the bridge.
        if (!is_app_uri(webkit_web_view_get_uri(self->view_))) {
            webkit_script_message_reply_return_error_message(reply,
                                                             "The bridge is not available here.");
            return TRUE;
        }
        // The page posts JSON.stringify output, so anything other than a string is refused.
        if (!jsc_value_is_string(message)) {
            webkit_script_message_reply_return_error_message(reply,
                                                             "A page call must be a JSON text.");
            return TRUE;
        }
        gchar* raw = jsc_value_to_string(message);
        std::string request = raw ? raw : "";
        g_free(raw);
        JSCContext* context = jsc_value_get_context(message);
        // The context and reply are referenced so that both survive until answer runs on the GUI
        // loop, which releases them after replying.
        g_object_ref(context);
        webkit_script_message_reply_ref(reply);
        // Called from the worker thread; post moves the reply back onto the GUI loop, where the
        // WebKit objects are used.
        const auto answer = [context, reply](bool ok, std::string text) {
            post([context, reply, ok, text = std::move(text)] {
                if (ok) {
                    JSCValue* value = jsc_value_new_string(context, text.c_str());
                    webkit_script_message_reply_return_value(reply, value);
                    g_object_unref(value);
                } else {
                    webkit_script_message_reply_return_error_message(reply, text.c_str());
                }
                webkit_script_message_reply_unref(reply);
                g_object_unref(context);
            });
        };
        try {
            // One detached thread per call, so several page calls can run at once, each settling
            // its own reply.
            std::thread([self, request = std::move(request), answer] {
                try {
                    // The request must be {"method": text, "args": ...}; a missing key makes at()
                    // throw, and every exception becomes an error reply.
                    const json::Json call = json::parse(request, "page call");
                    const json::Json& method = call.at("method");
                    if (!method.is_string()) throw InvalidDataError("page call without a method");
                    const json::Json result =
                        self->bridge_.call(method.get_ref<const std::string&>(), call.at("args"));
                    // Dumped on one line; the bridge script JSON.parses it back.
                    answer(true, json::dump_one_line(result));
                } catch (const std::exception& e) {
                    answer(false, e.what());
                } catch (...) {
                    answer(false, "unknown error");
                }
            }).detach();
        } catch (const std::exception& e) {
            // Reached when no thread can be started; the page's promise is still settled, with the
            // error.
            answer(false, e.what());
        }
        return TRUE;
    }

    // The page is served from the web folder alone; a request for anything
    // outside it, or for a file that is not there, fails.
    static void on_page_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
        auto* self = static_cast<WebWindow*>(self_ptr);
        const gchar* path = webkit_uri_scheme_request_get_path(request);
        // An escaped NUL or "/" inside a name makes the text unusable.
        gchar* decoded = g_uri_unescape_string(path ? path : "", "/");
        std::optional<fs::path> file;
        if (decoded) file = shell::page_file(self->web_root_, decoded);
        g_free(decoded);
        Bytes data;
        bool ok = file.has_value();
        if (ok) {
            try {
                data = files::read_file(*file);
            } catch (const std::exception&) {
                ok = false;
            }
        }
        if (!ok) {
            GError* error =
                g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No such page file.");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // g_bytes_new copies the data, so the local buffer can go; the request holds the stream,
        // so both references are dropped here.
        GBytes* bytes = g_bytes_new(data.data(), data.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        const std::string type(shell::content_type(*file));
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(data.size()),
                                         type.c_str());
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // The window never leaves the program's page: a link elsewhere, a
    // redirect or a new window is ignored, so no foreign page ever runs
    // beside the bridge.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_app_uri(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    // The web process died (a crash, or the system ended it): the window
    // itself lives on and a build on the worker goes on, so the page is
    // loaded afresh and then told what it no longer shows.
    static void on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                     gpointer self_ptr) {
        auto* self = static_cast<WebWindow*>(self_ptr);
        if (self->closed_) return;
        std::fprintf(stderr,
                     "quiverkit-builder: the page's web process %s; loading the page again.\n",
                     reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                     : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                          : "was ended");
        self->restarted_ = true;
        webkit_web_view_load_uri(self->view_, self->page_uri_.c_str());
    }

    // The exchange posts the notice once per restart. last_done_ is read under the mutex because
    // evaluate_js writes it from other threads.
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
        auto* self = static_cast<WebWindow*>(self_ptr);
        if (event != WEBKIT_LOAD_FINISHED) return;
        ++self->pages_loaded_;
        if (!self->restarted_.exchange(false)) return;
        json::Json last;
        {
            std::lock_guard lock(self->done_mutex_);
            last = outcome_of(self->last_done_);
        }
        const bool building = self->bridge_.busy();
        self->bridge_.js("qvkNotice",
                         {json::Json(restart_notice(building, last)), json::Json(building)});
    }

    // Closing while the installer changes the game's files would leave them
    // half changed: the window stays until that step is over, and the page
    // says so. Any other close ends the program at once.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
        auto* self = static_cast<WebWindow*>(self_ptr);
        if (self->closing_) return TRUE;
        if (!self->installing_()) return FALSE;
        self->closing_ = true;
        self->bridge_.js("qvkClosing", {json::Json(std::string(CLOSING_NOTICE))});
        g_timeout_add(
            50,
            [](gpointer p) -> gboolean {
                auto* me = static_cast<WebWindow*>(p);
                if (me->installing_()) return G_SOURCE_CONTINUE;
                gtk_widget_destroy(me->window_);
                return G_SOURCE_REMOVE;
            },
            self);
        return TRUE;
    }

    // closed_ is set first so that calls from other threads start failing; gtk_main_quit makes
    // start() return.
    static void on_destroy(GtkWidget*, gpointer self_ptr) {
        static_cast<WebWindow*>(self_ptr)->closed_ = true;
        gtk_main_quit();
    }

    // The Api must outlive the window; worker threads call it through this reference.
    shell::Api& bridge_;
    GtkHost::InstallingFn installing_;
    fs::path web_root_;
    // Kept so that a dead web process can be followed by reloading the same page.
    std::string page_uri_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::atomic<bool> closed_{false};
    bool closing_ = false;  // waiting for the installer; GUI thread only
    std::atomic<bool> restarted_{false};
    std::atomic<int> pages_loaded_{0};
    bool compositing_off_ = false;
    // Guards last_done_, written by evaluate_js on any thread and read by on_load_changed.
    std::mutex done_mutex_;
    std::string last_done_;
};

// Must be constructed on the thread that later calls start(), since that thread is recorded as the
// GUI thread. gtk_init_check fails when no display can be opened.
GtkHost::GtkHost(InstallingFn installing) : installing_(std::move(installing)) {
    ui_thread = std::this_thread::get_id();
    if (!gtk_init_check(nullptr, nullptr)) throw RuntimeError("Cannot open the display.");
}

GtkHost::~GtkHost() = default;

// Replaces any earlier window; the reference stays valid while the host keeps it.
shell::Window& GtkHost::create_window(const shell::WindowSpec& setup, shell::Api& bridge) {
    window_ = std::make_unique<WebWindow>(setup, bridge, installing_);
    return *window_;
}

// Throws until create_window has been called.
WindowProbe& GtkHost::probe() {
    if (!window_) throw RuntimeError("The window is not open yet.");
    return *window_;
}

// Blocks until on_destroy calls gtk_main_quit.
void GtkHost::start() { gtk_main(); }

// Runs on the GUI thread; a launch failure is thrown there and rethrown to the caller through
// on_ui's future.
void GtkHost::open_folder(const fs::path& folder) {
    on_ui([&folder] {
        GFile* file = g_file_new_for_path(folder.c_str());
        gchar* uri = g_file_get_uri(file);
        g_object_unref(file);
        // Straight to the desktop's default handler: the window-parented
        // call may hand the request to a portal and report success when
        // nothing will open it.
        GdkAppLaunchContext* context =
            gdk_display_get_app_launch_context(gdk_display_get_default());
        GError* error = nullptr;
        const gboolean ok =
            g_app_info_launch_default_for_uri(uri, G_APP_LAUNCH_CONTEXT(context), &error);
        g_object_unref(context);
        g_free(uri);
        if (!ok)
            throw FileSystemError(files::path_text(folder) + ": " +
                                  take_gerror(error, "cannot be opened"));
    });
}

// Only the exact text "off" counts; unset, "OFF" or any other value leaves compositing to WebKit.
bool compositing_turned_off() {
    const char* asked = std::getenv("QVK_COMPOSITING");
    return asked && std::string_view(asked) == "off";
}

}  // namespace qvk::desktop

#include "gtk_host.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <exception>
#include <functional>
#include <future>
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

constexpr const char* SCHEME = "qvk";
constexpr std::string_view APP_ORIGIN = "qvk://app/";
constexpr const char* HANDLER = "qvk";

// The page's view of the bridge: each operation posts its name and its
// arguments as JSON and resolves with the answer parsed back. The names are
// fixed: the page reaches these four and nothing else.
constexpr const char* BRIDGE_SCRIPT = R"JS((() => {
  const handler = window.webkit.messageHandlers.qvk;
  const call = (method, args) =>
    handler.postMessage(JSON.stringify({ method, args })).then(
      (answer) => JSON.parse(answer),
      (error) => { throw new Error(error && error.message ? error.message : String(error)); });
  const api = {};
  for (const name of ["pick_folder", "scan_components", "build", "open_path"])
    api[name] = (...args) => call(name, args);
  Object.defineProperty(window, "quiverkit", { value: Object.freeze(api) });
})();)JS";

std::thread::id ui_thread;

bool on_ui_thread() { return std::this_thread::get_id() == ui_thread; }

// Queues `fn` on the GUI loop without waiting.
void post(std::function<void()> fn) {
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(p))();
            } catch (...) {
                // Nothing may unwind through the toolkit's frames.
            }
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
    if (on_ui_thread()) return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto result = task->get_future();
    post([task] { (*task)(); });
    return result.get();
}

bool is_app_uri(const char* uri) { return uri && std::string_view(uri).starts_with(APP_ORIGIN); }

std::string take_gerror(GError* error, std::string_view fallback) {
    std::string m = error && error->message ? error->message : std::string(fallback);
    if (error) g_error_free(error);
    return m;
}

}  // namespace

class WebWindow final : public shell::Window {
public:
    WebWindow(const shell::WindowSpec& setup, shell::Api& bridge)
        : bridge_(bridge), web_root_(setup.web_root) {
        WebKitWebContext* context = webkit_web_context_get_default();
        webkit_web_context_register_uri_scheme(context, SCHEME, &WebWindow::on_page_request, this,
                                               nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(
            webkit_web_context_get_security_manager(context), SCHEME);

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
        webkit_user_script_unref(script);

        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                             "user-content-manager", content, nullptr));
        g_object_unref(content);
        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebWindow::on_decide_policy), this);

        GdkRGBA background{};
        if (gdk_rgba_parse(&background, setup.background.c_str())) {
            webkit_web_view_set_background_color(view_, &background);
            GtkCssProvider* css = gtk_css_provider_new();
            const std::string rule = "window { background-color: " + setup.background + "; }";
            gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
            gtk_style_context_add_provider_for_screen(gdk_screen_get_default(),
                                                      GTK_STYLE_PROVIDER(css),
                                                      GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
            g_object_unref(css);
        }

        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), setup.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window_), setup.width, setup.height);
        GdkGeometry limits{};
        limits.min_width = setup.min_width;
        limits.min_height = setup.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        g_signal_connect(window_, "destroy", G_CALLBACK(&WebWindow::on_destroy), this);

        webkit_web_view_load_uri(view_, page_uri(setup).c_str());
        gtk_widget_show_all(window_);
    }

    void evaluate_js(const std::string& script) override {
        if (on_ui_thread()) {
            // The GUI thread cannot wait for its own loop: run it unawaited.
            if (!closed_) evaluate(script, nullptr);
            return;
        }
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        post([this, script, done] {
            if (closed_) {
                done->set_exception(std::make_exception_ptr(RuntimeError("The window is closed.")));
                return;
            }
            evaluate(script, new std::shared_ptr<std::promise<void>>(done));
        });
        finished.get();
    }

    std::optional<std::vector<std::string>> choose_folder() override {
        return on_ui([this]() -> std::optional<std::vector<std::string>> {
            if (closed_) throw RuntimeError("The window is closed.");
            GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
                nullptr, GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr,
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

private:
    static std::string page_uri(const shell::WindowSpec& setup) {
        const std::string relative = files::path_text(setup.page.lexically_relative(setup.web_root));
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
        if (!jsc_value_is_string(message)) {
            webkit_script_message_reply_return_error_message(reply,
                                                             "A page call must be a JSON text.");
            return TRUE;
        }
        gchar* raw = jsc_value_to_string(message);
        std::string request = raw ? raw : "";
        g_free(raw);
        JSCContext* context = jsc_value_get_context(message);
        g_object_ref(context);
        webkit_script_message_reply_ref(reply);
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
            std::thread([self, request = std::move(request), answer] {
                try {
                    const json::Json call = json::parse(request, "page call");
                    const json::Json& method = call.at("method");
                    if (!method.is_string()) throw InvalidDataError("page call without a method");
                    const json::Json result =
                        self->bridge_.call(method.get_ref<const std::string&>(), call.at("args"));
                    answer(true, json::dump_one_line(result));
                } catch (const std::exception& e) {
                    answer(false, e.what());
                } catch (...) {
                    answer(false, "unknown error");
                }
            }).detach();
        } catch (const std::exception& e) {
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

    static void on_destroy(GtkWidget*, gpointer self_ptr) {
        static_cast<WebWindow*>(self_ptr)->closed_ = true;
        gtk_main_quit();
    }

    shell::Api& bridge_;
    fs::path web_root_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::atomic<bool> closed_{false};
};

GtkHost::GtkHost() {
    ui_thread = std::this_thread::get_id();
    if (!gtk_init_check(nullptr, nullptr)) throw RuntimeError("Cannot open the display.");
}

GtkHost::~GtkHost() = default;

shell::Window& GtkHost::create_window(const shell::WindowSpec& setup, shell::Api& bridge) {
    window_ = std::make_unique<WebWindow>(setup, bridge);
    return *window_;
}

void GtkHost::start() { gtk_main(); }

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

}  // namespace qvk::desktop

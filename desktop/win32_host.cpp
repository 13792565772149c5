/*
 * Shows the page from a local page server in a Microsoft Edge window started in app mode with its
 * own profile, or, when Edge is not found or cannot start, in the default browser beside a small
 * window whose closing ends the program. Win32Host::start runs Win32Window::run on a thread of its
 * own and waits for it; that thread sets up COM, a message-only task window, the server and the
 * view, then pumps messages. Folder dialogs and opening folders asked for from other threads are
 * packaged, posted to the task window as WM_RUN_TASK, and waited for; script for the page goes to
 * the server instead. A 250 ms timer watches Edge's process and the page's connection to decide
 * when the window has closed.
 */
#include "win32_host.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
// windows.h first: the other system headers need its types.
// clang-format off
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "app/page_server.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace qvk::desktop {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Its lParam carries a heap std::function that on_message takes ownership of, runs and deletes.
constexpr UINT WM_RUN_TASK = WM_APP + 1;
constexpr UINT_PTR WATCH_TIMER = 1;
// With PAGE_GONE at 2 s, a closed page ends the loop between 2 and about 2.25 s after it was last
// seen.
constexpr UINT WATCH_MS = 250;
// The page reloads within this time; a page gone for longer has closed.
constexpr auto PAGE_GONE = 2s;
// An Edge that hands the page to a running one of the same profile ends at
// once; the page then comes from that one within this time, or never.
constexpr auto FIRST_PAGE = 15s;
// Control id of the fallback window's button; it arrives in the low word of wParam with
// WM_COMMAND.
constexpr int REOPEN_BUTTON = 101;

std::string system_message(DWORD code) {
    return std::system_category().message(static_cast<int>(code));
}

// Widens each char on its own, so it only suits ASCII text such as the server's URL; bytes above
// 127 are not decoded as UTF-8.
std::wstring widen_ascii(std::string_view s) { return std::wstring(s.begin(), s.end()); }

// The first call gives the size including the terminator, the second the characters copied without
// it: "C:\X" gives n = 5, got = 4, so 4 characters remain. Unset gives empty, and so does a value
// that grew between the calls, since then got is not below n.
std::wstring environment(const wchar_t* name) {
    const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(name, value.data(), n);
    value.resize(got < n ? got : 0);
    return value;
}

// Reads the default value of the App Paths key for msedge.exe under `root`; the first call only
// asks its size in bytes, terminator included.
std::optional<fs::path> registered_edge(HKEY root) {
    const wchar_t* key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
    DWORD size = 0;
    if (::RegGetValueW(root, key, nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
            ERROR_SUCCESS ||
        size < sizeof(wchar_t))
        return std::nullopt;
    // Bytes to characters: 60 bytes give 30 wide characters, the terminating null among them.
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (::RegGetValueW(root, key, nullptr, RRF_RT_REG_SZ, nullptr, value.data(), &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    // Cuts at the first null, so the terminator and anything after it are dropped.
    value.resize(::wcsnlen(value.c_str(), value.size()));
    // Some installers register the path in quotes.
    if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"')
        value = value.substr(1, value.size() - 2);
    // A value of just two quotes ends here as not registered.
    if (value.empty()) return std::nullopt;
    return fs::path(value);
}

// Errors such as a missing path or a denied access count as not a file instead of throwing.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The UI thread's task window: tasks posted to it run on that thread.
LRESULT CALLBACK task_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

}  // namespace

void set_identity() {
    const HRESULT hr = ::SetCurrentProcessExplicitAppUserModelID(APP_USER_MODEL_ID);
    // The system's text for the HRESULT goes into the error.
    if (FAILED(hr)) throw RuntimeError("The taskbar identity was refused: " + system_message(hr));
}

// Both levels are repaired: a missing process standard handle is pointed at NUL, and a C runtime
// stream without a usable handle is reopened on NUL.
void ensure_standard_streams() {
    struct Stream {
        DWORD id;
        FILE* file;
        const char* mode;
        DWORD access;
    };
    const Stream streams[] = {{STD_INPUT_HANDLE, stdin, "r", GENERIC_READ},
                              {STD_OUTPUT_HANDLE, stdout, "w", GENERIC_WRITE},
                              {STD_ERROR_HANDLE, stderr, "w", GENERIC_WRITE}};
    for (const Stream& s : streams) {
        const HANDLE h = ::GetStdHandle(s.id);
        if (h == nullptr || h == INVALID_HANDLE_VALUE) {
            const HANDLE nul = ::CreateFileW(L"NUL", s.access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                             nullptr, OPEN_EXISTING, 0, nullptr);
            if (nul != INVALID_HANDLE_VALUE) ::SetStdHandle(s.id, nul);
        }
        const int fd = ::_fileno(s.file);
        // -1 means no handle behind the descriptor and -2 a descriptor not tied to a stream; both
        // mean the stream needs reopening.
        if (fd < 0 || ::_get_osfhandle(fd) == -1 || ::_get_osfhandle(fd) == -2) {
            // A failed reopen leaves this stream as it was and the loop goes on to the next.
            if (!std::freopen("NUL", s.mode, s.file)) continue;
        }
    }
}

// A result equal to the buffer size means the path was cut, so the buffer doubles and the call
// repeats: a 300-character path in 260 gives 260, then 300 in 520, which fits.
fs::path module_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0)
            throw FileSystemError("GetModuleFileNameW: " + system_message(::GetLastError()));
        if (n < buf.size()) {
            buf.resize(n);
            return fs::path(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

// First existing regular file wins: the machine registration, then the user one, then the usual
// install folders, ProgramW6432 reaching the 64-bit Program Files from a 32-bit process.
std::optional<fs::path> find_edge() {
    for (const HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
        if (auto p = registered_edge(root); p && is_file(*p)) return p;
    for (const wchar_t* base :
         {L"ProgramFiles(x86)", L"ProgramFiles", L"ProgramW6432", L"LOCALAPPDATA"}) {
        const std::wstring dir = environment(base);
        if (dir.empty()) continue;
        const fs::path p = fs::path(dir) / L"Microsoft" / L"Edge" / L"Application" / L"msedge.exe";
        if (is_file(p)) return p;
    }
    return std::nullopt;
}

// A nonempty argument without space, tab, newline, vertical tab or quote goes as is; an empty one
// becomes two quotes. `a"b` becomes `"a\"b"`, and `C:\My Dir\` becomes `"C:\My Dir\\"` so the
// closing quote is not escaped.
std::wstring quote_argument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // Backslashes count only before a quote: doubled there, and the
        // quote escaped.
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');
    out += L'"';
    return out;
}

// Edge's own path comes first because the command line carries argv[0]; --app opens the URL in a
// window without browser controls, and --user-data-dir keeps the program's profile apart from the
// user's.
std::wstring edge_command_line(const fs::path& edge, const std::string& url,
                               const fs::path& profile, int width, int height) {
    const std::wstring args[] = {
        edge.wstring(),
        L"--app=" + widen_ascii(url),
        L"--user-data-dir=" + profile.wstring(),
        L"--window-size=" + std::to_wstring(width) + L"," + std::to_wstring(height),
        L"--no-first-run",
        L"--no-default-browser-check",
        L"--disable-background-mode",
    };
    std::wstring line;
    for (const auto& a : args) {
        if (!line.empty()) line += L' ';
        line += quote_argument(a);
    }
    return line;
}

// ---------------------------------------------------------------------------

class Win32Window final : public shell::Window {
public:
    // The lambda holds a reference to `bridge`, so the bridge must outlive this window and its
    // server.
    Win32Window(const shell::WindowSpec& setup, shell::Api& bridge)
        : setup_(setup),
          server_(setup.web_root, [&bridge](std::string_view method, const json::Json& args) {
              return bridge.call(method, args);
          }) {}

    // Closing the process handle leaves Edge running; it only releases the handle.
    ~Win32Window() override {
        server_.stop();
        if (edge_) ::CloseHandle(edge_);
    }

    // Needs no hop to the UI thread: the server passes the script to the connected page.
    void evaluate_js(const std::string& script) override { server_.deliver(script); }

    // The dialog must run on the UI thread's apartment; the caller blocks until the user picks a
    // folder or cancels, which yields nullopt.
    std::optional<std::vector<std::string>> choose_folder(const std::string& title) override {
        return on_ui([this, title] { return pick_folder(title); });
    }

    // Runs on the UI thread and waits; failures there reach the caller as FileSystemError, and the
    // 0 the task returns is discarded.
    void open_folder(const fs::path& folder) {
        on_ui([&folder] {
            std::error_code ec;
            // Checked again here: with the Folder class a path that has
            // become a file fails instead of being launched.
            if (!fs::is_directory(folder, ec))
                throw FileSystemError(files::path_text(folder) + ": " +
                                      system_message(ERROR_DIRECTORY));
            const std::wstring target = folder.wstring();
            SHELLEXECUTEINFOW info{};
            info.cbSize = sizeof info;
            // The Folder class makes the path open as a folder, and FLAG_NO_UI returns errors here
            // instead of showing the system's message box.
            info.fMask = SEE_MASK_CLASSNAME | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
            info.lpClass = L"Folder";
            info.lpVerb = L"open";
            info.lpFile = target.c_str();
            info.nShow = SW_SHOWNORMAL;
            if (!::ShellExecuteExW(&info))
                throw FileSystemError(files::path_text(folder) + ": " +
                                      system_message(::GetLastError()));
            return 0;
        });
    }

    // The UI thread: COM apartment, task window, the view, the loop.
    void run() {
        // A single-threaded apartment, which the file dialog needs; the result is kept so
        // CoUninitialize runs only after a successful start, S_FALSE included.
        const HRESULT com =
            ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        std::exception_ptr failure;
        try {
            create_task_window();
            server_.start();
            open_view();
            MSG msg;
            // GetMessageW gives 0 on WM_QUIT and -1 on error; either ends the loop.
            while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
                // Gives the fallback window dialog keys: Tab between controls, Enter pressing the
                // default button.
                if (fallback_ && ::IsDialogMessageW(fallback_, &msg)) continue;
                ::TranslateMessage(&msg);
                ::DispatchMessageW(&msg);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        closed_.store(true);
        // Tasks still queued fail instead of waiting for ever.
        if (tasks_) {
            ::DestroyWindow(tasks_);
            tasks_ = nullptr;
        }
        server_.stop();
        if (SUCCEEDED(com)) ::CoUninitialize();
        // Rethrown only after cleanup, so Win32Host::start receives it on its own thread.
        if (failure) std::rethrow_exception(failure);
    }

    // Serves both windows of the host's class: the message-only task window and the fallback
    // window.
    LRESULT on_message(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        switch (msg) {
            case WM_RUN_TASK: {
                // Ownership is taken before the call, so the function is deleted even when it
                // throws; packaged_task keeps the task's own exception for the waiting caller.
                std::unique_ptr<std::function<void()>> task(
                    reinterpret_cast<std::function<void()>*>(lp));
                (*task)();
                return 0;
            }
            case WM_TIMER:
                if (wp == WATCH_TIMER) watch_view();
                return 0;
            case WM_COMMAND:
                if (LOWORD(wp) == REOPEN_BUTTON) open_in_browser();
                return 0;
            case WM_CLOSE: ::DestroyWindow(hwnd); return 0;
            case WM_DESTROY:
                // Only destroying the fallback window quits the loop; the task window's
                // destruction does not.
                if (hwnd == fallback_) ::PostQuitMessage(0);
                return 0;
            default: return ::DefWindowProcW(hwnd, msg, wp, lp);
        }
    }

private:
    // On the UI thread the function runs directly, since waiting for itself would never return.
    // Elsewhere the result and any exception come back through the future; the posted function
    // belongs to the message once posted and is deleted here when posting fails. Before run has
    // made the task window, tasks_ is null, so a call throws.
    template <class F>
    auto on_ui(F fn) -> decltype(fn()) {
        using R = decltype(fn());
        if (::GetCurrentThreadId() == ui_thread_.load()) return fn();
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto result = task->get_future();
        auto* posted = new std::function<void()>([task] { (*task)(); });
        const HWND target = tasks_;
        if (closed_.load() || !target ||
            !::PostMessageW(target, WM_RUN_TASK, 0, reinterpret_cast<LPARAM>(posted))) {
            delete posted;
            throw RuntimeError("The window is closed.");
        }
        return result.get();
    }

    void create_task_window() {
        // Recorded first so calls made during startup on this thread run directly.
        ui_thread_.store(::GetCurrentThreadId());
        const HINSTANCE instance = ::GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = task_window_proc;
        wc.hInstance = instance;
        wc.lpszClassName = L"QuiverkitBuilderHost";
        wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        wc.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
        ::RegisterClassExW(&wc);
        // HWND_MESSAGE makes a window that is never shown but receives posted messages; `this`
        // reaches task_window_proc as the creation parameter.
        tasks_ = ::CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   instance, this);
        if (!tasks_) throw RuntimeError("CreateWindowExW: " + system_message(::GetLastError()));
    }

    void open_view() {
        // Start of the FIRST_PAGE deadline that watch_view applies.
        launched_ = Clock::now();
        if (const auto edge = find_edge()) {
            try {
                // The profile folder sits beside the staging folder, so Edge's state stays with
                // the program's own data.
                fs::path profile = shell::staging_dir().parent_path() / "edge";
                files::create_folders(profile);
                // CreateProcessW may write into the command line, so it is passed as a mutable
                // buffer.
                std::wstring line = edge_command_line(*edge, server_.start_url(), profile,
                                                      setup_.width, setup_.height);
                STARTUPINFOW si{};
                si.cb = sizeof si;
                PROCESS_INFORMATION pi{};
                if (::CreateProcessW(edge->wstring().c_str(), line.data(), nullptr, nullptr, FALSE,
                                     0, nullptr, nullptr, &si, &pi)) {
                    ::CloseHandle(pi.hThread);
                    // The process handle is kept for watch_view; the thread handle is not needed
                    // and is closed at once.
                    edge_ = pi.hProcess;
                    ::SetTimer(tasks_, WATCH_TIMER, WATCH_MS, nullptr);
                    return;
                }
            } catch (const std::exception&) {
                // No profile folder or no process: the default browser serves.
            }
        }
        // Reached when Edge is missing, the profile folder or URL throws, or the process fails to
        // start; no timer runs then, and the fallback window's destruction ends the loop.
        open_fallback_window();
        open_in_browser();
    }

    // Edge's window has closed when its process has ended and the page has
    // been gone for a moment; the page may also live on in an Edge of the
    // same profile that was already running and took the page over.
    void watch_view() {
        // Example: Edge hands the page to an Edge already running and exits at once; the page
        // connects at 3 s and is marked seen; it drops at 60 s and stays away, so the loop quits
        // at the first tick from 62 s. A page that never connects ends it 15 s after launch.
        const auto now = Clock::now();
        if (server_.page_connected()) {
            page_seen_ = true;
            page_last_seen_ = now;
        }
        const bool edge_running = edge_ && ::WaitForSingleObject(edge_, 0) == WAIT_TIMEOUT;
        if (edge_running || server_.page_connected()) return;
        if (page_seen_ ? now - page_last_seen_ >= PAGE_GONE : now - launched_ >= FIRST_PAGE) {
            ::KillTimer(tasks_, WATCH_TIMER);
            ::PostQuitMessage(0);
        }
    }

    // The result is ignored; the fallback window's button lets the user try again.
    void open_in_browser() {
        const std::wstring url = widen_ascii(server_.start_url());
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
        info.lpVerb = L"open";
        info.lpFile = url.c_str();
        info.nShow = SW_SHOWNORMAL;
        ::ShellExecuteExW(&info);
    }

    void open_fallback_window() {
        const HINSTANCE instance = ::GetModuleHandleW(nullptr);
        const std::wstring title = fs::path(files::path_from_text(setup_.title)).wstring();
        const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
        // The client area wanted; AdjustWindowRectEx grows it to the outer size for this style.
        RECT r{0, 0, 440, 150};
        ::AdjustWindowRectEx(&r, style, FALSE, 0);
        fallback_ = ::CreateWindowExW(0, L"QuiverkitBuilderHost", title.c_str(), style,
                                      CW_USEDEFAULT, CW_USEDEFAULT, r.right - r.left,
                                      r.bottom - r.top, nullptr, nullptr, instance, this);
        if (!fallback_) throw RuntimeError("CreateWindowExW: " + system_message(::GetLastError()));
        NONCLIENTMETRICSW metrics{};
        metrics.cbSize = sizeof metrics;
        HFONT font = nullptr;
        // The system's message font for the text and button; without it the controls keep the
        // default font.
        if (::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
            font = ::CreateFontIndirectW(&metrics.lfMessageFont);
        const HWND text = ::CreateWindowExW(
            0, L"STATIC",
            L"Quiverkit Builder is open in your web browser (Microsoft Edge was not found).\r\n\r\n"
            L"Closing this window ends the program.",
            WS_CHILD | WS_VISIBLE, 16, 16, 408, 72, fallback_, nullptr, instance, nullptr);
        const HWND button = ::CreateWindowExW(
            0, L"BUTTON", L"Open the page again",
            WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 16, 100, 180, 30, fallback_,
            reinterpret_cast<HMENU>(static_cast<INT_PTR>(REOPEN_BUTTON)), instance, nullptr);
        if (font)
            for (const HWND w : {text, button})
                ::SendMessageW(w, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
        ::ShowWindow(fallback_, SW_SHOWNORMAL);
        ::UpdateWindow(fallback_);
    }

    // Release guards free the dialog and the item on every exit, throws included. The owner is
    // fallback_, so with Edge as the view the dialog has no owner window.
    std::optional<std::vector<std::string>> pick_folder(const std::string& title) {
        if (closed_.load()) throw RuntimeError("The window is closed.");
        IFileOpenDialog* dialog = nullptr;
        HRESULT hr = ::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_IFileOpenDialog, reinterpret_cast<void**>(&dialog));
        if (FAILED(hr))
            throw RuntimeError("The folder dialog cannot be opened: " + system_message(hr));
        struct Release {
            IUnknown* p;
            ~Release() {
                if (p) p->Release();
            }
        } release_dialog{dialog};
        FILEOPENDIALOGOPTIONS options = 0;
        dialog->GetOptions(&options);
        // FORCEFILESYSTEM limits the choice to file system items, so SIGDN_FILESYSPATH below
        // yields a path.
        dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
        const std::wstring caption = fs::path(files::path_from_text(title)).wstring();
        dialog->SetTitle(caption.c_str());
        hr = dialog->Show(fallback_);
        if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::nullopt;
        if (FAILED(hr)) throw RuntimeError("The folder dialog failed: " + system_message(hr));
        IShellItem* item = nullptr;
        if (FAILED(hr = dialog->GetResult(&item)) || !item)
            throw RuntimeError("The folder dialog gave no folder: " + system_message(hr));
        Release release_item{item};
        PWSTR path = nullptr;
        if (FAILED(hr = item->GetDisplayName(SIGDN_FILESYSPATH, &path)) || !path)
            throw RuntimeError("The chosen folder has no path: " + system_message(hr));
        // The name is copied into the path before the COM buffer is freed.
        const fs::path chosen(path);
        ::CoTaskMemFree(path);
        return std::vector<std::string>{files::path_text(chosen)};
    }

    shell::WindowSpec setup_;
    page_server::Server server_;
    // Atomic because on_ui reads it from other threads; 0 until create_task_window runs.
    std::atomic<DWORD> ui_thread_{0};
    HWND tasks_ = nullptr;
    HWND fallback_ = nullptr;
    // Edge's process handle, owned here and closed by the destructor; null on the fallback path.
    HANDLE edge_ = nullptr;
    // Set when run's loop ends; from then on on_ui and pick_folder throw.
    std::atomic<bool> closed_{false};
    Clock::time_point launched_{};
    // Only open_view and watch_view touch these timing fields, both on the UI thread.
    bool page_seen_ = false;
    Clock::time_point page_last_seen_{};
};

namespace {

// The window pointer is stored at WM_NCCREATE; messages before that, and windows created without
// it, go to DefWindowProcW. Exceptions are swallowed with a result of 0.
LRESULT CALLBACK task_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lp);
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                            reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Window*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return ::DefWindowProcW(hwnd, msg, wp, lp);
    try {
        return self->on_message(hwnd, msg, wp, lp);
    } catch (...) {
        // Nothing may unwind through the system's frames.
        return 0;
    }
}

}  // namespace

Win32Host::Win32Host() = default;
Win32Host::~Win32Host() = default;

// Replaces any earlier window; the reference stays valid until the next call or the host's
// destruction.
shell::Window& Win32Host::create_window(const shell::WindowSpec& setup, shell::Api& bridge) {
    window_ = std::make_unique<Win32Window>(setup, bridge);
    return *window_;
}

// Blocks until the view is judged closed or the fallback window is destroyed; join orders the UI
// thread's write of `failure` before it is read here.
void Win32Host::start() {
    if (!window_) throw RuntimeError("No window to show.");
    std::exception_ptr failure;
    // The UI thread is a thread of its own; this one waits for it.
    std::thread ui([this, &failure] {
        try {
            window_->run();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    ui.join();
    if (failure) std::rethrow_exception(failure);
}

void Win32Host::open_folder(const fs::path& folder) {
    // Callable from any thread; the work itself runs on the UI thread and this call waits for it.
    if (!window_) throw RuntimeError("The window is not open yet.");
    window_->open_folder(folder);
}

}  // namespace qvk::desktop

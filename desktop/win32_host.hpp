#pragma once
// The window host on Windows: the page and its bridge served on loopback
// (page_server), shown in the system's Edge in app mode with a profile of
// its own. Without Edge the default browser shows the page and a small
// native window stands for the program: closing it ends the program.
//
// The host's UI thread is a single-threaded COM apartment with a message
// loop; the folder dialog and the shell calls run there, handed over from
// the page-call threads and waited for.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell.hpp"

namespace qvk::desktop {

namespace fs = std::filesystem;

// ---- start-up pieces, each usable (and tested) on its own ----

// The taskbar identity of every window of the process.
inline constexpr const wchar_t* APP_USER_MODEL_ID = L"Quiverkit.Quiverkit Builder";
// Sets it; raises RuntimeError when the shell refuses.
void set_identity();
// Points each missing standard stream at the null device, so that a stray
// write of the core has somewhere harmless to go.
void ensure_standard_streams();
// The program's own file, from the system (not from the command line).
fs::path module_path();

// Where Edge is: its App Paths registration, else its usual folders. None
// when there is no msedge.exe.
std::optional<fs::path> find_edge();
// The command line that opens `url` in Edge's app mode with the profile in
// `profile`, each argument quoted as CommandLineToArgvW reads it back.
std::wstring edge_command_line(const fs::path& edge, const std::string& url,
                               const fs::path& profile, int width, int height);
// One argument, quoted for CommandLineToArgvW.
std::wstring quote_argument(const std::wstring& arg);

class Win32Window;

class Win32Host final : public shell::Host {
public:
    Win32Host();
    ~Win32Host() override;

    shell::Window& create_window(const shell::WindowSpec& setup, shell::Api& bridge) override;
    // Runs the UI thread and waits for it: it returns once the view has
    // closed (Edge's process has ended and the page is gone, or the
    // fallback window was closed).
    void start() override;
    // Explorer on `folder`, through the Folder class so that nothing else
    // (never a file) is launched.
    void open_folder(const fs::path& folder) override;

private:
    std::unique_ptr<Win32Window> window_;
};

}  // namespace qvk::desktop

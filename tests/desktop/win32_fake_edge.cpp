// A stand-in for msedge.exe in the host test under wine: writes the command
// line it was started with to edge-args.txt beside itself, cancels the
// host's folder dialog while a file "cancel-dialog" lies there, and ends
// when a file "quit" appears (or after two minutes). While a file
// "exit-at-once" lies there it ends as soon as it has written the command
// line, as an Edge does that hands its window to one already running on
// the same profile.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

BOOL CALLBACK cancel_dialog(HWND hwnd, LPARAM) {
    wchar_t name[64] = {};
    DWORD pid = 0;
    ::GetWindowThreadProcessId(hwnd, &pid);
    if (pid != ::GetCurrentProcessId() && ::IsWindowVisible(hwnd) &&
        ::GetClassNameW(hwnd, name, 64) && std::wstring(name) == L"#32770")
        ::PostMessageW(hwnd, WM_COMMAND, IDCANCEL, 0);
    return TRUE;
}

}  // namespace

int wmain() {
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    const fs::path here = fs::path(self).parent_path();
    {
        const wchar_t* line = ::GetCommandLineW();
        const int n = ::WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
        std::string utf8(n > 0 ? n - 1 : 0, '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, line, -1, utf8.data(), n, nullptr, nullptr);
        const fs::path partial = here / "edge-args.tmp";
        std::ofstream(partial, std::ios::binary) << utf8;
        fs::rename(partial, here / "edge-args.txt");
    }
    if (fs::exists(here / "exit-at-once")) return 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < end) {
        if (fs::exists(here / "quit")) return 0;
        if (fs::exists(here / "cancel-dialog")) ::EnumWindows(cancel_dialog, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 3;
}

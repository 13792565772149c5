// quiverkit-builder.exe: the program on Windows. Opens the page beside the
// executable in Edge and runs until that window has closed.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "app/shell.hpp"
#include "util/files.hpp"
#include "win32_host.hpp"

namespace {

// No console to write to: the reason also goes to a message box.
void report(const char* what) {
    std::fprintf(stderr, "quiverkit-builder: %s\n", what);
    std::fflush(nullptr);
    const std::wstring text = qvk::files::path_from_text(what).wstring();
    ::MessageBoxW(nullptr, text.c_str(), L"Quiverkit Builder", MB_OK | MB_ICONERROR);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    qvk::desktop::ensure_standard_streams();
    try {
        qvk::desktop::set_identity();
    } catch (const std::exception& e) {
        // The taskbar groups the window under Edge then; the program works.
        std::fprintf(stderr, "quiverkit-builder: %s\n", e.what());
    }
    try {
        const auto folders = qvk::shell::folders_for(qvk::desktop::module_path());
        qvk::desktop::Win32Host host;
        qvk::shell::Api api(folders, host);
        qvk::shell::run(host, api);
        // A build may still run on its worker: end the process here, without
        // destroying what the worker uses.
        std::fflush(nullptr);
        std::_Exit(0);
    } catch (const std::exception& e) {
        try {
            report(e.what());
        } catch (...) {
        }
    } catch (...) {
        report("unknown error");
    }
    std::fflush(nullptr);
    return 1;
}

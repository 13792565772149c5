// The Windows host's start-up pieces, run under wine: the taskbar identity,
// the program's own path, Edge's command line as Windows reads it back, and
// where Edge is looked for.

#include "win32_host.hpp"

#include <gtest/gtest.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <shobjidl.h>
// clang-format on

#include <fstream>
#include <string>
#include <vector>

#include "util/files.hpp"

namespace qvk::desktop {
namespace {

// Splits a command line by the rules Windows programs use for their own argv, so the tests see
// what a started program would receive. The array comes back as one block that LocalFree releases,
// so it is copied into the vector first.
std::vector<std::wstring> argv_of(const std::wstring& line) {
    int n = 0;
    wchar_t** args = ::CommandLineToArgvW(line.c_str(), &n);
    std::vector<std::wstring> out(args, args + n);
    ::LocalFree(args);
    return out;
}

// Sets an environment variable for one test and puts the old value back.
class EnvVar {
public:
    // GetEnvironmentVariableW returns 0 for an unset variable and the needed size when the buffer
    // is too small, so only a value that fit is saved. Otherwise old_ stays empty and the
    // destructor removes the variable. An empty value removes the variable instead of setting it
    // to empty text.
    EnvVar(const wchar_t* name, const std::wstring& value) : name_(name) {
        wchar_t buf[32768];
        const DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
        if (n > 0 && n < 32768) old_ = std::wstring(buf, n);
        ::SetEnvironmentVariableW(name, value.empty() ? nullptr : value.c_str());
    }
    ~EnvVar() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

private:
    const wchar_t* name_;
    std::optional<std::wstring> old_;
};

TEST(Win32Host, SetsTheTaskbarIdentity) {
    ASSERT_NO_THROW(set_identity());
    PWSTR id = nullptr;
    const HRESULT read = ::GetCurrentProcessExplicitAppUserModelID(&id);
    // Under wine the setter succeeds but reading the id back is not implemented, so the test stops
    // here instead of failing.
    if (read == E_NOTIMPL)
        GTEST_SKIP() << "the id was accepted; this system cannot read it back (wine)";
    ASSERT_EQ(read, S_OK);
    EXPECT_EQ(std::wstring(id), L"Quiverkit.Quiverkit Builder");
    ::CoTaskMemFree(id);
}

TEST(Win32Host, ModulePathIsThisProgram) {
    const fs::path self = module_path();
    EXPECT_TRUE(self.is_absolute());
    EXPECT_EQ(self.extension(), ".exe");
    EXPECT_TRUE(fs::is_regular_file(self));
}

// Each value must come back as exactly one argument after the program name. The cases cover an
// empty argument, embedded spaces, tabs and quotes, backslashes before a closing quote or before a
// quote, a share path and non-ASCII text.
TEST(Win32Host, ArgumentsSurviveQuoting) {
    for (const std::wstring arg :
         {L"plain", L"", L"two words", L"tab\there", L"say \"hi\"", L"C:\\dir with space\\",
          L"trailing\\\\", L"a\\\"b", L"\\\\server\\share", L"J\u00fcrgen \u0416"}) {
        const auto back = argv_of(L"prog.exe " + quote_argument(arg));
        ASSERT_EQ(back.size(), 2u);
        EXPECT_EQ(back[1], arg);
    }
}

TEST(Win32Host, EdgeCommandLine) {
    const fs::path edge = L"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe";
    const fs::path profile =
        L"C:\\Users\\J\u00fcrgen \u0416\\AppData\\Local\\QuiverkitBuilder\\edge";
    // The URL is plain ASCII, so the byte-by-byte widening below builds the expected argument
    // exactly.
    const std::string url = "http://127.0.0.1:50123/?code=" + std::string(32, 'f');
    const auto args = argv_of(edge_command_line(edge, url, profile, 900, 760));
    const std::vector<std::wstring> expected = {
        edge.wstring(),
        L"--app=" + std::wstring(url.begin(), url.end()),
        L"--user-data-dir=" + profile.wstring(),
        L"--window-size=900,760",
        L"--no-first-run",
        L"--no-default-browser-check",
        L"--disable-background-mode",
    };
    EXPECT_EQ(args, expected);
}

TEST(Win32Host, FindsEdgeInTheUsersOwnFolderLast) {
    files::TempDir tmp;
    const fs::path none = tmp.path() / "none";
    const fs::path local = tmp.path() / "local";
    fs::create_directories(none);
    const fs::path edge = local / "Microsoft" / "Edge" / "Application" / "msedge.exe";
    // All three program-files variables point at an empty folder, so only the LOCALAPPDATA
    // location can hold an Edge. The EnvVar destructors put the real values back in reverse order
    // when the test ends.
    EnvVar a(L"ProgramFiles(x86)", none.wstring());
    EnvVar b(L"ProgramFiles", none.wstring());
    EnvVar c(L"ProgramW6432", none.wstring());
    EnvVar d(L"LOCALAPPDATA", local.wstring());
    // Skipped only where the registry names an Edge, which then comes first.
    const auto before = find_edge();
    if (before)
        GTEST_SKIP() << "an Edge is registered on this system: " << files::path_text(*before);
    fs::create_directories(edge.parent_path());
    // Any regular file at that path meets the check; two bytes are enough here.
    std::ofstream(edge, std::ios::binary) << "MZ";
    EXPECT_EQ(find_edge(), edge);
    // A folder of that name is no program.
    fs::remove(edge);
    fs::create_directories(edge);
    EXPECT_FALSE(find_edge());
}

}  // namespace
}  // namespace qvk::desktop

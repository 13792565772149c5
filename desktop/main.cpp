// quiverkit-builder: the desktop program. Opens the one window on the page
// beside the executable and runs it until the window closes.

#include <fcntl.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>

#include "app/shell.hpp"
#include "gtk_host.hpp"

namespace {

constexpr const char* APP_ID = "Quiverkit.Quiverkit Builder";

// Started from a desktop launcher the program may lack any of the three
// standard streams; a later open would then take that number and a stray
// write could land in a user's file.
void ensure_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
}

std::filesystem::path executable_path(const char* argv0) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return self;
    return std::filesystem::absolute(argv0 ? argv0 : "quiverkit-builder");
}

}  // namespace

int main(int /*argc*/, char** argv) {
    ensure_standard_streams();
    // The program's identity in the desktop's task switcher and window list:
    // GTK makes the window's class (X11) and application id (Wayland) of it,
    // which the desktop matches with the .desktop file of that name.
    g_set_prgname(APP_ID);
    g_set_application_name("Quiverkit Builder");
    try {
        const auto folders = qvk::shell::folders_for(executable_path(argv[0]));
        qvk::desktop::GtkHost host;
        qvk::shell::Api api(folders, host);
        // Returns once no installation step runs, and none can begin.
        qvk::shell::run(host, api);
        // A build may still run on its worker: end the process here, without
        // destroying what the worker uses.
        std::fflush(nullptr);
        std::_Exit(0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quiverkit-builder: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "quiverkit-builder: unknown error\n");
    }
    std::fflush(nullptr);
    return 1;
}

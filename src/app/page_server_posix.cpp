// The page server's sockets on POSIX systems.
#if !defined(_WIN32)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "app/page_server_files.hpp"
#include "app/page_server_socket.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace qvk::page_server::net {

namespace {

// Turns the current errno into a FileSystemError naming the failed step, so errno must still hold
// the failing call's code when this runs.
[[noreturn]] void fail(const char* what) {
    throw FileSystemError(std::string(what) + ": " + std::generic_category().message(errno));
}

int fd(Socket s) { return static_cast<int>(s); }

// Waits for `events` on `s`; false on a time-out or an error.
bool wait_for(Socket s, short events, int timeout_ms) {
    // Only `events` is asked for; poll fills in revents, which this check does not look at.
    pollfd p{fd(s), events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeout_ms);
        if (n > 0) return true;
        // A signal restarts the wait with the whole timeout again, so a run of interruptions can
        // stretch it; any other error counts like a time-out.
        if (n == 0 || errno != EINTR) return false;
    }
}

}  // namespace

// Binding to port 0 lets the system pick a free port, which getsockname then reads back and writes
// through `port`.
Socket listen_loopback(std::uint16_t& port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s, SOMAXCONN) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // close may overwrite errno, so the error of the bind, listen or getsockname call is kept
        // across it for fail's message.
        const int saved = errno;
        ::close(s);
        errno = saved;
        fail("listen on 127.0.0.1");
    }
    port = ntohs(addr.sin_port);
    return s;
}

// Raises the soft handle limit toward the hard one where the system allows it, then returns the
// number of handles the process may hold: 1024 when the limit cannot be read, 1 << 20 when it is
// unlimited.
std::size_t socket_room() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < limit.rlim_max) {
        // An unlimited hard limit still stops at the kernel's own, which
        // a smaller wish fits.
        for (const rlim_t wish : {limit.rlim_max, rlim_t(1) << 20, rlim_t(65536)}) {
            // With a soft limit of 1024 and an unlimited hard one, the hard limit is skipped and 1
            // << 20 is tried, then 65536; the first that setrlimit takes is kept.
            if (wish == RLIM_INFINITY || wish <= limit.rlim_cur) continue;
            rlimit raised = limit;
            raised.rlim_cur = wish;
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
                limit = raised;
                break;
            }
        }
    }
    if (limit.rlim_cur == RLIM_INFINITY) return std::size_t(1) << 20;
    return static_cast<std::size_t>(limit.rlim_cur);
}

// A time-out and a failed accept both give NO_SOCKET. The new socket is non-blocking and is closed
// on exec.
Socket accept_connection(Socket listener, int timeout_ms) {
    if (!wait_for(listener, POLLIN, timeout_ms)) return NO_SOCKET;
    const int c = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return NO_SOCKET;
    return c;
}

void wait_ready(std::span<const Watch> watches, std::vector<bool>& ready, int timeout_ms) {
    std::vector<pollfd> polls;
    polls.reserve(watches.size());
    for (const Watch& w : watches)
        polls.push_back(pollfd{fd(w.socket), static_cast<short>(w.write ? POLLOUT : POLLIN), 0});
    // Every entry starts false, so on a time-out or a poll error no socket is reported ready.
    ready.assign(watches.size(), false);
    int n;
    do {
        n = ::poll(polls.data(), static_cast<nfds_t>(polls.size()), timeout_ms);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return;
    // Any revents counts, errors and hang-ups too, so the caller's next read or write is what
    // finds out what happened.
    for (std::size_t i = 0; i < polls.size(); ++i) ready[i] = polls[i].revents != 0;
}

// Returns the bytes read, 0 when the peer has closed or the read failed, and -1 when nothing
// arrived in time or, without a wait, nothing is there yet.
std::ptrdiff_t receive(Socket s, char* data, std::size_t size, int timeout_ms) {
    // Without a wait the read itself tells (the socket never blocks).
    if (timeout_ms > 0 && !wait_for(s, POLLIN, timeout_ms)) return -1;
    for (;;) {
        const ssize_t n = ::recv(fd(s), data, size, 0);
        if (n >= 0) return n;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
        if (errno != EINTR) return 0;
    }
}

bool send_all(Socket s, std::span<const char> data, int timeout_ms) {
    while (!data.empty()) {
        if (!wait_for(s, POLLOUT, timeout_ms)) return false;
        // A peer that has gone must not end the process with SIGPIPE.
        const ssize_t n = ::send(fd(s), data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            // POLLOUT does not promise room for the whole send, so EAGAIN just leads back to the
            // wait.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        // On false, some of `data` may already have been sent.
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// Never waits: returns the bytes the socket took, 0 when its buffer is full, and -1 on an error.
std::ptrdiff_t send_some(Socket s, std::span<const char> data) {
    for (;;) {
        const ssize_t n = ::send(fd(s), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errno != EINTR) return -1;
    }
}

bool peer_gone(Socket s) {
    pollfd p{fd(s), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
    char c;
    // MSG_PEEK leaves the byte for a later read; a peer with data pending is not gone, and a peek
    // of 0 bytes means it has closed.
    const ssize_t n = ::recv(fd(s), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void shutdown_send(Socket s) { ::shutdown(fd(s), SHUT_WR); }

void close_socket(Socket s) {
    if (s != NO_SOCKET) ::close(fd(s));
}

void random_bytes(std::span<unsigned char> out) {
    while (!out.empty()) {
        // getrandom may return fewer bytes than asked for, so the loop goes on until `out` is
        // filled.
        const ssize_t n = ::getrandom(out.data(), out.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("getrandom");
        }
        out = out.subspan(static_cast<std::size_t>(n));
    }
}

}  // namespace qvk::page_server::net

namespace qvk::page_server {

// fs::canonical has resolved every link here already (shell::page_file).
std::optional<Bytes> read_page_file(const std::filesystem::path&,
                                    const std::filesystem::path& file) {
    try {
        return files::read_file(file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace qvk::page_server

#endif

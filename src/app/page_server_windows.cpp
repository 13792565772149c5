// The page server's sockets on Windows (Winsock 2).
#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// winsock2.h before windows.h, and windows.h before bcrypt.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <climits>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/page_server_files.hpp"
#include "app/page_server_socket.hpp"
#include "util/error.hpp"

namespace qvk::page_server::net {

namespace {

// Turns a system error code into a FileSystemError whose text is the step's name followed by the
// system's message for that code.
[[noreturn]] void fail(const char* what, int code) {
    throw FileSystemError(std::string(what) + ": " + std::system_category().message(code));
}

SOCKET sock(Socket s) { return static_cast<SOCKET>(s); }

// Starts Winsock once per process; the stored result makes every later call raise again if that
// one start failed. Only listen_loopback calls it, so the other socket calls rely on a listener
// having been made first.
void start_winsock() {
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] {
        WSADATA data;
        result = ::WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (result != 0) fail("WSAStartup", result);
}

// True only when WSAPoll counts the socket as ready. A time-out (0) and a poll error
// (SOCKET_ERROR, negative) both give false. Error flags in revents also count as ready, and the
// call that follows then meets the error.
bool wait_for(Socket s, short events, int timeout_ms) {
    WSAPOLLFD p{sock(s), events, 0};
    return ::WSAPoll(&p, 1, timeout_ms) > 0;
}

}  // namespace

Socket listen_loopback(std::uint16_t& port) {
    start_winsock();
    // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the listener.
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) fail("socket", ::WSAGetLastError());
    // No other program may bind the same port beside ours and take our
    // connections.
    BOOL exclusive = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive);
    // Port 0 lets the system choose; getsockname then reads back the port it bound.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int len = sizeof addr;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s, SOMAXCONN) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // The error code is read before closesocket, which may replace the last error.
        const int code = ::WSAGetLastError();
        ::closesocket(s);
        fail("listen on 127.0.0.1", code);
    }
    port = ntohs(addr.sin_port);
    return static_cast<Socket>(s);
}

// A fixed 2^20 (1048576), since Windows sets no per-process socket limit to raise.
std::size_t socket_room() { return std::size_t(1) << 20; }

Socket accept_connection(Socket listener, int timeout_ms) {
    // On a listener, POLLRDNORM means a connection is waiting to be accepted.
    if (!wait_for(listener, POLLRDNORM, timeout_ms)) return NO_SOCKET;
    const SOCKET c = ::accept(sock(listener), nullptr, nullptr);
    if (c == INVALID_SOCKET) return NO_SOCKET;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
    // A connection that cannot be made non-blocking is closed and reported as none, so receive and
    // send never stall past their waits.
    u_long non_blocking = 1;
    if (::ioctlsocket(c, FIONBIO, &non_blocking) != 0) {
        ::closesocket(c);
        return NO_SOCKET;
    }
    return static_cast<Socket>(c);
}

void wait_ready(std::span<const Watch> watches, std::vector<bool>& ready, int timeout_ms) {
    std::vector<WSAPOLLFD> polls;
    polls.reserve(watches.size());
    for (const Watch& w : watches)
        polls.push_back(
            WSAPOLLFD{sock(w.socket), static_cast<SHORT>(w.write ? POLLWRNORM : POLLRDNORM), 0});
    // `ready` always ends with one entry per watch, in the same order; any revents, error flags
    // included, marks an entry ready.
    ready.assign(watches.size(), false);
    // A poll error leaves every flag false, just as a time-out does.
    if (::WSAPoll(polls.data(), static_cast<ULONG>(polls.size()), timeout_ms) <= 0) return;
    for (std::size_t i = 0; i < polls.size(); ++i) ready[i] = polls[i].revents != 0;
}

std::ptrdiff_t receive(Socket s, char* data, std::size_t size, int timeout_ms) {
    // Without a wait the read itself tells (the socket never blocks), and
    // one call fewer matters where each goes through wine's server.
    if (timeout_ms > 0 && !wait_for(s, POLLRDNORM, timeout_ms)) return -1;
    // recv takes an int count, so a 3 GiB buffer reads at most 2147483647 bytes per call.
    const int n = ::recv(sock(s), data, static_cast<int>(size > INT_MAX ? INT_MAX : size), 0);
    if (n != SOCKET_ERROR) return n;
    // WSAEWOULDBLOCK (nothing arrived yet, when no wait came first) counts as a time-out. Every
    // other error gives 0, like an end of stream, so the caller treats it as the connection over.
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? -1 : 0;
}

bool send_all(Socket s, std::span<const char> data, int timeout_ms) {
    while (!data.empty()) {
        if (!wait_for(s, POLLWRNORM, timeout_ms)) return false;
        const int chunk = static_cast<int>(data.size() > INT_MAX ? INT_MAX : data.size());
        const int n = ::send(sock(s), data.data(), chunk, 0);
        if (n == SOCKET_ERROR) {
            // Ready yet refused: loop back and wait again.
            if (::WSAGetLastError() == WSAEWOULDBLOCK) continue;
            return false;
        }
        // A partial send moves the span past the n bytes that went out.
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

std::ptrdiff_t send_some(Socket s, std::span<const char> data) {
    const int chunk = static_cast<int>(data.size() > INT_MAX ? INT_MAX : data.size());
    const int n = ::send(sock(s), data.data(), chunk, 0);
    if (n != SOCKET_ERROR) return n;
    // Would-block means the peer takes nothing now, which is 0 here, not a failure.
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

bool peer_gone(Socket s) {
    WSAPOLLFD p{sock(s), POLLRDNORM, 0};
    // A zero time-out poll; no event means the peer is still there.
    if (::WSAPoll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
    char c;
    // MSG_PEEK leaves waiting bytes for receive. A 0 means an orderly close; waiting data means
    // the peer is still there.
    const int n = ::recv(sock(s), &c, 1, MSG_PEEK);
    return n == 0 || (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK);
}

// Only sending ends; the socket still needs close_socket.
void shutdown_send(Socket s) { ::shutdown(sock(s), SD_SEND); }

void close_socket(Socket s) {
    // NO_SOCKET is ignored, so callers may close slots that were never filled.
    if (s != NO_SOCKET) ::closesocket(sock(s));
}

void random_bytes(std::span<unsigned char> out) {
    while (!out.empty()) {
        // Chunks of 0x10000000 (268435456) bytes keep each count within ULONG; 300 MiB takes two
        // calls.
        const ULONG chunk = static_cast<ULONG>(out.size() > 0x10000000 ? 0x10000000 : out.size());
        const NTSTATUS status =
            ::BCryptGenRandom(nullptr, out.data(), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        // A negative NTSTATUS is a failure.
        if (status < 0) fail("BCryptGenRandom", static_cast<int>(status));
        out = out.subspan(chunk);
    }
}

}  // namespace qvk::page_server::net

namespace qvk::page_server {

namespace {

// Page files are small; anything larger is no page file.
constexpr ULONGLONG MAX_PAGE_FILE = 64ull << 20;

// Owns one handle and closes it on scope exit. A failed CreateFileW yields INVALID_HANDLE_VALUE,
// which is never closed.
struct Handle {
    HANDLE h;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
};

HANDLE open_for_reading(const std::filesystem::path& p, DWORD flags) {
    // The share flags let other processes read, write and delete the file while it is open here.
    return ::CreateFileW(p.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, flags, nullptr);
}

// Where the open file or folder really lies, every link and junction on
// the way resolved.
std::optional<std::wstring> final_path(HANDLE h) {
    std::wstring out(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        // On success the call returns the length without the terminator; when the buffer is too
        // small it returns the size needed, terminator included. A 300-character path first
        // returns 301, so the buffer grows to 302 and the second call fits.
        const DWORD n = ::GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return std::nullopt;
        if (n < out.size()) {
            out.resize(n);
            return out;
        }
        out.resize(n + 1);
    }
    return std::nullopt;
}

// Whether `inner` lies below the folder `outer` (letter case aside, as the
// file system has it).
bool lies_below(const std::wstring& inner, std::wstring outer) {
    while (!outer.empty() && outer.back() == L'\\') outer.pop_back();
    // The separator test stops a sibling name from matching. With outer C:\web, the path
    // C:\webroot\a fails because its seventh character is 'r'. The root folder itself fails the
    // length test.
    if (inner.size() <= outer.size() + 1 || inner[outer.size()] != L'\\') return false;
    return ::CompareStringOrdinal(inner.data(), static_cast<int>(outer.size()), outer.data(),
                                  static_cast<int>(outer.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

std::optional<Bytes> read_page_file(const std::filesystem::path& web_root,
                                    const std::filesystem::path& file) {
    // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a folder.
    const Handle root{open_for_reading(web_root, FILE_FLAG_BACKUP_SEMANTICS)};
    const Handle f{open_for_reading(file, FILE_ATTRIBUTE_NORMAL)};
    if (root.h == INVALID_HANDLE_VALUE || f.h == INVALID_HANDLE_VALUE) return std::nullopt;
    const auto root_path = final_path(root.h);
    const auto file_path = final_path(f.h);
    // Comparing the resolved paths refuses any link inside the root that points outside it.
    if (!root_path || !file_path || !lies_below(*file_path, *root_path)) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(f.h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::nullopt;
    // Read through the handle whose path was checked, not by name again.
    LARGE_INTEGER size{};
    // MAX_PAGE_FILE is 64 MiB (67108864 bytes), which also keeps the DWORD read count below in
    // range.
    if (!::GetFileSizeEx(f.h, &size) || size.QuadPart < 0 ||
        static_cast<ULONGLONG>(size.QuadPart) > MAX_PAGE_FILE)
        return std::nullopt;
    Bytes data(static_cast<std::size_t>(size.QuadPart));
    std::size_t got = 0;
    while (got < data.size()) {
        DWORD n = 0;
        if (!::ReadFile(f.h, data.data() + got, static_cast<DWORD>(data.size() - got), &n, nullptr))
            return std::nullopt;
        // A read of 0 means the file shrank after its size was taken; the resize keeps only the
        // bytes actually read.
        if (n == 0) break;
        got += n;
    }
    data.resize(got);
    return data;
}

}  // namespace qvk::page_server

#endif

#pragma once
// The few socket calls the page server needs, over POSIX sockets or Winsock
// (one file each). Every call that waits takes a time limit, so that no peer
// can hold a thread of the server for longer than that.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qvk::page_server::net {

// A socket: an int on POSIX, a SOCKET on Windows; both fit.
using Socket = std::intptr_t;
inline constexpr Socket NO_SOCKET = -1;

// A listening TCP socket on 127.0.0.1 at a port the system picks, which is
// stored in `port`. Raises FileSystemError when the system refuses.
Socket listen_loopback(std::uint16_t& port);

// How many sockets the process may hold open at once, after raising its
// own limit as far as the system lets it (POSIX allows a process few file
// handles by default; Windows does not count sockets so).
std::size_t socket_room();

// The next connection, waiting at most `timeout_ms`; NO_SOCKET when none
// came in that time or the listener failed. The connection never blocks:
// the calls below wait as they say and no longer.
Socket accept_connection(Socket listener, int timeout_ms);

struct Watch {
    Socket socket;
    bool write;  // wait until it takes more bytes, not until it has some
};

// Waits at most `timeout_ms` until one of `watches` is ready: readable
// (has bytes, a connection to accept, its end of stream or an error) or,
// where `write` is set, writable (or failed); `ready` gets one flag for
// each. All false on a time-out.
void wait_ready(std::span<const Watch> watches, std::vector<bool>& ready, int timeout_ms);

// Reads what has arrived, up to `size` bytes, waiting at most `timeout_ms`
// for the first byte: the count read, 0 at the peer's end of stream or on
// an error, -1 on a time-out.
std::ptrdiff_t receive(Socket s, char* data, std::size_t size, int timeout_ms);

// Writes all of `data`, waiting at most `timeout_ms` each time the peer
// does not take more. False when the connection failed or stalled.
bool send_all(Socket s, std::span<const char> data, int timeout_ms);

// Writes what the connection takes now of `data`, without waiting: the
// count written (0 when it takes nothing now), -1 when it failed.
std::ptrdiff_t send_some(Socket s, std::span<const char> data);

// True when the peer has closed its side or the connection failed; never
// waits and consumes nothing.
bool peer_gone(Socket s);

// Ends our side of the connection (the peer reads the end of stream once it
// has everything sent before).
void shutdown_send(Socket s);

void close_socket(Socket s);

// Fills `out` from the system's source of random numbers; raises
// FileSystemError when it fails.
void random_bytes(std::span<unsigned char> out);

}  // namespace qvk::page_server::net

#pragma once
// The page and its bridge over loopback HTTP, for a host whose view is a
// browser of its own (Edge in app mode on Windows): the web folder, the
// page methods as POST calls with JSON bodies, and the build's events as a
// stream of server-sent events that the page acknowledges one by one.
//
// Nothing but our own window may use the bridge. The server listens on
// 127.0.0.1 alone, and every bridge request shows a random 256-bit token.
// The start URL carries no token, so that none is kept in the browser's
// history or saved session: it carries a one-time code, spent on its first
// use, which answers with the token as an HttpOnly, SameSite=Strict
// session cookie (named after our port) and a redirect to the bare
// address; the page's requests then carry it, a reload too, and a window
// opened again gets a code of its own. Cookies are not kept apart by port,
// so the browser sends other servers of 127.0.0.1 the cookie as well, and
// sends us theirs: ours is looked for among them and every other one is
// read past. A client of its own may show the token in the header
// X-Quiverkit-Token instead. Host must name 127.0.0.1 and our port (no DNS
// rebinding); Origin, where a browser sends one, must be ours, and
// Sec-Fetch-Site, where it sends one, "same-origin" or "none" (no page of
// another origin, not even one on another port of 127.0.0.1, and so none
// that has the browser send our cookie). Anything else gets 403 and
// nothing more. The page's own files hold no secret and are served
// without the token, behind the same checks. Neither the token nor a code
// is ever written to a log.
//
// Routes:
//   GET  /?code=C       the first load: the cookie and a redirect to / (a
//                       wrong or spent code: 403)
//   GET  /<file>        a regular file inside the web folder
//   with the token:
//   GET  /events        the event stream
//   POST /call/<name>   pick_folder, scan_components, build, open_path, state,
//                       answer, pack_folder; the
//                       body is the JSON list of arguments, the answer the
//                       method's JSON result (500 with {"error": text} when
//                       the call fails)
//   POST /ack           {"id": n, "ok": bool}: event n has run in the page

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/page_server_socket.hpp"
#include "util/json.hpp"

namespace qvk::page_server {

namespace fs = std::filesystem;

// A request's start line and headers may take this many bytes, its body
// this many; a larger one is refused without being read.
inline constexpr std::size_t MAX_HEAD = 16 * 1024;
inline constexpr std::size_t MAX_BODY = 1024 * 1024;
inline constexpr std::size_t MAX_HEADERS = 64;
// Cookie lines are read past, and only our own cookie's values are kept,
// up to this many bytes in all: any page of 127.0.0.1, on whatever port,
// may set cookies that the browser then sends here too (as many as it
// keeps for a host: about 180 of 4 KB), and they must not make our
// window's requests too large. Of our cookie's name, at most
// MAX_OWN_COOKIES values are looked at (another page may set the name
// with other paths).
inline constexpr std::size_t MAX_COOKIES = 1024 * 1024;
inline constexpr std::size_t MAX_OWN_COOKIES = 16;
// The header that carries the token (lower case, as headers are kept).
inline constexpr std::string_view TOKEN_HEADER = "x-quiverkit-token";
// Connections are read on one thread until their head is whole, each with
// a place of its own for at most HEAD_TIME; the page's files and every
// refusal are answered there too. A place costs a few hundred bytes and a
// file handle, so there are many: a local program has to hold thousands of
// connections before a new one takes an old one's place (fewer where the
// system allows the process fewer handles). Even then no connection
// younger than FRESH_TIME is given up while an older one is left, and
// among those of an age, one that has sent nothing yet (a head on its way)
// goes last: the window writes its head whole within moments of its
// connect, so a flood that holds places, however fast it opens them again,
// leaves the window's place alone.
inline constexpr std::size_t MAX_WAITING = 4096;
inline constexpr std::chrono::milliseconds FRESH_TIME{1000};
inline constexpr std::chrono::milliseconds HEAD_TIME{2000};
// Bridge requests that have shown the token are served on threads, this
// many at a time; one more is answered 503.
inline constexpr std::size_t MAX_CONNECTIONS = 32;

// One parsed request. Header names are lower-cased; the target is split at
// the first "?" and neither part is decoded.
struct Request {
    std::string method;
    std::string path;
    std::optional<std::string> query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The values of the one cookie the reader was asked to look for, in
    // the order sent (cookie lines are not among `headers`).
    std::vector<std::string> own_cookies;

    // Every value of the header `name` (lower case), in order.
    std::vector<std::string_view> header_values(std::string_view name) const;
};

enum class ParseStatus {
    complete,    // `request` and `consumed` are set
    incomplete,  // more bytes are needed
    bad,         // not a request this server accepts: 400
    too_large,   // past MAX_HEAD or MAX_BODY: 413
};

struct Parsed {
    ParseStatus status = ParseStatus::incomplete;
    Request request;
    std::size_t consumed = 0;
};

// Parses one HTTP/1.x request from the start of `bytes` (strictly: CR LF
// line ends, no folded headers, no chunked bodies, one Content-Length),
// keeping the values of the cookie `cookie` (none when empty).
Parsed parse_request(std::string_view bytes, std::string_view cookie = {});

struct Head {
    ParseStatus status = ParseStatus::bad;
    Request request;  // without its body
    std::size_t body_size = 0;
};

// Parses a request's start line and headers: `head` is everything up to
// and including the blank line that ends them, and nothing after it.
// Complete (never incomplete) when the request is one this server takes.
Head parse_head(std::string_view head);

// One request read as it arrives, piece by piece: each byte is looked at
// once while the head's end is sought, and the head is parsed once, when
// it is whole, so a head sent in tiny pieces costs no more than one sent
// at once. Cookie header lines are dropped as they arrive (up to
// MAX_COOKIES bytes), and the values of the one cookie named in the
// constructor are kept: the head is what is left of it.
class RequestReader {
public:
    explicit RequestReader(std::string cookie = {}) : cookie_(std::move(cookie)) {}

    // Takes the bytes that arrived next; nothing more once the head has
    // turned out bad or too large.
    void feed(std::string_view piece);
    // Incomplete until the head has arrived, then what parse_head said of
    // it (too large as soon as MAX_HEAD bytes hold no end of a head).
    ParseStatus head() const { return head_; }
    // The request so far (without its body) once head() is complete.
    const Request& request() const { return request_; }
    // True once the head is complete and its whole body has arrived.
    bool complete() const;
    // The bytes the head took as sent, cookie lines and all.
    std::size_t head_size() const { return head_size_; }
    std::size_t body_size() const { return body_size_; }
    // The request with its body, once complete(); the reader is spent.
    Request take();

private:
    void scan_cookie(char c);
    void end_cookie_pair();

    std::string cookie_;          // the name of the cookie whose values are kept
    std::string bytes_;           // the head as kept, then the body
    std::size_t line_start_ = 0;  // where the head's current line begins in bytes_
    bool in_cookie_ = false;      // within a cookie line, which is dropped
    bool cookie_cr_ = false;      // its last byte was a CR
    std::size_t cookie_bytes_ = 0;
    enum class CookiePart { before_name, name, own_value, other_value };
    CookiePart cookie_part_ = CookiePart::before_name;
    std::size_t name_matched_ = 0;  // bytes of cookie_ matched so far, while it may match
    bool name_matches_ = false;
    std::string value_;
    std::vector<std::string> own_cookies_;
    std::size_t head_kept_ = 0;  // the head's bytes in bytes_
    ParseStatus head_ = ParseStatus::incomplete;
    Request request_;
    std::size_t head_size_ = 0;
    std::size_t body_size_ = 0;
};

// The web-folder-relative name a GET path asks for, percent-decoded; ""
// for "/". None for a path with a bad escape, a NUL or another control
// character, an encoded "/", a backslash, a ":", a "." or ".." segment, or
// a byte outside ASCII (the page's files have ASCII names).
std::optional<std::string> page_path(std::string_view encoded_path);

enum class Access {
    allowed,     // the token header or our cookie carries the token: every route
    first_load,  // GET / with the one-time code in the query: the cookie
    page,        // a GET of a page file without the token
    refused,
};

// The name of the cookie that carries the token of the server at `port`.
std::string cookie_name(std::uint16_t port);

// The checks every request passes before anything else: Host, Origin,
// Sec-Fetch-Site, the token (in the header or among `own_cookies`) and the
// one-time code (none when `code` is empty), both compared in constant
// time.
Access check_access(const Request& request, std::string_view token, std::string_view code,
                    std::uint16_t port);

// A page event out of the script text of one (`window.fn(args...)`): the
// function's name and the JSON list of its arguments. None for any other
// text.
std::optional<std::pair<std::string, json::Json>> event_of_script(std::string_view script);

// Answers one page call: the method's name (one of the page's) and the JSON
// list of its arguments.
using CallFn = std::function<json::Json(std::string_view method, const json::Json& args)>;

class Server {
public:
    // Listens on 127.0.0.1 at a port the system picks, with a fresh token;
    // serves nothing until `start`.
    Server(fs::path web_root, CallFn call);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>/?code=<32 hex digits>", with a new code
    // each time, which replaces one not spent yet. Holds a secret until it
    // is used: hand it to the view alone, never to a log.
    std::string start_url();

    // Accepts connections on a thread of its own, which also reads every
    // head and answers all but the bridge requests that show the token;
    // each of those is served on a thread of its own.
    void start();
    // Stops accepting and ends the event stream; waits for the connections
    // being served.
    void stop();

    // Sends the event of `script` (see event_of_script) to the page and
    // waits until the page has run it. Raises when the script is no page
    // event, when no page is connected (the first such event waits a few
    // seconds for a page that is loading or reloading), when the page's function failed, or when
    // the page did not answer in time. Events are sent one at a time, in the order of calls.
    void deliver(const std::string& script);

    // True while a page holds the event stream open.
    bool page_connected() const;

private:
    struct Waiting;
    void accept_loop();
    void read_waiting(Waiting& w);
    void answer_waiting(Waiting& w, std::string answer);
    void send_waiting(Waiting& w);
    void hand_over(Waiting& w);
    std::string page_answer(const Request& request) const;
    std::string session_answer() const;
    void serve(net::Socket connection, RequestReader reader);
    void serve_events(net::Socket connection);
    void acknowledge(const Request& request, net::Socket connection);

    fs::path web_root_;
    CallFn call_;
    std::string token_;
    std::mutex code_mutex_;
    std::string code_;  // empty once spent
    std::uint16_t port_ = 0;
    std::string cookie_;                // the name of our cookie
    std::size_t places_ = MAX_WAITING;  // fewer where the process may hold fewer handles
    net::Socket listener_ = net::NO_SOCKET;
    std::thread acceptor_;
    std::atomic<bool> stopping_{false};

    // Connections being served, so that stop() can wait for them.
    std::mutex threads_mutex_;
    std::condition_variable threads_done_;
    std::size_t active_ = 0;

    // The event stream: one at a time; a new one (a reloaded page) takes
    // the place of the old.
    mutable std::mutex stream_mutex_;
    std::condition_variable stream_changed_;
    net::Socket stream_ = net::NO_SOCKET;
    std::uint64_t stream_generation_ = 0;
    // Set when an event waited for a stream in vain; the events after it
    // fail at once until a page connects.
    bool gave_up_waiting_ = false;
    std::mutex deliver_mutex_;  // one event in flight at a time
    std::uint64_t next_event_ = 0;
    std::uint64_t acked_event_ = 0;
    bool acked_ok_ = false;
};

}  // namespace qvk::page_server

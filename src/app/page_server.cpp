#include "app/page_server.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <string>
#include <utility>

#include "app/page_server_files.hpp"
#include "app/shell.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace qvk::page_server {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A request must arrive whole within this time once its head has shown
// the token; every write must make progress within SEND_MS.
constexpr milliseconds REQUEST_TIME{10000};
constexpr int SEND_MS = 10000;
// An answer written by the gate (a page file, a refusal) must be taken
// whole within this time.
constexpr milliseconds GATE_SEND_TIME{10000};
// After an answer, what the peer still sends is read away for this long,
// and at most this much, before the connection is closed.
constexpr milliseconds DRAIN_TIME{500};
constexpr std::size_t MAX_DRAIN = 256 * 1024;
// New connections taken at a time, between rounds that read the waiting:
// enough to empty the queue of a busy moment soon, and few enough that a
// round which takes them still reads the others without delay.
constexpr int ACCEPT_BURST = 64;
// Handles the process keeps for everything but the waiting connections:
// the bridge's threads, the event stream, the page's files, the rest of
// the program.
constexpr std::size_t OTHER_HANDLES = MAX_CONNECTIONS + 96;
// When the system gives no connection although one is waiting (no file
// handles left), the listener rests this long before it is tried again.
constexpr milliseconds ACCEPT_REST{50};
// Waits are cut into slices so that stop() is noticed.
constexpr int SLICE_MS = 200;
// A page that reloads reconnects its stream within this time.
constexpr milliseconds RECONNECT_GRACE{5000};
// The page runs an event and acknowledges it within this time.
constexpr milliseconds ACK_TIME{30000};
// An idle stream gets a comment now and then, so that a vanished peer is
// found even when no event is sent.
constexpr milliseconds KEEPALIVE{15000};

constexpr std::array<std::string_view, 7> PAGE_METHODS = {
    "pick_folder", "scan_components", "build", "open_path", "state", "answer", "pack_folder"};
constexpr std::array<std::string_view, 3> PAGE_EVENTS = {"qvkPhase", "qvkLog", "qvkDone"};

bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Equal texts of equal length, in time that does not depend on where they
// differ.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string our_host(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::string new_token() {
    std::array<unsigned char, 32> bytes{};
    net::random_bytes(bytes);
    return hex_bytes(bytes);
}

std::string new_code() {
    std::array<unsigned char, 16> bytes{};
    net::random_bytes(bytes);
    return hex_bytes(bytes);
}

// Our cookie's value is the token: longer ones are none of ours.
constexpr std::size_t MAX_OWN_VALUE = 64;

// With every answer: no page of any other origin may frame ours (and
// click its buttons unseen).
constexpr std::string_view NO_FRAMING =
    "Content-Security-Policy: frame-ancestors 'none'\r\nX-Frame-Options: DENY\r\n";

// Refusals and errors carry no body and no hint.
std::string bare_response(int status, std::string_view reason) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Length: 0\r\n" + std::string(NO_FRAMING) + "Connection: close\r\n\r\n";
}

std::string response(std::string_view status, std::string_view type, std::string_view body,
                     std::string_view extra_headers = {}) {
    std::string r = "HTTP/1.1 ";
    r += status;
    r += "\r\nContent-Type: ";
    r += type;
    r += "\r\nContent-Length: " + std::to_string(body.size());
    r += "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff"
         "\r\nReferrer-Policy: no-referrer\r\n";
    r += NO_FRAMING;
    r += "Connection: close\r\n";
    r += extra_headers;
    r += "\r\n";
    r += body;
    return r;
}

std::string text_type(std::string_view type) {
    std::string t(type);
    if (t.starts_with("text/") || t == "application/json" || t == "image/svg+xml")
        t += "; charset=utf-8";
    return t;
}

// Sends `data` and closes so that the peer reads all of it: our side ends
// first, and what the peer still sends is read away for a moment, since
// closing with unread bytes would reset the connection under the answer.
void finish(net::Socket s, std::string_view data) {
    if (!data.empty()) net::send_all(s, data, SEND_MS);
    net::shutdown_send(s);
    char sink[4096];
    const auto until = Clock::now() + DRAIN_TIME;
    std::size_t drained = 0;
    while (Clock::now() < until && drained < MAX_DRAIN) {
        const std::ptrdiff_t n = net::receive(s, sink, sizeof sink, 50);
        if (n == 0) break;
        if (n > 0) drained += static_cast<std::size_t>(n);
    }
    net::close_socket(s);
}

}  // namespace

std::vector<std::string_view> Request::header_values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : headers)
        if (n == name) out.push_back(v);
    return out;
}

namespace {

// Cuts the first line off `head`, without its CR LF.
std::string_view next_line(std::string_view& head) {
    const std::size_t end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
    return line;
}

// "METHOD /target HTTP/1.x": one blank between the three, a method of
// capitals, a target of visible ASCII starting at "/".
bool read_start_line(std::string_view start, Request& r) {
    const std::size_t sp1 = start.find(' ');
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : start.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || start.find(' ', sp2 + 1) != std::string_view::npos)
        return false;
    const std::string_view method = start.substr(0, sp1);
    const std::string_view target = start.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = start.substr(sp2 + 1);
    if (method.empty() || method.size() > 16 ||
        !std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        return false;
    if (target.empty() || target.front() != '/' ||
        !std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7F; }))
        return false;
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
    r.method = method;
    const std::size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    return true;
}

// The header lines into r.headers, names lower-cased; complete when all
// were taken.
ParseStatus read_headers(std::string_view head, Request& r) {
    while (!head.empty()) {
        const std::string_view line = next_line(head);
        const std::size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos) return ParseStatus::bad;
        const std::string_view name = line.substr(0, colon);
        // A name with white space or a folded line is where request
        // smuggling starts; neither is taken.
        if (!std::all_of(name.begin(), name.end(), is_tchar)) return ParseStatus::bad;
        const std::string_view value = trim_ows(line.substr(colon + 1));
        for (const char c : value) {
            const auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\t') || u == 0x7F) return ParseStatus::bad;
        }
        if (r.headers.size() == MAX_HEADERS) return ParseStatus::too_large;
        r.headers.emplace_back(text::ascii_lower(name), std::string(value));
    }
    return ParseStatus::complete;
}

// The body's length: one Content-Length (repeated only with the same
// value), needed for a POST; none when the request is not to be taken
// (a Transfer-Encoding among them).
std::optional<std::size_t> body_length(const Request& r) {
    if (!r.header_values("transfer-encoding").empty()) return std::nullopt;
    std::optional<std::size_t> length;
    for (const std::string_view v : r.header_values("content-length")) {
        if (v.empty() || v.size() > 9 ||
            !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        const std::size_t n = std::stoul(std::string(v));
        if (length && *length != n) return std::nullopt;
        length = n;
    }
    if (!length && r.method == "POST") return std::nullopt;
    return length.value_or(0);
}

}  // namespace

Head parse_head(std::string_view bytes) {
    Head p;
    if (bytes.size() > MAX_HEAD) {
        p.status = ParseStatus::too_large;
        return p;
    }
    p.status = ParseStatus::bad;
    if (!bytes.ends_with("\r\n\r\n") || bytes.find("\r\n\r\n") != bytes.size() - 4) return p;
    std::string_view head = bytes.substr(0, bytes.size() - 4);
    if (!read_start_line(next_line(head), p.request)) return p;
    p.status = read_headers(head, p.request);
    if (p.status != ParseStatus::complete) return p;
    p.status = ParseStatus::bad;
    const std::optional<std::size_t> length = body_length(p.request);
    if (!length) return p;
    p.body_size = *length;
    if (p.body_size > MAX_BODY) {
        p.status = ParseStatus::too_large;
        return p;
    }
    p.status = ParseStatus::complete;
    return p;
}

void RequestReader::feed(std::string_view piece) {
    if (head_ == ParseStatus::bad || head_ == ParseStatus::too_large) return;
    constexpr std::string_view COOKIE = "cookie:";
    std::size_t i = 0;
    // Byte by byte until the head's end (the first empty line); a line is
    // known for a cookie line by its first bytes, and what is kept of it
    // goes again at once.
    for (; head_ == ParseStatus::incomplete && i < piece.size(); ++i) {
        const char c = piece[i];
        ++head_size_;
        if (in_cookie_) {
            if (++cookie_bytes_ > MAX_COOKIES) {
                head_ = ParseStatus::too_large;
                return;
            }
            // Only CR LF ends it, as every other line: a bare LF or CR in
            // a header is refused, here as in parse_head.
            if ((c == '\n') != cookie_cr_) {
                head_ = ParseStatus::bad;
                return;
            }
            if (c == '\n') in_cookie_ = false;
            cookie_cr_ = c == '\r';
            if (cookie_cr_)
                end_cookie_pair();
            else if (c != '\n')
                scan_cookie(c);
            continue;
        }
        bytes_ += c;
        const std::size_t line = bytes_.size() - line_start_;
        if (line_start_ > 0 && line == COOKIE.size() &&
            std::equal(COOKIE.begin(), COOKIE.end(), bytes_.end() - COOKIE.size(),
                       [](char a, char b) { return a == text::ascii_lower(b); })) {
            bytes_.resize(line_start_);
            in_cookie_ = true;
            cookie_cr_ = false;
            cookie_part_ = CookiePart::before_name;
            cookie_bytes_ += COOKIE.size();
            continue;
        }
        if (c == '\n' && line >= 2 && bytes_[bytes_.size() - 2] == '\r') {
            if (line > 2 || line_start_ == 0) {
                line_start_ = bytes_.size();
                continue;
            }
            head_kept_ = bytes_.size();
            Head head = parse_head(bytes_);
            head_ = head.status;
            request_ = std::move(head.request);
            request_.own_cookies = std::move(own_cookies_);
            body_size_ = head.body_size;
        } else if (bytes_.size() > MAX_HEAD) {
            head_ = ParseStatus::too_large;
        }
    }
    if (head_ == ParseStatus::complete) bytes_.append(piece.substr(i));
}

// A cookie line's value, "name=value; name=value", one byte at a time:
// only the values of our name are kept, and only so many.
void RequestReader::scan_cookie(char c) {
    switch (cookie_part_) {
        case CookiePart::before_name:
            if (c == ' ' || c == '\t' || c == ';') return;
            cookie_part_ = CookiePart::name;
            name_matched_ = 0;
            name_matches_ = !cookie_.empty();
            [[fallthrough]];
        case CookiePart::name:
            if (c == ';') {
                cookie_part_ = CookiePart::before_name;
            } else if (c == '=') {
                const bool own = name_matches_ && name_matched_ == cookie_.size();
                cookie_part_ = own ? CookiePart::own_value : CookiePart::other_value;
                value_.clear();
            } else if (name_matches_ && name_matched_ < cookie_.size() &&
                       c == cookie_[name_matched_]) {
                ++name_matched_;
            } else {
                name_matches_ = false;
            }
            return;
        case CookiePart::own_value:
            if (c == ';') return end_cookie_pair();
            if (value_.size() <= MAX_OWN_VALUE) value_ += c;
            return;
        case CookiePart::other_value:
            if (c == ';') cookie_part_ = CookiePart::before_name;
            return;
    }
}

void RequestReader::end_cookie_pair() {
    if (cookie_part_ == CookiePart::own_value && value_.size() <= MAX_OWN_VALUE &&
        own_cookies_.size() < MAX_OWN_COOKIES)
        own_cookies_.push_back(value_);
    value_.clear();
    cookie_part_ = CookiePart::before_name;
}

bool RequestReader::complete() const {
    return head_ == ParseStatus::complete && bytes_.size() - head_kept_ >= body_size_;
}

Request RequestReader::take() {
    request_.body = bytes_.substr(head_kept_, body_size_);
    return std::move(request_);
}

Parsed parse_request(std::string_view bytes, std::string_view cookie) {
    Parsed p;
    RequestReader reader{std::string(cookie)};
    reader.feed(bytes);
    p.status = reader.head();
    if (p.status != ParseStatus::complete) return p;
    if (!reader.complete()) {
        p.status = ParseStatus::incomplete;
        return p;
    }
    p.consumed = reader.head_size() + reader.body_size();
    p.request = reader.take();
    return p;
}

std::optional<std::string> page_path(std::string_view encoded_path) {
    if (encoded_path.empty() || encoded_path.front() != '/') return std::nullopt;
    encoded_path.remove_prefix(1);
    std::string decoded;
    for (std::size_t i = 0; i < encoded_path.size(); ++i) {
        char c = encoded_path[i];
        bool escaped = false;
        if (c == '%') {
            if (i + 2 >= encoded_path.size()) return std::nullopt;
            const int hi = hex_value(encoded_path[i + 1]);
            const int lo = hex_value(encoded_path[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            escaped = true;
            i += 2;
        }
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F || c == '\\' || c == ':' || (escaped && c == '/'))
            return std::nullopt;
        decoded += c;
    }
    if (decoded.empty()) return decoded;
    std::string_view rest = decoded;
    for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return decoded;
}

std::string cookie_name(std::uint16_t port) { return "qvk_" + std::to_string(port); }

Access check_access(const Request& request, std::string_view token, std::string_view code,
                    std::uint16_t port) {
    const auto hosts = request.header_values("host");
    if (hosts.size() != 1 || hosts.front() != our_host(port)) return Access::refused;
    const auto origins = request.header_values("origin");
    if (origins.size() > 1) return Access::refused;
    if (origins.size() == 1 && origins.front() != "http://" + our_host(port))
        return Access::refused;
    // A browser says where a request comes from: our own page, or the
    // address it was opened at. A page on another port of 127.0.0.1 is
    // "same-site" and may not even fetch the page's files (and the
    // browser would send our cookie with its requests).
    const auto sites = request.header_values("sec-fetch-site");
    if (sites.size() > 1) return Access::refused;
    if (sites.size() == 1 && sites.front() != "same-origin" && sites.front() != "none")
        return Access::refused;
    if (token.empty()) return Access::refused;

    const auto tokens = request.header_values(TOKEN_HEADER);
    if (tokens.size() == 1 && same_secret(tokens.front(), token)) return Access::allowed;
    if (!tokens.empty()) return Access::refused;
    // Other pages of the host may have set cookies of our name beside
    // ours (with other paths): one that holds the token is enough, and
    // the others count for nothing.
    bool shown = false;
    for (const std::string& value : request.own_cookies) shown |= same_secret(value, token);
    if (shown) return Access::allowed;
    const std::string_view path = request.path;
    if (request.method != "GET" || path == "/events" || path == "/ack" ||
        path.starts_with("/call/"))
        return Access::refused;
    if (!request.query) return Access::page;
    if (path == "/" && !code.empty() && same_secret(*request.query, "code=" + std::string(code)))
        return Access::first_load;
    return Access::refused;
}

std::optional<std::pair<std::string, json::Json>> event_of_script(std::string_view script) {
    constexpr std::string_view PREFIX = "window.";
    if (!script.starts_with(PREFIX) || !script.ends_with(")")) return std::nullopt;
    script.remove_prefix(PREFIX.size());
    const std::size_t open = script.find('(');
    if (open == std::string_view::npos) return std::nullopt;
    const std::string_view fn = script.substr(0, open);
    if (std::find(PAGE_EVENTS.begin(), PAGE_EVENTS.end(), fn) == PAGE_EVENTS.end())
        return std::nullopt;
    const std::string_view args = script.substr(open + 1, script.size() - open - 2);
    // The arguments are JSON values joined by ", ": as a list they are JSON.
    try {
        json::Json list = json::parse("[" + std::string(args) + "]");
        if (!list.is_array()) return std::nullopt;
        return std::make_pair(std::string(fn), std::move(list));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Server::Server(fs::path web_root, CallFn call)
    : web_root_(std::move(web_root)), call_(std::move(call)), token_(new_token()) {
    const std::size_t room = net::socket_room();
    places_ =
        std::clamp(room > OTHER_HANDLES ? room - OTHER_HANDLES : 0, std::size_t(64), MAX_WAITING);
    listener_ = net::listen_loopback(port_);
    cookie_ = cookie_name(port_);
}

Server::~Server() {
    stop();
    net::close_socket(listener_);
}

std::string Server::start_url() {
    std::string code = new_code();
    std::lock_guard lock(code_mutex_);
    code_ = code;
    return "http://" + our_host(port_) + "/?code=" + code;
}

void Server::start() {
    if (acceptor_.joinable()) return;
    acceptor_ = std::thread(&Server::accept_loop, this);
}

void Server::stop() {
    {
        std::lock_guard lock(stream_mutex_);
        stopping_.store(true);
    }
    stream_changed_.notify_all();
    if (acceptor_.joinable()) acceptor_.join();
    std::unique_lock lock(threads_mutex_);
    threads_done_.wait(lock, [this] { return active_ == 0; });
}

bool Server::page_connected() const {
    std::lock_guard lock(stream_mutex_);
    return stream_ != net::NO_SOCKET;
}

struct Server::Waiting {
    enum class Stage {
        reading,   // its head has not come whole yet
        sending,   // answered by the gate, the answer not all taken yet
        draining,  // answered; what it still sends is read away
    };
    net::Socket socket = net::NO_SOCKET;  // NO_SOCKET once closed or handed over
    Stage stage = Stage::reading;
    RequestReader reader;
    bool heard = false;       // a byte has come
    Clock::time_point since;  // when it was taken
    Clock::time_point until;  // the end of its time for the stage it is in
    std::string out;          // the answer being sent
    std::size_t sent = 0;
    std::size_t drained = 0;

    // Which place goes first when a new connection needs one: those that
    // have had their answer, then half heads, then answers not taken,
    // and only then the ones that have sent nothing yet (a head that is
    // on its way).
    int keep_rank() const {
        switch (stage) {
            case Stage::draining: return 0;
            case Stage::sending: return 2;
            case Stage::reading: break;
        }
        return heard ? 1 : 3;
    }
};

namespace {

// The place to give up when all are taken: one that has had its answer,
// else the oldest of the lowest rank among those past FRESH_TIME, and only
// when every place is that young, the oldest of the lowest rank. `waiting`
// is oldest first.
template <class W>
W* place_to_give_up(std::vector<W>& waiting, Clock::time_point now) {
    W* give_up = nullptr;
    const auto key = [now](const W& w) {
        const bool answered = w.keep_rank() == 0;
        const bool fresh = now - w.since < FRESH_TIME;
        return std::make_pair(answered ? 0 : fresh ? 2 : 1, w.keep_rank());
    };
    for (W& w : waiting)
        if (w.socket != net::NO_SOCKET && (!give_up || key(w) < key(*give_up))) give_up = &w;
    return give_up;
}

}  // namespace

// Every connection starts here, on this one thread, and stays until its
// head is whole: a peer that sends half a head, or nothing, holds one of
// its places for HEAD_TIME at most and never a thread, and each
// is read as soon as bytes come, so the window's requests, whose heads
// come whole, are read at once however many such peers there are.
void Server::accept_loop() {
    std::vector<Waiting> waiting;  // oldest first
    std::vector<net::Watch> watches;
    std::vector<bool> ready;
    auto listener_rests_until = Clock::now();
    while (!stopping_.load()) {
        const bool listening = Clock::now() >= listener_rests_until;
        const std::size_t first = listening ? 1 : 0;
        watches.clear();
        if (listening) watches.push_back({listener_, false});
        for (const Waiting& w : waiting)
            watches.push_back({w.socket, w.stage == Waiting::Stage::sending});
        net::wait_ready(watches, ready, SLICE_MS);
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            Waiting& w = waiting[i];
            if (ready[first + i]) {
                if (w.stage == Waiting::Stage::sending)
                    send_waiting(w);
                else
                    read_waiting(w);
            }
            if (w.socket != net::NO_SOCKET && Clock::now() >= w.until) {
                net::close_socket(w.socket);
                w.socket = net::NO_SOCKET;
            }
        }
        std::erase_if(waiting, [](const Waiting& w) { return w.socket == net::NO_SOCKET; });
        if (!listening || !ready[0]) continue;
        std::size_t held = waiting.size();
        for (int k = 0; k < ACCEPT_BURST; ++k) {
            const net::Socket c = net::accept_connection(listener_, 0);
            if (c == net::NO_SOCKET) {
                if (k == 0) listener_rests_until = Clock::now() + ACCEPT_REST;
                break;
            }
            const auto now = Clock::now();
            if (held >= places_) {
                Waiting* give_up = place_to_give_up(waiting, now);
                net::close_socket(give_up->socket);
                give_up->socket = net::NO_SOCKET;
                --held;
            }
            Waiting w;
            w.socket = c;
            w.reader = RequestReader(cookie_);
            w.since = now;
            w.until = now + HEAD_TIME;
            waiting.push_back(std::move(w));
            // The window writes its head as soon as it has connected, so it
            // is often here already: read at once, it is answered in this
            // round, not after another wait over every place.
            read_waiting(waiting.back());
            if (waiting.back().socket != net::NO_SOCKET) ++held;
        }
        std::erase_if(waiting, [](const Waiting& w) { return w.socket == net::NO_SOCKET; });
    }
    for (const Waiting& w : waiting) net::close_socket(w.socket);
}

void Server::read_waiting(Waiting& w) {
    char chunk[16384];
    const std::ptrdiff_t n = net::receive(w.socket, chunk, sizeof chunk, 0);
    if (n < 0) return;
    const bool draining = w.stage == Waiting::Stage::draining;
    if (n == 0 || (draining && (w.drained += static_cast<std::size_t>(n)) > MAX_DRAIN)) {
        net::close_socket(w.socket);
        w.socket = net::NO_SOCKET;
        return;
    }
    if (draining) return;
    w.heard = true;
    w.reader.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
    switch (w.reader.head()) {
        case ParseStatus::incomplete: return;
        case ParseStatus::bad: return answer_waiting(w, bare_response(400, "Bad Request"));
        case ParseStatus::too_large:
            return answer_waiting(w, bare_response(413, "Content Too Large"));
        case ParseStatus::complete: break;
    }
    const Request& r = w.reader.request();
    std::string code;
    {
        std::lock_guard lock(code_mutex_);
        code = code_;
    }
    const Access access = check_access(r, token_, code, port_);
    if (access == Access::refused) return answer_waiting(w, bare_response(403, "Forbidden"));
    if (access == Access::first_load) {
        {
            // Spent once, however many loads bring it; a newer code that
            // took its place meanwhile stays.
            std::lock_guard lock(code_mutex_);
            if (code_ != code) return answer_waiting(w, bare_response(403, "Forbidden"));
            code_.clear();
        }
        return answer_waiting(w, session_answer());
    }
    // The page's files are small and read at once; only the bridge needs
    // a thread (a call runs as long as it runs).
    if (r.method == "GET" && r.path != "/events") return answer_waiting(w, page_answer(r));
    hand_over(w);
}

// The answer goes out as the peer takes it, here on the gate's thread like
// every other waiting connection; then what the peer still sends is read
// away for a moment (closing with unread bytes would reset the connection
// under the answer).
void Server::answer_waiting(Waiting& w, std::string answer) {
    w.stage = Waiting::Stage::sending;
    w.out = std::move(answer);
    w.sent = 0;
    w.until = Clock::now() + GATE_SEND_TIME;
    send_waiting(w);
}

void Server::send_waiting(Waiting& w) {
    const std::ptrdiff_t n = net::send_some(w.socket, std::span<const char>(w.out).subspan(w.sent));
    if (n < 0) {
        net::close_socket(w.socket);
        w.socket = net::NO_SOCKET;
        return;
    }
    w.sent += static_cast<std::size_t>(n);
    if (w.sent < w.out.size()) return;
    net::shutdown_send(w.socket);
    w.out = std::string();
    w.stage = Waiting::Stage::draining;
    w.until = Clock::now() + DRAIN_TIME;
}

void Server::hand_over(Waiting& w) {
    {
        std::lock_guard lock(threads_mutex_);
        if (active_ >= MAX_CONNECTIONS)
            return answer_waiting(w, bare_response(503, "Service Unavailable"));
        ++active_;
    }
    const net::Socket c = w.socket;
    const auto done = [this] {
        std::lock_guard lock(threads_mutex_);
        --active_;
        threads_done_.notify_all();
    };
    try {
        std::thread([this, c, done, reader = std::move(w.reader)]() mutable {
            try {
                serve(c, std::move(reader));
            } catch (...) {
                net::close_socket(c);
            }
            done();
        }).detach();
        w.socket = net::NO_SOCKET;
    } catch (...) {
        done();
        answer_waiting(w, bare_response(503, "Service Unavailable"));
    }
}

// The token as a cookie that no script reads, sent only with requests of
// our own site, and lost with the browser's session (no expiry); then the
// bare address, so that nothing but a spent code is left in the history.
std::string Server::session_answer() const {
    return "HTTP/1.1 303 See Other\r\nLocation: /\r\nSet-Cookie: " + cookie_name(port_) + "=" +
           token_ +
           "; Path=/; HttpOnly; SameSite=Strict\r\nContent-Length: 0\r\n"
           "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n" +
           std::string(NO_FRAMING) + "Connection: close\r\n\r\n";
}

std::string Server::page_answer(const Request& r) const {
    const auto relative = page_path(r.path);
    std::optional<fs::path> file;
    if (relative) file = shell::page_file(web_root_, *relative);
    if (!file) return bare_response(404, "Not Found");
    const std::optional<Bytes> data = read_page_file(web_root_, *file);
    if (!data) return bare_response(404, "Not Found");
    const std::string body(reinterpret_cast<const char*>(data->data()), data->size());
    return response("200 OK", text_type(shell::content_type(*file)), body);
}

void Server::serve(net::Socket c, RequestReader reader) {
    const auto deadline = Clock::now() + REQUEST_TIME;
    while (!reader.complete()) {
        if (stopping_.load() || Clock::now() >= deadline) return net::close_socket(c);
        char chunk[16384];
        const std::ptrdiff_t n = net::receive(c, chunk, sizeof chunk, SLICE_MS);
        if (n == 0) return net::close_socket(c);
        if (n > 0) reader.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
    const Request r = reader.take();

    if (r.method == "GET" && r.path == "/events") return serve_events(c);
    if (r.method == "POST" && r.path == "/ack") return acknowledge(r, c);
    if (r.method == "POST" && r.path.starts_with("/call/")) {
        const std::string_view name = std::string_view(r.path).substr(6);
        if (std::find(PAGE_METHODS.begin(), PAGE_METHODS.end(), name) == PAGE_METHODS.end())
            return finish(c, bare_response(404, "Not Found"));
        json::Json args;
        try {
            args = json::parse(r.body, "page call");
        } catch (const std::exception&) {
            return finish(c, bare_response(400, "Bad Request"));
        }
        if (!args.is_array()) return finish(c, bare_response(400, "Bad Request"));
        std::string answer;
        bool ok = true;
        try {
            answer = json::dump_one_line(call_(name, args));
        } catch (const std::exception& e) {
            ok = false;
            json::Json error = json::Json::object();
            error["error"] = std::string(e.what());
            try {
                answer = json::dump_one_line(error);
            } catch (const std::exception&) {
                answer = R"({"error": "The call failed."})";
            }
        } catch (...) {
            ok = false;
            answer = R"({"error": "unknown error"})";
        }
        return finish(c, response(ok ? "200 OK" : "500 Internal Server Error",
                                  "application/json; charset=utf-8", answer));
    }
    finish(c, bare_response(405, "Method Not Allowed"));
}

void Server::serve_events(net::Socket c) {
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\n" +
        std::string(NO_FRAMING) + "\r\nretry: 500\n\n";
    if (!net::send_all(c, head, SEND_MS)) return net::close_socket(c);
    std::unique_lock lock(stream_mutex_);
    stream_ = c;
    ++stream_generation_;
    gave_up_waiting_ = false;
    stream_changed_.notify_all();
    auto quiet_since = Clock::now();
    while (!stopping_.load() && stream_ == c) {
        stream_changed_.wait_for(lock, milliseconds(SLICE_MS));
        if (stopping_.load() || stream_ != c) break;
        bool gone = net::peer_gone(c);
        if (!gone && Clock::now() - quiet_since >= KEEPALIVE) {
            gone = !net::send_all(c, std::string_view(":\n\n"), SEND_MS);
            quiet_since = Clock::now();
        }
        if (gone) {
            stream_ = net::NO_SOCKET;
            ++stream_generation_;
            stream_changed_.notify_all();
        }
    }
    if (stream_ == c) {
        stream_ = net::NO_SOCKET;
        ++stream_generation_;
        stream_changed_.notify_all();
    }
    lock.unlock();
    net::close_socket(c);
}

void Server::acknowledge(const Request& r, net::Socket c) {
    try {
        const json::Json ack = json::parse(r.body, "event answer");
        const json::Json* id = json::access::find_member(ack, "id");
        const json::Json* ok = json::access::find_member(ack, "ok");
        if (!ack.is_object() || !id || !id->is_number_unsigned() || !ok || !ok->is_boolean())
            return finish(c, bare_response(400, "Bad Request"));
        {
            std::lock_guard lock(stream_mutex_);
            const auto n = id->get<std::uint64_t>();
            if (n == next_event_ && n > acked_event_) {
                acked_event_ = n;
                acked_ok_ = ok->get<bool>();
            }
        }
        stream_changed_.notify_all();
    } catch (const std::exception&) {
        return finish(c, bare_response(400, "Bad Request"));
    }
    finish(c, bare_response(204, "No Content"));
}

void Server::deliver(const std::string& script) {
    auto event = event_of_script(script);
    if (!event) throw InvalidDataError("The page has no such event.");
    std::lock_guard one_at_a_time(deliver_mutex_);
    std::unique_lock lock(stream_mutex_);
    if (stream_ == net::NO_SOCKET && !gave_up_waiting_)
        stream_changed_.wait_for(lock, RECONNECT_GRACE,
                                 [this] { return stream_ != net::NO_SOCKET || stopping_.load(); });
    if (stream_ == net::NO_SOCKET || stopping_.load()) {
        gave_up_waiting_ = true;
        throw RuntimeError("The page is not connected.");
    }

    const std::uint64_t id = ++next_event_;
    json::Json message = json::Json::object();
    message["id"] = id;
    message["fn"] = event->first;
    message["args"] = std::move(event->second);
    const std::string frame = "data: " + json::dump_one_line(message) + "\n\n";
    const std::uint64_t generation = stream_generation_;
    if (!net::send_all(stream_, frame, SEND_MS)) {
        // A stream that takes nothing is as good as gone; its thread ends it.
        stream_ = net::NO_SOCKET;
        ++stream_generation_;
        stream_changed_.notify_all();
        throw RuntimeError("The page does not take events.");
    }
    stream_changed_.wait_for(lock, ACK_TIME, [&] {
        return acked_event_ >= id || stream_generation_ != generation || stopping_.load();
    });
    if (acked_event_ != id) throw RuntimeError("The page did not run the event.");
    if (!acked_ok_) throw RuntimeError("The page's " + event->first + " failed.");
}

}  // namespace qvk::page_server

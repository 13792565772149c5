// The page server's request reading and checks, and a few requests over real
// loopback sockets (POSIX or Winsock): the page, a refusal, a call, and an
// event that waits for the page's answer.

#include "app/page_server.hpp"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "common/platform.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace qvk::page_server {
namespace {

using json::Json;

// Parses text that must be one whole request. A failed check is recorded together with the text,
// but the request is still returned so that the calling test can go on.
Request parsed(std::string_view text) {
    const Parsed p = parse_request(text);
    EXPECT_EQ(p.status, ParseStatus::complete) << text;
    return p.request;
}

TEST(PageServerParse, ReadsRequestLineHeadersAndBody) {
    // The header names come in mixed case, and the Content-Length value has spaces around it. The
    // eight bytes "trailing" follow the five-byte body and belong to no request.
    const std::string text =
        "POST /call/build?x=1 HTTP/1.1\r\nHost: 127.0.0.1:80\r\nCONTENT-length:  5 \r\n"
        "X-A: one\r\nx-a: two\r\n\r\nhellotrailing";
    const Parsed p = parse_request(text);
    ASSERT_EQ(p.status, ParseStatus::complete);
    EXPECT_EQ(p.request.method, "POST");
    EXPECT_EQ(p.request.path, "/call/build");
    EXPECT_EQ(p.request.query, "x=1");
    EXPECT_EQ(p.request.body, "hello");
    // The reader stops where Content-Length says the body ends. The eight bytes after "hello" are
    // left unconsumed, so a following request could start there.
    EXPECT_EQ(p.consumed, text.size() - 8);
    // Header names are matched without regard to case, and a repeated header gives every one of
    // its values in the order they arrived.
    EXPECT_EQ(p.request.header_values("x-a"), (std::vector<std::string_view>{"one", "two"}));
    // A target with no '?' leaves query empty as an optional, which is not the same as an empty
    // string. HTTP/1.0 request lines are accepted too.
    EXPECT_FALSE(parsed("GET / HTTP/1.0\r\n\r\n").query.has_value());
}

TEST(PageServerParse, IncompleteBadAndTooLarge) {
    struct Case {
        std::string text;
        ParseStatus status;
    };
    // A single header value of MAX_HEAD bytes is already too large before any blank line arrives.
    // So the size is judged while the head is still open, with or without its end.
    const std::string big_head = "GET / HTTP/1.1\r\nX: " + std::string(MAX_HEAD, 'a');
    std::string many = "GET / HTTP/1.1\r\n";
    // The loop runs with <=, which writes MAX_HEADERS + 1 header lines, one more than the limit.
    for (std::size_t i = 0; i <= MAX_HEADERS; ++i) many += "X: y\r\n";
    // These cases fix a split between outcomes. Content-Length 1048577 (one more than 1024 × 1024)
    // is too_large, while 99999999999, a negative length or a list is bad. Bare LF line ends,
    // extra spaces, a lowercase method, absolute or non-slash targets, HTTP/2, NUL or CR in
    // values, folded lines and malformed names are also bad. So are POST without a length,
    // duplicate lengths and chunked encoding.
    const std::vector<Case> cases = {
        {"", ParseStatus::incomplete},
        {"GET / HTTP/1.1\r\nHost: a\r\n", ParseStatus::incomplete},
        {"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nabc", ParseStatus::incomplete},
        {big_head, ParseStatus::too_large},
        {big_head + "\r\n\r\n", ParseStatus::too_large},
        {many + "\r\n", ParseStatus::too_large},
        {"POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", ParseStatus::too_large},
        {"GET / HTTP/1.1\nHost: a\n\n\r\n\r\n", ParseStatus::bad},
        {"GET  / HTTP/1.1\r\n\r\n", ParseStatus::bad},
        {"GET / HTTP/1.1 \r\n\r\n", ParseStatus::bad},
        {"get / HTTP/1.1\r\n\r\n", ParseStatus::bad},
        {"GET x HTTP/1.1\r\n\r\n", ParseStatus::bad},
        {"GET http://evil/ HTTP/1.1\r\n\r\n", ParseStatus::bad},
        {"GET / HTTP/2\r\n\r\n", ParseStatus::bad},
        {std::string("GET /\0 HTTP/1.1\r\n\r\n", 20), ParseStatus::bad},
        {"GET / HTTP/1.1\r\n folded: x\r\n\r\n", ParseStatus::bad},
        {"GET / HTTP/1.1\r\nNo Colon\r\n\r\n", ParseStatus::bad},
        {"GET / HTTP/1.1\r\n: empty\r\n\r\n", ParseStatus::bad},
        {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", ParseStatus::bad},
        {std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), ParseStatus::bad},
        {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", ParseStatus::bad},
        {"POST / HTTP/1.1\r\n\r\n", ParseStatus::bad},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", ParseStatus::bad},
        {"POST / HTTP/1.1\r\nContent-Length: 1, 1\r\n\r\nx", ParseStatus::bad},
        {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx", ParseStatus::bad},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", ParseStatus::bad},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", ParseStatus::bad},
    };
    // The text goes to the failure message, so a failing case names itself even when it holds
    // embedded NUL bytes.
    for (const auto& c : cases) EXPECT_EQ(parse_request(c.text).status, c.status) << c.text;
}

// Read as it arrives, in pieces of every size down to single bytes, a
// request comes out as it does read whole.
TEST(PageServerParse, ReaderTakesPiecesAsTheWholeIsParsed) {
    // This is the same oversized head as in the previous test, now fed piece by piece.
    const std::string big_head = "GET / HTTP/1.1\r\nX: " + std::string(MAX_HEAD, 'a');
    // The texts cover every outcome: complete, incomplete head, incomplete body, bad and
    // too_large. So the reader is checked against parse_request on failures as well as on
    // successes.
    const std::vector<std::string> texts = {
        "POST /call/build?x=1 HTTP/1.1\r\nHost: 127.0.0.1:80\r\nContent-Length: 5\r\n"
        "X-A: one\r\nx-a: two\r\n\r\nhello",
        "GET / HTTP/1.0\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nabc",
        "GET / HTTP/1.1\nHost: a\n\n\r\n\r\n",
        "GET / HTTP/1.1\r\n folded: x\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n",
        big_head,
        big_head + "\r\n\r\n",
    };
    for (const std::string& text : texts) {
        const Parsed whole = parse_request(text);
        // Pieces of 1, 2, 3 and 7 bytes cut the CR LF pairs and the header boundaries at every
        // offset. A 4096-byte piece feeds most of these texts in a single call.
        for (const std::size_t piece :
             {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7), std::size_t(4096)}) {
            RequestReader reader;
            // The last piece may be shorter than `piece`, because substr clamps to the end of the
            // text.
            for (std::size_t at = 0; at < text.size(); at += piece)
                reader.feed(std::string_view(text).substr(at, piece));
            // The reader reports in two stages. complete() is true only once the body is in, while
            // head() is already complete when just the head is parsed. That case maps to
            // incomplete, as parse_request reports it; bad and too_large pass through from head().
            const ParseStatus status = reader.complete() ? ParseStatus::complete
                                       : reader.head() == ParseStatus::complete
                                           ? ParseStatus::incomplete
                                           : reader.head();
            // ASSERT stops this text at its first mismatch. Only 80 characters are shown, because
            // big_head runs to MAX_HEAD bytes.
            ASSERT_EQ(status, whole.status) << piece << ": " << text.substr(0, 80);
            if (status != ParseStatus::complete) continue;
            // take() hands over the finished request; its fields are compared with the one-shot
            // parse field by field.
            const Request r = reader.take();
            EXPECT_EQ(r.method, whole.request.method);
            EXPECT_EQ(r.path, whole.request.path);
            EXPECT_EQ(r.query, whole.request.query);
            EXPECT_EQ(r.headers, whole.request.headers);
            EXPECT_EQ(r.body, whole.request.body);
        }
    }
    // The head is known, and judged, before the body has come.
    RequestReader reader;
    // Content-Length is 9, but only the five bytes {"id" have come. The four bytes ": 1}" fed
    // later make 9, and only then is the reader complete.
    reader.feed("POST /ack HTTP/1.1\r\nContent-Length: 9\r\n\r\n{\"id\"");
    EXPECT_EQ(reader.head(), ParseStatus::complete);
    // request() gives access to the parsed head before the body is whole, so a path can be judged
    // early.
    EXPECT_EQ(reader.request().path, "/ack");
    EXPECT_FALSE(reader.complete());
    reader.feed(": 1}");
    EXPECT_TRUE(reader.complete());
    EXPECT_EQ(reader.take().body, "{\"id\": 1}");
}

// page_path turns a request path into a file path relative to the web folder, with "/" giving "".
// Percent escapes are decoded before the checks, so encoded dots, slashes and backslashes are
// caught. Dot segments, empty segments, a trailing slash, drive letters, colons, control or
// non-ASCII bytes and malformed escapes all give nullopt.
TEST(PageServerParse, PagePaths) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/", ""},
        {"/index.html", "index.html"},
        {"/img/logo%20big.png", "img/logo big.png"},
        {"/%61pp.js", "app.js"},
        {"", std::nullopt},
        {"index.html", std::nullopt},
        {"/../x", std::nullopt},
        {"/a/../x", std::nullopt},
        {"/%2e%2e/x", std::nullopt},
        {"/.%2E/x", std::nullopt},
        {"/./x", std::nullopt},
        {"/a/.", std::nullopt},
        {"/..%2fx", std::nullopt},
        {"/a%2Fb", std::nullopt},
        {"/a%5cb", std::nullopt},
        {"/a\\b", std::nullopt},
        {"/C:/x", std::nullopt},
        {"/x::$DATA", std::nullopt},
        {"/x%00", std::nullopt},
        {"/x%0a", std::nullopt},
        {"/x%7f", std::nullopt},
        {"/caf%C3%A9", std::nullopt},
        {"//etc/passwd", std::nullopt},
        {"/a//b", std::nullopt},
        {"/dir/", std::nullopt},
        {"/%", std::nullopt},
        {"/%4", std::nullopt},
        {"/%g1", std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(page_path(in), out) << in;
}

// Cookie lines are dropped as they come, however large the cookies that
// any page of the host has set, and count for nothing against the head's
// limit; every other header is kept as before.
TEST(PageServerParse, CookieLinesAreDroppedUnread) {
    // Each cookie value here is 200 × 1024 bytes, so two of them make a head of over 400 KiB. None
    // of it may count toward the head's limit.
    const std::string big(200 * 1024, 'c');
    // "Cookie", "cookie" and "COOKIE" are all dropped, however they are spelled in case. "Cookies"
    // and "X-Cookie" only share part of the name and must be kept.
    const std::string text =
        "POST /ack HTTP/1.1\r\nCookie: a=" + big + "\r\nHost: h\r\ncookie:" + big +
        "\r\nCookies: kept\r\nX-Cookie: kept\r\nCOOKIE: z=1\r\n" + "Content-Length: 2\r\n\r\n{}";
    for (const std::size_t piece : {std::size_t(1), std::size_t(5), std::size_t(16384)}) {
        RequestReader reader;
        for (std::size_t at = 0; at < text.size(); at += piece)
            reader.feed(std::string_view(text).substr(at, piece));
        ASSERT_TRUE(reader.complete()) << piece;
        // The dropped bytes still count in head_size, so head and body together account for every
        // byte fed.
        EXPECT_EQ(reader.head_size() + reader.body_size(), text.size());
        const Request r = reader.take();
        // Kept header names are stored in lowercase, in arrival order, with the cookie lines gone
        // from between them.
        EXPECT_EQ(r.headers,
                  (std::vector<std::pair<std::string, std::string>>{{"host", "h"},
                                                                    {"cookies", "kept"},
                                                                    {"x-cookie", "kept"},
                                                                    {"content-length", "2"}}));
        EXPECT_EQ(r.body, "{}");
    }
    // A cookie line that never ends has a cap of its own. MAX_COOKIES bytes with no CR LF make the
    // request too_large rather than reading on forever.
    const std::string endless = "GET / HTTP/1.1\r\nCookie: " + std::string(MAX_COOKIES, 'c');
    EXPECT_EQ(parse_request(endless).status, ParseStatus::too_large);
    // A dropped cookie line does not lift the limit for the other lines: an X header of MAX_HEAD
    // bytes is still too_large.
    EXPECT_EQ(parse_request("GET / HTTP/1.1\r\nHost: h\r\nCookie: " + std::string(1000, 'c') +
                            "\r\nX: " + std::string(MAX_HEAD, 'x') + "\r\n\r\n")
                  .status,
              ParseStatus::too_large);
    // A cookie line ends at CR LF alone, as every header line: a bare LF
    // would hide the header lines after it.
    for (const char* cut : {"\n", "\r", "\rx"})
        EXPECT_EQ(parse_request(std::string("GET / HTTP/1.1\r\nCookie: a=1") + cut +
                                "X-Hidden: 1\r\nHost: h\r\n\r\n")
                      .status,
                  ParseStatus::bad)
            << cut;
}

// Of the cookies the browser sends, only our name's values are kept, in
// whatever pieces they come, and only so many of them.
TEST(PageServerParse, OwnCookieValuesAreKept) {
    // This 3000-byte foreign cookie comes before ours on the same line, so ours must be found
    // after a long value.
    const std::string other(3000, 'o');
    struct Case {
        std::string lines;
        std::vector<std::string> kept;
    };
    // Names match exactly and with case: "qvk_12", "xqvk_1", "qvk_", "QVK_1" and a space before
    // '=' all fail. A value may be empty. A 65-byte value is dropped while a 64-byte one is kept,
    // and a missing '=' or an empty name yields nothing.
    const std::vector<Case> cases = {
        {"Cookie: qvk_1=abc\r\n", {"abc"}},
        {"Cookie: a=1; qvk_1=abc; b=qvk_1=x\r\n", {"abc"}},
        {"Cookie: big=" + other + ";qvk_1=d\r\ncookie:qvk_1=e;  qvk_1=\r\n", {"d", "e", ""}},
        {"Cookie: qvk_12=x; xqvk_1=y; qvk_=z; qvk_1 =w; QVK_1=v\r\n", {}},
        {"Cookie: qvk_1=" + std::string(65, 't') + "; qvk_1=" + std::string(64, 't') + "\r\n",
         {std::string(64, 't')}},
        {"Cookie: qvk_1\r\nCookie: =qvk_1\r\n", {}},
    };
    for (const auto& c : cases)
        for (const std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(16384)}) {
            const std::string text = "GET / HTTP/1.1\r\nHost: h\r\n" + c.lines + "\r\n";
            // The reader is told its own cookie name at construction; without one (as in the tests
            // above) it keeps no cookie values.
            RequestReader reader("qvk_1");
            for (std::size_t at = 0; at < text.size(); at += piece)
                reader.feed(std::string_view(text).substr(at, piece));
            ASSERT_TRUE(reader.complete()) << c.lines;
            EXPECT_EQ(reader.take().own_cookies, c.kept) << c.lines << " in pieces of " << piece;
        }
    // This writes MAX_OWN_COOKIES + 5 values of our name on one line. The trailing "; " before CR
    // LF is harmless, and only the first MAX_OWN_COOKIES values are kept.
    std::string many = "GET / HTTP/1.1\r\nCookie: ";
    for (std::size_t i = 0; i < MAX_OWN_COOKIES + 5; ++i) many += "qvk_1=v; ";
    EXPECT_EQ(parse_request(many + "\r\n\r\n", "qvk_1").request.own_cookies.size(),
              MAX_OWN_COOKIES);
    // With no name given, a cookie with an empty name does not count as ours.
    EXPECT_TRUE(parse_request("GET / HTTP/1.1\r\nCookie: =v\r\n\r\n").request.own_cookies.empty());
}

TEST(PageServerAccess, HostOriginSiteAndToken) {
    // The expected token is 64 characters and the first-load code 32. "other" has the token's
    // length, so a refusal comes from the value and not from the length.
    const std::string token(64, 'a');
    const std::string other(64, 'b');
    const std::string code(32, 'c');
    // The lambda adds the CR LF that ends the head. cookie_name(8080) must give the "qvk_8080"
    // name used in the cases, since those cookies are what grant access.
    const auto req = [](std::string text) {
        const Parsed p = parse_request(text + "\r\n", cookie_name(8080));
        EXPECT_EQ(p.status, ParseStatus::complete) << text;
        return p.request;
    };
    const std::string host = "Host: 127.0.0.1:8080\r\n";
    const std::string page = "GET / HTTP/1.1\r\n" + host;
    const std::string events = "GET /events HTTP/1.1\r\n" + host;
    const std::string call = "POST /call/build HTTP/1.1\r\n" + host + "Content-Length: 0\r\n";
    const std::string shown = "X-Quiverkit-Token: " + token + "\r\n";
    struct Case {
        std::string text;
        Access access;
    };
    const std::vector<Case> cases = {
        {page + shown, Access::allowed},
        {events + shown, Access::allowed},
        {call + "Origin: http://127.0.0.1:8080\r\nSec-Fetch-Site: same-origin\r\n" + shown,
         Access::allowed},
        {events + "Sec-Fetch-Site: none\r\n" + shown, Access::allowed},
        {"GET /?code=" + code + " HTTP/1.1\r\n" + host, Access::first_load},
        {"GET /?code=" + code + " HTTP/1.1\r\n" + host + "Sec-Fetch-Site: none\r\n",
         Access::first_load},
        {page, Access::page},
        {"GET /app.js HTTP/1.1\r\n" + host + "Sec-Fetch-Site: same-origin\r\n", Access::page},
        // The session's cookie, also among others of our name.
        {events + "Cookie: qvk_8080=" + token + "\r\n", Access::allowed},
        {call + "Cookie: a=1; qvk_8080=" + other + "; qvk_8080=" + token + "\r\n", Access::allowed},
        {"GET /?code=" + other.substr(32) + " HTTP/1.1\r\n" + host + "Cookie: qvk_8080=" + token +
             "\r\n",
         Access::allowed},
        {events + "Cookie: qvk_8080=" + other + "\r\n", Access::refused},
        {events + "Cookie: qvk_8081=" + token + "\r\n", Access::refused},
        {events + "Cookie: qvk_8080=" + token.substr(1) + "\r\n", Access::refused},
        {events + "Cookie: qvk_8080=" + token + "\r\n" + "X-Quiverkit-Token: " + other + "\r\n",
         Access::refused},
        {page + "Cookie: qvk_8080=" + other + "\r\n", Access::page},
        {events + "Cookie: qvk_8080=" + token + "\r\nSec-Fetch-Site: same-site\r\n",
         Access::refused},
        {call + "Cookie: qvk_8080=" + token + "\r\nOrigin: http://127.0.0.1:8081\r\n",
         Access::refused},
        {events, Access::refused},
        {call, Access::refused},
        {"POST /ack HTTP/1.1\r\n" + host + "Content-Length: 0\r\n", Access::refused},
        {"GET /call/build HTTP/1.1\r\n" + host, Access::refused},
        {"GET /app.js?code=" + code + " HTTP/1.1\r\n" + host, Access::refused},
        {"GET /?code=" + code + "&x HTTP/1.1\r\n" + host, Access::refused},
        {"POST /?code=" + code + " HTTP/1.1\r\n" + host + "Content-Length: 0\r\n", Access::refused},
        {"GET /?code=" + other.substr(32) + " HTTP/1.1\r\n" + host, Access::refused},
        {"GET /?code=" + code.substr(1) + " HTTP/1.1\r\n" + host, Access::refused},
        {"GET /?token=" + token + " HTTP/1.1\r\n" + host, Access::refused},
        {"GET /?code=" + code + " HTTP/1.1\r\n" + host + "Sec-Fetch-Site: same-site\r\n",
         Access::refused},
        {events + "X-Quiverkit-Token: " + other + "\r\n", Access::refused},
        {events + "X-Quiverkit-Token: " + token.substr(1) + "\r\n", Access::refused},
        {events + "X-Quiverkit-Token:\r\n", Access::refused},
        {events + shown + shown, Access::refused},
        {page + "X-Quiverkit-Token: " + other + "\r\n", Access::refused},
        {"GET / HTTP/1.1\r\n" + shown, Access::refused},
        {"GET / HTTP/1.1\r\nHost: localhost:8080\r\n" + shown, Access::refused},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + shown, Access::refused},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:80800\r\n" + shown, Access::refused},
        {page + host + shown, Access::refused},
        {page + "Origin: http://evil.example\r\n" + shown, Access::refused},
        {page + "Origin: null\r\n" + shown, Access::refused},
        {page + "Origin: http://127.0.0.1:8081\r\n" + shown, Access::refused},
        {page + "Origin: http://localhost:8080\r\n" + shown, Access::refused},
        {page + "Origin: http://127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8080\r\n" + shown,
         Access::refused},
        // A page on another port of 127.0.0.1 is of the same site.
        {events + "Sec-Fetch-Site: same-site\r\n" + shown, Access::refused},
        {page + "Sec-Fetch-Site: same-site\r\n", Access::refused},
        {page + "Sec-Fetch-Site: cross-site\r\n", Access::refused},
        {events + "Sec-Fetch-Site: none\r\nSec-Fetch-Site: none\r\n" + shown, Access::refused},
    };
    // Every case is judged against the same token, code and port 8080.
    for (const auto& c : cases)
        EXPECT_EQ(check_access(req(c.text), token, code, 8080), c.access) << c.text;
    // An empty expected token never matches an empty sent one, whether sent in the header or in
    // the cookie.
    EXPECT_EQ(check_access(req(events + "X-Quiverkit-Token:\r\n"), "", code, 8080),
              Access::refused);
    EXPECT_EQ(check_access(req(events + "Cookie: qvk_8080=\r\n"), "", code, 8080), Access::refused);
    // A spent code is none.
    EXPECT_EQ(check_access(req("GET /?code= HTTP/1.1\r\n" + host), token, "", 8080),
              Access::refused);
}

TEST(PageServerEvents, ScriptTextsOfTheThreeEvents) {
    // The raw string holds "C:\\x", which is the JSON escape for one backslash. The parsed
    // arguments form a JSON array of the call's arguments.
    const auto ev = event_of_script(R"(window.qvkDone({"ok": true, "path": "C:\\x"}, 2))");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->first, "qvkDone");
    EXPECT_EQ(ev->second, Json::parse(R"([{"ok": true, "path": "C:\\x"}, 2])"));
    // A call with no arguments gives an empty array, not a missing value.
    EXPECT_EQ(event_of_script("window.qvkPhase()")->second, Json::array());
    // These are refused: a name outside the accepted events, a missing "window." prefix, an
    // unclosed call, arguments that are not JSON, text after the call and brackets in the wrong
    // order.
    for (const char* bad : {"window.alert(1)", "qvkLog(\"x\")", "window.qvkLog(\"x\"",
                            "window.qvkLog(x)", "window.qvkLog(1)) + (2", "window.qvkLog]("})
        EXPECT_FALSE(event_of_script(bad)) << bad;
}

// ---- over real sockets ------------------------------------------------------

constexpr std::string_view NO_FRAMING =
    "Content-Security-Policy: frame-ancestors 'none'\r\nX-Frame-Options: DENY\r\n";

// This is a blocking loopback TCP client for the live tests. A failed connect is only recorded,
// and send() reports it as a test failure.
class Client {
public:
    explicit Client(std::uint16_t port) {
#if defined(_WIN32)
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
#endif
        s_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        // On failure the socket stays open until the destructor, and every send() then fails its
        // assertion.
        connected_ = ::connect(s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        // A test that fails must not hang on an answer that never comes.
#if defined(_WIN32)
        const DWORD limit = 15000;
#else
        // The 15-second receive limit makes a waiting recv return an error, which ends read_until
        // instead of hanging the test run.
        const timeval limit{15, 0};
#endif
        ::setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
                     sizeof limit);
    }
    ~Client() {
#if defined(_WIN32)
        ::closesocket(s_);
#else
        ::close(s_);
#endif
    }
    // ASSERT here only returns from send(), not from the test. The whole text must go out in one
    // call, and a short send counts as a failure.
    void send(const std::string& text) {
        ASSERT_TRUE(connected_);
        ASSERT_EQ(::send(s_, text.data(), static_cast<int>(text.size()), 0),
                  static_cast<int>(text.size()));
    }
    // True once the server has sent something (or closed) within `ms`.
    bool answered_within(int ms) {
#if defined(_WIN32)
        // The socket is also readable when the peer closes or resets it, so a bare close counts as
        // an answer.
        WSAPOLLFD p{s_, POLLRDNORM, 0};
        return ::WSAPoll(&p, 1, ms) > 0;
#else
        // poll returns the number of ready descriptors, so a timeout (0) or an error (-1) gives
        // false.
        pollfd p{s_, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
#endif
    }
    // Reads until `stop` appears (or the connection ends).
    std::string read_until(std::string_view stop = {}) {
        std::string got;
        char buf[4096];
        // With an empty stop it reads until the connection ends or the timeout hits. Otherwise it
        // returns once stop is found, possibly with bytes after it already read.
        while (stop.empty() || got.find(stop) == std::string::npos) {
            // A return of zero (an orderly close) or a negative one (an error or the receive
            // timeout) ends the read.
            const auto n = ::recv(s_, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

private:
#if defined(_WIN32)
    SOCKET s_;
#else
    int s_;
#endif
    bool connected_ = false;
};

// "HTTP/1.1 " is 9 characters, so characters 9 to 11 are the status code. Answers of 12 characters
// or fewer, such as the empty answer of a dropped connection, give 0.
int status_of(const std::string& answer) {
    return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

// This sends one request on a fresh connection and reads until the server closes it, since every
// answer carries Connection: close.
std::string exchange(std::uint16_t port, const std::string& text) {
    Client c(port);
    c.send(text);
    return c.read_until();
}

class PageServerLive : public ::testing::Test {
protected:
    // The order matters. index.html exists before the server starts, and the Host line needs the
    // port known only after start(). The token comes from spending the first start URL's code, so
    // every test begins with a session.
    void SetUp() override {
        // The temporary stream is flushed and closed at the end of this statement, before the
        // server can read the file.
        std::ofstream(tmp.path() / "index.html", std::ios::binary) << "<p>page</p>";
        server.start();
        host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
        token = token_of(first_load(server.start_url()));
        shown = std::string("X-Quiverkit-Token: ") + token + "\r\n";
    }

    // The answer to the start URL's load, as a browser sends it.
    std::string first_load(const std::string& url) {
        const std::string target = url.substr(url.find('/', 7));
        // "Sec-Fetch-Site: none" is what a browser sends for an address it was given directly,
        // which is the only case that first_load accepts.
        return exchange(server.port(),
                        "GET " + target + " HTTP/1.1\r\n" + host + "Sec-Fetch-Site: none\r\n\r\n");
    }
    // The token in the session cookie an answer sets ("" when none).
    std::string token_of(const std::string& answer) const {
        // The leading CR LF anchors the match at the start of a header line, so the name cannot
        // match inside another header.
        const std::string set = "\r\nSet-Cookie: qvk_" + std::to_string(server.port()) + "=";
        const auto at = answer.find(set);
        if (at == std::string::npos) return "";
        const auto start = at + set.size();
        // The value runs to the first ';', where the cookie attributes begin. With no ';', find
        // gives npos and substr simply takes the rest.
        return answer.substr(start, answer.find(';', start) - start);
    }

    // tmp is declared before server, so it is built first and destroyed after the server has
    // stopped using the folder.
    files::TempDir tmp;
    // The handler records each method it is given, in call order. The test then checks which calls
    // reached it at all.
    std::vector<std::string> methods;
    Server server{tmp.path(), [this](std::string_view method, const Json& args) {
                      methods.emplace_back(method);
                      // Empty arguments throw, so that the server's error answer (500 with an
                      // error body) can be observed.
                      if (args.empty()) throw RuntimeError("no arguments");
                      Json r = Json::object();
                      r["ok"] = true;
                      r["echo"] = args;
                      return r;
                  }};
    std::string host;
    std::string token;
    std::string shown;  // the token, as the page sends it
};

TEST_F(PageServerLive, FirstLoadPageCallAndRefusal) {
    const std::string url = server.start_url();
    const std::string prefix = "http://127.0.0.1:" + std::to_string(server.port()) + "/?code=";
    // rfind with position 0 only matches at the start, so this checks that the URL starts with the
    // prefix.
    ASSERT_EQ(url.rfind(prefix, 0), 0u);
    // The code is exactly 32 lowercase hex characters, and the 64-character token never appears in
    // the URL.
    EXPECT_EQ(url.size(), prefix.size() + 32);
    EXPECT_EQ(url.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos);
    EXPECT_EQ(url.find(token), std::string::npos);
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

    // The first load sets the token as a session cookie no script reads and
    // sends the browser on to the bare address; the code is spent.
    const std::string first = first_load(url);
    // This is the exact answer, byte for byte. The cookie is HttpOnly and SameSite=Strict, the
    // redirect goes to the bare "/", and the framing headers are present.
    EXPECT_EQ(first, "HTTP/1.1 303 See Other\r\nLocation: /\r\nSet-Cookie: qvk_" +
                         std::to_string(server.port()) + "=" + token +
                         "; Path=/; HttpOnly; SameSite=Strict\r\nContent-Length: 0\r\n"
                         "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n" +
                         std::string(NO_FRAMING) + "Connection: close\r\n\r\n");
    // Loading the same URL again is refused, because its code was spent by SetUp's load and by the
    // one above.
    EXPECT_EQ(status_of(first_load(url)), 403);
    // A window opened again has a code of its own, which takes the place
    // of one not spent yet; a made-up code or the old token form is none.
    const std::string unspent = server.start_url();
    const std::string again = server.start_url();
    EXPECT_NE(again, url);
    EXPECT_EQ(status_of(first_load(unspent)), 403);
    // A new code hands out the same session token, not a new one.
    EXPECT_EQ(token_of(first_load(again)), token);
    // A fresh code is issued and left pending, so that the made-up code below is refused for not
    // matching it.
    server.start_url();
    EXPECT_EQ(status_of(first_load(prefix + std::string(32, '0'))), 403);
    // Dropping the 5 characters "code=" from the prefix gives "/?token=<token>", the token form,
    // which is refused like any unknown query.
    EXPECT_EQ(status_of(first_load(prefix.substr(0, prefix.size() - 5) + "token=" + token)), 403);

    // The page's files hold no secret: they are served with the cookie,
    // which a reload sends, and without it.
    const std::string cookie =
        "Cookie: qvk_" + std::to_string(server.port()) + "=" + token + "\r\n";
    // The page is fetched once without a cookie and once with it; both must give the same file.
    for (const std::string& with : {std::string(), cookie}) {
        const std::string page =
            exchange(server.port(), "GET / HTTP/1.1\r\n" + host + with + "\r\n");
        EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n", 0),
                  0u);
        EXPECT_TRUE(page.ends_with("\r\n\r\n<p>page</p>"));
        EXPECT_EQ(page.find("Set-Cookie"), std::string::npos);
    }

    // A call with no credentials gets an exact 403 with an empty body, and never reaches the
    // handler.
    EXPECT_EQ(exchange(server.port(), "POST /call/pick_folder HTTP/1.1\r\n" + host +
                                          "Content-Length: 2\r\n\r\n[]"),
              "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n" + std::string(NO_FRAMING) +
                  "Connection: close\r\n\r\n");

    const std::string body = R"([{"a": "\u00e9"}])";
    const std::string call = exchange(
        server.port(), "POST /call/scan_components HTTP/1.1\r\n" + host + shown +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_TRUE(
        call.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"));
    EXPECT_TRUE(call.ends_with("\r\n\r\n{\"ok\": true, \"echo\": [{\"a\": \"\xC3\xA9\"}]}"))
        << call;
    // The cookie path is taken together with a matching Origin and same-origin, as a page script's
    // fetch would send them.
    const std::string by_cookie = exchange(
        server.port(), "POST /call/scan_components HTTP/1.1\r\n" + host + cookie +
                           "Origin: http://127.0.0.1:" + std::to_string(server.port()) +
                           "\r\nSec-Fetch-Site: same-origin\r\nContent-Length: 3\r\n\r\n[2]");
    EXPECT_TRUE(by_cookie.ends_with("\r\n\r\n{\"ok\": true, \"echo\": [2]}")) << by_cookie;
    // Empty arguments make the handler throw. The server answers 500 with the exception's text as
    // "error".
    const std::string failed = exchange(server.port(), "POST /call/build HTTP/1.1\r\n" + host +
                                                           shown + "Content-Length: 2\r\n\r\n[]");
    EXPECT_TRUE(failed.starts_with("HTTP/1.1 500 "));
    EXPECT_TRUE(failed.ends_with("{\"error\": \"no arguments\"}"));
    // An unknown bridge method gives 404, and the handler is not called.
    EXPECT_EQ(status_of(exchange(server.port(), "POST /call/bind HTTP/1.1\r\n" + host + shown +
                                                    "Content-Length: 3\r\n\r\n[1]")),
              404);
    // The refused call and the 404 are absent from this list; only the three accepted calls
    // reached the handler.
    EXPECT_EQ(methods, (std::vector<std::string>{"scan_components", "scan_components", "build"}));
}

TEST_F(PageServerLive, EventsWaitForThePage) {
    // No page yet: the first event waits a moment and fails, the next at once.
    const auto t0 = std::chrono::steady_clock::now();
    // With no page connected, the first event waits at least 4 seconds for one and then throws.
    // The next fails at once, in under 1 second.
    EXPECT_THROW(server.deliver("window.qvkLog(\"lost\")"), RuntimeError);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_THROW(server.deliver("window.qvkLog(\"lost\")"), RuntimeError);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(1));
    // A script that is not an accepted event is rejected as invalid data, not as a delivery
    // failure.
    EXPECT_THROW(server.deliver("window.alert(1)"), InvalidDataError);

    Client stream(server.port());
    stream.send("GET /events HTTP/1.1\r\n" + host + shown + "\r\n");
    // "retry: 500" followed by a blank line ends the stream's opening, so everything read after it
    // is event frames.
    EXPECT_NE(stream.read_until("retry: 500\n\n").find("Content-Type: text/event-stream"),
              std::string::npos);
    // This gives the server up to 200 × 10 ms = 2 s to register the stream as the page's.
    for (int i = 0; i < 200 && !server.page_connected(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(server.page_connected());

    // The lambda acknowledges an event by id, with ok true or false, and returns the server's
    // answer to that POST.
    const auto ack = [&](int id, bool ok) {
        const std::string body =
            "{\"id\": " + std::to_string(id) + ", \"ok\": " + (ok ? "true" : "false") + "}";
        return exchange(server.port(), "POST /ack HTTP/1.1\r\n" + host + shown +
                                           "Content-Length: " + std::to_string(body.size()) +
                                           "\r\n\r\n" + body);
    };
    // deliver blocks until the page acknowledges, so it runs on its own thread while this one
    // plays the page.
    auto sent = std::async(std::launch::async, [&] { server.deliver("window.qvkLog(\"a\\nb\")"); });
    const std::string frame = stream.read_until("\n\n");
    const auto id_at = frame.find("\"id\": ");
    ASSERT_NE(id_at, std::string::npos) << frame;
    // The offset of 6 is the length of "\"id\": ", so the number right after it is read.
    const int id = std::stoi(frame.substr(id_at + 6));
    // The newline inside the argument stays a JSON escape, so the whole event fits on one "data:"
    // line ending in a blank line.
    EXPECT_EQ(frame, "data: {\"id\": " + std::to_string(id) +
                         ", \"fn\": \"qvkLog\", \"args\": [\"a\\nb\"]}\n\n");
    // The event is not done before the page says so; a wrong answer counts
    // for nothing.
    EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // An acknowledgement for an unknown id still gets 204, but it does not complete the waiting
    // event.
    EXPECT_TRUE(ack(id + 5, true).starts_with("HTTP/1.1 204 "));
    EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    ack(id, true);
    // get() returns once deliver has seen its acknowledgement, and it rethrows anything deliver
    // threw.
    sent.get();

    // This next event is taken to carry the id after the one above, which is what the
    // acknowledgement below names.
    auto refused = std::async(std::launch::async, [&] { server.deliver("window.qvkDone({})"); });
    stream.read_until("\n\n");
    // An acknowledgement with ok false makes deliver throw RuntimeError.
    ack(id + 1, false);
    EXPECT_THROW(refused.get(), RuntimeError);
}

// A local program without the token holds every place it can get, each
// connection with half a head sent; every one of the window's requests is
// served all the same, and the half-sent ones are dropped without an
// answer. Time bounds only a hang here: a loaded machine (or wine) is slow.
TEST_F(PageServerLive, WindowIsServedWhileEveryPlaceIsHeldHalfSent) {
    // This head never ends, so each of these connections holds a place while the server waits for
    // the rest.
    const std::string half = "GET / HTTP/1.1\r\n" + host + "X-Slow: ";
    std::vector<std::unique_ptr<Client>> flood;
    // The flood opens eight more connections than there are waiting and serving places together.
    for (std::size_t i = 0; i < MAX_WAITING + MAX_CONNECTIONS + 8; ++i) {
        flood.push_back(std::make_unique<Client>(server.port()));
        flood.back()->send(half);
    }
    // The 30-second guard only bounds a hang: five plain page loads should take nowhere near that
    // long.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < 5; ++i) {
        const std::string page =
            exchange(server.port(), "GET / HTTP/1.1\r\n" + host + shown + "\r\n");
        EXPECT_EQ(status_of(page), 200) << page;
        // The flood goes on: each place it loses it takes again.
        flood.push_back(std::make_unique<Client>(server.port()));
        flood.back()->send(half);
    }
    EXPECT_LT(std::chrono::steady_clock::now(), guard);
    // A half-sent head has a short time to come whole; then it is dropped
    // without an answer (well before the client's own 15 s limit).
    const auto t0 = std::chrono::steady_clock::now();
    // An empty read means the server closed the connection without sending a byte.
    EXPECT_EQ(flood.back()->read_until(), "");
    // The 12-second bound stays under the client's 15-second receive limit, so a timeout is not
    // mistaken for a drop.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(12));
}

TEST_F(PageServerLive, EveryAnswerForbidsFraming) {
    // The event stream stays open for the whole test, so its head is read only up to the stream's
    // opening.
    Client stream(server.port());
    stream.send("GET /events HTTP/1.1\r\n" + host + shown + "\r\n");
    const std::string events = stream.read_until("retry: 500\n\n");
    // This covers one answer of each kind the server gives. "too large" sends a head with no end
    // at all, so only the size can trigger that answer.
    std::vector<std::pair<std::string, std::string>> answers = {
        {"events", events},
        {"first load", first_load(server.start_url())},
        {"page", exchange(server.port(), "GET / HTTP/1.1\r\n" + host + "\r\n")},
        {"refused", exchange(server.port(), "GET /events HTTP/1.1\r\n" + host + "\r\n")},
        {"missing",
         exchange(server.port(), "GET /missing.js HTTP/1.1\r\n" + host + shown + "\r\n")},
        {"bad", exchange(server.port(), "GET / HTTP/1.1\nHost: x\n\n\r\n\r\n")},
        {"too large", exchange(server.port(), "GET /" + std::string(MAX_HEAD, 'a') + " HTTP/1.1")},
        {"call", exchange(server.port(), "POST /call/build HTTP/1.1\r\n" + host + shown +
                                             "Content-Length: 3\r\n\r\n[1]")},
        {"failed call", exchange(server.port(), "POST /call/build HTTP/1.1\r\n" + host + shown +
                                                    "Content-Length: 2\r\n\r\n[]")},
        {"answer",
         exchange(server.port(), "POST /ack HTTP/1.1\r\n" + host + shown +
                                     "Content-Length: 21\r\n\r\n{\"id\": 9, \"ok\": true}")},
    };
    for (const auto& [what, answer] : answers) {
        // The +2 keeps the CR LF that ends the last header line, so the searches below, which need
        // CR LF on both sides, also match the last header.
        const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
        EXPECT_NE(head.find("\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"),
                  std::string::npos)
            << what << ": " << head;
        EXPECT_NE(head.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos)
            << what << ": " << head;
    }
}

// A link inside the web folder is served where it points inside the
// folder, and refused where it points out of it. (Windows: the program
// under wine, tests/desktop/win32_host_wine.sh.)
TEST_F(PageServerLive, LinksLeadNowhereOutsideTheWebFolder) {
    // The test is skipped where the system cannot create symbolic links.
    QVK_SKIP_WITHOUT_SYMLINKS();
    files::TempDir outside;
    std::ofstream(outside.path() / "secret.txt", std::ios::binary) << "secret";
    // A link to a file outside the folder, a link to a whole outside directory, and a relative
    // link to index.html inside the folder are created.
    fs::create_symlink(outside.path() / "secret.txt", tmp.path() / "leak.txt");
    fs::create_directory_symlink(outside.path(), tmp.path() / "out");
    fs::create_symlink("index.html", tmp.path() / "alias.html");
    const auto get = [&](const std::string& path) {
        return exchange(server.port(), "GET " + path + " HTTP/1.1\r\n" + host + shown + "\r\n");
    };
    // Links that lead outside give 404, the same answer as a missing file.
    EXPECT_EQ(status_of(get("/leak.txt")), 404);
    EXPECT_EQ(status_of(get("/out/secret.txt")), 404);
    const std::string alias = get("/alias.html");
    EXPECT_TRUE(alias.ends_with("\r\n\r\n<p>page</p>")) << alias;
}

// A local program's churning flood: `count` connections that each send a
// byte (or nothing) and, the moment the server closes one, open it again.
// It stops when it is dropped, after a minute, or after a million
// connections.
class ChurningFlood {
public:
    // thread_ is declared last, so it is initialised after the other members it reads. The
    // constructor waits up to 500 × 10 ms = 5 s for count connections to open.
    ChurningFlood(std::uint16_t port, std::size_t count, bool silent)
        : port_(port), count_(count), silent_(silent), thread_([this] { run(); }) {
        for (int i = 0; i < 500 && opened_.load() < count_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The stop flag is checked once per loop of about 20 ms, so join returns soon after, and run
    // closes its own sockets.
    ~ChurningFlood() {
        stop_.store(true);
        thread_.join();
    }
    // This counts every connection opened so far, reopened ones included, so it can exceed count.
    std::size_t opened() const { return opened_.load(); }

private:
#if defined(_WIN32)
    using Raw = SOCKET;
    static constexpr Raw NONE = INVALID_SOCKET;
    static void close_raw(Raw s) { ::closesocket(s); }
#else
    using Raw = int;
    static constexpr Raw NONE = -1;
    static void close_raw(Raw s) { ::close(s); }
#endif

    // A connection counts only once it has connected and, unless silent, sent its one byte. On any
    // failure the socket is closed and the slot stays empty.
    Raw open() {
        const Raw s = ::socket(AF_INET, SOCK_STREAM, 0);
        if (s == NONE) return NONE;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port_);
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            (!silent_ && ::send(s, "G", 1, 0) != 1)) {
            close_raw(s);
            return NONE;
        }
        opened_.fetch_add(1);
        return s;
    }

    // Each pass fills every empty slot, polls the open ones for up to 20 ms and reopens any
    // connection the server has closed.
    void run() {
        // One slot is kept per connection; NONE marks a slot that still has to be filled.
        std::vector<Raw> sockets(count_, NONE);
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        // The loop ends on stop, after a minute, or after a million connections opened.
        while (!stop_.load() && opened_.load() < 1000000 &&
               std::chrono::steady_clock::now() < end) {
            for (Raw& s : sockets)
                if (s == NONE) s = open();
            // at maps each poll entry back to the index of its socket, because empty slots are
            // left out of the poll.
            std::vector<std::size_t> at;
            for (std::size_t i = 0; i < sockets.size(); ++i)
                if (sockets[i] != NONE) at.push_back(i);
#if defined(_WIN32)
            std::vector<WSAPOLLFD> polls;
            for (const std::size_t i : at) polls.push_back(WSAPOLLFD{sockets[i], POLLRDNORM, 0});
            // WSAPoll is not called with an empty array, whereas POSIX poll with no descriptors
            // just waits out its 20 ms.
            if (!polls.empty()) ::WSAPoll(polls.data(), static_cast<ULONG>(polls.size()), 20);
#else
            std::vector<pollfd> polls;
            for (const std::size_t i : at) polls.push_back(pollfd{sockets[i], POLLIN, 0});
            ::poll(polls.data(), polls.size(), 20);
#endif
            for (std::size_t k = 0; k < at.size(); ++k) {
                // Only sockets with some event are read. Readable covers data, an orderly close
                // and an error.
                if (polls[k].revents == 0) continue;
                Raw& s = sockets[at[k]];
                char buf[512];
                // Data from the server leaves the connection held. A read of zero or an error
                // means it was closed, so it is replaced at once.
                if (::recv(s, buf, sizeof buf, 0) > 0) continue;
                close_raw(s);
                s = open();
            }
        }
        // Every socket still open is closed before the thread ends.
        for (const Raw s : sockets)
            if (s != NONE) close_raw(s);
    }

    std::uint16_t port_;
    std::size_t count_;
    bool silent_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> opened_{0};
    std::thread thread_;
};

// However many places such a flood holds, and however fast it takes each
// back, every one of the window's calls is served, also one that writes
// its request a while after it has connected.
TEST_F(PageServerLive, ChurningFloodCostsTheWindowNoCall) {
    // The call is complete and carries the token, so each window call should get 200.
    const std::string body = "[1]";
    const std::string call = "POST /call/scan_components HTTP/1.1\r\n" + host + shown +
                             "Content-Length: 3\r\n\r\n" + body;
    struct Case {
        std::size_t count;
        bool silent;
    };
    // The cases mix flood sizes below, around and well above typical limits, with silent and
    // one-byte connections.
    for (const Case c : {Case{64, false}, Case{100, false}, Case{257, true}, Case{1000, true},
                         Case{1000, false}, Case{2000, false}}) {
        // Each case gets a fresh flood, which is stopped and joined at the end of its loop
        // iteration.
        ChurningFlood flood(server.port(), c.count, c.silent);
        // The case is stopped if the flood could not open all of its connections within five
        // seconds.
        ASSERT_GE(flood.opened(), c.count);
        int served = 0;
        for (int i = 0; i < 20; ++i) {
            Client window(server.port());
            // The window waits 50 ms after connecting before writing, like a client that is slow
            // to send its request.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            window.send(call);
            served += status_of(window.read_until()) == 200;
        }
        // All 20 calls of each case must be answered 200.
        EXPECT_EQ(served, 20) << c.count << (c.silent ? " silent" : " one-byte") << " connections";
    }
}

// One bridge request more than there are threads for is answered 503 at
// once, never closed bare; those being served are answered as ever.
TEST_F(PageServerLive, BridgeRequestsBeyondTheThreadsGet503) {
    std::vector<std::unique_ptr<Client>> calls;
    // Eight more calls are opened than there are threads. Each stops after "[", one byte of its
    // three-byte body.
    for (std::size_t i = 0; i < MAX_CONNECTIONS + 8; ++i) {
        calls.push_back(std::make_unique<Client>(server.port()));
        // The body is not all there yet: each holds its thread.
        calls.back()->send("POST /call/scan_components HTTP/1.1\r\n" + host + shown +
                           "Content-Length: 3\r\n\r\n[");
    }
    std::vector<bool> answered(calls.size(), false);
    std::size_t early = 0;
    // Each round polls the first client for up to 100 ms and the rest without waiting. So at most
    // about 10 s pass before eight early answers are found.
    for (int round = 0; round < 100 && early < 8; ++round)
        for (std::size_t i = 0; i < calls.size(); ++i)
            if (!answered[i] && calls[i]->answered_within(i == 0 ? 100 : 0)) {
                answered[i] = true;
                ++early;
                // An early answer must be a 503 and not a bare close, which would read as status
                // 0.
                EXPECT_EQ(status_of(calls[i]->read_until()), 503);
            }
    // Exactly eight calls are answered early, one for each call beyond the threads.
    EXPECT_EQ(early, 8u);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (answered[i]) continue;
        // Sending "1]" completes the body as "[1]", the 3 bytes its Content-Length promised. Every
        // held call must then get 200.
        calls[i]->send("1]");
        EXPECT_EQ(status_of(calls[i]->read_until()), 200) << i;
    }
}

}  // namespace
}  // namespace qvk::page_server

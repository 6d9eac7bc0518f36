// The web windows' server, in this process, spoken to over loopback: what BOTCORE_WINDOWS takes,
// the routes and headers, the pixels of a frame, the event stream, keys, the token, and an
// address that cannot be served; then digitread with the web windows and no page at all.
#include "botcore/vision/web_server.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "botcore/vision/web_windows.h"
#include "files.h"
#include "process.h"
#include "raw_http.h"
#include "x_display.h"

namespace {

using botcore::WebAddress;
using botcore::WebServer;
using botcore::WindowsKind;
using raw_http::header_of;
using raw_http::round_trip;
using raw_http::status_of;

// Port 0 lets the kernel pick a free port, so tests run side by side without clashing and read the
// real one from port(). A function that returns a value cannot use ASSERT, so a failed start comes
// back as null and each caller has to check it before use.
std::unique_ptr<WebServer> serve(const std::string &host = "127.0.0.1") {
    std::string error;
    auto server = WebServer::start(WebAddress{host, 0}, &error);
    EXPECT_NE(server, nullptr) << error;
    return server;
}

// Extra headers go in the middle of the block, so each one passed in has to end with its own \r\n;
// without it, it would run into the Connection line.
std::string get(int port, const std::string &target, const std::string &headers = "") {
    return round_trip(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                                "Connection: close\r\n\r\n");
}

// The length is counted from the body as given, so an empty body, one with a line break and one of
// 100000 bytes all reach the server as whole, well-formed requests. As in get(), extra headers
// bring their own \r\n.
std::string post_key(int port, const std::string &body, const std::string &headers = "") {
    return round_trip(
        port, "POST /key HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                  "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body);
}

// The first blank line ends the headers, so a later \r\n\r\n within binary data such as a PNG does
// no harm. An answer without a blank line gives an empty body.
std::string body_of(const std::string &answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

TEST(WindowsSetting, NamesTheScreenOrThePageAndRefusesTheRest) {
    // For a value expected to be invalid, host and port are placeholders and are not compared.
    struct Case {
        const char *value;
        WindowsKind kind;
        const char *host;
        int port;
    };
    const Case cases[] = {
        {nullptr, WindowsKind::screen, "127.0.0.1", 8080},
        {"", WindowsKind::screen, "127.0.0.1", 8080},
        {"screen", WindowsKind::screen, "127.0.0.1", 8080},
        {"web", WindowsKind::web, "127.0.0.1", 8080},
        {"web:9000", WindowsKind::web, "127.0.0.1", 9000},
        {"web:0", WindowsKind::web, "127.0.0.1", 0},
        {"web:0.0.0.0:8081", WindowsKind::web, "0.0.0.0", 8081},
        {"web:robot.local:80", WindowsKind::web, "robot.local", 80},
        {"web:[::1]:8080", WindowsKind::web, "::1", 8080},
        {"web:[fe80::1%eth0]:8080", WindowsKind::web, "fe80::1%eth0", 8080},
        {"web:65536", WindowsKind::invalid, "", 0},
        {"web:-1", WindowsKind::invalid, "", 0},
        {"web:", WindowsKind::invalid, "", 0},
        {"web::8080", WindowsKind::invalid, "", 0},
        {"web:::1:8080", WindowsKind::invalid, "", 0},
        {"web:[127.0.0.1]:8080", WindowsKind::invalid, "", 0},
        {"web:a/b:8080", WindowsKind::invalid, "", 0},
        {"web:host:80x", WindowsKind::invalid, "", 0},
        {"webb", WindowsKind::invalid, "", 0},
        {"x11", WindowsKind::invalid, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
        // Both are new for each case, so a host or message left by the case before cannot make
        // this one pass.
        WebAddress address;
        std::string error;
        EXPECT_EQ(botcore::parse_windows_setting(c.value, &address, &error), c.kind);
        if (c.kind == WindowsKind::invalid) {
            EXPECT_NE(error.find("BOTCORE_WINDOWS="), std::string::npos);
            EXPECT_EQ(error.find('\n'), std::string::npos);
        } else {
            EXPECT_EQ(address.host, c.host);
            EXPECT_EQ(address.port, c.port);
        }
    }
}

TEST(WebServer, ServesItsOwnRoutesAloneEachWithNoStoreAndAStrictPolicy) {
    auto server = serve();
    ASSERT_NE(server, nullptr);
    // Exactly one window is open, so w=0 is the only frame that exists and w=1 is already out of
    // range.
    server->show("Input image", cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)));
    const int port = server->port();
    struct Case {
        std::string request;
        int status;
        const char *type;
    };
    // This ends the header block. A case with more headers puts them before it, and what follows
    // it is the body, as with the three bytes "abc" sent to /key.
    const std::string close = "Host: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // A null type means that Content-Type is not checked. The w of twenty nines is larger than 64
    // bits can hold (about 1.8e19), so a number that overflows has to end as 404 and not wrap
    // round to a window that exists.
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\n" + close, 200, "text/html; charset=utf-8"},
        {"GET /page.js HTTP/1.1\r\n" + close, 200, "text/javascript; charset=utf-8"},
        {"GET /page.css HTTP/1.1\r\n" + close, 200, "text/css; charset=utf-8"},
        {"GET /frame?w=0 HTTP/1.1\r\n" + close, 200, "image/png"},
        {"GET /frame?w=1 HTTP/1.1\r\n" + close, 404, nullptr},
        {"GET /frame?w=-1 HTTP/1.1\r\n" + close, 404, nullptr},
        {"GET /frame?w=99999999999999999999 HTTP/1.1\r\n" + close, 404, nullptr},
        {"GET /frame HTTP/1.1\r\n" + close, 404, nullptr},
        // Nothing from disk, whatever the path says.
        {"GET /etc/passwd HTTP/1.1\r\n" + close, 404, nullptr},
        {"GET /../../../../etc/passwd HTTP/1.1\r\n" + close, 404, nullptr},
        {"GET /page.js/../../etc/passwd HTTP/1.1\r\n" + close, 404, nullptr},
        {"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n" + close, 404, nullptr},
        {"GET /index.html HTTP/1.1\r\n" + close, 404, nullptr},
        {"GET //page.js HTTP/1.1\r\n" + close, 404, nullptr},
        {"PUT / HTTP/1.1\r\nContent-Length: 0\r\n" + close, 404, nullptr},
        {"POST /key HTTP/1.1\r\nContent-Length: 3\r\n" + close + "abc", 400, nullptr},
        // A page of another site that had its name point here.
        {"GET / HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n", 403, nullptr},
        {"GET /frame?w=0 HTTP/1.1\r\nHost: evil.example:8080\r\nConnection: close\r\n\r\n", 403,
         nullptr},
        // Malformed.
        {"GARBAGE\r\n\r\n", 400, nullptr},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 400,
         nullptr},
    };
    for (const Case &c : cases) {
        // The label is cut short, because one request carries a header of 20000 bytes.
        SCOPED_TRACE(c.request.substr(0, 60));
        const std::string answer = round_trip(port, c.request);
        // Only the malformed cases may go unanswered; for every other status a missing answer is a
        // failure.
        if (c.status == 400 && status_of(answer) == 0) continue;  // closed without a word
        EXPECT_EQ(status_of(answer), c.status) << answer.substr(0, 300);
        // These headers are required on refusals as well as on good answers, so a new error path
        // in the server has to set them too.
        EXPECT_EQ(header_of(answer, "Cache-Control"), "no-store");
        const std::string policy = header_of(answer, "Content-Security-Policy");
        // Position 0 means that the policy starts with this directive: whatever is not allowed by
        // name after it is forbidden. The next check rules out sources such as 'unsafe-inline',
        // which would let script text in the page run.
        EXPECT_EQ(policy.find("default-src 'none'"), 0u) << policy;
        EXPECT_EQ(policy.find("unsafe"), std::string::npos);
        EXPECT_EQ(header_of(answer, "X-Content-Type-Options"), "nosniff");
        if (c.type != nullptr) {
            EXPECT_EQ(header_of(answer, "Content-Type"), c.type);
        }
        // The first line of /etc/passwd normally starts with "root:", so this would show the
        // file's content under any status.
        EXPECT_EQ(answer.find("root:"), std::string::npos);
    }
    // The page names no other site and runs no script of its own text.
    const std::string page = body_of(get(port, "/"));
    // This is a plain text search, so even a harmless http-equiv attribute or an XML namespace
    // added to the page would fail here.
    EXPECT_EQ(page.find("http"), std::string::npos);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    // The closing quote directly after the path shows that no token is added when the server has
    // none.
    EXPECT_NE(page.find("<script src=\"/page.js\""), std::string::npos);
}

// The PNG of a window is what a screen's window shows of the image: 8-bit grey and BGR as they
// are, BGRA without its alpha, 16-bit divided by 256, floating point multiplied by 255.
TEST(WebServer, AFrameIsThePixelsAScreenWindowShows) {
    auto server = serve();
    ASSERT_NE(server, nullptr);
    cv::Mat grey(3, 5, CV_8UC1), bgr(3, 5, CV_8UC3), bgra(3, 5, CV_8UC4), deep(3, 5, CV_16UC1),
        real(3, 5, CV_32FC3);
    // The upper bound of randu is exclusive: 256 gives bytes from 0 to 255, and 65536 below gives
    // the whole 16-bit range.
    cv::randu(grey, 0, 256);
    cv::randu(bgr, 0, 256);
    cv::randu(bgra, 0, 256);
    cv::randu(deep, 0, 65536);
    // Values stay below 1, so multiplying by 255 stays within a byte and no pixel depends on
    // clipping.
    cv::randu(real, 0.0f, 1.0f);
    // A cv::Mat copy shares its pixels, and bgr is blackened further down. Only a clone keeps what
    // was shown.
    const cv::Mat bgr_before = bgr.clone();
    cv::Mat bgra_shown(3, 5, CV_8UC3), deep_shown, real_shown;
    // Pairs of source and target channel: 0 to 0, 1 to 1, 2 to 2. Channel 3, the alpha, is in no
    // pair and so is dropped. mixChannels does not allocate its target, which is why bgra_shown
    // has a size and type already, unlike the two filled by convertTo.
    const int from_to[] = {0, 0, 1, 1, 2, 2};
    cv::mixChannels(&bgra, 1, &bgra_shown, 1, from_to, 3);
    // convertTo rounds to the nearest value and clips: 1000 / 256 = 3.9 becomes 4, and 65535 / 256
    // = 255.996 rounds to 256 and is clipped to 255. The server has to round in the same way,
    // since the comparison below allows no difference.
    deep.convertTo(deep_shown, CV_8U, 1.0 / 256);
    real.convertTo(real_shown, CV_8U, 255.0);
    // The order counts: windows are numbered as they are first shown, so the index in this array
    // is also the w of the frame request.
    const struct {
        const char *title;
        cv::Mat image;
        cv::Mat shown;
    } cases[] = {{"grey", grey, grey},
                 {"bgr", bgr, bgr_before},
                 {"bgra", bgra, bgra_shown},
                 {"deep", deep, deep_shown},
                 {"real", real, real_shown}};
    for (const auto &c : cases) server->show(c.title, c.image);
    // What the program does to its image after showing it is not shown.
    bgr.setTo(cv::Scalar(0, 0, 0));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].title);
        const std::string png = body_of(get(server->port(), "/frame?w=" + std::to_string(i)));
        // Without IMREAD_UNCHANGED the decoder would turn a grey PNG into three channels, and the
        // type check could not tell what the server really sent.
        const cv::Mat decoded =
            cv::imdecode(std::vector<uchar>(png.begin(), png.end()), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(decoded.empty());
        // Type and size stop the test when they differ, because absdiff throws on images that do
        // not match.
        ASSERT_EQ(decoded.type(), cases[i].shown.type());
        ASSERT_EQ(decoded.size(), cases[i].shown.size());
        cv::Mat difference;
        cv::absdiff(decoded, cases[i].shown, difference);
        // countNonZero takes one channel only, so the channels are laid side by side first: 3x5
        // BGR becomes 3x15.
        EXPECT_EQ(cv::countNonZero(difference.reshape(1)), 0);
    }
}

// The newest events message on a stream, parsed; null when none came within `quiet_s`.
class EventStream {
  public:
    // No "Connection: close" here: the connection stays open for as long as the object lives, and
    // the server counts it as a viewer.
    EventStream(int port, const std::string &target = "/events") {
        fd_ = raw_http::connect_to("127.0.0.1", port);
        raw_http::send_all(fd_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    // Closing the descriptor is how a page leaves; the test of the page limit relies on it.
    ~EventStream() {
        if (fd_ >= 0) close(fd_);
    }
    // The object owns its descriptor. A copy would close the same number a second time, perhaps
    // after it had been given to another connection.
    EventStream(const EventStream &) = delete;
    EventStream &operator=(const EventStream &) = delete;

    // The messages that came until `done` holds for the last one, or nothing more came for 5 s.
    nlohmann::json until(const std::function<bool(const nlohmann::json &)> &done) {
        for (;;) {
            size_t at;
            // A message is the text between "data: " and the end of its line. In "data: {}\n" at
            // is 0 and end is 8, so the JSON is the 2 characters from position 6.
            while ((at = text_.find("data: ")) != std::string::npos) {
                const size_t end = text_.find('\n', at);
                // A message that has only partly arrived stays in text_ until the rest is
                // received.
                if (end == std::string::npos) break;
                // With exceptions turned off, text that is no JSON gives a discarded value, which
                // is skipped below without being passed to done.
                last_ = nlohmann::json::parse(text_.substr(at + 6, end - at - 6), nullptr, false);
                // Erasing from the start also removes what stood before the message, such as the
                // response headers.
                text_.erase(0, end + 1);
                // Messages behind the one that matched stay in text_, so the next call goes on
                // from there and misses no state in between.
                if (!last_.is_discarded() && done(last_)) return last_;
            }
            const std::string more = raw_http::receive(fd_, 5, 1);
            // Nothing received, whether the stream was quiet or has ended, gives a JSON null,
            // which callers test with is_null().
            if (more.empty()) return nullptr;
            text_ += more;
        }
    }
    // The text not yet consumed. When the server refused the stream, no "data: " line was found
    // and the whole answer is still here, which makes it useful in a failure message.
    const std::string &head() const { return text_; }

  private:
    int fd_ = -1;
    std::string text_;
    nlohmann::json last_;
};

TEST(WebServer, TheEventStreamNamesEveryWindowInTheOrderOpenedAndTheWait) {
    auto server = serve();
    ASSERT_NE(server, nullptr);
    const cv::Mat image(2, 2, CV_8UC1, cv::Scalar(7));
    // Names as a program may give them: quotes, a line break, bytes that are no UTF-8.
    const std::vector<std::string> names = {"Input image", "say \"cheese\"",   "two\nlines",
                                            "b\xff\xfe",   "\xe2\x82\xac uro", "</script>"};
    for (const auto &name : names) server->show(name, image);
    // Showing a known name again must update its window, not open a seventh or move it to the end:
    // its seq becomes 2 while the others stay at 1.
    server->show(names[0], image);
    EventStream events(server->port());
    const auto state =
        events.until([](const nlohmann::json &s) { return s["windows"].size() == 6; });
    ASSERT_FALSE(state.is_null()) << events.head();
    std::vector<std::string> seen;
    for (const auto &window : state["windows"]) seen.push_back(window["name"]);
    // JSON has to be valid UTF-8, so the bytes ff and fe each arrive as the replacement character
    // U+FFFD, which is ef bf bd.
    const std::vector<std::string> expected = {"Input image",      "say \"cheese\"",
                                               "two\nlines",       "b\xef\xbf\xbd\xef\xbf\xbd",
                                               "\xe2\x82\xac uro", "</script>"};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(state["windows"][0]["seq"], 2);
    EXPECT_EQ(state["windows"][1]["seq"], 1);
    EXPECT_EQ(state["waiting"], false);
    EXPECT_EQ(server->viewers(), 1);

    // A wait without a limit is announced, and its end too.
    std::thread program([&] { server->wait_key(0); });
    EXPECT_FALSE(
        events.until([](const nlohmann::json &s) { return s["waiting"] == true; }).is_null());
    EXPECT_EQ(status_of(post_key(server->port(), "32")), 204);
    program.join();
    // The stream is read on from the message that said true, so the earlier false from before the
    // wait cannot satisfy this.
    EXPECT_FALSE(
        events.until([](const nlohmann::json &s) { return s["waiting"] == false; }).is_null());
}

TEST(WebServer, AKeyAnswersTheWaitWithItsCodeAndWhatIsNoKeyIsRefused) {
    auto server = serve();
    ASSERT_NE(server, nullptr);
    const int port = server->port();
    // 1114112 is 0x110000, one above the last Unicode code point. Spaces and line breaks around a
    // good number are refused too, so the server may not trim. The last body is refused for its
    // size, hence 413 and not 400.
    const struct {
        std::string body;
        int status;
    } refused[] = {{"", 400},
                   {"0", 400},
                   {"-1", 400},
                   {"abc", 400},
                   {"32 ", 400},
                   {"32\n", 400},
                   {" 32", 400},
                   {"1114112", 400},
                   {"99999999", 400},
                   {"0x20", 400},
                   {"3.5", 400},
                   {"{\"key\":32}", 400},
                   {std::string(100000, '1'), 413}};
    for (const auto &c : refused) {
        SCOPED_TRACE(c.body.substr(0, 20));
        const std::string answer = post_key(port, c.body);
        EXPECT_EQ(status_of(answer), c.status) << answer.substr(0, 200);
    }
    // None of them reached the program.
    EXPECT_EQ(server->wait_key(50), -1);

    // The codes go up to 0x10ffff, the highest accepted. The delay lets the wait begin first, so
    // this covers a key that arrives during a wait. The thread holds code by reference and is
    // joined before the loop moves on.
    for (const int code : {32, 13, 27, 97, 0x20ac, 0x10ffff}) {
        std::thread later([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(status_of(post_key(port, std::to_string(code))), 204);
        });
        EXPECT_EQ(server->wait_key(0), code);
        later.join();
    }
    // A key that came just before the wait counts for it; one long before does not.
    EXPECT_EQ(status_of(post_key(port, "65")), 204);
    EXPECT_EQ(server->wait_key(100), 65);
    EXPECT_EQ(status_of(post_key(port, "66")), 204);
    // The margin of 250 ms puts the key clearly past the time for which it is held, so a slow
    // timer does not decide the result.
    std::this_thread::sleep_for(std::chrono::milliseconds(WebServer::kKeyHoldMs + 250));
    EXPECT_EQ(server->wait_key(100), -1);
}

TEST(WebServer, AKeyFromAnotherSitesPageIsRefused) {
    auto server = serve();
    ASSERT_NE(server, nullptr);
    const int port = server->port();
    // The key itself is a good one, so only the Origin header can be the reason for the refusal.
    EXPECT_EQ(status_of(post_key(port, "32", "Origin: http://evil.example\r\n")), 403);
    // Browsers send "null" for pages without an origin of their own, such as a sandboxed frame; it
    // must not count as a missing header.
    EXPECT_EQ(status_of(post_key(port, "32", "Origin: null\r\n")), 403);
    EXPECT_EQ(server->wait_key(50), -1);
    // This origin names the same host as the Host header that post_key() sends, both without a
    // port.
    EXPECT_EQ(status_of(post_key(port, "32", "Origin: http://127.0.0.1\r\n")), 204);
    EXPECT_EQ(server->wait_key(50), 32);
}

TEST(WebServer, ATokenIsNeededEverywhereButAtTheDefaultLoopbackAddresses) {
    // Host names ignore case, so LocalHost counts as localhost.
    for (const char *host : {"127.0.0.1", "::1", "localhost", "LocalHost"}) {
        EXPECT_FALSE(botcore::needs_token(host)) << host;
    }
    for (const char *host : {"127.0.0.2", "0.0.0.0", "::", "192.168.1.20", "robot.local"}) {
        EXPECT_TRUE(botcore::needs_token(host)) << host;
    }
    auto plain = serve("127.0.0.1");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->token(), "");
    EXPECT_EQ(plain->url(), "http://127.0.0.1:" + std::to_string(plain->port()) + "/");

    auto first = serve("127.0.0.2"), second = serve("127.0.0.2");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // regex_match has to cover the whole string, so this means exactly 32 lowercase hex digits.
    EXPECT_TRUE(std::regex_match(first->token(), std::regex("[0-9a-f]{32}")));
    EXPECT_NE(first->token(), second->token());
    EXPECT_EQ(first->url(),
              "http://127.0.0.2:" + std::to_string(first->port()) + "/?token=" + first->token());
    const int port = first->port();
    // get() does not fit here: both the connection and the Host header have to name 127.0.0.2.
    auto on = [&](const std::string &target) {
        return status_of(round_trip(port,
                                    "GET " + target +
                                        " HTTP/1.1\r\nHost: 127.0.0.2\r\nConnection: "
                                        "close\r\n\r\n",
                                    3, "127.0.0.2"));
    };
    EXPECT_EQ(on("/"), 403);
    EXPECT_EQ(on("/?token="), 403);
    // A token is good for its own server only, even for one at the same address.
    EXPECT_EQ(on("/?token=" + second->token()), 403);
    // One digit short and, below, one digit too many: a comparison of just the common part would
    // accept either.
    EXPECT_EQ(on("/?token=" + first->token().substr(0, 31)), 403);
    EXPECT_EQ(on("/?token=" + first->token() + "0"), 403);
    EXPECT_EQ(on("/?token=" + first->token()), 200);
    EXPECT_EQ(on("/page.js?token=" + first->token()), 200);
    // The page asks for its script and style with the token.
    const std::string page = body_of(round_trip(
        port, "GET /?token=" + first->token() + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        3, "127.0.0.2"));
    // The request gave "Host: x", a name the server does not know, so with the right token the
    // page is served under any such name.
    EXPECT_NE(page.find("/page.js?token=" + first->token()), std::string::npos);
}

TEST(WebServer, AnAddressThatCannotBeServedIsOneLine) {
    auto taken = serve();
    ASSERT_NE(taken, nullptr);
    struct Case {
        WebAddress address;
        const char *says;
    };
    // The first case needs the server above to stay alive, since it holds the port. Names under
    // .invalid are reserved and do not resolve; there only a loose part of the message is
    // compared, not the resolver's own words.
    const Case cases[] = {
        {{"127.0.0.1", taken->port()}, "Address already in use"},
        // TEST-NET-1: no address of this machine; binding it sends nothing anywhere.
        {{"192.0.2.1", 8080}, "Cannot assign requested address"},
        {{"no-such-host.invalid", 8080}, "cannot be"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address.host);
        std::string error;
        EXPECT_EQ(WebServer::start(c.address, &error), nullptr);
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        // The message has to name the host that failed and stay on one line, since the program
        // prints it as its only notice.
        EXPECT_NE(error.find(c.address.host), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST(WebServer, PagesBeyondTheLimitAreRefusedAndAPageThatLeftMakesRoom) {
    auto server = serve();
    ASSERT_NE(server, nullptr);
    // EventStream can be neither copied nor moved, so the vector holds pointers.
    std::vector<std::unique_ptr<EventStream>> pages;
    for (int i = 0; i < 8; ++i) {
        pages.push_back(std::make_unique<EventStream>(server->port()));
        // Waiting for the first message makes sure that the server has taken this page in before
        // the next one connects. Otherwise the ninth could arrive before the eighth was counted.
        ASSERT_FALSE(pages.back()->until([](const nlohmann::json &) { return true; }).is_null());
    }
    EXPECT_EQ(status_of(get(server->port(), "/events")), 503);
    pages.pop_back();
    // The page that left is noticed at the next message to it.
    x_display::wait_until(
        [&] {
            // Each round shows a frame to cause a message, because without one the server would
            // not find out that the page is gone. If the count does not fall in time, the stream
            // opened below gets no message and the test fails there.
            server->show("w", cv::Mat(1, 1, CV_8UC1));
            return server->viewers() < 8;
        },
        10);
    EventStream another(server->port());
    EXPECT_FALSE(another.until([](const nlohmann::json &) { return true; }).is_null());
}

// digitread with the web windows and no page open: it waits for a key as at a screen, says once
// where, goes on at a key from the page and ends at Ctrl-C.
TEST(WebWindowsProgram, WithoutAPageDigitreadWaitsForAKeyAndSaysWhere) {
    testing_support::TempDir dir;
    std::filesystem::create_directory(dir.file("img"));
    cv::Mat sign(240, 320, CV_8UC3, cv::Scalar(255, 255, 255));
    ASSERT_TRUE(cv::imwrite(dir.file("sign.png"), sign));
    std::ofstream(dir.file("input")) << "30\n";
    x_display::Child program(
        testing_support::command_for(testing_support::program_path("digitread")),
        {"HOME=" + dir.path(), "PATH=/usr/bin:/bin", "BOTCORE_WINDOWS=web:127.0.0.1:0",
         "BOTCORE_CAMERA_IMAGE=" + dir.file("sign.png")},
        dir.file("input"), dir.file("out"), dir.file("err"), dir.path());
    // The line break is part of the pattern: the file is read while the program writes it, and
    // without it a port written halfway, 41 of 41234, would be taken as complete.
    const std::regex said("at http://127\\.0\\.0\\.1:([0-9]+)/\n");
    // The match points into err and does not copy it, so the port has to be taken out before err
    // is read anew further down.
    std::smatch match;
    std::string err;
    ASSERT_TRUE(x_display::wait_until(
        [&] {
            err = testing_support::read_file(dir.file("err"));
            return err.find("waiting for a key in the page") != std::string::npos &&
                   std::regex_search(err, match, said);
        },
        30))
        << err;
    const int port = std::stoi(match[1]);
    // Half a second with neither a page nor a key: the program must still be waiting, not give up
    // because nobody is watching.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int status = 0;
    EXPECT_FALSE(program.ended(status)) << status;

    EventStream events(port);
    EXPECT_EQ(status_of(post_key(port, "32")), 204);
    // More windows appear only if the program went on after the key.
    EXPECT_FALSE(
        events.until([](const nlohmann::json &s) { return s["windows"].size() >= 2; }).is_null());
    // Ctrl-C in the terminal.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Checked just before the signal, so that the exit status below is the result of SIGINT and
    // not of an earlier end.
    ASSERT_FALSE(program.ended(status));
    kill(program.pid(), SIGINT);
    EXPECT_TRUE(x_display::wait_until([&] { return program.ended(status); }, 10));
    // 128 plus the signal number is the shell's convention, 130 for SIGINT.
    EXPECT_EQ(status, 128 + SIGINT);
    err = testing_support::read_file(dir.file("err"));
    // The first and the last occurrence are the same, so the text appears once; that it appears at
    // all was established above.
    EXPECT_EQ(err.find("waiting for a key"), err.rfind("waiting for a key")) << err;
}

// A port that is taken, or a setting that names no page: one line, and the program goes on
// without windows, as where none can be shown.
TEST(WebWindowsProgram, WhenThePageCannotBeServedTheProgramGoesOnWithoutWindows) {
    auto taken = serve();
    ASSERT_NE(taken, nullptr);
    // The first two settings are well formed and fail only when the address is bound; the third
    // fails when it is read, as 70000 is above the highest port.
    const struct {
        std::string setting;
        const char *says;
    } cases[] = {
        {"web:127.0.0.1:" + std::to_string(taken->port()), "Address already in use"},
        {"web:192.0.2.1:8080", "Cannot assign requested address"},
        {"web:127.0.0.1:70000", "BOTCORE_WINDOWS=web:127.0.0.1:70000 is none of"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting);
        // Each case runs in a directory of its own, so no output of one run is there for the next.
        testing_support::TempDir dir;
        std::filesystem::create_directory(dir.file("img"));
        ASSERT_TRUE(cv::imwrite(dir.file("sign.png"),
                                cv::Mat(240, 320, CV_8UC3, cv::Scalar(255, 255, 255))));
        testing_support::ProcessOptions options;
        options.input = "30\n";
        options.cwd = dir.path();
        options.env = {{"BOTCORE_WINDOWS", c.setting},
                       {"BOTCORE_CAMERA_IMAGE", dir.file("sign.png")}};
        options.timeout_s = 30;
        const auto result =
            testing_support::run_process(testing_support::program_path("digitread"), options);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        const auto lines = testing_support::lines_of(result.err);
        // ASSERT, because lines[0] is read next. Exactly one line also means that the program does
        // not repeat the notice for each window it would have shown.
        ASSERT_EQ(lines.size(), 1u) << result.err;
        EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("no window is shown"), std::string::npos) << lines[0];
        // Through to the end without a key: a blank sign has no number.
        EXPECT_EQ(testing_support::lines_of(result.out).back(), "number[0] = -1") << result.out;
    }
}

}  // namespace

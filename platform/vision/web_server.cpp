// The web page of the windows, on cpp-httplib (web_server.h).
#include "botcore/vision/web_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <thread>
#include <vector>

#include "web_page.h"

namespace botcore {
namespace {

using Clock = std::chrono::steady_clock;

// Connections are served by this many threads. An open page holds one for its event stream and
// at most one or two more for frames and keys while it loads them; a few more are left for
// whatever else connects.
constexpr size_t kThreads = 24;
// Event streams open at once; the next page is refused (503) so that threads stay for frames.
constexpr int kMaxViewers = 8;
// Connections accepted but not yet served. Beyond them the server stops accepting, so that the
// rest wait in the kernel's backlog instead of taking the program's file descriptors.
constexpr size_t kMaxQueued = 32;
// A request must come within this after the connection opens (or the one before it ends); a
// page that stops reading a response is dropped after kWriteTimeoutS of not taking any of it.
constexpr int kReadTimeoutS = 5;
constexpr int kWriteTimeoutS = 2;
constexpr int kKeepAliveS = 2;
// An event stream without news gets a comment this often, which also finds a page that is gone.
constexpr auto kEventKeepAlive = std::chrono::seconds(10);
// A key is a small decimal number; a frame number or window number is at most this long.
constexpr size_t kMaxBody = 16;

// A pool that accepts at most kMaxQueued connections beyond those its threads serve: the
// listening thread waits for room, and the connections after that wait in the backlog.
class BoundedPool : public httplib::TaskQueue {
  public:
    explicit BoundedPool(size_t threads) {
        for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    }
    ~BoundedPool() override = default;

    // void up to cpp-httplib 0.14 (Debian 12), bool since: false has the server close the
    // connection.
    using Enqueued =
        decltype(std::declval<httplib::TaskQueue &>().enqueue(std::function<void()>()));
    Enqueued enqueue(std::function<void()> job) override {
        return static_cast<Enqueued>(add(std::move(job)));
    }

    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            shutdown_ = true;
        }
        work_came_.notify_all();
        room_came_.notify_all();
        for (std::thread &thread : threads_) thread.join();
    }

  private:
    bool add(std::function<void()> job) {
        std::unique_lock<std::mutex> lock(mutex_);
        room_came_.wait(lock, [this] { return jobs_.size() < kMaxQueued || shutdown_; });
        if (shutdown_) return false;
        jobs_.push_back(std::move(job));
        lock.unlock();
        work_came_.notify_one();
        return true;
    }

    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                work_came_.wait(lock, [this] { return !jobs_.empty() || shutdown_; });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            room_came_.notify_one();
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_came_;
    std::condition_variable room_came_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool shutdown_ = false;
};

std::string random_token() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";
        got += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char byte : bytes) {
        token += digits[byte >> 4];
        token += digits[byte & 15];
    }
    return token;
}

// Compares in a time that does not depend on where the first difference is.
bool same_token(const std::string &given, const std::string &expected) {
    if (given.size() != expected.size()) return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < given.size(); ++i) {
        difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    }
    return difference == 0;
}

// The host part of a Host header: "[::1]:8080" is "::1", "localhost:8080" is "localhost".
std::string host_of(const std::string &header) {
    if (!header.empty() && header[0] == '[') {
        const size_t end = header.find(']');
        return end == std::string::npos ? header : header.substr(1, end - 1);
    }
    const size_t colon = header.find(':');
    return colon == std::string::npos ? header : header.substr(0, colon);
}

// A JSON string of `text`; bytes that are not UTF-8 become U+FFFD, so that the page can always
// parse what it gets whatever a window is called.
void append_json_string(std::string *out, const std::string &text) {
    *out += '"';
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (byte == '"' || byte == '\\') {
                *out += '\\';
                *out += static_cast<char>(byte);
            } else if (byte < 0x20 || byte == 0x7f) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                *out += escaped;
            } else {
                *out += static_cast<char>(byte);
            }
            ++i;
            continue;
        }
        size_t length = byte >= 0xf0 && byte <= 0xf4 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc2 ? 2 : 0;
        if (byte >= 0xf5) length = 0;
        bool valid = length > 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
        }
        if (valid && length >= 3) {
            // No overlong forms, no surrogates, nothing beyond U+10FFFF.
            const auto second = static_cast<unsigned char>(text[i + 1]);
            if (byte == 0xe0 && second < 0xa0) valid = false;
            if (byte == 0xed && second >= 0xa0) valid = false;
            if (byte == 0xf0 && second < 0x90) valid = false;
            if (byte == 0xf4 && second >= 0x90) valid = false;
        }
        if (valid) {
            out->append(text, i, length);
            i += length;
        } else {
            *out += "\xef\xbf\xbd";
            ++i;
        }
    }
    *out += '"';
}

// What a screen's window shows of `image`, as 8-bit grey or BGR, always in a buffer of its own:
// 16-bit values are divided by 256, floating-point ones multiplied by 255, as OpenCV's windows
// do; the alpha of BGRA is left out.
cv::Mat displayable(const cv::Mat &image) {
    cv::Mat eight;
    switch (image.depth()) {
        case CV_8U:
            eight = image.clone();
            break;
        case CV_16U:
            image.convertTo(eight, CV_8U, 1.0 / 256);
            break;
        case CV_32F:
        case CV_64F:
            image.convertTo(eight, CV_8U, 255.0);
            break;
        default:
            image.convertTo(eight, CV_8U);
            break;
    }
    if (eight.channels() == 1 || eight.channels() == 3) return eight;
    cv::Mat shown(eight.size(), eight.channels() == 4 ? CV_8UC3 : CV_8UC1);
    if (eight.channels() == 4) {
        const int from_to[] = {0, 0, 1, 1, 2, 2};
        cv::mixChannels(&eight, 1, &shown, 1, from_to, 3);
    } else {
        cv::extractChannel(eight, shown, 0);
    }
    return shown;
}

std::string address_for_url(const std::string &host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

bool is_loopback_host(const std::string &host) {
    if (strcasecmp(host.c_str(), "localhost") == 0) return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

bool needs_token(const std::string &host) {
    return !(host == "127.0.0.1" || host == "::1" || strcasecmp(host.c_str(), "localhost") == 0);
}

int parse_key_code(const std::string &body) {
    if (body.empty() || body.size() > 7) return -1;
    long code = 0;
    for (char c : body) {
        if (c < '0' || c > '9') return -1;
        code = code * 10 + (c - '0');
    }
    return code >= 1 && code <= 0x10ffff ? static_cast<int>(code) : -1;
}

struct WebServer::Impl {
    struct Window {
        std::string name;
        cv::Mat image;  // never written after it is shown: a new show brings a new buffer
        uint64_t seq = 0;
        std::shared_ptr<const std::string> png;  // of frame png_seq, made for the first viewer
        uint64_t png_seq = 0;
    };

    httplib::Server http;
    std::thread listener;
    std::string token;
    std::string url;
    std::string address;  // the URL without its token, for what is said more than once
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable changed;   // the windows or the wait: for the event streams
    std::condition_variable key_came;  // for the program's wait
    std::vector<Window> windows;
    uint64_t version = 1;
    bool waiting = false;  // a wait without a limit is in progress
    int pending_key = -1;
    Clock::time_point key_time;
    int viewers = 0;
    bool stopping = false;
    bool told_waiting = false;

    std::string state_json() const {  // with the mutex held
        std::string json = "{\"windows\":[";
        for (size_t i = 0; i < windows.size(); ++i) {
            if (i > 0) json += ',';
            json += "{\"name\":";
            append_json_string(&json, windows[i].name);
            json += ",\"seq\":" + std::to_string(windows[i].seq) + "}";
        }
        json += "],\"waiting\":";
        json += waiting ? "true" : "false";
        json += "}";
        return json;
    }

    // The PNG of window `id`'s newest frame, made once for all viewers; nullptr when there is
    // no such window.
    std::shared_ptr<const std::string> png_of(size_t id, uint64_t *seq) {
        cv::Mat image;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (id >= windows.size()) return nullptr;
            Window &window = windows[id];
            *seq = window.seq;
            if (window.png != nullptr && window.png_seq == window.seq) return window.png;
            image = window.image;
        }
        std::vector<unsigned char> bytes;
        // The fastest compression: the page is on a local network or a tunnel, and encoding
        // time is what holds a frame back.
        cv::imencode(".png", image, bytes, {cv::IMWRITE_PNG_COMPRESSION, 1});
        auto png = std::make_shared<const std::string>(bytes.begin(), bytes.end());
        std::lock_guard<std::mutex> lock(mutex);
        Window &window = windows[id];
        if (window.seq == *seq) {
            window.png = png;
            window.png_seq = *seq;
        }
        return png;
    }

    bool allowed(const httplib::Request &request) const {
        if (!token.empty()) {
            return request.has_param("token") &&
                   same_token(request.get_param_value("token"), token);
        }
        // Without a token the page is reached from this machine, or through a tunnel to it,
        // always by a loopback name: any other name is a page of some other site that had its
        // name point here (DNS rebinding).
        const std::string host = request.get_header_value("Host");
        return host.empty() || is_loopback_host(host_of(host));
    }

    void route();
};

void WebServer::Impl::route() {
    http.set_default_headers({
        {"Cache-Control", "no-store"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
         "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
        {"X-Frame-Options", "DENY"},
    });
    http.set_payload_max_length(kMaxBody);
    http.set_read_timeout(kReadTimeoutS, 0);
    http.set_write_timeout(kWriteTimeoutS, 0);
    http.set_keep_alive_timeout(kKeepAliveS);
    http.new_task_queue = [] { return new BoundedPool(kThreads); };
    // SO_REUSEADDR only: cpp-httplib's own choice, SO_REUSEPORT, would let a second program
    // bind the same port and take half of the first one's viewers. The send time-out, which
    // accepted connections inherit, frees a thread from a viewer that has stopped reading in
    // the middle of a frame.
    http.set_socket_options([](socket_t socket) {
        const int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        const timeval timeout{kWriteTimeoutS, 0};
        setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    });

    http.set_pre_routing_handler([this](const httplib::Request &request,
                                        httplib::Response &response) {
        if (!allowed(request)) {
            response.status = 403;
            response.set_content("forbidden\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        // A key is pressed by this page alone: a browser names the page a request comes from
        // in Origin, and another site's page may send one without reading the answer.
        if (request.method == "POST" && request.has_header("Origin") &&
            request.get_header_value("Origin") != "http://" + request.get_header_value("Host")) {
            response.status = 403;
            response.set_content("forbidden\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http.set_error_handler([](const httplib::Request &, httplib::Response &response) {
        if (response.body.empty()) {
            response.set_content(std::to_string(response.status) + "\n", "text/plain");
        }
    });

    http.Get("/", [this](const httplib::Request &, httplib::Response &response) {
        response.set_content(page_html(token), "text/html; charset=utf-8");
    });
    http.Get("/page.js", [](const httplib::Request &, httplib::Response &response) {
        response.set_content(page_script(), "text/javascript; charset=utf-8");
    });
    http.Get("/page.css", [](const httplib::Request &, httplib::Response &response) {
        response.set_content(page_style(), "text/css; charset=utf-8");
    });

    http.Get("/frame", [this](const httplib::Request &request, httplib::Response &response) {
        const std::string w = request.get_param_value("w");
        size_t window = 0;
        bool number = !w.empty() && w.size() <= 6;
        for (char c : w) number = number && c >= '0' && c <= '9';
        if (number) window = std::stoul(w);
        uint64_t seq = 0;
        std::shared_ptr<const std::string> png = number ? png_of(window, &seq) : nullptr;
        if (png == nullptr) {
            response.status = 404;
            return;
        }
        response.set_header("X-Frame-Seq", std::to_string(seq));
        response.set_content_provider(png->size(), "image/png",
                                      [png](size_t offset, size_t length, httplib::DataSink &sink) {
                                          return sink.write(png->data() + offset, length);
                                      });
    });

    http.Get("/events", [this](const httplib::Request &, httplib::Response &response) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (viewers >= kMaxViewers || stopping) {
                response.status = 503;
                response.set_content("too many pages are open\n", "text/plain");
                return;
            }
            ++viewers;
        }
        auto sent = std::make_shared<uint64_t>(0);
        response.set_chunked_content_provider(
            "text/event-stream",
            [this, sent](size_t, httplib::DataSink &sink) {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait_for(lock, kEventKeepAlive,
                                 [&] { return version != *sent || stopping; });
                if (stopping) {
                    sink.done();
                    return true;
                }
                std::string message;
                if (version != *sent) {
                    message = "data: " + state_json() + "\n\n";
                    *sent = version;
                } else {
                    message = ": still here\n\n";
                }
                lock.unlock();
                return sink.write(message.data(), message.size());
            },
            [this](bool) {
                std::lock_guard<std::mutex> lock(mutex);
                --viewers;
            });
    });

    http.Post("/key", [this](const httplib::Request &request, httplib::Response &response) {
        const int code = parse_key_code(request.body);
        if (code < 0) {
            response.status = 400;
            response.set_content("not a key\n", "text/plain");
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            pending_key = code;
            key_time = Clock::now();
        }
        key_came.notify_all();
        response.status = 204;
    });
}

std::unique_ptr<WebServer> WebServer::start(const WebAddress &address, std::string *error) {
    auto impl = std::make_unique<Impl>();
    if (needs_token(address.host)) {
        impl->token = random_token();
        if (impl->token.empty()) {
            *error = "no random token could be had for the page (" +
                     std::string(std::strerror(errno)) + ")";
            return nullptr;
        }
    }
    impl->route();
    errno = 0;
    if (address.port == 0) {
        impl->port = impl->http.bind_to_any_port(address.host);
        if (impl->port < 0) impl->port = 0;
    } else {
        impl->port = impl->http.bind_to_port(address.host, address.port) ? address.port : 0;
    }
    if (impl->port == 0) {
        const int why = errno;
        *error = "the page cannot be served at " + address_for_url(address.host) + ":" +
                 std::to_string(address.port) + " (" +
                 (why != 0 ? std::strerror(why) : "the address cannot be bound") + ")";
        return nullptr;
    }
    std::string shown_host = address.host;
    if (shown_host == "0.0.0.0" || shown_host == "::") {
        // Every address of the machine: the URL names it by its host name.
        char name[256] = {};
        if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') shown_host = name;
    }
    impl->address =
        "http://" + address_for_url(shown_host) + ":" + std::to_string(impl->port) + "/";
    impl->url = impl->address;
    if (!impl->token.empty()) impl->url += "?token=" + impl->token;
    Impl *served = impl.get();
    // Connections that come before this thread accepts them wait in the backlog.
    impl->listener = std::thread([served] { served->http.listen_after_bind(); });
    // Until the thread has begun to listen, stopping the server would not reach it: it would then
    // wait for a connection for ever, and a program that ends at once would never end.
    for (int waited_ms = 0; !impl->http.is_running() && waited_ms < 2000; ++waited_ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::unique_ptr<WebServer>(new WebServer(std::move(impl)));
}

WebServer::WebServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebServer::~WebServer() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->key_came.notify_all();
    impl_->http.stop();
    if (impl_->listener.joinable()) impl_->listener.join();
}

const std::string &WebServer::url() const {
    return impl_->url;
}

const std::string &WebServer::token() const {
    return impl_->token;
}

int WebServer::port() const {
    return impl_->port;
}

int WebServer::viewers() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->viewers;
}

void WebServer::show(const std::string &title, const cv::Mat &image) {
    if (image.empty()) return;
    cv::Mat shown = displayable(image);
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        auto window = std::find_if(impl_->windows.begin(), impl_->windows.end(),
                                   [&](const Impl::Window &w) { return w.name == title; });
        if (window == impl_->windows.end()) {
            impl_->windows.push_back(Impl::Window{title, cv::Mat(), 0, nullptr, 0});
            window = impl_->windows.end() - 1;
        }
        window->image = std::move(shown);
        ++window->seq;
        ++impl_->version;
    }
    impl_->changed.notify_all();
}

int WebServer::wait_key(int delay_ms) {
    const bool unbounded = delay_ms <= 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(delay_ms);
    std::unique_lock<std::mutex> lock(impl_->mutex);
    auto take = [&]() -> int {
        if (impl_->pending_key < 0) return -1;
        const int key = impl_->pending_key;
        impl_->pending_key = -1;
        // A key that was pressed when no wait was in progress counts only if it is recent: a
        // screen's window loses keys pressed while the program does something else.
        return Clock::now() - impl_->key_time <= std::chrono::milliseconds(kKeyHoldMs) ? key : -1;
    };
    int key = take();
    if (key >= 0) return key;
    if (!unbounded) {
        // A wait with a limit is not announced to the pages: liveview waits ten times a second.
        while (key < 0) {
            const bool timed_out =
                impl_->key_came.wait_until(lock, deadline) == std::cv_status::timeout;
            key = take();
            if (timed_out) break;
        }
        return key;
    }
    impl_->waiting = true;
    ++impl_->version;
    if (impl_->viewers == 0 && !impl_->told_waiting) {
        impl_->told_waiting = true;
        // The token is said once, with the URL; not again here.
        std::fprintf(stderr, "botcore: waiting for a key in the page at %s\n",
                     impl_->address.c_str());
    }
    lock.unlock();
    impl_->changed.notify_all();
    lock.lock();
    while ((key = take()) < 0) impl_->key_came.wait(lock);
    impl_->waiting = false;
    ++impl_->version;
    lock.unlock();
    impl_->changed.notify_all();
    return key;
}

}  // namespace botcore

// The web windows (BOTCORE_WINDOWS=web) on loopback, with the server in this process as a
// program has it:
//
// - FrameToPage: from show() to the frame's PNG fully read by a client that does what the page
//   does (reads the event stream, asks for the frame it names), 320x240 and 640x480 camera-like
//   frames; mean and worst in the counters.
// - FrameToChromium: the same to Debian's Chromium, headless (tests/web/browser.mjs): from
//   show() to the new image in the page's document, on the page's own clock (both clocks are
//   this machine's wall clock).
// - StreamToTwoChromiumPages/30: a liveview loop at 320x240 paced at 30 frames a second by its
//   key waits, to two Chromium pages for 24 s: the frames each page showed per second, how much
//   longer the key waits took than asked, and this process's resident memory after the first,
//   second and third 8 s (growth is their difference). /10: liveview's own loop, a frame and a
//   100 ms key wait, which makes about 10 a second.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "botcore/vision/web_server.h"
#include "browser_driver.h"
#include "raw_http.h"

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<botcore::WebServer> serve() {
    std::string error;
    auto server = botcore::WebServer::start(botcore::WebAddress{"127.0.0.1", 0}, &error);
    if (server == nullptr) std::fprintf(stderr, "%s\n", error.c_str());
    return server;
}

// A frame as a camera gives it: a gradient, some noise, a moving bar; PNG cannot shrink it much.
cv::Mat camera_like(int width, int height, int n) {
    cv::Mat frame(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            frame.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x * 255 / width),
                                                  static_cast<uchar>(y * 255 / height), 128);
        }
    }
    cv::Mat noise(height, width, CV_8UC3);
    cv::randn(noise, 0, 8);
    frame += noise;
    cv::rectangle(frame, cv::Rect((n * 7) % width, 0, 10, height), cv::Scalar(0, 0, 255),
                  cv::FILLED);
    return frame;
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// What the page does, in C++: the event stream on one connection, each frame it names asked for
// on another, once the one before has come.
class PageClient {
  public:
    explicit PageClient(int port) : frames_("127.0.0.1", port) {
        events_ = raw_http::connect_to("127.0.0.1", port);
        raw_http::send_all(events_, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        thread_ = std::thread([this] { run(); });
    }
    ~PageClient() {
        stop_ = true;
        shutdown(events_, SHUT_RDWR);
        thread_.join();
        close(events_);
    }
    // Waits until frame `seq` of window 0 has been read whole.
    void wait_for(uint64_t seq) {
        std::unique_lock<std::mutex> lock(mutex_);
        loaded_.wait(lock, [&] { return loaded_seq_ >= seq || stop_; });
    }

  private:
    void run() {
        std::string text;
        char chunk[4096];
        while (!stop_) {
            const ssize_t n = recv(events_, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            text.append(chunk, static_cast<size_t>(n));
            // The newest whole message names the newest frame.
            uint64_t newest = 0;
            const size_t end = text.rfind("\n\n");
            if (end != std::string::npos) {
                const size_t at = text.rfind("\"seq\":", end);
                if (at != std::string::npos) newest = std::stoull(text.substr(at + 6));
                text.erase(0, end + 2);
            }
            if (newest > 0) {
                auto answer = frames_.Get("/frame?w=0");
                if (answer && answer->status == 200) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    loaded_seq_ = std::stoull(answer->get_header_value("X-Frame-Seq"));
                }
                loaded_.notify_all();
            }
        }
    }
    httplib::Client frames_;
    int events_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable loaded_;
    uint64_t loaded_seq_ = 0;
};

void FrameToPage(benchmark::State &state) {
    const int width = static_cast<int>(state.range(0)), height = width * 3 / 4;
    auto server = serve();
    if (server == nullptr) return state.SkipWithError("no server");
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 8; ++i) frames.push_back(camera_like(width, height, i));
    server->show("win", frames[0]);
    PageClient page(server->port());
    page.wait_for(1);
    uint64_t seq = 1;
    double total = 0, worst = 0;
    for (auto _ : state) {
        const auto shown = Clock::now();
        server->show("win", frames[seq % frames.size()]);
        page.wait_for(++seq);
        const double seconds = std::chrono::duration<double>(Clock::now() - shown).count();
        state.SetIterationTime(seconds);
        total += seconds;
        worst = std::max(worst, seconds);
    }
    state.counters["mean_ms"] = total * 1000 / static_cast<double>(state.iterations());
    state.counters["worst_ms"] = worst * 1000;
}
BENCHMARK(FrameToPage)->Arg(320)->Arg(640)->UseManualTime()->Unit(benchmark::kMillisecond);

double wall_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void FrameToChromium(benchmark::State &state) {
    if (!browser_driver::missing().empty()) {
        return state.SkipWithError(("missing:" + browser_driver::missing()).c_str());
    }
    auto server = serve();
    if (server == nullptr) return state.SkipWithError("no server");
    browser_driver::Browser browser;
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 8; ++i) frames.push_back(camera_like(320, 240, i));
    server->show("win", frames[0]);
    if (!browser.run({{"do", "open"}, {"url", server->url()}}).value("ok", false) ||
        !browser.run({{"do", "wait_frame"}, {"page", 0}, {"name", "win"}}).value("ok", false) ||
        !browser.run({{"do", "watch_loads"}, {"page", 0}, {"name", "win"}}).value("ok", false)) {
        return state.SkipWithError("the page did not open");
    }
    int seq = 1;
    std::vector<std::pair<int, double>> shown_at;
    for (auto _ : state) {
        ++seq;
        shown_at.emplace_back(seq, wall_ms());
        server->show("win", frames[static_cast<size_t>(seq) % frames.size()]);
        browser.run({{"do", "wait_frame"}, {"page", 0}, {"name", "win"}, {"above", seq - 1}});
    }
    const auto loads = browser.run({{"do", "loads"}, {"page", 0}})["loads"];
    double total = 0, worst = 0;
    int counted = 0;
    for (const auto &[n, at] : shown_at) {
        for (const auto &load : loads) {
            if (load.value("seq", 0) != n) continue;
            const double ms = load.value("ms", 0.0) - at;
            total += ms;
            worst = std::max(worst, ms);
            ++counted;
        }
    }
    state.counters["frames"] = counted;
    state.counters["mean_ms"] = counted > 0 ? total / counted : -1;
    state.counters["worst_ms"] = worst;
}
BENCHMARK(FrameToChromium)->Iterations(200)->Unit(benchmark::kMillisecond);

void StreamToTwoChromiumPages(benchmark::State &state) {
    if (!browser_driver::missing().empty()) {
        return state.SkipWithError(("missing:" + browser_driver::missing()).c_str());
    }
    auto server = serve();
    if (server == nullptr) return state.SkipWithError("no server");
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 30; ++i) frames.push_back(camera_like(320, 240, i));
    server->show("win", frames[0]);
    browser_driver::Browser browser;
    for (int page = 0; page < 2; ++page) {
        if (!browser.run({{"do", "open"}, {"url", server->url()}}).value("ok", false) ||
            !browser.run({{"do", "wait_frame"}, {"page", page}, {"name", "win"}})
                 .value("ok", false) ||
            !browser.run({{"do", "watch_loads"}, {"page", page}, {"name", "win"}})
                 .value("ok", false)) {
            return state.SkipWithError("a page did not open");
        }
    }
    const int frames_per_second = static_cast<int>(state.range(0));
    constexpr double kSeconds = 24;
    for (auto _ : state) {
        const auto start = Clock::now();
        long rss[3] = {0, 0, 0};
        int shown = 0;
        double waited = 0;
        int waits = 0;
        for (int n = 1;; ++n) {
            const auto now = Clock::now();
            const double elapsed = std::chrono::duration<double>(now - start).count();
            if (elapsed >= kSeconds) break;
            for (int k = 0; k < 3; ++k) {
                if (rss[k] == 0 && elapsed >= kSeconds * (k + 1) / 3 - 0.05) {
                    rss[k] = resident_kib();
                }
            }
            server->show("win", frames[static_cast<size_t>(n) % frames.size()]);
            ++shown;
            // liveview's pace comes from its key wait: 100 ms, or here the wait that keeps 30
            // frames a second.
            const auto next =
                start + std::chrono::microseconds(int64_t{1000000} * n / frames_per_second);
            const int ms =
                frames_per_second == 10
                    ? 100
                    : static_cast<int>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now())
                              .count());
            if (ms > 0) {
                const auto before = Clock::now();
                server->wait_key(ms);
                waited +=
                    std::chrono::duration<double, std::milli>(Clock::now() - before).count() - ms;
                ++waits;
            }
        }
        rss[2] = resident_kib();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["shown_fps"] = shown / seconds;
        for (int page = 0; page < 2; ++page) {
            const auto loads = browser.run({{"do", "loads"}, {"page", page}})["loads"];
            state.counters["page" + std::to_string(page) + "_fps"] =
                static_cast<double>(loads.size()) / seconds;
        }
        state.counters["wait_overrun_ms"] = waits > 0 ? waited / waits : 0;
        state.counters["rss_8s_kib"] = static_cast<double>(rss[0]);
        state.counters["rss_16s_kib"] = static_cast<double>(rss[1]);
        state.counters["rss_24s_kib"] = static_cast<double>(rss[2]);
    }
}
BENCHMARK(StreamToTwoChromiumPages)
    ->Arg(30)
    ->Arg(10)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

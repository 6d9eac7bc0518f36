// The web windows' server under bad input, bounded in count and time: random and mutated
// requests, huge headers, hundreds of idle connections, pages that never read, key events that
// are no keys. Meanwhile a program shows frames and waits for keys as liveview does; it must go
// on unhindered, get exactly the keys that were keys, and the server must serve a good page
// afterwards with no connection left behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <opencv2/core.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "botcore/vision/web_server.h"
#include "raw_http.h"
#include "x_display.h"

namespace {

using botcore::WebServer;
using raw_http::round_trip;
using raw_http::status_of;

size_t open_descriptors() {
    size_t count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

// Requests a page may send, to be mutated.
const std::vector<std::string> kTemplates = {
    "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n",
    "GET /events HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n\r\n",
    "GET /frame?w=0&seq=12 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n",
    "POST /key HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: "
    "2\r\n\r\n32",
    "POST /key HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
    "chunked\r\n\r\n2\r\n32\r\n0\r\n\r\n",
    "GET /page.js?token=00 HTTP/1.0\r\n\r\n",
};

std::string mutated(std::mt19937 &random, const std::string &request) {
    std::string text = request;
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < edits; ++i) {
        const size_t at = text.empty() ? 0 : random() % text.size();
        switch (random() % 5) {
            case 0:  // a byte changed
                if (!text.empty()) text[at] = static_cast<char>(random());
                break;
            case 1:  // a byte added
                text.insert(at, 1, static_cast<char>(random()));
                break;
            case 2:  // a run removed
                text.erase(at, random() % 8);
                break;
            case 3:  // a run repeated
                text.insert(at, text.substr(at, random() % 16));
                break;
            default:  // a long run of one byte
                text.insert(at, random() % 5000, "\r\n:%?&=0 "[random() % 9]);
                break;
        }
    }
    return text;
}

TEST(WebServerUnderBadInput, TheProgramGoesOnAndTheServerRecovers) {
    std::string error;
    auto server = WebServer::start(botcore::WebAddress{"127.0.0.1", 0}, &error);
    ASSERT_NE(server, nullptr) << error;
    const int port = server->port();
    const size_t descriptors_before = open_descriptors();

    // The program: 320x240 frames, each shown and followed by a 10 ms key wait, until told.
    std::atomic<bool> attacking{true};
    std::atomic<int> frames{0};
    std::multiset<int> keys_taken;
    std::thread program([&] {
        // Noise, so that a frame's PNG is about as large as its pixels and fills the buffers
        // of a page that does not read.
        cv::Mat frame(240, 320, CV_8UC3);
        cv::randu(frame, 0, 256);
        while (attacking || frames < 50) {
            frame.row(frames % 240).setTo(cv::Scalar(frames % 256, 0, 0));
            server->show("win", frame);
            const int key = server->wait_key(10);
            if (key >= 0) keys_taken.insert(key);
            ++frames;
        }
    });

    std::mt19937 random(20231224);
    std::vector<std::thread> attackers;
    // Random bytes and mutated requests, each on a connection of its own, from four clients at
    // once. A request cut short is waited for by the server: each is given 0.3 s.
    for (int client = 0; client < 4; ++client) {
        attackers.emplace_back([&, seed = random()] {
            std::mt19937 own(seed);
            for (int i = 0; i < 60; ++i) {
                std::string request;
                if (i % 3 == 0) {
                    request.resize(own() % 3000);
                    for (char &c : request) c = static_cast<char>(own());
                } else {
                    request = mutated(own, kTemplates[own() % kTemplates.size()]);
                }
                // Only what is exactly a key may be one: a mutated key request is left out.
                if (request.find("/key") != std::string::npos) continue;
                round_trip(port, request, 0.3);
            }
        });
    }
    // Key events that are not keys.
    attackers.emplace_back([&, seed = random()] {
        std::mt19937 own(seed);
        for (int i = 0; i < 100; ++i) {
            std::string body;
            const int kind = static_cast<int>(own() % 4);
            if (kind == 0) body = std::to_string(-static_cast<int>(own() % 1000));
            if (kind == 1) body = std::to_string(0x110000 + own() % 100000);
            if (kind == 2) body = "k" + std::to_string(own() % 100);
            if (kind == 3) {
                body.resize(own() % 20);
                for (char &c : body) c = static_cast<char>(own());
                if (botcore::parse_key_code(body) >= 0) body = "x";
            }
            round_trip(port,
                       "POST /key HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                       0.5);
        }
    });
    // Huge headers, a huge request line, endless header lines, a body that never comes.
    attackers.emplace_back([&] {
        const std::string huge(1 << 20, 'a');
        round_trip(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + huge + "\r\n\r\n", 1);
        round_trip(port, "GET /" + huge + " HTTP/1.1\r\n\r\n", 1);
        std::string many = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (int i = 0; i < 20000; ++i) many += "X-" + std::to_string(i) + ": y\r\n";
        round_trip(port, many + "\r\n", 1);
        round_trip(port,
                   "POST /key HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\n32",
                   1);
        round_trip(port,
                   "POST /key HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "fffffffffffffff\r\n32\r\n",
                   1);
    });
    // Many connections at once, left idle, then dropped.
    attackers.emplace_back([&] {
        std::vector<int> idle;
        for (int i = 0; i < 300; ++i) {
            const int fd = raw_http::connect_to("127.0.0.1", port);
            if (fd >= 0) idle.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        for (int fd : idle) close(fd);
    });
    // Pages that never read, and stay: event streams and frames into a tiny receive buffer.
    // The server must drop them by itself.
    std::vector<int> stuck;
    attackers.emplace_back([&] {
        for (int i = 0; i < 6; ++i) {
            const int fd = raw_http::connect_to("127.0.0.1", port, 1024);
            if (fd < 0) continue;
            std::string requests = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            if (i % 2 == 1) {
                requests.clear();
                for (int k = 0; k < 50; ++k) {
                    requests += "GET /frame?w=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
                }
            }
            raw_http::send_all(fd, requests);
            stuck.push_back(fd);
        }
    });
    for (std::thread &attacker : attackers) attacker.join();

    // Two keys that are keys, from a page, after all that.
    auto key = [&](int code) {
        return status_of(round_trip(port,
                                    "POST /key HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                        std::to_string(std::to_string(code).size()) +
                                        "\r\nConnection: close\r\n\r\n" + std::to_string(code),
                                    5));
    };
    // Each is taken by the wait in progress or the next one, before the second comes.
    EXPECT_EQ(key(97), 204);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(key(98), 204);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    attacking = false;
    program.join();
    EXPECT_GT(frames.load(), 50);
    // The program took the two keys and nothing else.
    EXPECT_EQ(keys_taken, (std::multiset<int>{97, 98}));

    // A page is served as before.
    const std::string page =
        round_trip(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 5);
    EXPECT_EQ(status_of(page), 200) << page.substr(0, 200);
    const std::string frame = round_trip(
        port, "GET /frame?w=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 5);
    EXPECT_EQ(status_of(frame), 200);
    // Every connection of the storm is closed on the server's side, those of the pages that
    // stopped reading frames too (their ends here stay open): within the read, write and
    // keep-alive time-outs. An event stream that is not read stays until the kernel's buffer
    // for it is full, which its small messages take long to fill: one thread and that buffer
    // for each of the three.
    EXPECT_TRUE(x_display::wait_until(
        [&] { return open_descriptors() <= descriptors_before + stuck.size() + 3; }, 20))
        << open_descriptors() << " descriptors, " << descriptors_before << " before, "
        << stuck.size() << " of pages that do not read";
    for (int fd : stuck) close(fd);
}

}  // namespace

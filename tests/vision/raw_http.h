// Plain TCP connections to the web windows' server for its tests: requests exactly as written,
// malformed ones included, and connections that are opened and then left alone.
#ifndef BOTCORE_TESTS_RAW_HTTP_H
#define BOTCORE_TESTS_RAW_HTTP_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace raw_http {

// A connected socket, or -1. `receive_buffer` > 0 makes the kernel's buffer for it that small,
// for a reader that is meant to fall behind.
inline int connect_to(const std::string &address, int port, int receive_buffer = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A server that takes no more (a full backlog, a request it stopped reading) makes the
    // connect or the send fail after this instead of hanging the test.
    const timeval timeout{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (receive_buffer > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends all of `data`; false when the peer stopped taking it.
inline bool send_all(int fd, const std::string &data) {
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// What comes on `fd` until the peer closes it, `limit` bytes have come, nothing more came for
// `quiet_s` or `total_s` have passed (an event stream never ends by itself).
inline std::string receive(int fd, double quiet_s = 3, size_t limit = 1 << 20,
                           double total_s = 10) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int>(total_s * 1000));
    std::string got;
    char chunk[16384];
    while (got.size() < limit && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(quiet_s * 1000)) <= 0) break;
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
    }
    return got;
}

// One exchange on a connection of its own: the request as given, whatever came back.
inline std::string round_trip(int port, const std::string &request, double quiet_s = 3,
                              const std::string &address = "127.0.0.1") {
    const int fd = connect_to(address, port);
    if (fd < 0) return "";
    send_all(fd, request);
    std::string answer = receive(fd, quiet_s, 1 << 20, quiet_s * 4);
    close(fd);
    return answer;
}

// The status of an HTTP answer's first line, 0 when there is none.
inline int status_of(const std::string &answer) {
    if (answer.compare(0, 5, "HTTP/") != 0) return 0;
    const size_t space = answer.find(' ');
    if (space == std::string::npos || space + 4 > answer.size()) return 0;
    return std::atoi(answer.c_str() + space + 1);
}

// A header's value in an answer ("" when absent); the name as the server writes it.
inline std::string header_of(const std::string &answer, const std::string &name) {
    const size_t end = answer.find("\r\n\r\n");
    const std::string head = answer.substr(0, end);
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
}

}  // namespace raw_http

#endif  // BOTCORE_TESTS_RAW_HTTP_H

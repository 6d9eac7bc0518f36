// Debian's Chromium, headless, driven by tests/web/browser.mjs (playwright-core) for the tests
// of the web windows: one JSON command a line to the driver, one JSON answer a line back.
#ifndef BOTCORE_TESTS_BROWSER_DRIVER_H
#define BOTCORE_TESTS_BROWSER_DRIVER_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace browser_driver {

constexpr const char *kDriver = BOTCORE_SOURCE_DIR "/tests/web/browser.mjs";
constexpr const char *kModules = BOTCORE_SOURCE_DIR "/tests/web/node_modules/playwright-core";

inline std::string chromium_path() {
    const char *named = std::getenv("BOTCORE_CHROMIUM");
    return named != nullptr && *named != '\0' ? named : "/usr/bin/chromium";
}

// What is missing to drive a browser, empty when nothing is: scripts/setup installs it all.
inline std::string missing() {
    std::string what;
    if (access(chromium_path().c_str(), X_OK) != 0) what += " chromium";
    if (access("/usr/bin/node", X_OK) != 0) what += " node";
    if (access(kModules, R_OK) != 0) what += " tests/web/node_modules (scripts/setup)";
    return what;
}

class Browser {
  public:
    Browser() {
        int to_driver[2], from_driver[2];
        if (pipe2(to_driver, O_CLOEXEC) != 0 || pipe2(from_driver, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        const pid_t test = getpid();
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // The browser must not outlive a test that crashes.
            if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != test) _exit(126);
            dup2(to_driver[0], 0);
            dup2(from_driver[1], 1);
            execl("/usr/bin/node", "node", kDriver, static_cast<char *>(nullptr));
            _exit(127);
        }
        close(to_driver[0]);
        close(from_driver[1]);
        in_ = to_driver[1];
        out_ = from_driver[0];
    }
    ~Browser() {
        if (in_ >= 0) close(in_);  // the driver closes the browser at the end of its input
        bool ended = false;
        for (int i = 0; i < 100 && !ended; ++i) {
            ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (!ended) usleep(50000);
        }
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    Browser(const Browser &) = delete;
    Browser &operator=(const Browser &) = delete;

    // The answer to `command`; {"ok": false, "error": ...} also when the driver does not answer
    // within `timeout_s`.
    nlohmann::json run(const nlohmann::json &command, double timeout_s = 60) {
        const std::string line = command.dump() + "\n";
        if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return {{"ok", false}, {"error", "the driver is gone"}};
        }
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(static_cast<int>(timeout_s * 1000));
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                const std::string answer = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                auto parsed = nlohmann::json::parse(answer, nullptr, false);
                if (parsed.is_discarded()) return {{"ok", false}, {"error", "said: " + answer}};
                return parsed;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {{"ok", false}, {"error", "no answer in time"}};
            pollfd ready{out_, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t got = read(out_, chunk, sizeof chunk);
            if (got <= 0) return {{"ok", false}, {"error", "the driver ended"}};
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

}  // namespace browser_driver

#endif  // BOTCORE_TESTS_BROWSER_DRIVER_H

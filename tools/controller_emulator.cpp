// A stand-in for the drive controller on a pseudo-terminal.
//
// Prints the path of the terminal's slave side on its first line; a program pointed at that path
// (BOTCORE_SERIAL_DEVICE=PATH) talks to it as to the board. Every frame it receives and every
// reply it sends is logged as one JSON line with a timestamp in seconds since the start.
//
//   controller_emulator [--reply-ms MS] [--drop-replies FRACTION] [--seed N] [--log FILE]
//                       [--line DEVICE]
//
// --line serves an existing terminal instead of a new pseudo-terminal: the device side of a USB
// gadget's serial function (/dev/ttyGS0), whose host side the program under test opens as the
// board's /dev/ttyACM0.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "botcore/sim/controller_model.h"

namespace {

using botcore::sim::ControllerModel;
using botcore::sim::ControllerSettings;
using botcore::sim::Frame;
using botcore::sim::Words;

void usage() {
    std::fputs(
        "usage: controller_emulator [--reply-ms MS] [--drop-replies FRACTION] [--seed N] "
        "[--log FILE] [--line DEVICE]\n",
        stderr);
    std::exit(2);
}

std::string hex(const Frame &frame) {
    std::string text;
    char byte[4];
    for (uint8_t b : frame) {
        std::snprintf(byte, sizeof byte, text.empty() ? "%02X" : " %02X", b);
        text += byte;
    }
    return text;
}

// An option's value out of its range: one line, and the status of a usage error.
[[noreturn]] void refuse(const std::string &option, const char *range, const char *given) {
    std::fprintf(stderr, "controller_emulator: %s must be %s, not \"%s\"\n", option.c_str(), range,
                 given);
    std::exit(2);
}

// A number in [low, high]; NaN, infinities and trailing text are refused.
bool parse_number(const char *text, double low, double high, double *value) {
    char *end = nullptr;
    errno = 0;
    *value = std::strtod(text, &end);
    return end != text && *end == '\0' && errno == 0 && *value >= low && *value <= high;
}

// A whole number in [0, 2^32 - 1], digits only, so that nothing wraps on the way to the seed.
bool parse_seed(const char *text, uint32_t *seed) {
    if (*text < '0' || *text > '9') return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*end != '\0' || errno != 0 || value > UINT32_MAX) return false;
    *seed = static_cast<uint32_t>(value);
    return true;
}

// The longest reply delay the simulated robot's scenarios accept as well: beyond 10 s the
// alignment has long given up on the controller.
constexpr double kMaxReplyMs = 10000;

}  // namespace

int main(int argc, char **argv) {
    ControllerSettings settings;
    const char *log_path = nullptr;
    const char *line_path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) usage();
        const char *argument = argv[++i];
        double value = 0;
        if (option == "--log") {
            log_path = argument;
        } else if (option == "--line") {
            line_path = argument;
        } else if (option == "--reply-ms") {
            if (!parse_number(argument, 0, kMaxReplyMs, &value))
                refuse(option, "a number of milliseconds from 0 to 10000", argument);
            settings.reply_delay_us = static_cast<uint64_t>(std::llround(value * 1000.0));
        } else if (option == "--drop-replies") {
            if (!parse_number(argument, 0, 1, &value))
                refuse(option, "a fraction from 0 to 1", argument);
            settings.drop_replies = value;
        } else if (option == "--seed") {
            if (!parse_seed(argument, &settings.seed))
                refuse(option, "a whole number from 0 to 4294967295", argument);
        } else {
            usage();
        }
    }
    FILE *log = stdout;
    if (log_path != nullptr && (log = std::fopen(log_path, "w")) == nullptr) {
        std::perror(log_path);
        return 1;
    }

    int master = -1;
    int slave = -1;
    const char *slave_path = line_path;
    if (line_path != nullptr) {
        master = open(line_path, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || !isatty(master)) {
            std::perror(line_path);
            return 1;
        }
        slave = master;
    } else if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    // Raw from the start, so nothing the board sends is echoed or translated before the
    // program under test has set the line up itself. Holding the slave open keeps the terminal
    // alive between the programs that open and close it.
    termios tio{};
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    if (slave_path == nullptr && (slave_path = ttyname(slave)) == nullptr) {
        std::perror("ttyname");
        return 1;
    }
    std::printf("%s\n", slave_path);
    std::fflush(stdout);

    const auto start = std::chrono::steady_clock::now();
    // Microseconds since the start.
    auto now = [&] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count());
    };
    auto log_frame = [&](const char *event, const Words &words, const Frame &frame, uint64_t t) {
        nlohmann::json line = {{"t", static_cast<double>(t) / 1e6},
                               {"event", event},
                               {"words", {words[0], words[1], words[2]}},
                               {"bytes", hex(frame)}};
        std::fprintf(log, "%s\n", line.dump().c_str());
        // Each line as it happens, for a reader of a pipe or a file while the emulator runs (and
        // is then killed). A setvbuf here would come after stdout's first line, too late for
        // the C library to honour it (glibc 2.41 does not).
        std::fflush(log);
    };

    ControllerModel model(settings);
    model.on_frame_in = [&](const Words &words, const Frame &frame, uint64_t t) {
        log_frame("command", words, frame, t);
    };
    model.on_reply = [&](const Words &words, uint64_t t) {
        log_frame("reply", words, botcore::sim::encode_frame(words), t);
    };
    model.on_reply_dropped = [&](int code, uint64_t t) {
        nlohmann::json line = {
            {"t", static_cast<double>(t) / 1e6}, {"event", "reply_dropped"}, {"query", code}};
        std::fprintf(log, "%s\n", line.dump().c_str());
        std::fflush(log);
    };

    for (;;) {
        const uint64_t next = model.next_output_us();
        const uint64_t at = now();
        const int timeout_ms =
            next == botcore::sim::kNever ? 1000
            : next <= at                 ? 0
                         : static_cast<int>(std::min<uint64_t>((next - at + 999) / 1000, 1000));
        pollfd wanted{master, POLLIN, 0};
        if (poll(&wanted, 1, timeout_ms) < 0 && errno != EINTR) {
            std::perror("poll");
            return 1;
        }
        if (wanted.revents & POLLIN) {
            uint8_t bytes[256];
            const ssize_t got = read(master, bytes, sizeof bytes);
            // A gadget's line whose host side has gone reads nothing and polls ready at once.
            if (got <= 0 && line_path != nullptr) usleep(10000);
            const uint64_t t = now();
            for (ssize_t i = 0; i < got; ++i) model.receive(bytes[i], t);
        }
        const uint64_t t = now();
        for (int byte; (byte = model.take(t)) >= 0;) {
            const uint8_t out = static_cast<uint8_t>(byte);
            if (write(master, &out, 1) != 1) break;
        }
    }
}

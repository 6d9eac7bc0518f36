#include "botcore/simulation.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include "botcore/shipped_files.h"

namespace botcore::sim {
namespace {

constexpr int kControllerBaud = 115200;
constexpr int kLeftRanger = 112;
constexpr int kRightRanger = 113;
constexpr int kEsp32 = 8;

// Ranger registers.
constexpr int kCommandReg = 0;    // written: a command; read: the software revision
constexpr int kRevision = 6;      // what a working ranger reads back from register 0
constexpr int kLightReg = 1;      // no light sensor on this kind: reads a fixed 0x80
constexpr int kRangeHighReg = 2;  // the last ranging's result, high byte
constexpr int kRangeLowReg = 3;   // and low byte
constexpr int kLastEchoReg = 35;  // further echoes up to here; this model hears only the first
constexpr int kRangeInCm = 0x51;  // command: one ranging, result in cm
constexpr int kRangeInInches = 0x50;
constexpr int kRangeInUs = 0x52;

// A serial read waits this long for a byte before it gives up (the Linux backend's time-out).
constexpr uint64_t kSerialWaitUs = 10000000;

// The log is written through a buffer and flushed at least this often in wall time, so that a
// program stopped from outside leaves nearly all of its record.
constexpr auto kFlushEvery = std::chrono::milliseconds(100);

// Rounded to `decimals` places, so that the log shows 12.34, not 12.340000000000002.
double rounded(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

nlohmann::ordered_json words_json(const Words &words) {
    return nlohmann::ordered_json::array({words[0], words[1], words[2]});
}

ControllerSettings controller_settings(const Scenario &scenario) {
    ControllerSettings settings;
    settings.reply_delay_s = scenario.controller.reply_ms / 1000.0;
    settings.drop_replies = scenario.controller.drop_replies;
    settings.seed = scenario.seed;
    return settings;
}

// The picture tool: beside the program, where it is installed, or in the build tree.
std::string picture_tool() {
    for (const std::string &path : helper_program_paths("sim_picture")) {
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

extern "C" char **environ;

}  // namespace

Simulation::Simulation(const Scenario &scenario, std::string *error, CameraWindows *windows)
    : scenario_(scenario),
      controller_(controller_settings(scenario)),
      windows_(windows),
      ranger_random_(scenario.seed ^ 0x9E3779B9u),
      wall_start_(std::chrono::steady_clock::now()),
      last_flush_(wall_start_) {
    if (!scenario_.log.empty()) {
        log_ = std::fopen(scenario_.log.c_str(), "w");
        if (log_ == nullptr && error != nullptr) {
            *error = "log: " + printable_text(scenario_.log) + " cannot be written (" +
                     std::strerror(errno) + ")";
        }
    }
    travel_.start = scenario_.robot;
    travel_.start.heading = normal_heading(travel_.start.heading);
    rangers_[kLeftRanger].present = scenario_.rangers.left;
    rangers_[kRightRanger].present = scenario_.rangers.right;
    levels_[4] = scenario_.gpio.F;
    levels_[7] = scenario_.gpio.L;
    levels_[8] = scenario_.gpio.R;
    std::stable_sort(scenario_.gpio.changes.begin(), scenario_.gpio.changes.end(),
                     [](const SwitchChange &a, const SwitchChange &b) { return a.at_s < b.at_s; });

    controller_.on_frame_in = [this](const Words &words, const Frame &, double) {
        log_event("command", {{"words", words_json(words)}});
        switch (words[0]) {
            case 1:
                end_travel(now_s());
                break;
            case 4:
                log_event("air", {{"on", true}});
                break;
            case 5:
                log_event("air", {{"on", false}});
                break;
            case 6:
                log_event("vacuum", {{"on", true}});
                break;
            case 7:
                log_event("vacuum", {{"on", false}});
                break;
            default:
                break;
        }
    };
    controller_.on_reply = [this](const Words &words, double) {
        log_event("reply", {{"words", words_json(words)}});
    };
    controller_.on_reply_dropped = [this](int code, double) {
        log_event("reply_dropped", {{"code", code}});
    };
    controller_.on_motion = [this](const Motion &motion) { begin_travel(motion); };
    controller_.on_unknown = [this](const Words &words, double) {
        std::fprintf(stderr, "sim: the controller does not know command %d\n", words[0]);
        log_event("unknown_command", {{"words", words_json(words)}});
    };

    const Pose &start = travel_.start;
    log_event("start", {{"x", rounded(start.x, 2)},
                        {"y", rounded(start.y, 2)},
                        {"heading", rounded(start.heading, 2)},
                        {"seed", scenario_.seed},
                        {"sign",
                         {{"wall", wall_name(scenario_.sign.wall)},
                          {"at", scenario_.sign.at},
                          {"digits", scenario_.sign.digits},
                          {"width", sign_width_cm(scenario_.sign.digits)}}}});
}

Simulation::~Simulation() {
    finish();
}

// ---- the world ---------------------------------------------------------------------------------

Pose Simulation::pose_at(double t) const {
    Pose pose = travel_.start;
    if (travel_.kind == Motion::NONE) return pose;
    const double dt = std::fmax(0.0, std::fmin(t, travel_.end_s) - travel_.start_s);
    if (travel_.kind == Motion::STRAIGHT) {
        const double s = travel_.rate * dt;
        pose.x += s * std::cos(radians(pose.heading));
        pose.y += s * std::sin(radians(pose.heading));
    } else {
        // Clockwise seen from above, so the heading falls.
        pose.heading = normal_heading(pose.heading - travel_.rate * dt);
    }
    return pose;
}

void Simulation::begin_travel(const Motion &motion) {
    const double t = motion.start_s;
    // A new motion takes over from one still in progress, from where the robot stands now.
    const Pose here = pose_at(t);
    if (!travel_.done) {
        travel_.end_s = t;
        log_pose("pose", here);
    }
    Travel next;
    next.kind = motion.kind;
    next.start = here;
    next.start_s = t;
    next.end_s = t + motion.duration_s;
    next.done = false;
    const double speed = motion.speed > 0 ? motion.speed : 1;
    const double sign = motion.value < 0 ? -1 : 1;
    const ControllerSettings &settings = controller_.settings();
    if (motion.kind == Motion::STRAIGHT) {
        next.rate = sign * settings.cm_per_s_per_speed * speed;
        const double direction = here.heading + (sign < 0 ? 180 : 0);
        const double room = travel_limit(here, direction);
        if (std::abs(motion.value) > room) {
            next.blocked = true;
            next.end_s = t + room / std::fabs(next.rate);
        }
    } else {
        next.rate = sign * settings.deg_per_s_per_speed * speed;
    }
    travel_ = next;
}

void Simulation::end_travel(double t) {
    if (travel_.done) return;
    travel_.end_s = std::fmin(travel_.end_s, t);
    travel_.blocked = false;
    const Pose pose = pose_at(t);
    log_pose("pose", pose);
    travel_.done = true;
}

void Simulation::log_pose(const char *event, const Pose &pose) {
    log_event(event, {{"x", rounded(pose.x, 2)},
                      {"y", rounded(pose.y, 2)},
                      {"heading", rounded(pose.heading, 2)}});
}

void Simulation::advance_to(uint64_t target_us) {
    for (;;) {
        // The earliest thing due in (now, target]: the end of a motion, a switch change, or the
        // operator stopping the run.
        double next_s = INFINITY;
        int kind = 0;
        if (!travel_.done && travel_.end_s < next_s) {
            next_s = travel_.end_s;
            kind = 1;
        }
        if (next_change_ < scenario_.gpio.changes.size() &&
            scenario_.gpio.changes[next_change_].at_s < next_s) {
            next_s = scenario_.gpio.changes[next_change_].at_s;
            kind = 2;
        }
        if (scenario_.stop_at > 0 && !stopped_ && scenario_.stop_at < next_s) {
            next_s = scenario_.stop_at;
            kind = 3;
        }
        if (kind == 0 || next_s * 1e6 > static_cast<double>(target_us)) break;
        const uint64_t at_us = static_cast<uint64_t>(std::llround(next_s * 1e6));
        if (at_us > now_us_) now_us_ = at_us;
        if (kind == 1) {
            if (travel_.blocked) {
                // The body touched a wall: the wheels stall and the controller gives up the run.
                controller_.end_motion(travel_.end_s);
                log_pose("wall", pose_at(travel_.end_s));
            }
            log_pose("pose", pose_at(travel_.end_s));
            travel_.done = true;
        } else if (kind == 2) {
            apply_switch_change(scenario_.gpio.changes[next_change_++]);
        } else {
            stopped_ = true;
            log_event("stop");
            finish();
            // As the operator's Ctrl-C: a program that handles it carries on.
            std::raise(SIGINT);
        }
    }
    if (target_us > now_us_) now_us_ = target_us;
}

void Simulation::apply_switch_change(const SwitchChange &change) {
    levels_[change.pin] = change.level;
    log_event("gpio", {{"pin", change.pin}, {"level", change.level}});
}

void Simulation::sleep_us(uint64_t microseconds) {
    advance_to(now_us_ + microseconds);
    pace();
}

void Simulation::pace() {
    const auto wall_now = std::chrono::steady_clock::now();
    if (log_ != nullptr && wall_now - last_flush_ >= kFlushEvery) {
        std::fflush(log_);
        last_flush_ = wall_now;
    }
    if (scenario_.time_scale <= 0) return;
    const auto due =
        wall_start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(now_s() * scenario_.time_scale));
    std::this_thread::sleep_until(due);
}

// ---- serial: the drive controller ----------------------------------------------------------

int Simulation::serial_open(const char *device, int baud) {
    if (!scenario_.controller.present) {
        log_event("serial_open", {{"device", device}, {"ok", false}});
        return -1;
    }
    serial_garbled_ = baud != kControllerBaud;
    if (serial_garbled_) {
        std::fprintf(stderr, "sim: %s opened at %d baud; the controller speaks %d\n",
                     printable_text(device).c_str(), baud, kControllerBaud);
    }
    serial_open_ = true;
    log_event("serial_open", {{"device", device}, {"ok", true}});
    return kSerialFd;
}

void Simulation::serial_close(int fd) {
    if (fd != kSerialFd || !serial_open_) return;
    serial_open_ = false;
    log_event("serial_close");
}

int Simulation::serial_available(int fd) {
    if (fd != kSerialFd || !serial_open_) return -1;
    // A hair past now, so that a byte due at this very microsecond counts as arrived.
    return controller_.available(now_s() + 1e-9);
}

int Simulation::serial_getchar(int fd) {
    if (fd != kSerialFd || !serial_open_) return -1;
    int byte = controller_.take(now_s() + 1e-9);
    if (byte >= 0) return byte;
    // Blocks, as the line does, until a byte comes or the wait runs out.
    const double next = controller_.next_output_time();
    const uint64_t deadline = now_us_ + kSerialWaitUs;
    if (next * 1e6 <= static_cast<double>(deadline)) {
        advance_to(static_cast<uint64_t>(std::ceil(next * 1e6)));
        pace();
        return controller_.take(now_s() + 1e-9);
    }
    advance_to(deadline);
    pace();
    return -1;
}

void Simulation::serial_putchar(int fd, uint8_t byte) {
    if (fd != kSerialFd || !serial_open_ || serial_garbled_) return;
    controller_.receive(byte, now_s());
}

// ---- I2C: the rangers and the ESP32 --------------------------------------------------------

int Simulation::i2c_setup(int address) {
    // As on the real bus, a handle is had for any valid address; whether a device answers shows
    // only in the transfers.
    if (address < 0x03 || address > 0x77) return -1;
    const int handle = next_i2c_handle_++;
    i2c_handles_[handle] = address;
    log_event("i2c_setup", {{"address", address}});
    return handle;
}

void Simulation::i2c_close(int fd) {
    i2c_handles_.erase(fd);
}

const char *Simulation::device_name(int address) const {
    if (address == kLeftRanger) return "left";
    if (address == kRightRanger) return "right";
    return "esp32";
}

Simulation::Ranger *Simulation::answering_ranger(int fd, int reg, int *address_out) {
    auto handle = i2c_handles_.find(fd);
    if (handle == i2c_handles_.end()) return nullptr;
    const int address = handle->second;
    if (address_out != nullptr) *address_out = address;
    auto found = rangers_.find(address);
    if (found == rangers_.end() || !found->second.present) {
        log_event("i2c_fail", {{"address", address}, {"reg", reg}, {"why", "no device"}});
        return nullptr;
    }
    if (now_us_ < found->second.busy_until_us) {
        // A ranger busy with a ranging does not answer on the bus at all.
        log_event("i2c_fail", {{"address", address}, {"reg", reg}, {"why", "ranging"}});
        return nullptr;
    }
    return &found->second;
}

int Simulation::i2c_read_reg8(int fd, int reg) {
    int address = -1;
    Ranger *ranger = answering_ranger(fd, reg, &address);
    if (ranger == nullptr) return -1;
    switch (reg) {
        case kCommandReg:
            return kRevision;
        case kLightReg:
            return 0x80;
        case kRangeHighReg:
            return (ranger->result >> 8) & 0xFF;
        case kRangeLowReg:
            return ranger->result & 0xFF;
        default:
            return reg <= kLastEchoReg ? 0 : -1;
    }
}

int Simulation::i2c_write_reg8(int fd, int reg, int value) {
    auto handle = i2c_handles_.find(fd);
    if (handle == i2c_handles_.end()) return -1;
    const int address = handle->second;
    if (address == kEsp32 && scenario_.esp32.present) {
        // The ESP32 takes whatever bytes reach it: here the register byte, then the value.
        i2c_write(fd, reg);
        return i2c_write(fd, value);
    }
    Ranger *ranger = answering_ranger(fd, reg, nullptr);
    if (ranger == nullptr) return -1;
    if (reg == kCommandReg) {
        if (value == kRangeInCm) {
            ranging(address, *ranger);
        } else if (value == kRangeInInches || value == kRangeInUs) {
            std::fprintf(stderr, "sim: ranger %d: only rangings in cm (0x51) are modelled\n",
                         address);
        }
    }
    return 0;
}

void Simulation::ranging(int address, Ranger &ranger) {
    const bool left = address == kLeftRanger;
    const Pose pose = true_pose();
    const Point from = ranger_position(pose, left);
    Echo echo = sonar_echo(from, pose.heading);
    const double dropout = scenario_.rangers.dropout;
    if (echo.found && dropout > 0 &&
        std::uniform_real_distribution<double>(0.0, 1.0)(ranger_random_) < dropout) {
        echo.found = false;
    }
    int raw = 0;  // no echo
    if (echo.found) {
        double distance = echo.distance;
        if (scenario_.rangers.noise_cm > 0) {
            distance +=
                std::normal_distribution<double>(0.0, scenario_.rangers.noise_cm)(ranger_random_);
        }
        raw = static_cast<int>(std::lround(std::fmax(0.0, distance)));
    }
    ranger.result = raw;
    ranger.busy_until_us =
        now_us_ + static_cast<uint64_t>(std::llround(scenario_.rangers.ranging_ms * 1000));
    // Where the sound went, for the run picture: to the echo, or a short way ahead when none
    // came back.
    const double h = radians(pose.heading);
    constexpr double kNoEchoRayCm = 40;
    const Point to = echo.found ? echo.at
                                : Point{from.x + kNoEchoRayCm * std::cos(h),
                                        from.y + kNoEchoRayCm * std::sin(h)};
    log_event("ranging",
              {{"sensor", left ? "left" : "right"},
               {"raw", raw},
               {"pose", {rounded(pose.x, 2), rounded(pose.y, 2), rounded(pose.heading, 2)}},
               {"from", {rounded(from.x, 2), rounded(from.y, 2)}},
               {"to", {rounded(to.x, 2), rounded(to.y, 2)}},
               {"echo", echo.found}});
}

int Simulation::i2c_write(int fd, int value) {
    auto handle = i2c_handles_.find(fd);
    if (handle == i2c_handles_.end()) return -1;
    const int address = handle->second;
    if (address == kEsp32 && scenario_.esp32.present) {
        const uint8_t byte = static_cast<uint8_t>(value & 0xFF);
        esp32_bytes_.push_back(byte);
        log_event("esp32", {{"byte", byte}});
        return 0;
    }
    auto found = rangers_.find(address);
    // A ranger takes a bare byte as the register to read next.
    if (found != rangers_.end() && found->second.present) return 0;
    log_event("i2c_fail", {{"address", address}, {"why", "no device"}});
    return -1;
}

int Simulation::i2c_read(int fd) {
    auto handle = i2c_handles_.find(fd);
    if (handle == i2c_handles_.end()) return -1;
    const int address = handle->second;
    // The ESP32 acknowledges a read of a byte and has nothing to say: it sends 0.
    if (address == kEsp32 && scenario_.esp32.present) return 0;
    // A ranger would send the register its last bare byte named; that is not modelled.
    auto ranger = rangers_.find(address);
    const bool present = ranger != rangers_.end() && ranger->second.present;
    log_event("i2c_fail", {{"address", address}, {"why", present ? "not modelled" : "no device"}});
    return -1;
}

// ---- GPIO: the switches ----------------------------------------------------------------------

int Simulation::gpio_setup() {
    if (!scenario_.gpio.present) {
        log_event("gpio_setup", {{"ok", false}});
        return -1;
    }
    gpio_ready_ = true;
    log_event("gpio_setup", {{"ok", true}});
    return 0;
}

void Simulation::gpio_pin_mode(int pin, int mode) {
    (void)mode;
    refused_[pin] = scenario_.gpio.held.count(pin) != 0;
}

void Simulation::gpio_pull(int pin, int pud) {
    pulls_[pin] = pud;
    refused_[pin] = scenario_.gpio.held.count(pin) != 0;
}

int Simulation::gpio_pin_status(int pin, std::string *holder) {
    holder->clear();
    auto refused = refused_.find(pin);
    if (refused == refused_.end() || !refused->second) return 0;
    *holder = scenario_.gpio.held.at(pin);
    return -1;
}

int Simulation::gpio_read(int pin) {
    if (!gpio_ready_ || scenario_.gpio.held.count(pin) != 0) return -1;
    auto level = levels_.find(pin);
    if (level != levels_.end()) return level->second;
    // Nothing wired: the pull decides.
    auto pull = pulls_.find(pin);
    return pull != pulls_.end() && pull->second == 2 ? 1 : 0;
}

// ---- the record ------------------------------------------------------------------------------

void Simulation::log_event(const char *event, const nlohmann::ordered_json &fields) {
    if (log_ == nullptr) return;
    std::string line;
    char head[96];
    std::snprintf(head, sizeof head, "{\"t\":%.6f,\"event\":\"%s\"", now_s(), event);
    line = head;
    if (fields.is_object()) {
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            line += ",\"" + it.key() + "\":" + it.value().dump();
        }
    }
    line += "}\n";
    std::fwrite(line.data(), 1, line.size(), log_);
}

void Simulation::note_snapshot() {
    const Pose pose = true_pose();
    log_pose("snapshot", pose);
}

void Simulation::finish() {
    if (finished_) return;
    finished_ = true;
    log_pose("end", true_pose());
    if (log_ == nullptr) return;
    std::fclose(log_);
    log_ = nullptr;
    if (!scenario_.picture.empty()) draw_picture();
}

void Simulation::draw_picture() {
    // Drawn by a program of its own from the finished log: the picture needs OpenCV, which a
    // program that uses no vision module must not load, and which may already be torn down in a
    // program that does when its exit reaches here.
    const std::string tool = picture_tool();
    if (tool.empty()) {
        std::fprintf(stderr, "sim: no run picture: the sim_picture program is not found\n");
        return;
    }
    std::vector<char *> argv = {const_cast<char *>(tool.c_str()),
                                const_cast<char *>(scenario_.log.c_str()),
                                const_cast<char *>(scenario_.picture.c_str()), nullptr};
    // Its standard output goes to standard error: the program's transcript stays its own.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        std::fprintf(stderr, "sim: no run picture: %s cannot be started (%s)\n", tool.c_str(),
                     std::strerror(failed));
        return;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace botcore::sim

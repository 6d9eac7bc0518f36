/*
 * Answers a robot program's serial, I2C, GPIO, camera and window calls from a scenario, in virtual
 * time. The constructor puts the devices on the bus, schedules switch changes and the operator's
 * stop on the clock, and hooks itself to the drive controller. Bytes put on the serial line go to
 * that controller, whose callbacks start or stop travel in the world model and schedule its end.
 * Sleeping and blocking serial reads move the clock forward, and pacing then ties it to real time
 * if the scenario asks for that. Sensors and camera take the robot's pose from the same world, and
 * the event log records the run until it is finished, once.
 */
#include "botcore/sim/simulation.h"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <thread>

#include "botcore/platform/robot_map.h"
#include "botcore/platform/shipped_files.h"
#include "botcore/sim/field.h"
#include "botcore/sim/sim_camera_module.h"

namespace botcore::sim {
namespace {

// A serial read waits this long for a byte before it gives up (the Linux backend's time-out).
constexpr uint64_t kSerialWaitUs = 10000000;

// What falls due in one microsecond runs in this order: the robot's own travel ends before the
// world outside changes (a switch), and both before the operator stops the run.
constexpr int kTravelRank = 0;
constexpr int kSwitchRank = 1;
constexpr int kOperatorRank = 2;

nlohmann::ordered_json words_json(const Words &words) {
    return nlohmann::ordered_json::array({words[0], words[1], words[2]});
}

ControllerSettings controller_settings(const Scenario &scenario) {
    ControllerSettings settings;
    // Milliseconds become whole microseconds, rounded to the nearest: a reply_ms of 2.5 gives
    // 2500.
    settings.reply_delay_us =
        static_cast<uint64_t>(std::llround(scenario.controller.reply_ms * 1000.0));
    settings.drop_replies = scenario.controller.drop_replies;
    settings.seed = scenario.seed;
    return settings;
}

// The camera's renderer, loaded at the first frame; nullptr (said once) when it cannot be.
const SimCameraModule *camera_renderer() {
    // A static local, so the load is tried once per process and its outcome, failure included, is
    // shared by every simulation in it.
    static const SimCameraModule *module = load_module<SimCameraModule>(
        {kSimCameraModuleFile, kSimCameraModuleEntry, kSimCameraModuleVersion}, "sim",
        ": the camera delivers no frame");
    return module;
}

// Rounds up, so that an action placed here does not run before its instant: 0.0000012 s gives
// microsecond 2, not 1.
uint64_t microsecond_at_or_after(double t_s) {
    return static_cast<uint64_t>(std::ceil(t_s * 1e6));
}

}  // namespace

// The log reports through error if it cannot be set up; construction still runs to its end, so the
// caller must check the string. Callbacks and clock actions capture this, so the object has to
// stay at its address. windows may be null, which makes the run headless.
Simulation::Simulation(const Scenario &scenario, std::string *error, CameraWindows *windows)
    : scenario_(scenario),
      events_(scenario.log, scenario.picture, error),
      world_(scenario.robot),
      controller_(controller_settings(scenario)),
      ranger_random_(scenario.seed ^ 0x9E3779B9u),
      bus_(events_),
      windows_(windows),
      wall_start_(std::chrono::steady_clock::now()) {
    // The devices on the bus; an absent one is simply not there.
    if (scenario_.rangers.left) {
        bus_.attach(robot::kLeftRangerAddress,
                    std::make_unique<Ranger>(robot::kLeftRangerAddress, true, scenario_.rangers,
                                             ranger_random_, events_));
    }
    if (scenario_.rangers.right) {
        bus_.attach(robot::kRightRangerAddress,
                    std::make_unique<Ranger>(robot::kRightRangerAddress, false, scenario_.rangers,
                                             ranger_random_, events_));
    }
    if (scenario_.esp32.present) {
        auto sink = std::make_unique<Esp32Sink>(robot::kEsp32Address, events_);
        // Taken before the move below, which leaves sink empty. The bus owns the device; esp32_
        // merely looks at it, for esp32_bytes().
        esp32_ = sink.get();
        bus_.attach(robot::kEsp32Address, std::move(sink));
    }

    // Levels before any change. A pin with an entry here counts as wired, and gpio_read then
    // ignores its pull.
    levels_[robot::kSwitchF.pin] = scenario_.gpio.F;
    levels_[robot::kSwitchL.pin] = scenario_.gpio.L;
    levels_[robot::kSwitchR.pin] = scenario_.gpio.R;
    // In time order by the clock; those at the same instant in the order the scenario gives.
    for (const SwitchChange &change : scenario_.gpio.changes) {
        at_instant(change.at_s, kSwitchRank, [this, change](uint64_t stamp_us) {
            levels_[change.pin] = change.level;
            if (events_.on()) {
                events_.log(stamp_us, "gpio", {{"pin", change.pin}, {"level", change.level}});
            }
        });
    }
    // A stop_at of zero or less means that no operator stop is scheduled.
    if (scenario_.stop_at > 0) {
        at_instant(scenario_.stop_at, kOperatorRank,
                   [this](uint64_t stamp_us) { operator_stops(stamp_us); });
    }

    controller_.on_frame_in = [this](const Words &words, const Frame &, uint64_t t_us) {
        if (events_.on()) events_.log(t_us, "command", {{"words", words_json(words)}});
        Pose stopped;
        switch (words[0]) {
            case kStop:
                // A pose is logged only when the world reports that this stop cut a travel short;
                // a stop while standing adds none.
                if (world_.stop(static_cast<double>(t_us) / 1e6, &stopped)) {
                    events_.log_pose(t_us, "pose", stopped);
                }
                // The arrival still on the clock belongs to the travel just stopped. Left there,
                // it would log a second end pose later and end whatever travel was then under way.
                if (arrival_due_) clock_.cancel(arrival_event_);
                arrival_due_ = false;
                break;
            case kAirOn:
                if (events_.on()) events_.log(t_us, "air", {{"on", true}});
                break;
            case kAirOff:
                if (events_.on()) events_.log(t_us, "air", {{"on", false}});
                break;
            case kVacOn:
                if (events_.on()) events_.log(t_us, "vacuum", {{"on", true}});
                break;
            case kVacOff:
                if (events_.on()) events_.log(t_us, "vacuum", {{"on", false}});
                break;
            // Other codes need nothing here beyond the log line above; motions come in through
            // on_motion.
            default:
                break;
        }
    };
    controller_.on_reply = [this](const Words &words, uint64_t t_us) {
        if (events_.on()) events_.log(t_us, "reply", {{"words", words_json(words)}});
    };
    controller_.on_reply_dropped = [this](int code, uint64_t t_us) {
        if (events_.on()) events_.log(t_us, "reply_dropped", {{"code", code}});
    };
    controller_.on_motion = [this](const Motion &motion) { on_motion(motion); };
    controller_.on_unknown = [this](const Words &words, uint64_t t_us) {
        std::fprintf(stderr, "sim: the controller does not know command %d\n", words[0]);
        if (events_.on()) events_.log(t_us, "unknown_command", {{"words", words_json(words)}});
    };

    const Pose &start = world_.start_pose();
    if (events_.on()) {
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
}

Simulation::~Simulation() {
    // Does nothing if the operator's stop has already closed the log.
    finish();
}

// ---- time and the world ----------------------------------------------------------------------

uint64_t Simulation::at_instant(double t_s, int rank,
                                std::function<void(uint64_t stamp_us)> action) {
    // Two roundings of one instant: the log stamp is the nearest microsecond, while the clock runs
    // the action at the first one not before it. For 1.2345674 s the stamp is 1234567 and the
    // action runs at 1234568. Actions must therefore log with the stamp they are handed, not with
    // the clock's time.
    const uint64_t stamp_us = static_cast<uint64_t>(std::llround(t_s * 1e6));
    return clock_.at(
        microsecond_at_or_after(t_s), [action = std::move(action), stamp_us] { action(stamp_us); },
        rank);
}

void Simulation::on_motion(const Motion &motion) {
    Pose cut;
    // A motion may replace one still running; begin then returns true and gives the pose where the
    // old one was cut. It has to come before travel_end_s() below, which must be the new motion's
    // end.
    if (world_.begin(motion, controller_.settings(), &cut)) {
        events_.log_pose(clock_.now_us(), "pose", cut);
    }
    // At most one arrival is pending. Without this the old one would also fire and end the new
    // travel at the wrong time. arrival_event_ means something only while arrival_due_ is true.
    if (arrival_due_) clock_.cancel(arrival_event_);
    arrival_event_ = at_instant(world_.travel_end_s(), kTravelRank,
                                [this](uint64_t stamp_us) { arrive(stamp_us); });
    arrival_due_ = true;
}

void Simulation::arrive(uint64_t stamp_us) {
    // This event has now fired, so a later stop or motion must not try to cancel it.
    arrival_due_ = false;
    const double end_s = world_.travel_end_s();
    if (world_.blocked()) {
        // The body touched a wall: the wheels stall and the controller gives up the run.
        controller_.end_motion(microsecond_at_or_after(end_s));
        events_.log_pose(stamp_us, "wall", world_.pose_at(end_s));
    }
    // A blocked travel logs both a wall and a pose event, at the same place. Poses are taken at
    // the exact end_s, not at the rounded stamp, and before world_.arrive() closes the travel they
    // are read from.
    events_.log_pose(stamp_us, "pose", world_.pose_at(end_s));
    world_.arrive();
}

void Simulation::operator_stops(uint64_t stamp_us) {
    events_.log(stamp_us, "stop");
    // Must come before the signal: SIGINT's default action ends the process without running
    // destructors, so the log would otherwise lack its end.
    finish_at(stamp_us);
    // As the operator's Ctrl-C: a program that handles it carries on.
    std::raise(SIGINT);
}

void Simulation::advance_to(uint64_t target_us) {
    clock_.advance_to(target_us);
}

void Simulation::sleep_us(uint64_t microseconds) {
    advance_to(clock_.now_us() + microseconds);
    pace();
}

// Holds the program back until real time has caught up with virtual time. With a time_scale of
// 0.5, virtual second 3 is due 1.5 s after wall_start_; zero or less runs without waiting. Each
// due time counts from the start rather than from the last call, so time spent computing is
// absorbed and errors do not add up. A due time already past returns at once.
void Simulation::pace() {
    events_.flush_now_and_then();
    if (scenario_.time_scale <= 0) return;
    const auto due =
        wall_start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(now_s() * scenario_.time_scale));
    std::this_thread::sleep_until(due);
}

// ---- serial: the drive controller ----------------------------------------------------------

int Simulation::serial_open(const char *device, int baud) {
    if (!scenario_.controller.present) {
        if (events_.on()) log_event("serial_open", {{"device", device}, {"ok", false}});
        return -1;
    }
    // At the wrong speed the port still opens, but serial_putchar then drops every byte, so the
    // program sees a line that does not react to it.
    serial_garbled_ = baud != kControllerBaud;
    if (serial_garbled_) {
        std::fprintf(stderr, "sim: %s opened at %d baud; the controller speaks %d\n",
                     printable_text(device).c_str(), baud, kControllerBaud);
    }
    serial_open_ = true;
    if (events_.on()) log_event("serial_open", {{"device", device}, {"ok", true}});
    return kSerialFd;
}

void Simulation::serial_close(int fd) {
    // A second close, or one with a foreign descriptor, is ignored and leaves no log entry.
    if (fd != kSerialFd || !serial_open_) return;
    serial_open_ = false;
    log_event("serial_close");
}

int Simulation::serial_available(int fd) {
    if (fd != kSerialFd || !serial_open_) return -1;
    return controller_.available(clock_.now_us());
}

int Simulation::serial_getchar(int fd) {
    if (fd != kSerialFd || !serial_open_) return -1;
    int byte = controller_.take(clock_.now_us());
    if (byte >= 0) return byte;
    // Blocks, as the line does, until a byte comes or the wait runs out.
    const uint64_t next = controller_.next_output_us();
    const uint64_t deadline = clock_.now_us() + kSerialWaitUs;
    // Jumps straight to the next byte instead of polling. At 2000000 us with a byte due at
    // 2005000, the clock moves by 5000 and the byte is returned; with none due, it moves to
    // 12000000 and the read gives -1. Scheduled actions, such as a switch change, can fall within
    // that jump.
    if (next != kNever && next <= deadline) {
        advance_to(next);
        pace();
        return controller_.take(clock_.now_us());
    }
    advance_to(deadline);
    pace();
    return -1;
}

void Simulation::serial_putchar(int fd, uint8_t byte) {
    if (fd != kSerialFd || !serial_open_ || serial_garbled_) return;
    controller_.receive(byte, clock_.now_us());
}

// ---- I2C: the devices on the bus -------------------------------------------------------------

int Simulation::i2c_setup(int address) {
    return bus_.setup(address, clock_.now_us());
}

void Simulation::i2c_close(int fd) {
    bus_.close(fd);
}

int Simulation::i2c_read_reg8(int fd, int reg) {
    // bus_time() hands over the world along with the clock, because a ranger refreshes its pose
    // from it just before each access.
    return bus_.read_reg8(fd, reg, bus_time());
}

int Simulation::i2c_write_reg8(int fd, int reg, int value) {
    return bus_.write_reg8(fd, reg, value, bus_time());
}

int Simulation::i2c_write(int fd, int value) {
    return bus_.write(fd, value, bus_time());
}

int Simulation::i2c_read(int fd) {
    return bus_.read(fd, bus_time());
}

const std::vector<uint8_t> &Simulation::esp32_bytes() const {
    // Gives the returned reference something lasting to refer to when the scenario has no ESP32.
    static const std::vector<uint8_t> none;
    return esp32_ != nullptr ? esp32_->bytes() : none;
}

// ---- GPIO: the switches ----------------------------------------------------------------------

int Simulation::gpio_setup() {
    if (!scenario_.gpio.present) {
        if (events_.on()) log_event("gpio_setup", {{"ok", false}});
        return -1;
    }
    gpio_ready_ = true;
    if (events_.on()) log_event("gpio_setup", {{"ok", true}});
    return 0;
}

void Simulation::gpio_pin_mode(int pin, int mode) {
    (void)mode;
    // Only noted here, since this call returns nothing; the program learns of it through
    // gpio_pin_status.
    refused_[pin] = scenario_.gpio.held.count(pin) != 0;
}

void Simulation::gpio_pull(int pin, int pud) {
    pulls_[pin] = pud;
    refused_[pin] = scenario_.gpio.held.count(pin) != 0;
}

int Simulation::gpio_pin_status(int pin, std::string *holder) {
    holder->clear();
    auto refused = refused_.find(pin);
    // at() cannot throw: a pin is marked refused only if held contains it.
    if (refused == refused_.end() || !refused->second) return 0;
    *holder = scenario_.gpio.held.at(pin);
    return -1;
}

int Simulation::gpio_read(int pin) {
    // A held pin reads -1 even if its mode was never set, and so does every pin before gpio_setup
    // has succeeded.
    if (!gpio_ready_ || scenario_.gpio.held.count(pin) != 0) return -1;
    auto level = levels_.find(pin);
    if (level != levels_.end()) return level->second;
    // Nothing wired: the pull decides.
    auto pull = pulls_.find(pin);
    // A pin with no pull set reads 0, as does one with any pull but PUD_UP.
    return pull != pulls_.end() && pull->second == PUD_UP ? 1 : 0;
}

// ---- the camera and windows --------------------------------------------------------------------

int Simulation::camera_open(int index) {
    if (!scenario_.camera.present || index != 0) return -1;
    // Each open gets its own handle, with its own frame size and frame count.
    const int handle = next_camera_handle_++;
    cameras_[handle] = Camera{};
    return handle;
}

void Simulation::camera_set(int handle, int property, double value) {
    auto camera = cameras_.find(handle);
    if (camera == cameras_.end()) return;
    // The sizes a small USB camera offers; others keep the current one.
    const int size = static_cast<int>(value);
    if (property == robot::kFrameWidthProperty && size >= 16 && size <= 1920)
        camera->second.width = size;
    if (property == robot::kFrameHeightProperty && size >= 16 && size <= 1080)
        camera->second.height = size;
}

bool Simulation::camera_read(int handle, cv::Mat &frame) {
    auto found = cameras_.find(handle);
    if (found == cameras_.end()) return false;
    const SimCameraModule *renderer = camera_renderer();
    if (renderer == nullptr) return false;
    Camera &camera = found->second;
    // The noise seed goes up by one with each frame, so noise differs between frames yet repeats
    // exactly when the same scenario is run again. Reading takes no virtual time, so the snapshot
    // logged next has the very pose that was rendered.
    renderer->render(scenario_, true_pose(), camera.width, camera.height,
                     scenario_.seed + camera.frames++, &frame);
    note_snapshot();
    return true;
}

void Simulation::camera_close(int handle) {
    cameras_.erase(handle);
}

void Simulation::window_show(const char *title, const cv::Mat &image) {
    if (windows_ != nullptr) windows_->window_show(title, image);
}

int Simulation::window_wait_key(int delay_ms) {
    // Without windows this returns -1, no key, at once; the delay does not move the virtual clock.
    return windows_ != nullptr ? windows_->window_wait_key(delay_ms) : -1;
}

bool Simulation::headless() {
    return windows_ == nullptr || windows_->headless();
}

// ---- the event log ------------------------------------------------------------------------------

void Simulation::log_event(const char *event, const nlohmann::ordered_json &fields) {
    events_.log(clock_.now_us(), event, fields);
}

void Simulation::note_snapshot() {
    events_.log_pose(clock_.now_us(), "snapshot", true_pose());
}

void Simulation::finish() {
    finish_at(clock_.now_us());
}

void Simulation::finish_at(uint64_t t_us) {
    // The first caller wins: after an operator's stop, the destructor's finish() must not add a
    // second end pose at a later time.
    if (finished_) return;
    finished_ = true;
    events_.log_pose(t_us, "end", world_.pose_at(static_cast<double>(t_us) / 1e6));
    events_.finish();
}

}  // namespace botcore::sim

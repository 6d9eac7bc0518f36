// The simulated robot: a backend of the platform layer whose devices answer from a model of the
// robot on its field, in virtual time.
//
// Bus-level: the modules' own code runs unchanged and meets the simulated devices at the platform
// calls. The drive controller on the serial line (the controller model), the two rangers at 112
// and 113 and the ESP32 at 8 on I2C, the switches on pins 4, 7 and 8, and a camera rendering the
// view from the robot's true pose. A sleep is what moves time: it advances the clock and steps
// the world to it. Nothing is written to standard output; the record of a run is its event log
// (JSON lines) and its picture. The windows are the machine's: the simulation shows them through
// the backend it is given, or runs headless without one.
#ifndef BOTCORE_SIMULATION_H
#define BOTCORE_SIMULATION_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "botcore/backend.h"
#include "botcore/controller_model.h"
#include "botcore/field.h"
#include "botcore/scenario.h"

namespace botcore::sim {

class Simulation : public Backend {
  public:
    // Opens the log when the scenario names one; *error says why when it cannot be written, and
    // the simulation then keeps no log. `windows` (not owned) shows the images; nullptr: headless.
    explicit Simulation(const Scenario &scenario, std::string *error = nullptr,
                        CameraWindows *windows = nullptr);
    ~Simulation() override;
    Simulation(const Simulation &) = delete;
    Simulation &operator=(const Simulation &) = delete;

    // ---- Backend -----------------------------------------------------------------------------
    int serial_open(const char *device, int baud) override;
    void serial_close(int fd) override;
    int serial_available(int fd) override;
    int serial_getchar(int fd) override;
    void serial_putchar(int fd, uint8_t byte) override;

    int i2c_setup(int address) override;
    void i2c_close(int fd) override;
    int i2c_read_reg8(int fd, int reg) override;
    int i2c_write_reg8(int fd, int reg, int value) override;
    int i2c_write(int fd, int value) override;
    int i2c_read(int fd) override;

    int gpio_setup() override;
    void gpio_pin_mode(int pin, int mode) override;
    void gpio_pull(int pin, int pud) override;
    int gpio_read(int pin) override;
    int gpio_pin_status(int pin, std::string *holder) override;

    void sleep_us(uint64_t microseconds) override;
    uint64_t now_us() override { return now_us_; }

    // The camera at index 0 renders what it sees from the robot's true pose (sim_camera.cpp).
    int camera_open(int index) override;
    void camera_set(int handle, int property, double value) override;
    bool camera_read(int handle, cv::Mat &frame) override;
    void camera_close(int handle) override;
    void window_show(const char *title, const cv::Mat &image) override;
    int window_wait_key(int delay_ms) override;
    bool headless() override;

    // ---- the world, for the camera, the tests and the record ---------------------------------
    const Scenario &scenario() const { return scenario_; }
    double now_s() const { return static_cast<double>(now_us_) / 1e6; }
    Pose true_pose() const { return pose_at(now_s()); }
    bool air() const { return controller_.air(); }
    bool vacuum() const { return controller_.vacuum(); }
    const std::vector<uint8_t> &esp32_bytes() const { return esp32_bytes_; }
    // Writes one event line: `t`, `event`, then `fields` in their order.
    void log_event(const char *event, const nlohmann::ordered_json &fields = {});
    // A frame the camera delivered, for the log and the picture.
    void note_snapshot();
    // Ends the run: the last log line, then the picture when the scenario asks for one (drawn
    // from the log by the sim_picture program). Also done on destruction; later calls do
    // nothing.
    void finish();

  private:
    // A motion of the robot, as the world carries it out.
    struct Travel {
        Motion::Kind kind = Motion::NONE;
        Pose start;
        double start_s = 0;
        double end_s = 0;      // when it ends, a wall included
        double rate = 0;       // signed: cm/s forward, or degrees/s clockwise
        bool blocked = false;  // ends at a wall before its length
        bool done = true;      // its end has been logged
    };
    struct Camera {
        int width = 640;
        int height = 480;
        uint32_t frames = 0;  // delivered so far: each one's noise is drawn anew
    };
    struct Ranger {
        bool present = false;
        uint64_t busy_until_us = 0;
        int result = 0;
    };

    Pose pose_at(double t) const;
    void begin_travel(const Motion &motion);
    void end_travel(double t);
    void advance_to(uint64_t target_us);
    void apply_switch_change(const SwitchChange &change);
    void log_pose(const char *event, const Pose &pose);
    void ranging(int address, Ranger &ranger);
    // The ranger behind an I2C handle when it answers on the bus; nullptr (logged) when it is
    // absent or busy ranging.
    Ranger *answering_ranger(int fd, int reg, int *address);
    void pace();
    void draw_picture();
    const char *device_name(int address) const;

    Scenario scenario_;
    uint64_t now_us_ = 0;
    ControllerModel controller_;
    Travel travel_;

    // Serial.
    bool serial_open_ = false;
    bool serial_garbled_ = false;  // opened at a speed the controller does not speak
    static constexpr int kSerialFd = 3;

    // I2C: handle -> 7-bit address.
    std::map<int, int> i2c_handles_;
    int next_i2c_handle_ = 10;
    std::map<int, Ranger> rangers_;  // by address
    std::vector<uint8_t> esp32_bytes_;

    // GPIO.
    bool gpio_ready_ = false;
    std::map<int, int> levels_;  // switch pins
    std::map<int, int> pulls_;
    std::map<int, bool> refused_;  // by pin: whether its last request met a held line
    size_t next_change_ = 0;

    // Camera and windows.
    std::map<int, Camera> cameras_;  // by handle
    int next_camera_handle_ = 0;
    CameraWindows *windows_ = nullptr;

    std::mt19937 ranger_random_;
    FILE *log_ = nullptr;
    std::chrono::steady_clock::time_point wall_start_;
    std::chrono::steady_clock::time_point last_flush_;
    bool finished_ = false;
    bool stopped_ = false;
};

}  // namespace botcore::sim

#endif  // BOTCORE_SIMULATION_H

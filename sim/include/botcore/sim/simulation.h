// The simulated robot: a backend of the platform layer whose devices answer from a model of the
// robot on its field, in virtual time.
//
// Bus-level: the modules' own code runs unchanged and meets the simulated devices at the platform
// calls. The drive controller on the serial line (the controller model), the two rangers at 112
// and 113 and the ESP32 at 8 on I2C (sim_devices.h), the switches on pins 4, 7 and 8, and a
// camera rendering the view from the robot's true pose (sim_camera.h). A sleep is what moves
// time: the clock (event_clock.h) runs what falls due on the way. Nothing is written to standard
// output; the record of a run is its event log and its picture (event_log.h). The windows
// are the machine's: the simulation shows them through the backend it is given, or runs headless
// without one.
//
// The parts: the clock and its queue; the world (world.h: field, walls, pose, travel); the
// devices; the controller model; the event log. This class wires them to the Backend calls.
// Where each device sits (addresses, pins) is the robot's wiring, from robot_map.h; how the
// drive controller and the rangers behave is modelled from the devices' own side
// (controller_model.h, sim_devices.h), so that the simulated robot checks the robot's code.
#ifndef BOTCORE_SIMULATION_H
#define BOTCORE_SIMULATION_H

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "botcore/platform/backend.h"
#include "botcore/platform/event_clock.h"
#include "botcore/sim/controller_model.h"
#include "botcore/sim/event_log.h"
#include "botcore/sim/scenario.h"
#include "botcore/sim/sim_devices.h"
#include "botcore/sim/world.h"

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
    int i2c_read(int fd) override;
    int i2c_read_reg8(int fd, int reg) override;
    int i2c_write_reg8(int fd, int reg, int value) override;
    int i2c_write(int fd, int value) override;

    int gpio_setup() override;
    void gpio_pin_mode(int pin, int mode) override;
    void gpio_pull(int pin, int pud) override;
    int gpio_pin_status(int pin, std::string *holder) override;
    int gpio_read(int pin) override;

    void sleep_us(uint64_t microseconds) override;
    uint64_t now_us() override { return clock_.now_us(); }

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
    double now_s() const { return static_cast<double>(clock_.now_us()) / 1e6; }
    Pose true_pose() const { return world_.pose_at(now_s()); }
    bool air() const { return controller_.air(); }
    bool vacuum() const { return controller_.vacuum(); }
    const std::vector<uint8_t> &esp32_bytes() const;
    // Writes one event line at the present time: `t`, `event`, then `fields` in their order.
    void log_event(const char *event, const nlohmann::ordered_json &fields = {});
    // A frame the camera delivered, for the log and the picture.
    void note_snapshot();
    // Ends the run: the last log line, then the picture when the scenario asks for one. Also
    // done on destruction; later calls do nothing.
    void finish();

  private:
    struct Camera {
        int width = 640;
        int height = 480;
        uint32_t frames = 0;  // delivered so far: each one's noise is drawn anew
    };

    // Runs `action` at `t_s` (seconds, not necessarily a whole microsecond): in the first
    // advance of the clock that reaches that instant, logged at its nearest microsecond, which
    // the action is given. Among things due in the same microsecond, lower `rank` runs first.
    // The clock's number for the action.
    uint64_t at_instant(double t_s, int rank, std::function<void(uint64_t stamp_us)> action);
    void on_motion(const Motion &motion);
    void arrive(uint64_t stamp_us);
    void operator_stops(uint64_t stamp_us);
    BusTime bus_time() const { return {world_, clock_.now_us()}; }
    void advance_to(uint64_t target_us);
    void pace();
    void finish_at(uint64_t t_us);

    Scenario scenario_;
    EventClock clock_;
    EventLog events_;
    World world_;
    ControllerModel controller_;
    uint64_t arrival_event_ = 0;  // the clock's number for the travel's end, while one is due
    bool arrival_due_ = false;

    // Serial.
    bool serial_open_ = false;
    bool serial_garbled_ = false;  // opened at a speed the controller does not speak
    static constexpr int kSerialFd = 3;

    // I2C.
    std::mt19937 ranger_random_;
    I2cBus bus_;
    Esp32Sink *esp32_ = nullptr;  // on the bus, when the scenario has one

    // GPIO.
    bool gpio_ready_ = false;
    std::map<int, int> levels_;  // switch pins
    std::map<int, int> pulls_;
    std::map<int, bool> refused_;  // by pin: whether its last request was refused

    // Camera and windows.
    std::map<int, Camera> cameras_;  // by handle
    int next_camera_handle_ = 0;
    CameraWindows *windows_ = nullptr;

    std::chrono::steady_clock::time_point wall_start_;
    bool finished_ = false;
};

}  // namespace botcore::sim

#endif  // BOTCORE_SIMULATION_H

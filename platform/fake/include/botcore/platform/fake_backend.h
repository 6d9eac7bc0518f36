// A scripted backend for tests: devices, frames and keys a test sets up, a record of every call,
// and a clock that moves only when the code under test sleeps.
//
//   botcore::FakeBackend fake;
//   botcore::ScopedBackend use(fake);
//   fake.serial_input = {0x80, 0, 0, 0, 0, 0, 0};
//   ... call the module ...
//   EXPECT_EQ(fake.serial_written, ...);
#ifndef BOTCORE_FAKE_BACKEND_H
#define BOTCORE_FAKE_BACKEND_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <opencv2/core.hpp>
#include <set>
#include <string>
#include <vector>

#include "botcore/platform/backend.h"
#include "botcore/platform/event_clock.h"
#include "botcore/platform/i2c_handles.h"

namespace botcore {

class FakeBackend : public Backend {
  public:
    // ---- clock -------------------------------------------------------------------------------
    EventClock clock;              // microseconds; advanced by sleeps only
    std::vector<uint64_t> sleeps;  // every sleep asked for, in microseconds, in order

    // Runs `action` once the clock reaches `at_us` (during the sleep that passes it, in time
    // order; an action due now runs at the next sleep).
    void at(uint64_t at_us, std::function<void()> action) { clock.at(at_us, std::move(action)); }

    // ---- serial ------------------------------------------------------------------------------
    bool serial_present = true;           // false: serialOpen fails
    std::deque<uint8_t> serial_input;     // bytes waiting to be read
    std::vector<uint8_t> serial_written;  // every byte written, in order
    std::string serial_device;            // device of the last open
    int serial_baud = 0;                  // speed of the last open
    int serial_open_calls = 0;
    int serial_close_calls = 0;
    int serial_available_calls = 0;
    int serial_getchar_calls = 0;
    // Called after each byte written, with the bytes written so far; a test uses it to answer.
    std::function<void(FakeBackend &)> on_serial_write;
    // Set: the line has gone (unplugged) for this reason; bytes written are lost, the waiting
    // count fails and serialLineStatus says so.
    std::string serial_lost;
    int serial_status_calls = 0;

    // ---- I2C ---------------------------------------------------------------------------------
    struct I2cDevice {
        std::map<int, int> registers;  // what a register read returns; absent registers fail
        // When set, these decide instead of `registers` (return -1 for a failed transfer).
        std::function<int(int reg)> read_reg8;
        std::function<int(int reg, int value)> write_reg8;
        std::function<int(int value)> write;
        std::function<int()> read;  // a byte without a register; unset: reads 0
    };
    struct I2cTransfer {
        enum Kind { SETUP, CLOSE, READ_REG8, WRITE_REG8, WRITE, READ } kind;
        int address;
        int reg;     // -1 where the transfer has none
        int value;   // the byte written, or -1
        int result;  // what the call returned (0 for close)
        uint64_t at_us;
    };
    bool i2c_bus_present = true;           // false: every set-up fails
    std::map<int, I2cDevice> i2c_devices;  // by 7-bit address; absent addresses do not answer
    std::vector<I2cTransfer> i2c_log;
    int i2c_open_handles() const;  // handles set up and not yet closed

    // ---- GPIO --------------------------------------------------------------------------------
    struct GpioCall {
        enum Kind { SETUP, PIN_MODE, PULL, READ } kind;
        int pin;    // -1 for the set-up
        int value;  // mode, pull or level read; the set-up's result
    };
    bool gpio_present = true;       // false: the set-up fails
    std::map<int, int> gpio_level;  // level of each pin; a pin not named reads 1 (pulled up)
    // Pins whose line another user holds, with its name ("" for none): pinMode and
    // pullUpDnControl fail on them (gpioPinStatus tells), and they read -1.
    std::map<int, std::string> gpio_held;
    // Pins beyond the chip's lines (a chip with fewer lines than the Pi's): refused as held
    // lines are, and gpioPinStatus says -2.
    std::set<int> gpio_missing;
    std::vector<GpioCall> gpio_log;

    // ---- camera ------------------------------------------------------------------------------
    bool camera_present = true;  // false: every open fails
    // What the reads deliver, one frame each in order; the last one left is delivered again on
    // every later read, as a camera looking at a still scene. Empty: reads deliver nothing.
    std::deque<cv::Mat> frames;
    std::vector<int> camera_opened;                       // every index opened, in order
    std::vector<std::pair<int, double>> camera_settings;  // every property set, in order
    int camera_reads = 0;
    std::function<void(FakeBackend &)> on_camera_read;  // runs at each read, before it delivers
    int open_cameras() const { return open_cameras_; }

    // ---- windows -----------------------------------------------------------------------------
    struct WindowCall {
        enum Kind { SHOW, WAIT_KEY } kind;
        std::string title;  // SHOW: the window's title
        cv::Mat image;      // SHOW: the image as shown (sharing the caller's pixels)
        cv::Mat pixels;     // SHOW: a copy of its pixels when it was shown
        int delay_ms = 0;   // WAIT_KEY: the delay asked for
        int key = -1;       // WAIT_KEY: what the wait returned
    };
    bool headless_windows = false;  // true: nothing is shown and every wait returns -1 at once
    std::deque<int> keys;           // what the key waits return, in order; then -1
    std::vector<WindowCall> window_log;
    // "show TITLE" and "wait DELAY" for each call, in order: the short form of window_log.
    std::vector<std::string> window_events() const;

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
    int serial_status(int fd, std::string *why) override;
    int gpio_pin_status(int pin, std::string *holder) override;

    void sleep_us(uint64_t microseconds) override;
    uint64_t now_us() override { return clock.now_us(); }

    int camera_open(int index) override;
    void camera_set(int handle, int property, double value) override;
    bool camera_read(int handle, cv::Mat &frame) override;
    void camera_close(int handle) override;
    void window_show(const char *title, const cv::Mat &image) override;
    int window_wait_key(int delay_ms) override;
    bool headless() override { return headless_windows; }

    static constexpr int kSerialFd = 3;
    static constexpr int kCameraHandle = 7;

  private:
    I2cDevice *device_of(int fd, int *address);
    void log_i2c(I2cTransfer::Kind kind, int address, int reg, int value, int result);

    I2cHandles i2c_handles_{100};
    std::map<int, bool> gpio_refused_;  // by pin: whether its last request failed
    int open_cameras_ = 0;
};

}  // namespace botcore

#endif  // BOTCORE_FAKE_BACKEND_H

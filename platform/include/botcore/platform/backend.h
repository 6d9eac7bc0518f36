// What stands behind the platform calls: the one seam between the modules and the machine.
//
// One backend serves the whole process. It is chosen on the first platform call: the simulated
// robot (a module loaded for it) when BOTCORE_SIM names a scenario file, the Linux devices
// otherwise. A test installs the one it means (usually a botcore::FakeBackend) for its duration
// with ScopedBackend, so what the environment says never reaches it.
#ifndef BOTCORE_BACKEND_H
#define BOTCORE_BACKEND_H

#include <cstdint>
#include <string>

namespace cv {
class Mat;
}

namespace botcore {

// The camera and the windows: the part of a backend that carries images. Only code that links
// OpenCV fills or reads the images; a backend that has no camera of its own needs none of it.
class CameraWindows {
  public:
    virtual ~CameraWindows() = default;

    // A handle for the camera at `index` (OpenCV's numbering), or -1 when none opens there.
    virtual int camera_open(int index) = 0;
    // Sets a capture property (3 frame width, 4 frame height: OpenCV's numbering). The camera
    // may keep another value.
    virtual void camera_set(int handle, int property, double value) = 0;
    // The next frame into `frame`; false when none was delivered (the caller then empties it).
    virtual bool camera_read(int handle, cv::Mat &frame) = 0;
    virtual void camera_close(int handle) = 0;

    // Shows `image` in the window titled `title`, creating the window on first use.
    virtual void window_show(const char *title, const cv::Mat &image) = 0;
    // Waits for a key: `delay_ms` 0 or less waits without a limit. The key's code, or -1 when
    // none came in time; headless, -1 at once.
    virtual int window_wait_key(int delay_ms) = 0;
    // True when no window is shown and every key wait returns at once.
    virtual bool headless() = 0;
};

class Backend : public CameraWindows {
  public:
    // Serial line; the same contracts as serialOpen and its companions.
    virtual int serial_open(const char *device, int baud) = 0;
    virtual void serial_close(int fd) = 0;
    virtual int serial_available(int fd) = 0;
    virtual int serial_getchar(int fd) = 0;
    virtual void serial_putchar(int fd, uint8_t byte) = 0;
    // 0 while the line is there, -1 once it has gone (the adapter unplugged: writes fail, reads
    // see a hang-up); then `why` says how. A backend whose line cannot go keeps this one.
    virtual int serial_status(int fd, std::string *why) {
        (void)fd;
        why->clear();
        return 0;
    }

    // I2C; the same contracts as wiringPiI2CSetup and its companions.
    virtual int i2c_setup(int address) = 0;
    virtual void i2c_close(int fd) = 0;
    virtual int i2c_read_reg8(int fd, int reg) = 0;
    virtual int i2c_write_reg8(int fd, int reg, int value) = 0;
    virtual int i2c_write(int fd, int value) = 0;
    virtual int i2c_read(int fd) = 0;

    // GPIO, Broadcom numbering.
    virtual int gpio_setup() = 0;
    virtual void gpio_pin_mode(int pin, int mode) = 0;
    virtual void gpio_pull(int pin, int pud) = 0;
    virtual int gpio_read(int pin) = 0;
    // 0 when the last request of the pin's line succeeded (or none was made), -1 when it failed;
    // then `holder` is the name of the line's user, empty when unknown; -2 when it failed
    // because the chip has no such line. A backend whose lines are always free keeps this one.
    virtual int gpio_pin_status(int pin, std::string *holder) {
        (void)pin;
        holder->clear();
        return 0;
    }

    // Time.
    virtual void sleep_us(uint64_t microseconds) = 0;
    virtual uint64_t now_us() = 0;

    // True when the devices behind the calls are this machine's own, so that its device files,
    // groups and processes tell something about them; false for a simulated or replayed robot.
    virtual bool machine_devices() const { return false; }
};

// Raised whenever Backend or CameraWindows changes shape: a backend module built against another
// shape is refused instead of called through the wrong slots.
constexpr int kBackendInterfaceVersion = 3;

// The backend in force: the installed one, else the process's own (chosen on this first call).
Backend &current_backend();

// Puts `backend` in place of the process's own; nullptr goes back to it. Not owned.
void install_backend(Backend *backend);

// Installs a backend for the lifetime of this object.
class ScopedBackend {
  public:
    explicit ScopedBackend(Backend &backend) : previous_(installed()) { install_backend(&backend); }
    ~ScopedBackend() { install_backend(previous_); }
    ScopedBackend(const ScopedBackend &) = delete;
    ScopedBackend &operator=(const ScopedBackend &) = delete;

  private:
    static Backend *installed();
    Backend *previous_;
};

}  // namespace botcore

#endif  // BOTCORE_BACKEND_H

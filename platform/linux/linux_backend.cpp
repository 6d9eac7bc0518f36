// The robot's own devices.
#include "botcore/platform/backends.h"
#include "linux_devices.h"

namespace botcore {
namespace {

// Adapts the robot's devices to the Backend interface. Serial, I2C, GPIO and time calls go
// straight to the linux_dev functions, while camera and window calls go through a CameraWindows
// object built on first use by an attached maker. With no maker attached the device calls still
// work, and the vision calls fall back to failure values or do nothing.
CameraWindowsMaker camera_windows_maker = nullptr;

class LinuxBackend final : public Backend {
  public:
    int serial_open(const char *device, int baud) override {
        return linux_dev::serial_open(device, baud);
    }
    void serial_close(int fd) override { linux_dev::serial_close(fd); }
    int serial_available(int fd) override { return linux_dev::serial_available(fd); }
    // A byte comes back as 0 to 255, so 0xFF reads as 255 and stays distinct from the -1 of a
    // timeout or failure.
    int serial_getchar(int fd) override { return linux_dev::serial_getchar(fd); }
    // A dropped byte is not reported here; serial_status tells whether the line itself has gone.
    void serial_putchar(int fd, uint8_t byte) override { linux_dev::serial_putchar(fd, byte); }
    // `why` must not be null: it is cleared before anything is checked, and filled only when the
    // result is -1.
    int serial_status(int fd, std::string *why) override {
        return linux_dev::serial_status(fd, why);
    }

    int i2c_setup(int address) override { return linux_dev::i2c_setup(address); }
    void i2c_close(int fd) override { linux_dev::i2c_close(fd); }
    int i2c_read_reg8(int fd, int reg) override { return linux_dev::i2c_read_reg8(fd, reg); }
    int i2c_write_reg8(int fd, int reg, int value) override {
        return linux_dev::i2c_write_reg8(fd, reg, value);
    }
    int i2c_write(int fd, int value) override { return linux_dev::i2c_write(fd, value); }
    int i2c_read(int fd) override { return linux_dev::i2c_read(fd); }

    int gpio_setup() override { return linux_dev::gpio_setup(); }
    void gpio_pin_mode(int pin, int mode) override { linux_dev::gpio_pin_mode(pin, mode); }
    void gpio_pull(int pin, int pud) override { linux_dev::gpio_pull(pin, pud); }
    int gpio_read(int pin) override { return linux_dev::gpio_read(pin); }
    int gpio_pin_status(int pin, std::string *holder) override {
        return linux_dev::gpio_pin_status(pin, holder);
    }

    void sleep_us(uint64_t microseconds) override { linux_dev::sleep_us(microseconds); }
    // Monotonic time, not the date: only differences between two readings mean anything.
    uint64_t now_us() override { return linux_dev::now_us(); }

    // The camera and windows are passed through untouched: the images never leave the vision
    // library's code.
    int camera_open(int index) override {
        CameraWindows *vision = camera_windows();
        return vision != nullptr ? vision->camera_open(index) : -1;
    }
    void camera_set(int handle, int property, double value) override {
        if (CameraWindows *vision = camera_windows()) vision->camera_set(handle, property, value);
    }
    bool camera_read(int handle, cv::Mat &frame) override {
        CameraWindows *vision = camera_windows();
        // Without a vision object this returns false and leaves `frame` as it was.
        return vision != nullptr && vision->camera_read(handle, frame);
    }
    void camera_close(int handle) override {
        if (CameraWindows *vision = camera_windows()) vision->camera_close(handle);
    }
    void window_show(const char *title, const cv::Mat &image) override {
        if (CameraWindows *vision = camera_windows()) vision->window_show(title, image);
    }
    int window_wait_key(int delay_ms) override {
        CameraWindows *vision = camera_windows();
        // The -1 comes back at once, without waiting `delay_ms`.
        return vision != nullptr ? vision->window_wait_key(delay_ms) : -1;
    }
    bool machine_devices() const override { return true; }

    bool headless() override {
        CameraWindows *vision = camera_windows();
        // No vision object counts as headless.
        return vision == nullptr || vision->headless();
    }

  private:
    // Null is not remembered: a call before a maker is attached returns null, and a later call
    // tries again. Once made, the object is kept for the backend's life.
    CameraWindows *camera_windows() {
        if (camera_windows_ == nullptr && camera_windows_maker != nullptr) {
            camera_windows_ = camera_windows_maker();
        }
        return camera_windows_.get();
    }

    std::unique_ptr<CameraWindows> camera_windows_;
};

}  // namespace

std::unique_ptr<Backend> make_linux_backend() {
    return std::make_unique<LinuxBackend>();
}

// Attach before the first camera or window call. A backend that already holds its object keeps it,
// whatever maker is set afterwards.
void attach_linux_camera_windows(CameraWindowsMaker maker) {
    camera_windows_maker = maker;
}

}  // namespace botcore

// The robot's own devices.
#include "botcore/backends.h"
#include "linux_devices.h"

namespace botcore {
namespace {

class LinuxBackend final : public Backend {
  public:
    int serial_open(const char *device, int baud) override {
        return linux_dev::serial_open(device, baud);
    }
    void serial_close(int fd) override { linux_dev::serial_close(fd); }
    int serial_available(int fd) override { return linux_dev::serial_available(fd); }
    int serial_getchar(int fd) override { return linux_dev::serial_getchar(fd); }
    void serial_putchar(int fd, uint8_t byte) override { linux_dev::serial_putchar(fd, byte); }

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

    void sleep_us(uint64_t microseconds) override { linux_dev::sleep_us(microseconds); }
    uint64_t now_us() override { return linux_dev::now_us(); }
};

}  // namespace

std::unique_ptr<Backend> make_linux_backend() {
    return std::make_unique<LinuxBackend>();
}

}  // namespace botcore

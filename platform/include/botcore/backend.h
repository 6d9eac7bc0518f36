// What stands behind the platform calls.
//
// One backend serves the whole process. By default it is chosen on first use: the simulated
// robot when BOTCORE_SIM names a scenario file, the Linux devices otherwise. A test installs its
// own (usually a botcore::FakeBackend) for its duration with ScopedBackend.
#ifndef BOTCORE_BACKEND_H
#define BOTCORE_BACKEND_H

#include <cstdint>
#include <string>

namespace botcore {

class Backend {
  public:
    virtual ~Backend() = default;

    // Serial line; the same contracts as serialOpen and its companions.
    virtual int serial_open(const char *device, int baud) = 0;
    virtual void serial_close(int fd) = 0;
    virtual int serial_available(int fd) = 0;
    virtual int serial_getchar(int fd) = 0;
    virtual void serial_putchar(int fd, uint8_t byte) = 0;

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
    // then `holder` is the name of the line's user, empty when unknown. A backend whose lines
    // are always free keeps this one.
    virtual int gpio_pin_status(int pin, std::string *holder) {
        (void)pin;
        holder->clear();
        return 0;
    }

    // Time.
    virtual void sleep_us(uint64_t microseconds) = 0;
    virtual uint64_t now_us() = 0;
};

// The backend in force: the installed one, else the process's own.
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

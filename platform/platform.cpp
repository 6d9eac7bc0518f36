// The platform calls, each handed to the backend in force.
#include "botcore/platform.h"

#include <cstdlib>

#include "botcore/backend.h"
#include "botcore/backends.h"

namespace botcore {
namespace {

Backend *installed_backend = nullptr;

Backend &process_backend() {
    // Built on first use, so that a scenario is read before the first device call and a test
    // that installs a fake never touches real devices.
    static std::unique_ptr<Backend> own = [] {
        const char *scenario = std::getenv("BOTCORE_SIM");
        if (scenario != nullptr && *scenario != '\0') return make_sim_backend(scenario);
        return make_linux_backend();
    }();
    return *own;
}

// A scenario that cannot be used must be refused before the program prints or touches
// anything, so a simulated run chooses its backend while the program loads.
const bool scenario_checked_at_load = [] {
    const char *scenario = std::getenv("BOTCORE_SIM");
    if (scenario != nullptr && *scenario != '\0') process_backend();
    return true;
}();

}  // namespace

Backend &current_backend() {
    return installed_backend != nullptr ? *installed_backend : process_backend();
}

void install_backend(Backend *backend) {
    installed_backend = backend;
}

Backend *ScopedBackend::installed() {
    return installed_backend;
}

}  // namespace botcore

using botcore::current_backend;

int serialOpen(const char *device, int baud) {
    return current_backend().serial_open(device, baud);
}
void serialClose(int fd) {
    current_backend().serial_close(fd);
}
int serialDataAvail(int fd) {
    return current_backend().serial_available(fd);
}
int serialGetchar(int fd) {
    return current_backend().serial_getchar(fd);
}
void serialPutchar(int fd, unsigned char byte) {
    current_backend().serial_putchar(fd, byte);
}

int wiringPiI2CSetup(int address) {
    return current_backend().i2c_setup(address);
}
int wiringPiI2CReadReg8(int fd, int reg) {
    return current_backend().i2c_read_reg8(fd, reg);
}
int wiringPiI2CWriteReg8(int fd, int reg, int value) {
    return current_backend().i2c_write_reg8(fd, reg, value);
}
int wiringPiI2CWrite(int fd, int value) {
    return current_backend().i2c_write(fd, value);
}
int wiringPiI2CRead(int fd) {
    return current_backend().i2c_read(fd);
}
void platform_i2c_close(int fd) {
    current_backend().i2c_close(fd);
}

int wiringPiSetupGpio() {
    return current_backend().gpio_setup();
}
void pinMode(int pin, int mode) {
    current_backend().gpio_pin_mode(pin, mode);
}
void pullUpDnControl(int pin, int pud) {
    current_backend().gpio_pull(pin, pud);
}
int digitalRead(int pin) {
    return current_backend().gpio_read(pin);
}

void platform_sleep(unsigned seconds) {
    current_backend().sleep_us(static_cast<uint64_t>(seconds) * 1000000u);
}
void platform_usleep(unsigned microseconds) {
    current_backend().sleep_us(microseconds);
}
uint64_t platform_now_us() {
    return current_backend().now_us();
}

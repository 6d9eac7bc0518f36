// The platform calls, each handed to the backend in force.
#include "botcore/platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "botcore/backend.h"
#include "botcore/backends.h"

namespace botcore {
namespace {

Backend *installed_backend = nullptr;

bool env_set(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

Backend &process_backend() {
    // Built on first use, so that a scenario is read before the first device call and a test
    // that installs a fake never touches real devices.
    static std::unique_ptr<Backend> own = [] {
        // A replay stands in for the hardware; it is never recorded, so that a record is only
        // ever read while it is replayed.
        if (env_set("BOTCORE_REPLAY")) {
            if (env_set("BOTCORE_RECORD")) {
                std::fputs("botcore: BOTCORE_RECORD is left aside during a replay\n", stderr);
            }
            return make_replay_backend(std::getenv("BOTCORE_REPLAY"));
        }
        std::unique_ptr<Backend> backend = env_set("BOTCORE_SIM")
                                               ? make_sim_backend(std::getenv("BOTCORE_SIM"))
                                               : make_linux_backend();
        if (env_set("BOTCORE_RECORD")) {
            backend = make_recorder(std::move(backend), std::getenv("BOTCORE_RECORD"));
        }
        return backend;
    }();
    return *own;
}

// A scenario or a record that cannot be used must be refused before the program prints or
// touches anything, and a record's header is written before the program runs: so such a run
// chooses its backend while the program loads.
const bool backend_chosen_at_load = [] {
    if (env_set("BOTCORE_SIM") || env_set("BOTCORE_RECORD") || env_set("BOTCORE_REPLAY")) {
        process_backend();
    }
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
int gpioPinStatus(int pin, char *holder, size_t size) {
    std::string name;
    const int status = current_backend().gpio_pin_status(pin, &name);
    if (holder != nullptr && size > 0) {
        const size_t kept = status == 0 ? 0 : std::min(name.size(), size - 1);
        name.copy(holder, kept);
        holder[kept] = '\0';
    }
    return status;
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

// The platform calls, each handed to the backend in force, and the choice of that backend.
#include "botcore/platform/platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "botcore/platform/backend.h"
#include "botcore/platform/backend_module.h"
#include "botcore/platform/backends.h"
#include "botcore/platform/shipped_files.h"

namespace botcore {
namespace {

Backend *installed_backend = nullptr;

// The machine's own backend, lent to a simulation for its windows and to a replay for its camera
// and windows. Made once, it outlives the backend it is lent to.
Backend *machine_backend() {
    static const std::unique_ptr<Backend> machine = make_linux_backend();
    return machine.get();
}

// The simulated robot of the scenario at `scenario_path`, from its module. A scenario or a
// module that cannot be used ends the program with one line on standard error and status 2,
// before the device call that asked for the backend.
std::unique_ptr<Backend> load_sim_backend(const char *scenario_path) {
    const auto &module = require_module<BackendModule>(
        {kSimModuleFile, kBackendModuleEntry, kBackendInterfaceVersion}, "BOTCORE_SIM");
    std::string error;
    Backend *simulation = module.make(scenario_path, machine_backend(), &error);
    if (simulation == nullptr) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(2);
    }
    return std::unique_ptr<Backend>(simulation);
}

// `text` into the caller's buffer of `size` bytes (nullptr or 0: none), cut to fit, ended by NUL.
void copy_reason(const std::string &text, char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) return;
    const size_t kept = std::min(text.size(), size - 1);
    text.copy(buffer, kept);
    buffer[kept] = '\0';
}

Backend &process_backend() {
    // Chosen on the first platform call, so that what the environment says then is what counts
    // and nothing runs before main; a test that installs its own never gets here.
    static std::unique_ptr<Backend> own = []() -> std::unique_ptr<Backend> {
        const char *record = platform_setting("BOTCORE_RECORD", nullptr);
        // A replay stands in for the hardware; it is never recorded, so that a record is only
        // ever read while it is replayed.
        if (const char *replay = platform_setting("BOTCORE_REPLAY", nullptr)) {
            if (record != nullptr) {
                std::fputs("botcore: BOTCORE_RECORD is left aside during a replay\n", stderr);
            }
            return make_replay_backend(replay, machine_backend());
        }
        const char *scenario = platform_setting("BOTCORE_SIM", nullptr);
        std::unique_ptr<Backend> backend =
            scenario != nullptr ? load_sim_backend(scenario) : make_linux_backend();
        if (record != nullptr) backend = make_recorder(std::move(backend), record);
        return backend;
    }();
    return *own;
}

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

using botcore::copy_reason;
using botcore::current_backend;

const char *platform_setting(const char *name, const char *fallback) {
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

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

bool platform_machine_devices() {
    return current_backend().machine_devices();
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
int serialLineStatus(int fd, char *why, size_t size) {
    std::string text;
    const int status = current_backend().serial_status(fd, &text);
    copy_reason(status == 0 ? std::string() : text, why, size);
    return status;
}
int gpioPinStatus(int pin, char *holder, size_t size) {
    std::string name;
    const int status = current_backend().gpio_pin_status(pin, &name);
    copy_reason(status == 0 ? std::string() : name, holder, size);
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

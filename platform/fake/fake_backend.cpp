/*
 * Answers device calls from the queues, maps and flags a test fills in, and keeps counters and
 * logs the test can read afterwards. An I2C call goes from handle to address to device, takes its
 * result from a hook or the register map, and is then logged with the clock's time. GPIO mode and
 * pull requests store whether they were refused, which the pin status later reports. Sleeping runs
 * scheduled actions, and these, like the serial and camera hooks, can change the state that the
 * next call sees.
 */
#include "botcore/platform/fake_backend.h"

namespace botcore {

// The sleep is recorded before the clock moves, so an action run by it already finds it in the
// list. From 100, a sleep of 50 runs an action due at 120 with the clock reading 120, then ends at
// 150.
void FakeBackend::sleep_us(uint64_t microseconds) {
    sleeps.push_back(microseconds);
    clock.advance_to(clock.now_us() + microseconds);
}

// ---- serial ----------------------------------------------------------------------------------

int FakeBackend::serial_open(const char *device, int baud) {
    ++serial_open_calls;
    // Building a std::string from a null pointer is undefined, so null is stored as an empty name.
    serial_device = device != nullptr ? device : "";
    serial_baud = baud;
    return serial_present ? kSerialFd : -1;
}

void FakeBackend::serial_close(int) {
    ++serial_close_calls;
}

int FakeBackend::serial_available(int fd) {
    ++serial_available_calls;
    if (fd != kSerialFd || !serial_lost.empty()) return -1;
    return static_cast<int>(serial_input.size());
}

int FakeBackend::serial_getchar(int fd) {
    ++serial_getchar_calls;
    // An empty queue fails at once and the clock stays put; nothing here waits for input.
    if (fd != kSerialFd || serial_input.empty()) return -1;
    const int byte = serial_input.front();
    serial_input.pop_front();
    return byte;
}

void FakeBackend::serial_putchar(int fd, uint8_t byte) {
    if (fd != kSerialFd || !serial_lost.empty()) return;
    serial_written.push_back(byte);
    // The byte is stored first, so the hook finds it last in serial_written and can queue a reply
    // in serial_input before the caller reads again.
    if (on_serial_write) on_serial_write(*this);
}

int FakeBackend::serial_status(int fd, std::string *why) {
    ++serial_status_calls;
    *why = fd == kSerialFd ? serial_lost : "";
    return why->empty() ? 0 : -1;
}

// ---- I2C -------------------------------------------------------------------------------------

int FakeBackend::i2c_open_handles() const {
    return i2c_handles_.open_count();
}

void FakeBackend::log_i2c(I2cTransfer::Kind kind, int address, int reg, int value, int result) {
    i2c_log.push_back({kind, address, reg, value, result, clock.now_us()});
}

// Sets the address even when no device answers there, so the log can name the absent device; only
// a handle that is not open gives -1.
FakeBackend::I2cDevice *FakeBackend::device_of(int fd, int *address) {
    *address = i2c_handles_.address_of(fd);
    if (*address < 0) return nullptr;
    auto device = i2c_devices.find(*address);
    return device == i2c_devices.end() ? nullptr : &device->second;
}

int FakeBackend::i2c_setup(int address) {
    // As with i2c-dev, the set-up only selects the address: a missing device shows only in the
    // transfers that follow.
    int result = -1;
    // Addresses 0 to 127 pass. A refused set-up uses up no handle number: the first success gets
    // 100, the next 101, even for the same address.
    if (i2c_bus_present && address >= 0 && address < 128) {
        result = i2c_handles_.open(address);
    }
    log_i2c(I2cTransfer::SETUP, address, -1, -1, result);
    return result;
}

void FakeBackend::i2c_close(int fd) {
    int address = -1;
    // The address has to be looked up before the handle is erased, or the log entry would show -1.
    device_of(fd, &address);
    i2c_handles_.close(fd);
    log_i2c(I2cTransfer::CLOSE, address, -1, -1, 0);
}

int FakeBackend::i2c_read_reg8(int fd, int reg) {
    int address = -1;
    I2cDevice *device = device_of(fd, &address);
    int result = -1;
    if (device != nullptr) {
        if (device->read_reg8) {
            result = device->read_reg8(reg);
        } else if (auto value = device->registers.find(reg); value != device->registers.end()) {
            result = value->second;
        }
    }
    log_i2c(I2cTransfer::READ_REG8, address, reg, -1, result);
    return result;
}

int FakeBackend::i2c_write_reg8(int fd, int reg, int value) {
    int address = -1;
    I2cDevice *device = device_of(fd, &address);
    int result = -1;
    if (device != nullptr) {
        if (device->write_reg8) {
            // Only the low eight bits travel, so 0x1FF reaches the device and the log as 0xFF.
            result = device->write_reg8(reg, value & 0xFF);
        } else {
            // This creates the register if it was absent, so a later read of it succeeds.
            device->registers[reg] = value & 0xFF;
            result = 0;
        }
    }
    log_i2c(I2cTransfer::WRITE_REG8, address, reg, value & 0xFF, result);
    return result;
}

int FakeBackend::i2c_write(int fd, int value) {
    int address = -1;
    I2cDevice *device = device_of(fd, &address);
    int result = -1;
    // With no hook, a present device accepts the byte with 0; an absent one leaves -1.
    if (device != nullptr) result = device->write ? device->write(value & 0xFF) : 0;
    log_i2c(I2cTransfer::WRITE, address, -1, value & 0xFF, result);
    return result;
}

int FakeBackend::i2c_read(int fd) {
    int address = -1;
    I2cDevice *device = device_of(fd, &address);
    int result = -1;
    if (device != nullptr) result = device->read ? device->read() : 0;
    log_i2c(I2cTransfer::READ, address, -1, -1, result);
    return result;
}

// ---- GPIO ------------------------------------------------------------------------------------

int FakeBackend::gpio_setup() {
    const int result = gpio_present ? 0 : -1;
    gpio_log.push_back({GpioCall::SETUP, -1, result});
    return result;
}

void FakeBackend::gpio_pin_mode(int pin, int mode) {
    gpio_log.push_back({GpioCall::PIN_MODE, pin, mode});
    // The verdict is fixed at the time of the request: changing gpio_held afterwards does not
    // alter it until the next mode or pull request overwrites it.
    gpio_refused_[pin] = gpio_held.count(pin) != 0 || gpio_missing.count(pin) != 0;
}

void FakeBackend::gpio_pull(int pin, int pud) {
    gpio_log.push_back({GpioCall::PULL, pin, pud});
    gpio_refused_[pin] = gpio_held.count(pin) != 0 || gpio_missing.count(pin) != 0;
}

int FakeBackend::gpio_read(int pin) {
    auto level = gpio_level.find(pin);
    int result = level == gpio_level.end() ? 1 : level->second;
    // Reads check the pin's present state, not the stored verdict, so a pin taken after a
    // successful request reads -1.
    if (gpio_held.count(pin) != 0 || gpio_missing.count(pin) != 0) result = -1;
    gpio_log.push_back({GpioCall::READ, pin, result});
    return result;
}

int FakeBackend::gpio_pin_status(int pin, std::string *holder) {
    holder->clear();
    auto refused = gpio_refused_.find(pin);
    if (refused == gpio_refused_.end() || !refused->second) return 0;
    // Missing is tested before held, so a pin in both gives -2 and an empty holder.
    if (gpio_missing.count(pin) != 0) return -2;
    auto held = gpio_held.find(pin);
    if (held != gpio_held.end()) *holder = held->second;
    return -1;
}

// ---- camera ----------------------------------------------------------------------------------

int FakeBackend::camera_open(int index) {
    // Recorded before the presence check, so failed attempts are listed too.
    camera_opened.push_back(index);
    if (!camera_present) return -1;
    ++open_cameras_;
    return kCameraHandle;
}

void FakeBackend::camera_set(int handle, int property, double value) {
    if (handle == kCameraHandle) camera_settings.emplace_back(property, value);
}

bool FakeBackend::camera_read(int handle, cv::Mat &frame) {
    if (handle != kCameraHandle) return false;
    ++camera_reads;
    // The hook runs before the queue is tested, so it can supply the frame for this very read.
    if (on_camera_read) on_camera_read(*this);
    if (frames.empty()) return false;
    // A copy, as a camera delivers a fresh frame: the caller may draw on it.
    frames.front().copyTo(frame);
    // Frames A and B are read as A, B, B.
    if (frames.size() > 1) frames.pop_front();
    return true;
}

void FakeBackend::camera_close(int handle) {
    if (handle == kCameraHandle) --open_cameras_;
}

// ---- windows ---------------------------------------------------------------------------------

void FakeBackend::window_show(const char *title, const cv::Mat &image) {
    if (headless_windows) return;
    WindowCall call{WindowCall::SHOW, title != nullptr ? title : "", image, image.clone()};
    window_log.push_back(std::move(call));
}

// The delay is only logged and does not move the clock. Headless, queued keys stay in the queue.
int FakeBackend::window_wait_key(int delay_ms) {
    int key = -1;
    if (!headless_windows && !keys.empty()) {
        key = keys.front();
        keys.pop_front();
    }
    WindowCall call{WindowCall::WAIT_KEY, "", cv::Mat(), cv::Mat(), delay_ms, key};
    window_log.push_back(std::move(call));
    return key;
}

std::vector<std::string> FakeBackend::window_events() const {
    std::vector<std::string> events;
    for (const WindowCall &call : window_log) {
        events.push_back(call.kind == WindowCall::SHOW ? "show " + call.title
                                                       : "wait " + std::to_string(call.delay_ms));
    }
    return events;
}

}  // namespace botcore

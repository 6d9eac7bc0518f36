#include "botcore/sim/sim_devices.h"

#include <cmath>
#include <cstdio>

#include "botcore/sim/field.h"

namespace botcore::sim {
namespace {

// The ranger's registers and commands as the device offers them, kept apart from the robot's
// (sim_devices.h says why).
constexpr int kCommandReg = 0;    // written: a command; read: the software revision
constexpr int kRevision = 6;      // what a working ranger reads back from register 0
constexpr int kLightReg = 1;      // no light sensor on this kind: reads a fixed 0x80
constexpr int kRangeHighReg = 2;  // the last ranging's result, high byte
constexpr int kRangeLowReg = 3;   // and low byte
constexpr int kLastEchoReg = 35;  // further echoes up to here; this model hears only the first
constexpr int kRangeInCm = 0x51;  // command: one ranging, result in cm
constexpr int kRangeInInches = 0x50;
constexpr int kRangeInUs = 0x52;

}  // namespace

void I2cDevice::fail(int reg, const char *why) {
    if (!events_.on()) return;
    if (reg >= 0) {
        events_.log(now_us_, "i2c_fail", {{"address", address_}, {"reg", reg}, {"why", why}});
    } else {
        events_.log(now_us_, "i2c_fail", {{"address", address_}, {"why", why}});
    }
}

// ---- ranger ----------------------------------------------------------------------------------

void Ranger::update(const BusTime &now) {
    I2cDevice::update(now);
    pose_ = now.world.pose_at(static_cast<double>(now.now_us) / 1e6);
}

int Ranger::read_reg8(int reg) {
    if (busy()) {
        fail(reg, "ranging");
        return -1;
    }
    switch (reg) {
        case kCommandReg:
            return kRevision;
        case kLightReg:
            return 0x80;
        case kRangeHighReg:
            return (result_ >> 8) & 0xFF;
        case kRangeLowReg:
            return result_ & 0xFF;
        default:
            return reg <= kLastEchoReg ? 0 : -1;
    }
}

int Ranger::write_reg8(int reg, int value) {
    if (busy()) {
        fail(reg, "ranging");
        return -1;
    }
    if (reg == kCommandReg) {
        if (value == kRangeInCm) {
            range();
        } else if (value == kRangeInInches || value == kRangeInUs) {
            std::fprintf(stderr, "sim: ranger %d: only rangings in cm (0x51) are modelled\n",
                         address_);
        }
    }
    return 0;
}

// A bare byte names the register to read next.
int Ranger::write(int) {
    return 0;
}

int Ranger::read() {
    // It would send the register its last bare byte named; that is not modelled.
    fail(-1, "not modelled");
    return -1;
}

void Ranger::range() {
    const Point from = ranger_position(pose_, left_);
    Echo echo = sonar_echo(from, pose_.heading);
    if (echo.found && settings_.dropout > 0 &&
        std::uniform_real_distribution<double>(0.0, 1.0)(random_) < settings_.dropout) {
        echo.found = false;
    }
    int raw = 0;  // no echo
    if (echo.found) {
        double distance = echo.distance;
        if (settings_.noise_cm > 0) {
            distance += std::normal_distribution<double>(0.0, settings_.noise_cm)(random_);
        }
        raw = static_cast<int>(std::lround(std::fmax(0.0, distance)));
    }
    result_ = raw;
    busy_until_us_ = now_us_ + static_cast<uint64_t>(std::llround(settings_.ranging_ms * 1000));
    // Where the sound went, for the run picture: to the echo, or a short way ahead when none
    // came back.
    const double h = radians(pose_.heading);
    constexpr double kNoEchoRayCm = 40;
    const Point to = echo.found ? echo.at
                                : Point{from.x + kNoEchoRayCm * std::cos(h),
                                        from.y + kNoEchoRayCm * std::sin(h)};
    if (!events_.on()) return;
    events_.log(now_us_, "ranging",
                {{"sensor", left_ ? "left" : "right"},
                 {"raw", raw},
                 {"pose", {rounded(pose_.x, 2), rounded(pose_.y, 2), rounded(pose_.heading, 2)}},
                 {"from", {rounded(from.x, 2), rounded(from.y, 2)}},
                 {"to", {rounded(to.x, 2), rounded(to.y, 2)}},
                 {"echo", echo.found}});
}

// ---- ESP32 -----------------------------------------------------------------------------------

int Esp32Sink::read_reg8(int reg) {
    // It has no registers: a register read finds nobody to answer it.
    fail(reg, "no device");
    return -1;
}

int Esp32Sink::write_reg8(int reg, int value) {
    // Whatever bytes reach it: here the register byte, then the value.
    write(reg);
    return write(value);
}

int Esp32Sink::write(int value) {
    const uint8_t byte = static_cast<uint8_t>(value & 0xFF);
    bytes_.push_back(byte);
    if (events_.on()) events_.log(now_us_, "esp32", {{"byte", byte}});
    return 0;
}

// It acknowledges a read of a byte and has nothing to say: it sends 0.
int Esp32Sink::read() {
    return 0;
}

// ---- the bus ---------------------------------------------------------------------------------

void I2cBus::attach(int address, std::unique_ptr<I2cDevice> device) {
    devices_[address] = std::move(device);
}

int I2cBus::setup(int address, uint64_t now_us) {
    if (address < 0x03 || address > 0x77) return -1;
    const int handle = handles_.open(address);
    if (events_.on()) events_.log(now_us, "i2c_setup", {{"address", address}});
    return handle;
}

void I2cBus::close(int fd) {
    handles_.close(fd);
}

I2cDevice *I2cBus::answering(int fd, int reg, const BusTime &now) {
    const int address = handles_.address_of(fd);
    if (address < 0) return nullptr;
    auto device = devices_.find(address);
    if (device == devices_.end()) {
        if (!events_.on()) {
            // Nothing answers; without a log there is nothing more to say.
        } else if (reg >= 0) {
            events_.log(now.now_us, "i2c_fail",
                        {{"address", address}, {"reg", reg}, {"why", "no device"}});
        } else {
            events_.log(now.now_us, "i2c_fail", {{"address", address}, {"why", "no device"}});
        }
        return nullptr;
    }
    device->second->update(now);
    return device->second.get();
}

int I2cBus::read_reg8(int fd, int reg, const BusTime &now) {
    I2cDevice *device = answering(fd, reg, now);
    return device != nullptr ? device->read_reg8(reg) : -1;
}

int I2cBus::write_reg8(int fd, int reg, int value, const BusTime &now) {
    I2cDevice *device = answering(fd, reg, now);
    return device != nullptr ? device->write_reg8(reg, value) : -1;
}

int I2cBus::write(int fd, int value, const BusTime &now) {
    I2cDevice *device = answering(fd, -1, now);
    return device != nullptr ? device->write(value) : -1;
}

int I2cBus::read(int fd, const BusTime &now) {
    I2cDevice *device = answering(fd, -1, now);
    return device != nullptr ? device->read() : -1;
}

}  // namespace botcore::sim

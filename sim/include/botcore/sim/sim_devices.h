// The simulated robot's I2C devices, in a table by address as on the real bus: the two rangers
// at 112 and 113 and the ESP32 at 8. Each is a class with the bus transfers and an update from
// the world before each transfer; an address with no device attached does not answer.
//
// The devices are strict, so that a fault shows early: a ranger read before its ranging is done
// fails, and every transfer that finds no answer is logged with the reason.
//
// Where the devices sit (their addresses) is the robot's wiring, taken from robot_map.h like
// everywhere else. What a device does is not: a ranger's registers and commands here are the
// ranger's own, as the device offers them (registers the robot never reads among them), written
// apart from the robot's use on purpose. The simulated ranger is an oracle of the real one, so a
// register or command the robot gets wrong fails against it instead of agreeing with itself.
#ifndef BOTCORE_SIM_DEVICES_H
#define BOTCORE_SIM_DEVICES_H

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "botcore/platform/i2c_handles.h"
#include "botcore/sim/event_log.h"
#include "botcore/sim/scenario.h"
#include "botcore/sim/world.h"

namespace botcore::sim {

// What a device sees of the simulation at a transfer.
struct BusTime {
    const World &world;
    uint64_t now_us;
};

class I2cDevice {
  public:
    I2cDevice(int address, EventLog &events) : address_(address), events_(events) {}
    virtual ~I2cDevice() = default;

    // Brings the device up to the world at the time of the transfer that follows.
    virtual void update(const BusTime &now) { now_us_ = now.now_us; }
    // SMBus transfers: the byte read, 0 for a write taken, or -1 when the device does not
    // answer (it logs why).
    virtual int read_reg8(int reg) = 0;
    virtual int write_reg8(int reg, int value) = 0;
    virtual int write(int value) = 0;
    virtual int read() = 0;

  protected:
    // An "i2c_fail" event; `reg` -1 for a transfer without a register.
    void fail(int reg, const char *why);

    const int address_;
    EventLog &events_;
    uint64_t now_us_ = 0;
};

// An ultrasonic ranger of the SRF kind: a command register that starts a ranging, and the
// result in two registers once it is done. While ranging it does not answer on the bus at all.
class Ranger : public I2cDevice {
  public:
    // `random` (shared by both rangers, drawn in the order of their rangings) gives the noise
    // and the dropouts.
    Ranger(int address, bool left, const Scenario::Rangers &settings, std::mt19937 &random,
           EventLog &events)
        : I2cDevice(address, events), left_(left), settings_(settings), random_(random) {}

    void update(const BusTime &now) override;
    int read_reg8(int reg) override;
    int write_reg8(int reg, int value) override;
    int write(int value) override;
    int read() override;

  private:
    bool busy() const { return now_us_ < busy_until_us_; }
    void range();

    const bool left_;
    const Scenario::Rangers &settings_;
    std::mt19937 &random_;
    Pose pose_;  // the robot's true pose at the transfer
    uint64_t busy_until_us_ = 0;
    int result_ = 0;  // cm
};

// The ESP32: takes whatever bytes reach it, one signal each.
class Esp32Sink : public I2cDevice {
  public:
    using I2cDevice::I2cDevice;
    int read_reg8(int reg) override;
    int write_reg8(int reg, int value) override;
    int write(int value) override;
    int read() override;
    const std::vector<uint8_t> &bytes() const { return bytes_; }

  private:
    std::vector<uint8_t> bytes_;
};

// The bus: the devices by address, and the handles set up on it.
class I2cBus {
  public:
    explicit I2cBus(EventLog &events) : events_(events) {}
    void attach(int address, std::unique_ptr<I2cDevice> device);

    // The same contracts as the platform's I2C calls. As on the real bus, a handle is had for any
    // valid address; whether a device answers shows only in the transfers.
    int setup(int address, uint64_t now_us);
    void close(int fd);
    int read_reg8(int fd, int reg, const BusTime &now);
    int write_reg8(int fd, int reg, int value, const BusTime &now);
    int write(int fd, int value, const BusTime &now);
    int read(int fd, const BusTime &now);

  private:
    // The device behind `fd`, brought up to `now`; nullptr when the handle was never set up, or
    // (the miss logged) when nothing answers at its address.
    I2cDevice *answering(int fd, int reg, const BusTime &now);

    EventLog &events_;
    std::map<int, std::unique_ptr<I2cDevice>> devices_;  // by 7-bit address
    I2cHandles handles_{10};
};

}  // namespace botcore::sim

#endif  // BOTCORE_SIM_DEVICES_H

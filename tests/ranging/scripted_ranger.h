// A sonar ranger on the fake bus, as strict as the real one: writing 0x51 to register 0 fires a
// ranging, whose figure can be read from registers 2 (high byte) and 3 (low byte) only once 50 ms
// have passed; register 0 reads the identification value. Each ranging takes the next echo of the
// script; the last one stays for every ranging after it.
#ifndef BOTCORE_TESTS_SCRIPTED_RANGER_H
#define BOTCORE_TESTS_SCRIPTED_RANGER_H

#include <cstdint>
#include <deque>

#include "botcore/platform/fake_backend.h"

namespace ranging_test {

// The two range bytes of one ranging; -1 makes the read of that register fail.
struct Echo {
    int high;
    int low;
};

inline Echo raw(int figure) {
    return {figure >> 8, figure & 0xFF};
}
inline Echo no_answer() {
    return {-1, -1};
}
// The echo that uss_get_* reports as `reading` (its figure plus 10 cm); -1 for none.
inline Echo reading(int cm) {
    return cm == -1 ? no_answer() : raw(cm - 10);
}

class ScriptedRanger {
  public:
    static constexpr uint64_t kRangingUs = 50000;

    ScriptedRanger(botcore::FakeBackend &fake, int address) : fake_(fake) {
        botcore::FakeBackend::I2cDevice device;
        device.read_reg8 = [this](int reg) { return read(reg); };
        device.write_reg8 = [this](int reg, int value) { return write(reg, value); };
        fake.i2c_devices[address] = device;
    }
    ScriptedRanger(const ScriptedRanger &) = delete;
    ScriptedRanger &operator=(const ScriptedRanger &) = delete;

    int identification = 6;
    std::deque<Echo> script{no_answer()};
    int rangings = 0;

  private:
    int read(int reg) {
        if (reg == 0) return identification;
        if ((reg != 2 && reg != 3) || rangings == 0) return -1;
        if (fake_.clock.now_us() < fired_at_ + kRangingUs)
            return -1;  // still listening for the echo
        return reg == 2 ? current_.high : current_.low;
    }
    int write(int reg, int value) {
        if (reg != 0) return -1;
        if (value != 0x51) return 0;
        ++rangings;
        fired_at_ = fake_.clock.now_us();
        current_ = script.front();
        if (script.size() > 1) script.pop_front();
        return 0;
    }

    botcore::FakeBackend &fake_;
    uint64_t fired_at_ = 0;
    Echo current_{-1, -1};
};

}  // namespace ranging_test

#endif  // BOTCORE_TESTS_SCRIPTED_RANGER_H

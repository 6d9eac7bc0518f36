// The ESP32 signal against the fake I2C bus, and its two bench programs as processes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "botcore.h"
#include "botcore/platform/fake_backend.h"
#include "capture.h"
#include "process.h"

namespace {

using botcore::FakeBackend;
using Transfer = FakeBackend::I2cTransfer;
using testing_support::ProcessOptions;
using testing_support::program_path;
using testing_support::run_process;

constexpr int kEsp32 = 8;

using testing_support::printed;

class Signal : public testing::Test {
  protected:
    FakeBackend fake;
    botcore::ScopedBackend use{fake};

    // The bytes the ESP32 received.
    std::string received;

    // Until this runs nothing answers at the address, and wir fails. Returning 0 tells the fake
    // that the device took the byte.
    void attach_esp32() {
        fake.i2c_devices[kEsp32].write = [this](int byte) {
            received.push_back(static_cast<char>(byte));
            return 0;
        };
    }

    int send(int value, std::string *out) {
        // wir returns 0 or 1 in these tests, so a -7 left here would mean that it never ran.
        int result = -7;
        *out = printed([&] { result = wir(value); });
        return result;
    }
};

TEST_F(Signal, SendsTheLowByteAloneAndPrintsTheWholeValue) {
    attach_esp32();
    struct Case {
        int value;
        unsigned char byte;
    };
    // 258 is 0x102, so 2 goes out; 256 leaves 0 and -1 leaves 255. The printed line keeps the
    // value as given, sign included.
    const Case cases[] = {{1, 1}, {2, 2}, {255, 255}, {258, 2}, {256, 0}, {-1, 255}};
    for (const Case &c : cases) {
        received.clear();
        fake.i2c_log.clear();
        std::string out;
        EXPECT_EQ(send(c.value, &out), 0) << c.value;
        EXPECT_EQ(out, "Sent value: " + std::to_string(c.value) + "\n");
        // Built by length because 256 sends a zero byte, which a C string would take for its end.
        EXPECT_EQ(received, std::string(1, static_cast<char>(c.byte))) << c.value;
        // Set-up, one plain write without a register, close: nothing else on the bus.
        ASSERT_EQ(fake.i2c_log.size(), 3u) << c.value;
        EXPECT_EQ(fake.i2c_log[0].kind, Transfer::SETUP);
        EXPECT_EQ(fake.i2c_log[0].address, kEsp32);
        EXPECT_EQ(fake.i2c_log[1].kind, Transfer::WRITE);
        EXPECT_EQ(fake.i2c_log[1].reg, -1);
        EXPECT_EQ(fake.i2c_log[2].kind, Transfer::CLOSE);
        EXPECT_EQ(fake.i2c_log[2].address, kEsp32);
    }
}

TEST_F(Signal, FailuresPrintTheirLineReturnOneAndLeaveNoHandleOpen) {
    struct Case {
        const char *name;
        bool bus;
        bool device;
        bool device_refuses;
        const char *line;
    };
    const Case cases[] = {
        {"no bus", false, false, false, "I2C initialization failed\n"},
        {"nothing at address 8", true, false, false, "Failed to write data\n"},
        {"the write fails", true, true, true, "Failed to write data\n"},
    };
    for (const Case &c : cases) {
        // Each case installs a backend of its own over the fixture's, so no device or open handle
        // carries over from the case before.
        FakeBackend bus;
        botcore::ScopedBackend use_bus(bus);
        bus.i2c_bus_present = c.bus;
        if (c.device)
            bus.i2c_devices[kEsp32].write = [&](int) { return c.device_refuses ? -1 : 0; };
        std::string out;
        int result = -7;
        out = printed([&] { result = wir(258); });
        EXPECT_EQ(result, 1) << c.name;
        EXPECT_EQ(out, c.line) << c.name;
        // With no bus no connection is made; in the other two cases the set-up works and the write
        // fails, so wir must close before it returns.
        EXPECT_EQ(bus.i2c_open_handles(), 0) << c.name;
    }
}

TEST_F(Signal, TwoCallsInARowEachSetUpAndCloseTheirOwnConnection) {
    attach_esp32();
    std::string first, second;
    EXPECT_EQ(send(1, &first), 0);
    EXPECT_EQ(send(2, &second), 0);
    EXPECT_EQ(first, "Sent value: 1\n");
    EXPECT_EQ(second, "Sent value: 2\n");
    EXPECT_EQ(received, std::string("\x01\x02", 2));
    int setups = 0, closes = 0;
    for (const auto &transfer : fake.i2c_log) {
        // Each comparison adds 1 or 0. The log is not emptied between the two calls, so the counts
        // cover both.
        setups += transfer.kind == Transfer::SETUP;
        closes += transfer.kind == Transfer::CLOSE;
    }
    EXPECT_EQ(setups, 2);
    EXPECT_EQ(closes, 2);
    EXPECT_EQ(fake.i2c_open_handles(), 0);
}

// ---- the bench programs, on the Linux backend, with a bus that is not there -------------------

struct BenchRun {
    const char *program;
    const char *output;
    double min_s, max_s;  // loose: the sleeps are whole seconds, the machine may be busy
};

// googletest finds this by its name and uses it to show the parameter, which it would otherwise
// print as raw bytes.
void PrintTo(const BenchRun &run, std::ostream *out) {
    *out << run.program;
}

class SignalProgram : public testing::TestWithParam<BenchRun> {};

TEST_P(SignalProgram, ReportsTheFailedSignalsAndEndsNormallyInItsTime) {
    const BenchRun &run = GetParam();
    // Named through the setting, so that on a robot the programs do not write to its real bus.
    testing_support::TempDir dir;
    ProcessOptions options;
    options.args = {"ignored", "arguments"};
    options.unset_env = {"BOTCORE_SIM"};
    // Nothing here creates this file in the new directory, so opening the bus fails and each
    // signal prints its failure line.
    options.env["BOTCORE_I2C_DEVICE"] = dir.file("i2c-1");
    // Twice the longest upper bound, 15 s, so a slow run is reported by its time and not killed
    // first.
    options.timeout_s = 30;
    const auto result = run_process(program_path(run.program), options);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.out, run.output);
    EXPECT_EQ(result.exit_status, 0);
    // The lower bound shows that a failed signal does not cut the program's sleeps short.
    EXPECT_GE(result.seconds, run.min_s);
    EXPECT_LE(result.seconds, run.max_s);
}

// The program's name becomes part of the test's name, so it may hold only letters, digits and
// underscores and must not occur twice.
INSTANTIATE_TEST_SUITE_P(
    Programs, SignalProgram,
    testing::Values(BenchRun{"nudger", "I2C initialization failed\nI2C initialization failed\n",
                             3.5, 8},
                    BenchRun{"settler", "I2C initialization failed\n", 9.5, 15}),
    [](const testing::TestParamInfo<BenchRun> &info) { return std::string(info.param.program); });

}  // namespace

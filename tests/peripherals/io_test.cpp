// The switch module against the fake GPIO, and the switch monitor as a process.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "botcore.h"
#include "botcore/platform/backends.h"
#include "botcore/platform/fake_backend.h"
#include "botcore/platform/platform.h"
#include "capture.h"
#include "process.h"

namespace {

using botcore::FakeBackend;
using Call = FakeBackend::GpioCall;
using testing_support::ProcessOptions;
using testing_support::program_path;
using testing_support::run_process;

using testing_support::printed;

bool same_call(const Call &a, const Call &b) {
    return a.kind == b.kind && a.pin == b.pin && a.value == b.value;
}

class SwitchModule : public testing::Test {
  protected:
    FakeBackend fake;
    botcore::ScopedBackend use{fake};
};

TEST_F(SwitchModule, OpenSetsAllPinsToInputThenSwitchesOnThePullUps) {
    int result = 0;
    EXPECT_EQ(printed([&] { result = io_open(); }), "GPIO opened\n");
    EXPECT_EQ(result, 0);
    const std::vector<Call> expected = {
        {Call::SETUP, -1, 0},       {Call::PIN_MODE, 4, INPUT}, {Call::PIN_MODE, 7, INPUT},
        {Call::PIN_MODE, 8, INPUT}, {Call::PULL, 4, PUD_UP},    {Call::PULL, 7, PUD_UP},
        {Call::PULL, 8, PUD_UP},
    };
    ASSERT_EQ(fake.gpio_log.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(same_call(fake.gpio_log[i], expected[i])) << "call " << i;
}

TEST_F(SwitchModule, FailedSetUpTouchesNoPin) {
    fake.gpio_present = false;
    int result = 0;
    EXPECT_EQ(printed([&] { result = io_open(); }), "failed to open GPIO\n");
    EXPECT_EQ(result, -1);
    ASSERT_EQ(fake.gpio_log.size(), 1u);
    EXPECT_EQ(fake.gpio_log[0].kind, Call::SETUP);
}

// A line that another driver holds (SPI0 holds BCM 7 and 8 while SPI is on) fails the set-up
// as a whole, with one line on stderr naming each line refused, its holder and the remedy.
TEST_F(SwitchModule, HeldLineFailsTheSetUpAndNamesLineHolderAndRemedy) {
    struct Case {
        std::map<int, std::string> held;
        const char *stderr_line;
        std::set<int> missing = {};
    };
    const Case cases[] = {
        {{{8, "spi0 CS0"}},
         "GPIO: BCM 8 (switch R) is held by \"spi0 CS0\": disable SPI (dtparam=spi=off) or move "
         "the switch to a free pin\n"},
        {{{7, "spi0 CS1"}, {8, "spi0 CS0"}},
         "GPIO: BCM 7 (switch L) is held by \"spi0 CS1\", BCM 8 (switch R) is held by \"spi0 "
         "CS0\": disable SPI (dtparam=spi=off) or move the switch to a free pin\n"},
        // No holder named, even on SPI's pins, or a holder other than SPI's: no advice about SPI;
        // a holder's name is made printable.
        {{{4, ""}},
         "GPIO: BCM 4 (switch F) is held by a user without a name: free the line or move the "
         "switch to a free pin\n"},
        {{{7, ""}},
         "GPIO: BCM 7 (switch L) is held by a user without a name: free the line or move the "
         "switch to a free pin\n"},
        {{{8, "gpioset"}},
         "GPIO: BCM 8 (switch R) is held by \"gpioset\": free the line or move the switch to a "
         "free pin\n"},
        // A chip with fewer lines than the Pi's (an 8-line chip has no BCM 8).
        {{},
         "GPIO: BCM 8 (switch R) is not a line of the GPIO chip: this is not the chip of the Pi's "
         "pins; name it in BOTCORE_GPIO_CHIP (gpiodetect lists the chips)\n",
         {8}},
        {{{4, "w1\n\x1b[2J"}},
         "GPIO: BCM 4 (switch F) is held by \"w1??[2J\": free the line or move the switch to a "
         "free pin\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stderr_line);
        FakeBackend held;
        botcore::ScopedBackend use_held(held);
        held.gpio_held = c.held;
        held.gpio_missing = c.missing;
        int result = 0;
        testing::internal::CaptureStderr();
        const std::string out = printed([&] { result = io_open(); });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_line);
        EXPECT_EQ(out, "failed to open GPIO\n");
        EXPECT_EQ(result, -1);
        // Every pin was still asked for, so that the line names every line refused.
        EXPECT_EQ(held.gpio_log.size(), 7u);
    }
}

TEST_F(SwitchModule, ALineFreedSinceOpensOnTheNextTry) {
    fake.gpio_held = {{7, "spi0 CS1"}};
    testing::internal::CaptureStderr();
    EXPECT_EQ(printed([] { EXPECT_EQ(io_open(), -1); }), "failed to open GPIO\n");
    testing::internal::GetCapturedStderr();
    fake.gpio_held.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(printed([] { EXPECT_EQ(io_open(), 0); }), "GPIO opened\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The robot's own backend answers for its lines, before any chip is opened: a pin beyond every
// chip is no line of ours, one not yet asked for is not refused.
TEST(LinuxGpioStatus, ALineBeyondEveryChipIsRefusedOneNotAskedForIsNot) {
    const std::unique_ptr<botcore::Backend> linux_backend = botcore::make_linux_backend();
    botcore::ScopedBackend use(*linux_backend);
    char holder[16] = "stale";
    EXPECT_EQ(gpioPinStatus(99, holder, sizeof holder), -1);
    EXPECT_STREQ(holder, "");
    EXPECT_EQ(gpioPinStatus(4, holder, sizeof holder), 0);
}

TEST_F(SwitchModule, ReadsEachSwitchFromItsOwnPinInOrder) {
    struct Case {
        int f, l, r;
        const char *line;
    };
    const Case cases[] = {
        {1, 1, 1, "F=1  L=1   R=1 \n"},  // nothing connected: the pull-ups win
        {0, 1, 1, "F=0  L=1   R=1 \n"}, {1, 0, 1, "F=1  L=0   R=1 \n"},
        {1, 1, 0, "F=1  L=1   R=0 \n"}, {0, 0, 0, "F=0  L=0   R=0 \n"},
    };
    for (const Case &c : cases) {
        fake.gpio_level = {{4, c.f}, {7, c.l}, {8, c.r}};
        fake.gpio_log.clear();
        int f = -5, l = -5, r = -5;
        EXPECT_EQ(printed([&] { io_get_sw(&f, &l, &r); }), c.line);
        EXPECT_EQ(f, c.f);
        EXPECT_EQ(l, c.l);
        EXPECT_EQ(r, c.r);
        ASSERT_EQ(fake.gpio_log.size(), 3u);
        EXPECT_TRUE(same_call(fake.gpio_log[0], {Call::READ, 4, c.f}));
        EXPECT_TRUE(same_call(fake.gpio_log[1], {Call::READ, 7, c.l}));
        EXPECT_TRUE(same_call(fake.gpio_log[2], {Call::READ, 8, c.r}));
    }
}

TEST_F(SwitchModule, EveryReadPrintsOneLineAndSeesTheLevelOfItsMoment) {
    // The monitor's rhythm: read, sleep 100 ms, read. A press at 150 ms shows in the read after
    // the sleep that passes it, and unchanged levels still print their line.
    fake.at(150000, [this] { fake.gpio_level[7] = 0; });
    std::string out;
    std::vector<int> l_seen;
    for (int cycle = 0; cycle < 4; ++cycle) {
        int f = -5, l = -5, r = -5;
        out += printed([&] { io_get_sw(&f, &l, &r); });
        l_seen.push_back(l);
        platform_usleep(100000);
    }
    EXPECT_EQ(out, "F=1  L=1   R=1 \nF=1  L=1   R=1 \nF=1  L=0   R=1 \nF=1  L=0   R=1 \n");
    EXPECT_EQ(l_seen, (std::vector<int>{1, 1, 0, 0}));
}

// ---- the monitor as a process, on the Linux backend, with a chip that is not there ---------

// The chip is named through the setting, as a path, a device name and a label that no machine
// has. A label is looked for by opening every chip to read its label, and the built-in labels are
// those of the robot's own chip: both run only where no GPIO chip exists, so that the suite never
// reaches a robot's real pins.
struct AbsentChip {
    const char *name;
    const char *setting;  // nullptr: not set, the built-in labels
    bool opens_chips;
};

void PrintTo(const AbsentChip &c, std::ostream *os) {
    *os << c.name;
}

bool machine_has_gpio_chip() {
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator("/dev", ignored)) {
        if (entry.path().filename().string().rfind("gpiochip", 0) == 0) return true;
    }
    return false;
}

class MonitorWithoutChip : public testing::TestWithParam<AbsentChip> {};

TEST_P(MonitorWithoutChip, SaysSoAndEndsWith255) {
    const AbsentChip &c = GetParam();
    if (c.opens_chips && machine_has_gpio_chip())
        GTEST_SKIP() << "this machine has a GPIO chip, which the lookup would open";
    testing_support::TempDir dir;
    ProcessOptions options;
    options.timeout_s = 10;
    options.unset_env = {"BOTCORE_SIM"};
    if (c.setting != nullptr) {
        std::string setting = c.setting;
        if (setting.rfind("DIR", 0) == 0) setting.replace(0, 3, dir.path());
        options.env["BOTCORE_GPIO_CHIP"] = setting;
    } else {
        options.unset_env.push_back("BOTCORE_GPIO_CHIP");
    }
    const auto result = run_process(program_path("switchwatch"), options);
    ASSERT_FALSE(result.timed_out) << "no chip here, yet the monitor kept running";
    EXPECT_EQ(result.out, "failed to open GPIO\n");
    EXPECT_EQ(result.exit_status, 255);
}

INSTANTIATE_TEST_SUITE_P(
    ChipNames, MonitorWithoutChip,
    testing::Values(AbsentChip{"Path", "DIR/gpiochip0", false},
                    AbsentChip{"DeviceName", "gpiochip-botcore-test-absent", false},
                    AbsentChip{"Label", "botcore-test-absent-label", true},
                    AbsentChip{"BuiltInLabels", nullptr, true}),
    [](const testing::TestParamInfo<AbsentChip> &info) { return std::string(info.param.name); });

TEST(MonitorBuild, CarriesTheSwitchModuleAndNothingElseOfTheLibrary) {
    ProcessOptions options;
    options.args = {"--defined-only", program_path("switchwatch")};
    options.timeout_s = 30;
    const auto result = run_process(BOTCORE_NM, options);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    // Mangled names begin _Z<length><name>.
    auto defines_function = [&](const std::string &name) {
        return result.out.find(" _Z" + std::to_string(name.size()) + name) != std::string::npos;
    };
    EXPECT_TRUE(defines_function("io_open"));
    EXPECT_TRUE(defines_function("io_get_sw"));
    for (const char *other : {"arduino_open", "uss_open_l", "wir", "server_info_number",
                              "position_rotate", "request_set_air"})
        EXPECT_FALSE(defines_function(other)) << other;
}

}  // namespace

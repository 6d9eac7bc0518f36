// The range finders against strict rangers on the fake bus: the probe, one ranging, the window of
// figures and its offset, failed reads, and the combined reading.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "botcore.h"
#include "botcore/platform/fake_backend.h"
#include "scripted_ranger.h"

namespace {

using botcore::FakeBackend;
using ranging_test::Echo;
using ranging_test::ScriptedRanger;
using Transfer = FakeBackend::I2cTransfer;

// These addresses are both the keys of the fake's device map and the addresses expected in its
// log, so they have to match the ones the library opens its two sensors at.
constexpr int kLeft = 112;
constexpr int kRight = 113;

// The text is the return value, so the call's own result goes out through `result`, which must not
// be null.
std::string stdout_of(int (*call)(), int *result) {
    testing::internal::CaptureStdout();
    *result = call();
    // Text still in stdio's buffer has to reach the captured descriptor before the capture ends.
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// ---- opening ----------------------------------------------------------------------------------

struct ProbeCase {
    const char *name;
    // -1 makes the probe's read itself fail.
    int identification;  // what register 0 reads
    bool device_present;
    bool bus_present;
    // This also picks the message: 0 expects the side's `opened` text, -1 its `failed` text.
    int result;
};

TEST(UssOpen, OnlyAnIdentificationOfSixOpens) {
    // 5 and 7 sit on either side of 6, so a check for "at least" or "at most" 6 would fail here.
    const ProbeCase cases[] = {
        {"reads 6", 6, true, true, 0},       {"reads 5", 5, true, true, -1},
        {"reads 7", 7, true, true, -1},      {"reads 0", 0, true, true, -1},
        {"probe fails", -1, true, true, -1}, {"no device at the address", 6, false, true, -1},
        {"no bus", 6, true, false, -1},
    };
    const struct {
        int (*open)();
        int address;
        const char *opened;
        const char *failed;
    } sides[] = {{uss_open_l, kLeft, "USS_L opened\n", "failed to open USS_L\n"},
                 {uss_open_r, kRight, "USS_R opened\n", "failed to open USS_R\n"}};
    for (const auto &side : sides) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(side.opened) + c.name);
            // A fresh backend for each pair of side and case keeps the log down to the transfers
            // of one opening.
            FakeBackend fake;
            botcore::ScopedBackend use(fake);
            fake.i2c_bus_present = c.bus_present;
            if (c.device_present) {
                fake.i2c_devices[side.address].read_reg8 = [&c](int reg) {
                    return reg == 0 ? c.identification : -1;
                };
            }
            int result = 99;
            const std::string out = stdout_of(side.open, &result);
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(out, c.result == 0 ? side.opened : side.failed);
            // The set-up at the sensor's address, then the probe of register 0 through it.
            ASSERT_EQ(fake.i2c_log.size(), 2u);
            // This holds for the failing cases too: with no bus or no device, the probe is still
            // tried after the set-up.
            EXPECT_EQ(fake.i2c_log[0].kind, Transfer::SETUP);
            EXPECT_EQ(fake.i2c_log[0].address, side.address);
            EXPECT_EQ(fake.i2c_log[1].kind, Transfer::READ_REG8);
            EXPECT_EQ(fake.i2c_log[1].reg, 0);
            EXPECT_TRUE(fake.sleeps.empty());
        }
    }
}

// ---- reading ----------------------------------------------------------------------------------

class UssReading : public testing::Test {
  protected:
    // Both sensors are opened through the scripted rangers, whose identification is 6 unless a
    // test changes it. The uss_get_* calls take no handle, so the opening has to come first.
    void SetUp() override {
        int result = 0;
        stdout_of(uss_open_l, &result);
        ASSERT_EQ(result, 0);
        stdout_of(uss_open_r, &result);
        ASSERT_EQ(result, 0);
        // The transfers of the two openings are dropped, so that a test's log starts at its first
        // ranging.
        fake_.i2c_log.clear();
    }

    // The members below are built from this one, and the rangers keep a reference to it, so it
    // must stay declared first.
    FakeBackend fake_;
    botcore::ScopedBackend use_{fake_};
    ScriptedRanger left_{fake_, kLeft};
    ScriptedRanger right_{fake_, kRight};
};

// The window runs from 16 to 600, both included, and is applied before the 10 cm are added. The
// pairs show how the bytes join: {1, 44} is 1 * 256 + 44 = 300 and reads 310, while {255, 255} is
// 65535 and gives -1.
TEST_F(UssReading, FiguresInsideTheWindowGainTenCentimetres) {
    const struct {
        Echo echo;
        int expected;
    } cases[] = {
        {ranging_test::raw(15), -1},
        {ranging_test::raw(16), 26},
        {ranging_test::raw(600), 610},
        {ranging_test::raw(601), -1},
        {ranging_test::raw(0), -1},
        {{1, 44}, 310},
        {{0, 255}, 265},
        {{255, 255}, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "high " << c.echo.high << " low " << c.echo.low);
        // A script of one echo is never used up, and the ranger takes it when it is fired, so
        // nothing of the previous case remains.
        left_.script = {c.echo};
        right_.script = {c.echo};
        EXPECT_EQ(uss_get_l(), c.expected);
        EXPECT_EQ(uss_get_r(), c.expected);
    }
}

// The window alone would not catch these: high 1 with 0xFF as low is 511, well inside 16 to 600.
// Each register's failure has to be noticed by itself.
TEST_F(UssReading, AFailedReadOfEitherRegisterGivesNoReading) {
    // Taking the failed read's low byte (0xFF) as a byte of the range would make 521, 265 and 310
    // out of these: distances nobody measured.
    const Echo cases[] = {{1, -1}, {0, -1}, {-1, 44}, {-1, 0}, {-1, -1}};
    for (const auto &echo : cases) {
        SCOPED_TRACE(testing::Message() << "high " << echo.high << " low " << echo.low);
        left_.script = {echo};
        right_.script = {echo};
        EXPECT_EQ(uss_get_l(), -1);
        EXPECT_EQ(uss_get_r(), -1);
    }
}

TEST_F(UssReading, ARangingFiresWaitsFiftyMillisecondsAndReadsLowThenHigh) {
    left_.script = {{1, 44}};
    right_.script = {{0, 100}};
    // In this test the clock moves only by the sleeps: the left fires at 7000 and is read at
    // 57000, the first moment its ranger answers. The right fires at that same 57000 and is read
    // at 107000.
    fake_.clock.set_now(7000);
    EXPECT_EQ(uss_get_l(), 310);
    EXPECT_EQ(uss_get_r(), 110);
    const struct {
        Transfer::Kind kind;
        int address;
        int reg;
        // What is written; the log holds -1 here for a read.
        int value;
        uint64_t at_us;
    } expected[] = {
        {Transfer::WRITE_REG8, kLeft, 0, 0x51, 7000},
        {Transfer::READ_REG8, kLeft, 3, -1, 57000},
        {Transfer::READ_REG8, kLeft, 2, -1, 57000},
        {Transfer::WRITE_REG8, kRight, 0, 0x51, 57000},
        {Transfer::READ_REG8, kRight, 3, -1, 107000},
        {Transfer::READ_REG8, kRight, 2, -1, 107000},
    };
    // A fatal check, since the loop indexes the log by the table's size; it also rules out extra
    // transfers, such as another probe of register 0.
    ASSERT_EQ(fake_.i2c_log.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fake_.i2c_log[i].kind, expected[i].kind);
        EXPECT_EQ(fake_.i2c_log[i].address, expected[i].address);
        EXPECT_EQ(fake_.i2c_log[i].reg, expected[i].reg);
        EXPECT_EQ(fake_.i2c_log[i].value, expected[i].value);
        EXPECT_EQ(fake_.i2c_log[i].at_us, expected[i].at_us);
    }
    // One sleep per ranging, of the full length: the wait is neither split up nor polled.
    EXPECT_EQ(fake_.sleeps, (std::vector<uint64_t>{50000, 50000}));
}

TEST_F(UssReading, ARangerThatStopsAnsweringGivesNoReadingAndNoCrash) {
    // This single echo would answer every later ranging with 310 as well, so the -1 below can come
    // only from the missing device.
    left_.script = {{1, 44}};
    EXPECT_EQ(uss_get_l(), 310);
    fake_.i2c_devices.erase(kLeft);  // unplugged: every transfer now fails
    EXPECT_EQ(uss_get_l(), -1);
}

// Selector 0 gives the larger reading, while 1, -1 and 7 all give the smaller. If either side has
// no reading the result is 10000 whatever the selector, so a lone good reading of 50 is not used.
TEST_F(UssReading, CombinedReadingTakesTheLargerWithZeroAndTheSmallerOtherwise) {
    const struct {
        int l, r, selector, expected;
    } cases[] = {
        {30, 40, 0, 40},    {30, 40, 1, 30},    {30, 40, -1, 30},   {40, 30, 0, 40},
        {40, 30, 7, 30},    {120, 120, 0, 120}, {120, 120, 1, 120}, {-1, 50, 0, 10000},
        {-1, 50, 1, 10000}, {50, -1, 0, 10000}, {50, -1, 1, 10000}, {-1, -1, 0, 10000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "l " << c.l << " r " << c.r << " selector " << c.selector);
        // The helper takes the offset off beforehand: 30 is scripted as the figure 20, which is
        // read back as 30.
        left_.script = {ranging_test::reading(c.l)};
        right_.script = {ranging_test::reading(c.r)};
        // Without this the index 2 below would point into the first case's transfers.
        fake_.i2c_log.clear();
        EXPECT_EQ(get_dist_uss(c.selector), c.expected);
        // The right ranger is fired and read before the left one is fired.
        std::vector<int> fired;
        // Only firings are writes, so this leaves the order of firing; the left is fired even when
        // the right gave no reading.
        for (const auto &transfer : fake_.i2c_log)
            if (transfer.kind == Transfer::WRITE_REG8) fired.push_back(transfer.address);
        EXPECT_EQ(fired, (std::vector<int>{kRight, kLeft}));
        // The order of firing would look the same if both were fired before either was read.
        // Entries 0 to 2 are the right's write and two reads, so the left's write comes at 3 at
        // the earliest.
        EXPECT_EQ(fake_.i2c_log[2].address, kRight);  // its second read, before the left's firing
    }
}

}  // namespace

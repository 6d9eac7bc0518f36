// The simulated robot's devices, met in process through the platform calls, as the modules meet
// them.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <opencv2/core.hpp>

#include "botcore/platform/backend.h"
#include "botcore/platform/platform.h"
#include "botcore/sim/controller_model.h"
#include "botcore/sim/field.h"
#include "botcore/sim/sim_camera.h"
#include "botcore/sim/simulation.h"

namespace {

using botcore::ScopedBackend;
using botcore::sim::Scenario;
using botcore::sim::Simulation;
using botcore::sim::Words;

Scenario at_pose(double x, double y, double heading) {
    Scenario s;
    s.robot = {x, y, heading};
    return s;
}

// ---- rangers ---------------------------------------------------------------------------------

class SimRangerTest : public testing::Test {
  protected:
    int range(int fd) {
        const int high = wiringPiI2CReadReg8(fd, 2);
        const int low = wiringPiI2CReadReg8(fd, 3);
        return high < 0 || low < 0 ? -1 : high * 256 + low;
    }
};

TEST_F(SimRangerTest, ARangingAnswersOnlyOnceItIsDone) {
    // 200 cm from the north wall; the rangers sit 10 cm ahead of the centre.
    Scenario s = at_pose(200, 200, 90);
    s.rangers.ranging_ms = 45;
    Simulation sim(s);
    ScopedBackend use(sim);
    const int left = wiringPiI2CSetup(112);
    const int right = wiringPiI2CSetup(113);
    ASSERT_GE(left, 0);
    ASSERT_GE(right, 0);
    EXPECT_EQ(wiringPiI2CReadReg8(left, 0), 6);  // idle: the revision
    EXPECT_EQ(wiringPiI2CWriteReg8(left, 0, 0x51), 0);
    EXPECT_EQ(wiringPiI2CReadReg8(left, 0), -1);  // busy: no answer on the bus
    EXPECT_EQ(wiringPiI2CWriteReg8(left, 0, 0x51), -1);
    platform_usleep(44999);
    EXPECT_EQ(range(left), -1);
    platform_usleep(1);
    EXPECT_EQ(range(left), 190);
    EXPECT_EQ(wiringPiI2CReadReg8(left, 0), 6);
    // The other ranger is idle all along and holds no result yet.
    EXPECT_EQ(range(right), 0);
}

TEST_F(SimRangerTest, RangingTimeIsASetting) {
    Scenario s = at_pose(200, 200, 90);
    s.rangers.ranging_ms = 70;  // longer than the library's 50 ms wait
    Simulation sim(s);
    ScopedBackend use(sim);
    const int fd = wiringPiI2CSetup(113);
    wiringPiI2CWriteReg8(fd, 0, 0x51);
    platform_usleep(50000);
    EXPECT_EQ(range(fd), -1);
    platform_usleep(20000);
    EXPECT_EQ(range(fd), 190);
}

TEST_F(SimRangerTest, AbsentRangerAndDropouts) {
    Scenario s = at_pose(200, 200, 90);
    s.rangers.left = false;
    s.rangers.dropout = 1;
    Simulation sim(s);
    ScopedBackend use(sim);
    // The bus gives a handle for any address; an absent device fails every transfer.
    const int left = wiringPiI2CSetup(112);
    ASSERT_GE(left, 0);
    EXPECT_EQ(wiringPiI2CReadReg8(left, 0), -1);
    EXPECT_EQ(wiringPiI2CWriteReg8(left, 0, 0x51), -1);
    // A ranger that hears no echo reports 0.
    const int right = wiringPiI2CSetup(113);
    wiringPiI2CWriteReg8(right, 0, 0x51);
    platform_usleep(50000);
    EXPECT_EQ(range(right), 0);
}

TEST_F(SimRangerTest, ATurnOneWayMakesTheLeftReadingLarger) {
    // Turned 10 degrees anticlockwise from square to the north wall: the left ranger is further
    // from the wall by 17 sin 10 = 2.95 cm.
    Simulation sim(at_pose(200, 200, 100));
    ScopedBackend use(sim);
    const int left = wiringPiI2CSetup(112);
    const int right = wiringPiI2CSetup(113);
    wiringPiI2CWriteReg8(left, 0, 0x51);
    platform_usleep(50000);
    const int l = range(left);
    wiringPiI2CWriteReg8(right, 0, 0x51);
    platform_usleep(50000);
    const int r = range(right);
    EXPECT_EQ(l - r, 3);
}

struct EchoCase {
    const char *name;
    double x, y, look;
    bool found;
    double distance;
};

TEST(SimSonarEcho, NearestWallWithinTheBeamOrJustBeyondItsEdge) {
    const double deg = botcore::sim::kPi / 180;
    const EchoCase cases[] = {
        {"straight at a wall", 200, 100, 90, true, 300},
        {"normal inside the cone", 200, 100, 110, true, 300},
        {"normal 8 degrees past the edge", 200, 100, 125, true, 300 / std::cos(8 * deg)},
        {"past the reach, the side wall instead", 200, 100, 140, true, 200 / std::cos(13 * deg)},
        {"into a corner, the nearer wall", 200, 100, 135, true, 200 / std::cos(18 * deg)},
        {"the edge runs past the wall's end", 20, 390, 230, false, 0},
        {"close to a wall", 390, 300, 70, true, 100},
    };
    for (const EchoCase &c : cases) {
        SCOPED_TRACE(c.name);
        const auto echo = botcore::sim::sonar_echo({c.x, c.y}, c.look);
        EXPECT_EQ(echo.found, c.found);
        if (c.found) {
            EXPECT_NEAR(echo.distance, c.distance, 1e-9);
        }
    }
}

// ---- drive controller and the field ------------------------------------------------------

class SimDriveTest : public testing::Test {
  protected:
    static constexpr int kFd = 3;
    void send(int fd, const Words &words) {
        for (uint8_t byte : botcore::sim::encode_frame(words)) serialPutchar(fd, byte);
    }
    // Asks for the run mode and returns the reply's first word, or -1 without a reply.
    int runmode(int fd) {
        while (serialDataAvail(fd) > 0) serialGetchar(fd);
        send(fd, {10, 0, 0});
        platform_usleep(50000);
        if (serialDataAvail(fd) < 7) return -1;
        botcore::sim::Frame frame{};
        for (auto &byte : frame) byte = static_cast<uint8_t>(serialGetchar(fd));
        return botcore::sim::decode_frame(frame)[0];
    }
};

TEST_F(SimDriveTest, AStraightRunStopsAtTheWall) {
    Simulation sim(at_pose(200, 300, 90));
    ScopedBackend use(sim);
    const int fd = serialOpen("/dev/ttyACM0", 115200);
    ASSERT_GE(fd, 0);
    send(fd, {2, 15, 200});  // 30 cm/s; the body touches the wall after 85 cm
    platform_usleep(1000000);
    EXPECT_NEAR(sim.true_pose().y, 330, 1e-6);
    EXPECT_EQ(runmode(fd), 2);
    platform_sleep(3);
    EXPECT_NEAR(sim.true_pose().y, 385, 1e-6);
    EXPECT_EQ(sim.true_pose().x, 200);
    EXPECT_EQ(runmode(fd), 1);  // stalled at the wall, so no longer driving
}

TEST_F(SimDriveTest, BackwardsAndRotationsBothWays) {
    Simulation sim(at_pose(200, 100, 90));
    ScopedBackend use(sim);
    const int fd = serialOpen("/dev/ttyACM0", 115200);
    send(fd, {2, 15, -30});
    platform_sleep(2);
    EXPECT_NEAR(sim.true_pose().y, 70, 1e-6);
    send(fd, {3, 5, 30});  // clockwise, at 30 degrees a second
    platform_usleep(500000);
    EXPECT_NEAR(sim.true_pose().heading, 75, 1e-6);
    EXPECT_EQ(runmode(fd), 3);
    platform_sleep(1);
    EXPECT_NEAR(sim.true_pose().heading, 60, 1e-6);
    send(fd, {3, 5, -100});
    platform_usleep(1000000);
    send(fd, {1, 0, 0});  // a stop cuts the rotation short
    platform_sleep(5);
    EXPECT_NEAR(sim.true_pose().heading, 90, 1e-6);
    EXPECT_EQ(runmode(fd), 1);
}

TEST_F(SimDriveTest, RepliesComeAfterTheirDelayAndMayBeDropped) {
    Scenario s;
    s.controller.reply_ms = 20;
    Simulation sim(s);
    ScopedBackend use(sim);
    const int fd = serialOpen("/dev/ttyACM0", 115200);
    send(fd, {12, 0, 0});
    platform_usleep(19000);
    EXPECT_EQ(serialDataAvail(fd), 0);
    platform_usleep(2000);  // 20 ms, then 7 bytes at 115200 baud
    EXPECT_EQ(serialDataAvail(fd), 7);

    Scenario dropping;
    dropping.controller.drop_replies = 1;
    Simulation silent(dropping);
    ScopedBackend use_silent(silent);
    const int line = serialOpen("/dev/ttyACM0", 115200);
    EXPECT_EQ(runmode(line), -1);
    // A read with nothing coming waits its 10 s, in virtual time.
    const uint64_t before = platform_now_us();
    EXPECT_EQ(serialGetchar(line), -1);
    EXPECT_EQ(platform_now_us() - before, 10000000u);
}

TEST_F(SimDriveTest, AbsentControllerDoesNotOpen) {
    Scenario s;
    s.controller.present = false;
    Simulation sim(s);
    ScopedBackend use(sim);
    EXPECT_EQ(serialOpen("/dev/ttyACM0", 115200), -1);
}

// ---- ESP32 and switches --------------------------------------------------------------------

TEST(SimPeripherals, Esp32RecordsBytesAndAbsentOneFailsTheWrite) {
    Scenario s;
    Simulation sim(s);
    {
        ScopedBackend use(sim);
        const int fd = wiringPiI2CSetup(8);
        // A read is acknowledged and puts nothing into what the ESP32 received.
        EXPECT_EQ(wiringPiI2CRead(fd), 0);
        EXPECT_EQ(wiringPiI2CWrite(fd, 258), 0);
        EXPECT_EQ(wiringPiI2CWrite(fd, 1), 0);
        EXPECT_EQ(sim.esp32_bytes(), (std::vector<uint8_t>{2, 1}));
        EXPECT_EQ(wiringPiI2CRead(wiringPiI2CSetup(112)), -1);  // not modelled for a ranger
    }
    s.esp32.present = false;
    Simulation without(s);
    ScopedBackend use(without);
    const int fd = wiringPiI2CSetup(8);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(wiringPiI2CWrite(fd, 1), -1);
    EXPECT_EQ(wiringPiI2CRead(fd), -1);
}

TEST(SimPeripherals, SwitchesChangeAtTheirTimes) {
    Scenario s;
    s.gpio.L = 0;
    s.gpio.changes = {{0.5, 8, 0}, {0.2, 4, 0}, {0.7, 4, 1}};
    Simulation sim(s);
    ScopedBackend use(sim);
    EXPECT_EQ(digitalRead(4), -1);  // before the set-up
    ASSERT_EQ(wiringPiSetupGpio(), 0);
    struct Expect {
        unsigned sleep_ms;
        int f, l, r;
    } steps[] = {{0, 1, 0, 1}, {199, 1, 0, 1}, {1, 0, 0, 1}, {300, 0, 0, 0}, {200, 1, 0, 0}};
    for (const Expect &e : steps) {
        platform_usleep(e.sleep_ms * 1000);
        SCOPED_TRACE(platform_now_us());
        EXPECT_EQ(digitalRead(4), e.f);
        EXPECT_EQ(digitalRead(7), e.l);
        EXPECT_EQ(digitalRead(8), e.r);
    }

    Scenario absent;
    absent.gpio.present = false;
    Simulation none(absent);
    ScopedBackend use_none(none);
    EXPECT_EQ(wiringPiSetupGpio(), -1);
}

// ---- camera ----------------------------------------------------------------------------------

// The ink's bounding box in a rendered frame.
cv::Rect ink_box(const cv::Mat &frame) {
    int left = frame.cols, right = -1, top = frame.rows, bottom = -1;
    for (int v = 0; v < frame.rows; ++v) {
        for (int u = 0; u < frame.cols; ++u) {
            if (frame.at<cv::Vec3b>(v, u)[0] >= 50) continue;  // only ink is this dark
            left = std::min(left, u);
            right = std::max(right, u);
            top = std::min(top, v);
            bottom = std::max(bottom, v);
        }
    }
    return right < 0 ? cv::Rect() : cv::Rect(left, top, right - left + 1, bottom - top + 1);
}

TEST(SimCamera, ADigitIs3600OverDByAbout6400OverDPixels) {
    Scenario s;
    s.sign.digits = "8";
    for (int d : {40, 60, 100}) {
        SCOPED_TRACE(d);
        const cv::Mat frame =
            botcore::sim::render_camera_view(s, {200, 400.0 - d, 90}, 320, 240, 1);
        ASSERT_EQ(frame.cols, 320);
        ASSERT_EQ(frame.rows, 240);
        ASSERT_EQ(frame.channels(), 3);
        const cv::Rect box = ink_box(frame);
        EXPECT_NEAR(box.width, 3600.0 / d, 2.0);
        EXPECT_NEAR(box.height, 6400.0 / d, 0.03 * 6400.0 / d + 2);
        // Straight ahead: centred in the frame.
        EXPECT_NEAR(box.x + box.width / 2.0, 160, 1.5);
        EXPECT_NEAR(box.y + box.height / 2.0, 120, 1.5);
    }
}

TEST(SimCamera, TurningLeftMovesTheSignRightAndAbsentCameraDoesNotOpen) {
    Scenario s;
    const cv::Mat frame = botcore::sim::render_camera_view(s, {200, 350, 100}, 320, 240, 1);
    const cv::Rect box = ink_box(frame);
    // 10 degrees: 277 tan 10 = 49 pixels right of the centre.
    EXPECT_NEAR(box.x + box.width / 2.0, 160 + 49, 3);

    Simulation sim(s);
    EXPECT_GE(sim.camera_open(0), 0);
    EXPECT_EQ(sim.camera_open(1), -1);
    s.camera.present = false;
    Simulation blind(s);
    EXPECT_EQ(blind.camera_open(0), -1);
}

TEST(SimCamera, DeliversTheViewFromTheTruePoseAtTheSizeAskedFor) {
    Scenario s = at_pose(200, 340, 90);
    s.camera.noise = 5;
    Simulation sim(s);
    const int handle = sim.camera_open(0);
    ASSERT_GE(handle, 0);
    sim.camera_set(handle, 3, 320);
    sim.camera_set(handle, 4, 240);
    sim.camera_set(handle, 3, 4000);  // beyond what the camera offers: kept as it was
    cv::Mat first, second;
    ASSERT_TRUE(sim.camera_read(handle, first));
    ASSERT_TRUE(sim.camera_read(handle, second));
    // Each frame of a camera has noise of its own, drawn from the seed and the frame's number.
    EXPECT_EQ(cv::norm(first, botcore::sim::render_camera_view(s, s.robot, 320, 240, s.seed),
                       cv::NORM_INF),
              0);
    EXPECT_EQ(cv::norm(second, botcore::sim::render_camera_view(s, s.robot, 320, 240, s.seed + 1),
                       cv::NORM_INF),
              0);
    sim.camera_close(handle);
    cv::Mat none;
    EXPECT_FALSE(sim.camera_read(handle, none));
    // Without a display of its own the simulation is headless.
    EXPECT_TRUE(sim.headless());
    EXPECT_EQ(sim.window_wait_key(0), -1);
}

// The frame's 8-bit levels are rounded the same on every processor: halves to even, then
// saturated. Each case fills a whole row, so that OpenCV's vector code paths would be taken too.
TEST(SimCamera, GreyLevelsRoundHalvesToEvenOnEveryProcessor) {
    const struct {
        double level;
        int pixel;
    } cases[] = {{0.5, 0},     {1.5, 2},     {2.5, 2},     {3.4999, 3},   {3.5001, 4},
                 {127.5, 128}, {128.5, 128}, {254.5, 254}, {254.51, 255}, {255.5, 255},
                 {300, 255},   {-0.5, 0},    {-20, 0},     {0, 0},        {17, 17}};
    cv::Mat grey(static_cast<int>(std::size(cases)), 64, CV_64FC1);
    for (int row = 0; row < grey.rows; ++row) grey.row(row).setTo(cases[row].level);
    const cv::Mat pixels = botcore::sim::grey_levels_to_8bit(grey);
    ASSERT_EQ(pixels.type(), CV_8UC1);
    ASSERT_EQ(pixels.size(), grey.size());
    for (int row = 0; row < grey.rows; ++row) {
        SCOPED_TRACE(cases[row].level);
        double low, high;
        cv::minMaxLoc(pixels.row(row), &low, &high);
        EXPECT_EQ(low, cases[row].pixel);
        EXPECT_EQ(high, cases[row].pixel);
    }
}

// The simulated field gives the same bits on every processor: a recorded run replays, and a
// sweep's map holds, wherever it is run. These digests were taken on amd64. A compiler that fuses
// a multiply and an add into one instruction (arm64's fmadd) rounds once where the source rounds
// twice: it moved echo distances in their last bits and pixels along the sign's edges, at
// headings as common as square on (90 and 270).
uint64_t fnv1a(const void *bytes, size_t size, uint64_t hash = 1469598103934665603ull) {
    for (size_t i = 0; i < size; ++i) {
        hash ^= static_cast<const uint8_t *>(bytes)[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

TEST(SimField, GivesTheSameBitsOnEveryProcessor) {
    uint64_t echoes = fnv1a(nullptr, 0);
    for (double x = 5; x < 400; x += 13.7) {
        for (double y = 5; y < 400; y += 17.3) {
            for (double look = 0; look < 360; look += 7.5) {
                const auto echo = botcore::sim::sonar_echo({x, y}, look);
                const double bits[] = {echo.found ? 1.0 : 0.0, echo.distance, echo.at.x, echo.at.y};
                echoes = fnv1a(bits, sizeof bits, echoes);
            }
        }
    }
    EXPECT_EQ(echoes, 0x0f1591380343d2d9ull) << std::hex << echoes;

    const struct {
        botcore::sim::Pose pose;
        uint64_t digest;
    } views[] = {{{20, 200, 90}, 0x8f26b4df13e4a66cull},
                 {{60, 200, 270}, 0x3b43b86d2f266fb6ull},
                 {{200, 330, 88}, 0xef5e39199a3dd607ull}};
    for (const auto &view : views) {
        SCOPED_TRACE(testing::Message()
                     << view.pose.x << " " << view.pose.y << " " << view.pose.heading);
        const cv::Mat frame = botcore::sim::render_camera_view(Scenario{}, view.pose, 320, 240, 1);
        ASSERT_TRUE(frame.isContinuous());
        EXPECT_EQ(fnv1a(frame.data, frame.total() * frame.elemSize()), view.digest)
            << std::hex << fnv1a(frame.data, frame.total() * frame.elemSize());
    }
}

}  // namespace

// The camera and window calls of the platform layer: the replayed picture, and headless mode.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "botcore/platform/vision.h"
#include "linux_backend.h"
#include "process.h"
#include "third_party_leaks.h"

namespace {

using testing_support::lines_of;
using testing_support::ProcessOptions;
using testing_support::run_process;
using testing_support::TempDir;

// A picture with distinct rows and columns, so that a flipped, cropped or re-scaled frame
// shows.
cv::Mat drawn_picture() {
    cv::Mat picture(48, 64, CV_8UC3, cv::Scalar(255, 255, 255));
    cv::rectangle(picture, cv::Rect(5, 7, 20, 30), cv::Scalar(0, 0, 0), cv::FILLED);
    cv::circle(picture, cv::Point(48, 12), 6, cv::Scalar(0, 128, 255), cv::FILLED);
    return picture;
}

bool same_pixels(const cv::Mat &a, const cv::Mat &b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

class VisionPlatformPicture : public testing::Test {
  protected:
    void SetUp() override {
        picture_ = drawn_picture();
        // PNG keeps every pixel, so a frame can be compared exactly.
        ASSERT_TRUE(cv::imwrite(dir_.file("sign.png"), picture_));
        setenv("BOTCORE_CAMERA_IMAGE", dir_.file("sign.png").c_str(), 1);
    }
    void TearDown() override { unsetenv("BOTCORE_CAMERA_IMAGE"); }

    TempDir dir_;
    cv::Mat picture_;
};

TEST_F(VisionPlatformPicture, EveryIndexDeliversThePictureOnEveryRead) {
    for (int index : {0, 3, 99, -1}) {
        SCOPED_TRACE(index);
        int handle = platform_camera_open(index);
        ASSERT_GE(handle, 0);
        // The picture keeps its own size whatever is asked for.
        platform_camera_set(handle, 3, 320.0);
        platform_camera_set(handle, 4, 240.0);
        for (int read = 0; read < 3; ++read) {
            cv::Mat frame;
            ASSERT_TRUE(platform_camera_read(handle, frame));
            EXPECT_TRUE(same_pixels(frame, picture_));
            // A caller that draws on its frame must not change the next one.
            frame.setTo(cv::Scalar(1, 2, 3));
        }
        platform_camera_close(handle);
    }
}

TEST_F(VisionPlatformPicture, GreyPictureIsDeliveredAsColourFrame) {
    cv::Mat grey;
    cv::cvtColor(picture_, grey, cv::COLOR_BGR2GRAY);
    ASSERT_TRUE(cv::imwrite(dir_.file("grey.png"), grey));
    setenv("BOTCORE_CAMERA_IMAGE", dir_.file("grey.png").c_str(), 1);
    int handle = platform_camera_open(0);
    ASSERT_GE(handle, 0);
    cv::Mat frame;
    ASSERT_TRUE(platform_camera_read(handle, frame));
    EXPECT_EQ(frame.type(), CV_8UC3);
    EXPECT_EQ(frame.size(), picture_.size());
    platform_camera_close(handle);
}

TEST_F(VisionPlatformPicture, HandlesAreDistinctAndAClosedOneDeliversNothing) {
    int first = platform_camera_open(0);
    int second = platform_camera_open(0);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_NE(first, second);

    platform_camera_close(first);
    cv::Mat frame = picture_.clone();
    EXPECT_FALSE(platform_camera_read(first, frame));
    EXPECT_TRUE(frame.empty());
    // Setting and closing again on a closed handle are harmless.
    platform_camera_set(first, 3, 320.0);
    platform_camera_close(first);

    ASSERT_TRUE(platform_camera_read(second, frame));
    EXPECT_TRUE(same_pixels(frame, picture_));

    int reopened = platform_camera_open(0);
    EXPECT_GE(reopened, 0);
    EXPECT_NE(reopened, second);
    platform_camera_close(reopened);
    platform_camera_close(second);
}

TEST_F(VisionPlatformPicture, HandlesThatWereNeverOpenedDeliverNothing) {
    for (int handle : {-1, -100, 4096}) {
        SCOPED_TRACE(handle);
        cv::Mat frame = picture_.clone();
        EXPECT_FALSE(platform_camera_read(handle, frame));
        EXPECT_TRUE(frame.empty());
        platform_camera_set(handle, 3, 1.0);
        platform_camera_close(handle);
    }
}

TEST_F(VisionPlatformPicture, UnreadablePictureOpensNoCamera) {
    std::ofstream(dir_.file("notes.jpg")) << "not a picture\n";
    std::ofstream(dir_.file("empty.jpg"));
    for (const std::string name : {"missing.jpg", "notes.jpg", "empty.jpg", ""}) {
        SCOPED_TRACE(name);
        setenv("BOTCORE_CAMERA_IMAGE", dir_.file(name).c_str(), 1);
        EXPECT_EQ(platform_camera_open(0), -1);
    }
}

// ---- headless mode and what gets loaded, one process per case ----------------------------

struct ProbeCase {
    const char *name;
    std::map<std::string, std::string> env;
    std::vector<std::string> unset_env;
    std::vector<std::string> args;
    std::vector<std::string> out;  // the probe's lines
    const char *err;               // its whole standard error; nullptr: OpenCV's own words
};

void PrintTo(const ProbeCase &c, std::ostream *os) {
    *os << c.name;
}

const char *const kNoDisplayLine =
    "botcore: neither DISPLAY nor WAYLAND_DISPLAY is set: running headless\n";

class VisionPlatformProcess : public testing::TestWithParam<ProbeCase> {};

TEST_P(VisionPlatformProcess, ShowsWhatTheCallsGave) {
    const ProbeCase &c = GetParam();
    TempDir dir;
    ASSERT_TRUE(cv::imwrite(dir.file("sign.png"), drawn_picture()));
    ProcessOptions options;
    options.args = c.args;
    options.env = third_party_leak_settings();
    options.env.insert(c.env.begin(), c.env.end());
    for (auto &[name, value] : options.env) {
        if (value == "PICTURE") value = dir.file("sign.png");
    }
    options.unset_env = c.unset_env;
    options.unset_env.insert(options.unset_env.end(), {"BOTCORE_SIM", "BOTCORE_HEADLESS"});
    // A key wait that did not return at once would run into this.
    options.timeout_s = 30;
    auto result = run_process(std::string(BOTCORE_TEST_DIR) + "/vision_probe", options);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(lines_of(result.out), c.out);
    if (c.err != nullptr) {
        EXPECT_EQ(result.err, c.err);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VisionPlatformProcess,
    testing::Values(
        // Asked for: silent, and no window side of OpenCV is loaded even with a display named.
        ProbeCase{
            "AskedHeadless",
            {{"BOTCORE_CAMERA_IMAGE", "PICTURE"}, {"BOTCORE_HEADLESS", "1"}, {"DISPLAY", ":77"}},
            {},
            {"0", "show"},
            {"open 0", "read 1 64x48 3", "key -1", "headless 1", "videoio 0", "highgui 0"},
            ""},
        ProbeCase{"NoDisplay",
                  {{"BOTCORE_CAMERA_IMAGE", "PICTURE"}},
                  {"DISPLAY", "WAYLAND_DISPLAY"},
                  {"2", "show"},
                  {"open 0", "read 1 64x48 3", "key -1", "headless 1", "videoio 0", "highgui 0"},
                  kNoDisplayLine},
        ProbeCase{"EmptyDisplayNamesNone",
                  {{"BOTCORE_CAMERA_IMAGE", "PICTURE"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
                  {},
                  {"0", "show"},
                  {"open 0", "read 1 64x48 3", "key -1", "headless 1", "videoio 0", "highgui 0"},
                  kNoDisplayLine},
        ProbeCase{"ZeroIsNotHeadless",
                  {{"BOTCORE_CAMERA_IMAGE", "PICTURE"}, {"BOTCORE_HEADLESS", "0"}},
                  {"DISPLAY", "WAYLAND_DISPLAY"},
                  {"0", "show"},
                  {"open 0", "read 1 64x48 3", "key -1", "headless 1", "videoio 0", "highgui 0"},
                  kNoDisplayLine},
        ProbeCase{"WaylandOnlyAskedHeadless",
                  {{"BOTCORE_CAMERA_IMAGE", "PICTURE"},
                   {"BOTCORE_HEADLESS", "1"},
                   {"WAYLAND_DISPLAY", "wayland-9"}},
                  {"DISPLAY"},
                  {"0", "show"},
                  {"open 0", "read 1 64x48 3", "key -1", "headless 1", "videoio 0", "highgui 0"},
                  ""},
        // Without a window call nothing is said about the display.
        ProbeCase{"CameraAloneSaysNothing",
                  {{"BOTCORE_CAMERA_IMAGE", "PICTURE"}},
                  {"DISPLAY", "WAYLAND_DISPLAY"},
                  {"0"},
                  {"open 0", "read 1 64x48 3", "videoio 0", "highgui 0"},
                  ""},
        // A real camera is opened through the module, which is loaded for it; index 99 has no
        // device behind it.
        ProbeCase{"RealCameraLoadsTheModule",
                  {{"BOTCORE_HEADLESS", "1"}},
                  {"BOTCORE_CAMERA_IMAGE"},
                  {"99", "show"},
                  {"open -1", "key -1", "headless 1", "videoio 1", "highgui 1"},
                  nullptr}),
    [](const testing::TestParamInfo<ProbeCase> &info) { return std::string(info.param.name); });

}  // namespace

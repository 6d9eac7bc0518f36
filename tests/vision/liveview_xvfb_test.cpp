// liveview on a GStreamer pipeline, with its window on a virtual X display: the window shows the
// pipeline's picture at the size liveview asks for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "files.h"
#include "process.h"
#include "third_party_leaks.h"
#include "x_display.h"

namespace {

using testing_support::program_path;
using testing_support::read_file;
using testing_support::TempDir;
using x_display::wait_until;

// Where `picture` shows `colour`; empty when nowhere.
cv::Rect area_of(const cv::Mat &picture, const cv::Vec3b &colour) {
    if (picture.empty()) return {};
    cv::Mat found;
    cv::inRange(picture, colour, colour, found);
    std::vector<cv::Point> points;
    cv::findNonZero(found, points);
    return points.empty() ? cv::Rect() : cv::boundingRect(points);
}

TEST(LiveviewOnAPipeline, ShowsThePicturesFramesInItsWindowAtTheSizeItAsksFor) {
    TempDir dir;
    // Qt's tool bar above the picture is wider than 640: the screen must hold the whole window.
    x_display::Display display(dir.path(), "1600x900x24");
    if (!display.has_server()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_EQ(display.start(), "");

    // A 64 x 48 picture, left half one colour, right half another: liveview asks for 640 x 480,
    // so the pipeline scales it ten times; a mirrored, swapped or unscaled frame shows.
    const cv::Vec3b left(200, 30, 10), right(20, 220, 250);
    cv::Mat picture(48, 64, CV_8UC3, cv::Scalar(right[0], right[1], right[2]));
    picture(cv::Rect(0, 0, 32, 48)).setTo(cv::Scalar(left[0], left[1], left[2]));
    ASSERT_TRUE(cv::imwrite(dir.file("picture.png"), picture));
    std::ofstream(dir.file("input")) << "0\n";

    std::vector<std::string> env = {
        "DISPLAY=" + display.name(),
        "BOTCORE_CAMERA=gst:filesrc location=" + dir.file("picture.png") +
            " ! pngdec ! imagefreeze ! appsink",
        "HOME=" + dir.path(), "XDG_RUNTIME_DIR=" + dir.path(), "PATH=/usr/bin:/bin"};
    for (const auto &[name, value] : third_party_leak_settings()) env.push_back(name + "=" + value);
    // GStreamer's plugin folder, where the suite is given one (the armhf suite under qemu).
    if (const char *plugins = std::getenv("GST_PLUGIN_SYSTEM_PATH_1_0"))
        env.push_back(std::string("GST_PLUGIN_SYSTEM_PATH_1_0=") + plugins);
    x_display::Child liveview(testing_support::command_for(program_path("liveview")), env,
                              dir.file("input"), dir.file("out"), dir.file("err"), dir.path());

    // liveview shows a window only once a frame has come.
    x_display::Window window = 0;
    ASSERT_TRUE(wait_until([&] { return (window = display.viewable_window("win")) != 0; }, 60))
        << "no window; stderr: " << read_file(dir.file("err"));
    int status = 0;
    EXPECT_FALSE(liveview.ended(status)) << "ended with " << status;
    EXPECT_EQ(read_file(dir.file("out")), "device number? [ 0 to 3 ]\n");

    // The frame is 640 x 480 in the window: each half 480 high and 320 wide, but for the few
    // columns that the scaler blends where the halves meet; the left colour on the left. The
    // window may be drawn a moment after it is mapped.
    cv::Rect left_area, right_area;
    const bool shown = wait_until(
        [&] {
            const cv::Mat shot = display.picture(window);
            left_area = area_of(shot, left);
            right_area = area_of(shot, right);
            return left_area.height == 480 && right_area.height == 480;
        },
        20);
    ASSERT_TRUE(shown) << "the left colour shows in " << left_area << ", the right in "
                       << right_area;
    EXPECT_NEAR(left_area.width, 320, 8);
    EXPECT_NEAR(right_area.width, 320, 8);
    EXPECT_EQ(left_area.y, right_area.y);
    EXPECT_NEAR(right_area.x - left_area.x, 320, 8);
    EXPECT_EQ(read_file(dir.file("err")).find("botcore: "), std::string::npos)
        << read_file(dir.file("err"));
}

}  // namespace

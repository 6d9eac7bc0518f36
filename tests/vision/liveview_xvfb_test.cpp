// liveview on a GStreamer pipeline, with its window on a virtual X display: the window shows the
// pipeline's picture at the size liveview asks for.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "process.h"
#include "third_party_leaks.h"
#include "x_display.h"

namespace {

using testing_support::program_path;
using testing_support::TempDir;
using x_display::read_file;
using x_display::wait_until;

uint32_t big_endian_word(const std::string &data, size_t offset) {
    uint32_t word = 0;
    for (size_t i = 0; i < 4; ++i) {
        word = word << 8 | static_cast<unsigned char>(data[offset + i]);
    }
    return word;
}

int lowest_bit(uint32_t mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1u) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

// A window's picture in xwd's format (X Window Dump: a header of big-endian words, a colour
// map, then the pixels in the server's byte order), as BGR; empty when it is not a 24-bit
// true-colour dump of 32-bit pixels, as Xvfb's screen here gives.
cv::Mat from_xwd(const std::string &dump) {
    if (dump.size() < 100) return {};
    auto field = [&](int index) { return big_endian_word(dump, static_cast<size_t>(index) * 4); };
    const uint32_t header_size = field(0), depth = field(3), width = field(4), height = field(5),
                   byte_order = field(7), bits_per_pixel = field(11), bytes_per_line = field(12),
                   red = field(14), green = field(15), blue = field(16), colours = field(19);
    const size_t pixels_at = header_size + colours * 12;
    if (depth != 24 || bits_per_pixel != 32 || dump.size() < pixels_at + bytes_per_line * height) {
        return {};
    }
    cv::Mat picture(static_cast<int>(height), static_cast<int>(width), CV_8UC3);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const size_t at = pixels_at + y * bytes_per_line + x * 4;
            uint32_t pixel = 0;
            for (size_t i = 0; i < 4; ++i) {
                const auto byte =
                    static_cast<unsigned char>(dump[at + (byte_order == 0 ? 3 - i : i)]);
                pixel = pixel << 8 | byte;
            }
            picture.at<cv::Vec3b>(static_cast<int>(y), static_cast<int>(x)) =
                cv::Vec3b(static_cast<uchar>((pixel & blue) >> lowest_bit(blue)),
                          static_cast<uchar>((pixel & green) >> lowest_bit(green)),
                          static_cast<uchar>((pixel & red) >> lowest_bit(red)));
        }
    }
    return picture;
}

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
    if (const std::string missing = display.missing_tools(); !missing.empty()) {
        if (missing.find("Xvfb") != std::string::npos) GTEST_SKIP() << "Xvfb is not installed";
        FAIL() << "not installed: " << missing;
    }
    ASSERT_EQ(display.start(), "");
    const std::string xwd = x_display::find_in_path("xwd");
    ASSERT_FALSE(xwd.empty()) << "xwd is not installed";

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
#ifdef BOTCORE_QT_PLUGIN_PATH
    env.push_back("QT_PLUGIN_PATH=" BOTCORE_QT_PLUGIN_PATH);
#endif
    // GStreamer's plugin folder, where the suite is given one (the armhf suite under qemu).
    if (const char *plugins = std::getenv("GST_PLUGIN_SYSTEM_PATH_1_0"))
        env.push_back(std::string("GST_PLUGIN_SYSTEM_PATH_1_0=") + plugins);
    x_display::Child liveview(testing_support::command_for(program_path("liveview")), env,
                              dir.file("input"), dir.file("out"), dir.file("err"), dir.path());

    // liveview shows a window only once a frame has come.
    std::string window;
    ASSERT_TRUE(wait_until([&] { return !(window = display.visible_window("win")).empty(); }, 30))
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
            testing_support::ProcessOptions options;
            options.args = {"-silent", "-id", window, "-out", dir.file("win.xwd")};
            options.env = {{"DISPLAY", display.name()}};
            options.timeout_s = 10;
            testing_support::run_process(xwd, options);
            const cv::Mat shot = from_xwd(read_file(dir.file("win.xwd")));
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

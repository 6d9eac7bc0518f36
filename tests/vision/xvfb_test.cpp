// digitread with real windows, on a virtual X display: each stage appears in its window and the
// pipeline moves on only when a key is pressed in it, 4 + 2c times for c candidates; the same for
// the replay of a recorded run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "third_party_leaks.h"
#include "x_display.h"

namespace {

using testing_support::lines_of;
using testing_support::ProcessOptions;
using testing_support::program_path;
using testing_support::run_process;
using testing_support::TempDir;
using x_display::Child;
using x_display::find_in_path;
using x_display::read_file;
using x_display::wait_until;

// A white sign with a 7 and a 0 in black, each 102 by 202 pixels once blurred: candidates at
// 30 cm, where the window is width 80 to 180 and height 142 to 319. The 0's hole is 72 wide and
// so no candidate.
cv::Mat drawn_sign() {
    cv::Mat sign(240, 320, CV_8UC3, cv::Scalar(255, 255, 255));
    const cv::Scalar ink(0, 0, 0);
    cv::rectangle(sign, cv::Rect(30, 20, 100, 14), ink, cv::FILLED);
    cv::rectangle(sign, cv::Rect(30, 20, 14, 60), ink, cv::FILLED);
    cv::rectangle(sign, cv::Rect(116, 20, 14, 200), ink, cv::FILLED);
    cv::rectangle(sign, cv::Rect(180, 20, 100, 200), ink, cv::FILLED);
    cv::rectangle(sign, cv::Rect(194, 34, 72, 172), cv::Scalar(255, 255, 255), cv::FILLED);
    return sign;
}

class XvfbDigitread : public testing::Test {
  protected:
    void SetUp() override {
        const std::string missing = display_.missing_tools();
        if (missing.find("Xvfb") != std::string::npos) GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_EQ(missing, "") << " not installed";
        // openbox maps the windows and gives them focus, as on the robot's desktop.
        ASSERT_EQ(display_.start(), "");
    }

    void step_through(const std::vector<std::string> &settings, std::string *transcript);

    TempDir dir_;
    x_display::Display display_{dir_.path()};
};

// Runs digitread at 30 cm on the display with `settings` added, steps through every stage's
// window with a key and checks what it printed, which it leaves in *transcript.
void XvfbDigitread::step_through(const std::vector<std::string> &settings,
                                 std::string *transcript) {
    std::filesystem::create_directory(dir_.file("img"));
    std::ofstream(dir_.file("input")) << "30\n";

    std::vector<std::string> env = {"DISPLAY=" + display_.name(), "HOME=" + dir_.path(),
                                    "XDG_RUNTIME_DIR=" + dir_.path(), "PATH=/usr/bin:/bin"};
    env.insert(env.end(), settings.begin(), settings.end());
    for (const auto &[name, value] : third_party_leak_settings()) env.push_back(name + "=" + value);
    if (const char *value = std::getenv("UBSAN_OPTIONS")) {
        env.push_back(std::string("UBSAN_OPTIONS=") + value);
    }
#ifdef BOTCORE_QT_PLUGIN_PATH
    env.push_back("QT_PLUGIN_PATH=" BOTCORE_QT_PLUGIN_PATH);
#endif
    Child program(testing_support::command_for(program_path("digitread")), env, dir_.file("input"),
                  dir_.file("out"), dir_.file("err"), dir_.path());
    auto out_lines = [&] { return lines_of(read_file(dir_.file("out"))); };
    auto printed = [&](const std::string &line) {
        auto lines = out_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };

    // Each stage's window, and what the program has printed once it is showing.
    struct Stage {
        const char *title;
        const char *printed_by_then;
    };
    const Stage stages[] = {
        {"Input image", "width_min = 80, width_max = 180, height_min = 142, height_max = 319"},
        {"GRAY", nullptr},
        {"Gussian Filterd", nullptr},
        {"BINARY", nullptr},
        {"LB Rectangle", "cntr[ 3] : x0 = 194, y0 =  34, width =  72, height = 172"},
        {"BINR_ROI", nullptr},
        {"LB Rectangle", "label[ 0] (cntr[ 1]) : number =  7"},
        {"BINR_ROI", nullptr},
    };
    int status = -1;
    std::string previous_window;
    std::vector<std::string> shown;
    for (const Stage &stage : stages) {
        SCOPED_TRACE(stage.title);
        std::string window;
        const bool first_showing =
            std::find(shown.begin(), shown.end(), stage.title) == shown.end();
        auto arrived = [&] {
            return !(window = display_.visible_window(stage.title)).empty() &&
                   (stage.printed_by_then == nullptr || printed(stage.printed_by_then));
        };
        // A program that has ended shows no more windows: no use waiting for one.
        auto arrived_or_ended = [&] { return arrived() || program.ended(status); };
        // A key that comes while the window already shows but before the program waits for one
        // is lost; on a loaded machine that gap can outlast the pause below. Where the stage
        // shows that it has come (a new window, a line printed), a stage that has not come
        // after 10 s gets the key again, once.
        if (!wait_until(arrived_or_ended, 10) && !previous_window.empty() &&
            (first_showing || stage.printed_by_then != nullptr))
            display_.xdotool({"key", "--window", previous_window, "space"});
        wait_until(arrived_or_ended, 30);
        const auto lines_so_far = out_lines();
        ASSERT_TRUE(arrived()) << "no window or not the line expected; "
                               << (program.ended(status) ? "ended, status " + std::to_string(status)
                                                         : std::string("still running"))
                               << "; stderr: " << read_file(dir_.file("err")) << "\nvisible: "
                               << display_.xdotool({"search", "--onlyvisible", "--name", "."})
                               << "\nstdout: " << read_file(dir_.file("out")).size()
                               << " bytes, last line: "
                               << (lines_so_far.empty() ? "(none)" : lines_so_far.back());
        shown.push_back(stage.title);
        // Without the key the pipeline stays where it is.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_FALSE(program.ended(status)) << "ended before its key, status " << status;
        EXPECT_FALSE(printed("number[0] = 7"));
        display_.xdotool({"key", "--window", window, "space"});
        previous_window = window;
    }

    ASSERT_TRUE(wait_until([&] { return program.ended(status); }, 30))
        << "still waiting after 8 keys; stdout:\n"
        << read_file(dir_.file("out"));
    EXPECT_EQ(status, 0) << read_file(dir_.file("err"));
    auto lines = out_lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "label[ 1] (cntr[ 2]) : number =  0");
    EXPECT_EQ(lines[lines.size() - 2], "detected 4 contours, 2 labels, 2 numbers");
    EXPECT_EQ(lines.back(), "number[0] = 7");
    // A windowed run says nothing about headless mode.
    EXPECT_EQ(read_file(dir_.file("err")).find("headless"), std::string::npos);
    *transcript = read_file(dir_.file("out"));
}

TEST_F(XvfbDigitread, EveryStageWaitsForAKeyInItsWindow) {
    ASSERT_TRUE(cv::imwrite(dir_.file("sign.png"), drawn_sign()));
    std::string transcript;
    step_through({"BOTCORE_CAMERA_IMAGE=" + dir_.file("sign.png")}, &transcript);
}

// A run recorded headless, replayed at a desk with a display: the recorded frame goes through
// the windows, each waiting for its key as on the robot, and the transcript is the recorded one.
TEST_F(XvfbDigitread, AReplayShowsTheRecordedFrameInEveryWindow) {
    ASSERT_TRUE(cv::imwrite(dir_.file("sign.png"), drawn_sign()));
    std::filesystem::create_directory(dir_.file("recorded"));
    std::filesystem::create_directory(dir_.file("recorded/img"));
    ProcessOptions options;
    options.input = "30\n";
    options.cwd = dir_.file("recorded");
    options.env = {{"BOTCORE_CAMERA_IMAGE", dir_.file("sign.png")},
                   {"BOTCORE_HEADLESS", "1"},
                   {"BOTCORE_RECORD", dir_.file("run.record")}};
    const auto recorded = run_process(program_path("digitread"), options);
    ASSERT_EQ(recorded.exit_status, 0) << recorded.err;
    std::filesystem::remove(dir_.file("sign.png"));

    std::string transcript;
    step_through({"BOTCORE_REPLAY=" + dir_.file("run.record")}, &transcript);
    if (HasFatalFailure()) return;
    EXPECT_EQ(transcript, recorded.out);
}

}  // namespace

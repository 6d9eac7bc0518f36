// digitread with real windows, on a virtual X display: each stage appears in its window and the
// pipeline moves on only when a key is pressed in it, 4 + 2c times for c candidates; the same for
// the replay of a recorded run. Each key is pressed once the program is seen waiting for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "files.h"
#include "process.h"
#include "sign_board.h"
#include "third_party_leaks.h"
#include "x_display.h"

namespace {

using testing_support::lines_of;
using testing_support::ProcessOptions;
using testing_support::program_path;
using testing_support::read_file;
using testing_support::run_process;
using testing_support::TempDir;
using x_display::Child;
using x_display::wait_until;

// A white sign with a 7 and a 0 in black: candidates at 30 cm.
cv::Mat drawn_sign() {
    return sign_board::seven_and_zero(cv::Mat(sign_board::kBoardHeight, sign_board::kBoardWidth,
                                              CV_8UC3, cv::Scalar(255, 255, 255)));
}

// The key waits of a program run with the key-wait probe preloaded (key_wait_probe.cpp), read
// from the pipe it writes to.
class KeyWaits {
  public:
    KeyWaits() {
        if (pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    }
    ~KeyWaits() {
        if (fds_[0] >= 0) close(fds_[0]);
        if (fds_[1] >= 0) close(fds_[1]);
    }
    KeyWaits(const KeyWaits &) = delete;
    KeyWaits &operator=(const KeyWaits &) = delete;

    // What the program is started with: the probe preloaded, told where to write. Under
    // qemu-user the preload is the emulated program's, not the emulator's own.
    std::vector<std::string> settings(bool emulated) const {
        const std::string preload = "LD_PRELOAD=" BOTCORE_KEY_WAIT_PROBE;
        return {emulated ? "QEMU_SET_ENV=" + preload : preload,
                "KEY_WAIT_PROBE_FD=" + std::to_string(fds_[1])};
    }
    int write_end() const { return fds_[1]; }
    // Once the program runs: only it writes, so that its end ends the pipe.
    void started() {
        close(fds_[1]);
        fds_[1] = -1;
    }

    // The probe's next line; "" when the program ended without one or none came in `seconds`.
    std::string next(double seconds) {
        const auto deadline = x_display::Clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - x_display::Clock::now());
            pollfd fd{fds_[0], POLLIN, 0};
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) return "";
            char chunk[256];
            const ssize_t got = read(fds_[0], chunk, sizeof chunk);
            if (got <= 0) return "";
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }

  private:
    int fds_[2] = {-1, -1};
    std::string buffer_;
};

class XvfbDigitread : public testing::Test {
  protected:
    void SetUp() override {
        if (!display_.has_server()) GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_EQ(display_.start(), "");
    }

    void step_through(const std::vector<std::string> &settings, std::string *transcript);

    TempDir dir_;
    x_display::Display display_{dir_.path()};
};

// Runs digitread at 30 cm on the display with `settings` added, presses the space bar in every
// stage's window once the program waits for it, and checks what it printed, which it leaves in
// *transcript.
void XvfbDigitread::step_through(const std::vector<std::string> &settings,
                                 std::string *transcript) {
    std::filesystem::create_directory(dir_.file("img"));
    std::ofstream(dir_.file("input")) << "30\n";

    const std::vector<std::string> command =
        testing_support::command_for(program_path("digitread"));
    KeyWaits waits;
    std::vector<std::string> env = {"DISPLAY=" + display_.name(), "HOME=" + dir_.path(),
                                    "XDG_RUNTIME_DIR=" + dir_.path(), "PATH=/usr/bin:/bin"};
    env.insert(env.end(), settings.begin(), settings.end());
    for (const std::string &setting : waits.settings(command.size() > 1)) env.push_back(setting);
    for (const auto &[name, value] : third_party_leak_settings()) {
        // The probe comes before the sanitizers' runtime among the program's libraries, which
        // that runtime otherwise refuses.
        env.push_back(name + "=" + value +
                      (name == "ASAN_OPTIONS" ? ":verify_asan_link_order=0" : ""));
    }
    if (const char *value = std::getenv("UBSAN_OPTIONS")) {
        env.push_back(std::string("UBSAN_OPTIONS=") + value);
    }
    Child program(command, env, dir_.file("input"), dir_.file("out"), dir_.file("err"), dir_.path(),
                  waits.write_end());
    waits.started();
    auto out_lines = [&] { return lines_of(read_file(dir_.file("out"))); };
    auto printed = [&](const std::string &line) {
        auto lines = out_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    int status = -1;
    auto state = [&] {
        const auto lines = out_lines();
        return (program.ended(status) ? "ended, status " + std::to_string(status)
                                      : std::string("still running")) +
               "; stderr: " + read_file(dir_.file("err")) +
               "\nstdout's last line: " + (lines.empty() ? "(none)" : lines.back());
    };

    // Each stage's window, and what the program has printed once it waits there.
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
    // Generous for a loaded machine and qemu; a run that goes well never waits this long.
    constexpr double kPatience = 60;
    for (const Stage &stage : stages) {
        SCOPED_TRACE(stage.title);
        // The program waits for a key, without a limit, with the stage's window showing.
        ASSERT_EQ(waits.next(kPatience), "wait 0") << state();
        x_display::Window window = 0;
        ASSERT_TRUE(wait_until(
            [&] { return (window = display_.viewable_window(stage.title)) != 0; }, kPatience))
            << "no window; showing: " << testing::PrintToString(display_.viewable_titles()) << "; "
            << state();
        if (stage.printed_by_then != nullptr) {
            EXPECT_TRUE(printed(stage.printed_by_then));
        }
        EXPECT_FALSE(printed("number[0] = 7")) << "the result came before the last stage's key";
        ASSERT_TRUE(display_.press_space(window));
        // The wait ends with that key and no other.
        ASSERT_EQ(waits.next(kPatience), "key 32") << state();
    }

    // The last key ends the program, which waits for no more.
    EXPECT_EQ(waits.next(kPatience), "") << "a key wait after the last stage";
    ASSERT_TRUE(wait_until([&] { return program.ended(status); }, kPatience)) << state();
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

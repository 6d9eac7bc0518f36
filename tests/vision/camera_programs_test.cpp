// BOTCORE_CAMERA in the programs: through the platform layer's camera calls, and digitread
// reading a sign served by a GStreamer pipeline.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "process.h"
#include "sign_board.h"
#include "third_party_leaks.h"

namespace {

using testing_support::lines_of;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::program_path;
using testing_support::run_process;
using testing_support::TempDir;

// ---- the platform layer's camera, one process per case ---------------------------------------

struct SourceCase {
    const char *name;
    std::map<std::string, std::string> env;  // DIR stands for the case's directory
    std::vector<std::string> out;            // the probe's camera lines
    const char *said;                        // a part of standard error; nullptr: no botcore line
};

void PrintTo(const SourceCase &c, std::ostream *os) {
    *os << c.name;
}

class CameraSettingInProgram : public testing::TestWithParam<SourceCase> {};

// The probe opens camera 0, asks for 640 x 480 and reads one frame.
TEST_P(CameraSettingInProgram, OpensWhatTheSettingNames) {
    const SourceCase &c = GetParam();
    TempDir dir;
    ASSERT_TRUE(cv::imwrite(dir.file("board.png"), sign_board::draw({{'7', 90, 60}})));
    ASSERT_EQ(mkdir(dir.file("no-plugins").c_str(), 0755), 0);
    ProcessOptions options;
    options.args = {"0"};
    options.env = third_party_leak_settings();
    for (auto [name, value] : c.env) {
        for (size_t at; (at = value.find("DIR")) != std::string::npos;) {
            value.replace(at, 3, dir.path());
        }
        options.env[name] = value;
    }
    options.unset_env = {"BOTCORE_SIM", "DISPLAY", "WAYLAND_DISPLAY"};
    if (c.env.count("BOTCORE_CAMERA_IMAGE") == 0)
        options.unset_env.push_back("BOTCORE_CAMERA_IMAGE");
    options.timeout_s = 30;
    const ProcessResult result =
        run_process(std::string(BOTCORE_TEST_DIR) + "/vision_probe", options);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    auto lines = lines_of(result.out);
    lines.resize(std::min(lines.size(), c.out.size()));
    EXPECT_EQ(lines, c.out);
    if (c.said != nullptr) {
        EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
        // One line of ours, whatever the libraries below add.
        size_t ours = 0;
        for (const std::string &line : lines_of(result.err))
            ours += line.rfind("botcore: ", 0) == 0;
        EXPECT_EQ(ours, 1u) << result.err;
    } else {
        EXPECT_EQ(result.err.find("botcore: "), std::string::npos) << result.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, CameraSettingInProgram,
    testing::Values(
        SourceCase{"Pipeline",
                   {{"BOTCORE_CAMERA", "gst:videotestsrc ! appsink"}},
                   {"open 0", "read 1 640x480 3"},
                   nullptr},
        SourceCase{"PipelineOfAPhoto",
                   {{"BOTCORE_CAMERA",
                     "gst:filesrc location=DIR/board.png ! pngdec ! imagefreeze ! appsink"}},
                   {"open 0", "read 1 640x480 3"},
                   nullptr},
        // A replay wins over every camera setting, also one that would not open.
        SourceCase{"ReplayWins",
                   {{"BOTCORE_CAMERA", "gst:nosuchelement ! appsink"},
                    {"BOTCORE_CAMERA_IMAGE", "DIR/board.png"}},
                   {"open 0", "read 1 320x240 3"},
                   nullptr},
        SourceCase{"PipelineThatDoesNotParse",
                   {{"BOTCORE_CAMERA", "gst:videotestsrc ! nosuchelement ! appsink"}},
                   {"open -1"},
                   "botcore: the camera pipeline does not parse: no element \"nosuchelement\"\n"},
        SourceCase{"UnknownSetting",
                   {{"BOTCORE_CAMERA", "webcam"}},
                   {"open -1"},
                   "botcore: BOTCORE_CAMERA=webcam is no camera source"},
        SourceCase{"AbsentDevice", {{"BOTCORE_CAMERA", "DIR/video9"}}, {"open -1"}, nullptr},
        // GStreamer with no plugins at all: the libcamera one is missing.
        SourceCase{"LibcameraWithoutItsPlugin",
                   {{"BOTCORE_CAMERA", "libcamera"},
                    {"GST_PLUGIN_SYSTEM_PATH_1_0", "DIR/no-plugins"},
                    {"GST_PLUGIN_PATH_1_0", "DIR/no-plugins"},
                    {"GST_REGISTRY_1_0", "DIR/registry.bin"}},
                   {"open -1"},
                   "botcore: BOTCORE_CAMERA=libcamera needs GStreamer's libcamera plugin: install "
                   "gstreamer1.0-libcamera"}),
    [](const testing::TestParamInfo<SourceCase> &info) { return std::string(info.param.name); });

// ---- digitread on a pipeline -----------------------------------------------------------------

TEST(DigitreadOnAPipeline, ReadsTheSignAsTheReplayOfTheSamePhotoDoes) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("img").c_str(), 0755), 0);
    ASSERT_TRUE(cv::imwrite(dir.file("board.png"),
                            sign_board::draw({{'C', 20, 80}, {'7', 90, 60}, {'3', 160, 100}})));
    auto run = [&](const std::string &setting, const std::string &value) {
        ProcessOptions options;
        options.input = "100\n";
        options.cwd = dir.path();
        options.env = third_party_leak_settings();
        options.env[setting] = value;
        options.env["BOTCORE_HEADLESS"] = "1";
        options.unset_env = {
            "BOTCORE_SIM", setting == "BOTCORE_CAMERA" ? "BOTCORE_CAMERA_IMAGE" : "BOTCORE_CAMERA"};
        options.timeout_s = 60;
        return run_process(program_path("digitread"), options);
    };
    const ProcessResult replay = run("BOTCORE_CAMERA_IMAGE", dir.file("board.png"));
    const ProcessResult live =
        run("BOTCORE_CAMERA", "gst:filesrc location=" + dir.file("board.png") +
                                  " ! pngdec ! imagefreeze ! videoconvert ! appsink");
    ASSERT_FALSE(replay.timed_out);
    ASSERT_FALSE(live.timed_out);
    EXPECT_EQ(replay.exit_status, 0);
    EXPECT_EQ(live.exit_status, 0) << live.err;
    ASSERT_FALSE(lines_of(replay.out).empty());
    EXPECT_EQ(lines_of(replay.out).back(), "number[0] = 7");
    EXPECT_EQ(live.out, replay.out);
    EXPECT_EQ(live.err.find("botcore: the camera"), std::string::npos) << live.err;
}

}  // namespace

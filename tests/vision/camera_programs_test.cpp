// BOTCORE_CAMERA in the programs: through the platform layer's camera calls, and digitread
// reading a sign served by a GStreamer pipeline.
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// What a case needs of the machine, lest it touch a camera of the machine's own.
enum class Needs { nothing, no_video0, libcamera_without_cameras };

struct SourceCase {
    const char *name;
    std::map<std::string, std::string> env;  // DIR stands for the case's directory
    std::vector<std::string> out;            // the probe's camera lines
    const char *said;  // a part of standard error, its one line; nullptr: nothing on it
    Needs needs = Needs::nothing;
    // GStreamer 1.26 (Debian 13) leaks what a decoder had set up when it stops the pipeline on
    // an error; the leak checker is kept for the cases whose libraries end cleanly.
    bool library_leaks_on_error = false;
};

bool any_file(const char *pattern) {
    glob_t found;
    const bool any = glob(pattern, 0, nullptr, &found) == 0;
    globfree(&found);
    return any;
}

// Makes the PNG at `path` declare 65000 x 65000 pixels in its header (and mends the header's
// checksum), as a picture too large to decode does.
void declare_huge_size(const std::string &path) {
    std::fstream png(path, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char header[17];  // the IHDR chunk's type and data, from byte 12
    png.seekg(12);
    png.read(reinterpret_cast<char *>(header), sizeof header);
    for (int field : {4, 8}) {  // width, height: big-endian
        header[field] = 0;
        header[field + 1] = 0;
        header[field + 2] = 65000 >> 8;
        header[field + 3] = 65000 & 0xff;
    }
    uint32_t crc = 0xffffffffu;
    for (unsigned char byte : header) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xffffffffu;
    const unsigned char sum[4] = {
        static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
        static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
    png.seekp(12);
    png.write(reinterpret_cast<const char *>(header), sizeof header);
    png.write(reinterpret_cast<const char *>(sum), sizeof sum);
}

// Why the machine cannot have the case run, or "".
std::string cannot_run(Needs needs) {
    if (needs == Needs::no_video0 && access("/dev/video0", F_OK) == 0)
        return "this machine has a camera at /dev/video0";
    if (needs == Needs::libcamera_without_cameras) {
        if (!any_file("/usr/lib/*/gstreamer-1.0/libgstlibcamera.so"))
            return "GStreamer's libcamera plugin is missing";
        // libcamera looks for cameras among the media devices.
        if (any_file("/dev/media*")) return "this machine has media devices";
    }
    return "";
}

void PrintTo(const SourceCase &c, std::ostream *os) {
    *os << c.name;
}

class CameraSettingInProgram : public testing::TestWithParam<SourceCase> {};

// The probe opens camera 0, asks for 640 x 480 and reads one frame.
TEST_P(CameraSettingInProgram, OpensWhatTheSettingNames) {
    const SourceCase &c = GetParam();
    const std::string why_not = cannot_run(c.needs);
    if (!why_not.empty()) GTEST_SKIP() << why_not;
    TempDir dir;
    ASSERT_TRUE(cv::imwrite(dir.file("board.png"), sign_board::draw({{'7', 90, 60}})));
    ASSERT_TRUE(cv::imwrite(dir.file("huge.png"), cv::Mat(1, 1, CV_8UC3)));
    declare_huge_size(dir.file("huge.png"));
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
    // libcamera's threads do not survive the leak checker's stop of the process at its end.
    if (c.needs == Needs::libcamera_without_cameras || c.library_leaks_on_error)
        options.env["ASAN_OPTIONS"] += ":detect_leaks=0";
    // The libraries' own logs as a user finds them.
    options.unset_env = {"BOTCORE_SIM",      "DISPLAY",   "WAYLAND_DISPLAY",
                         "OPENCV_LOG_LEVEL", "GST_DEBUG", "LIBCAMERA_LOG_LEVELS"};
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
        std::string said = c.said;
        for (size_t at; (at = said.find("DIR")) != std::string::npos;)
            said.replace(at, 3, dir.path());
        EXPECT_NE(result.err.find(said), std::string::npos) << result.err;
        // One line of ours, and nothing of the libraries below.
        const auto lines = lines_of(result.err);
        EXPECT_EQ(lines.size(), 1u) << result.err;
        for (const std::string &line : lines)
            EXPECT_EQ(line.rfind("botcore: ", 0), 0u) << result.err;
    } else {
        EXPECT_EQ(result.err, "");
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
        SourceCase{"AbsentDevice",
                   {{"BOTCORE_CAMERA", "DIR/video9"}},
                   {"open -1"},
                   "botcore: BOTCORE_CAMERA=DIR/video9 does not open: No such file or directory\n"},
        SourceCase{"DeviceThatIsNoCamera",
                   {{"BOTCORE_CAMERA", "/dev/null"}},
                   {"open -1"},
                   "botcore: BOTCORE_CAMERA=/dev/null does not open: not a V4L2 camera"},
        SourceCase{"FileThatIsNoDevice",
                   {{"BOTCORE_CAMERA", "DIR/board.png"}},
                   {"open -1"},
                   "botcore: BOTCORE_CAMERA=DIR/board.png does not open: not a device\n"},
        SourceCase{"V4l2WithoutACamera",
                   {{"BOTCORE_CAMERA", "v4l2"}},
                   {"open -1"},
                   "botcore: camera 0 does not open: /dev/video0: No such file or directory\n",
                   Needs::no_video0},
        // The decoder refuses the size: its assertion failures are GStreamer's log.
        SourceCase{"PngTooLargeToDecode",
                   {{"BOTCORE_CAMERA", "gst:filesrc location=DIR/huge.png ! pngdec ! appsink"}},
                   {"open 0", "read 0 0x0 1"},
                   "botcore: the camera pipeline stopped: pngdec0: ",
                   Needs::nothing,
                   true},
        SourceCase{"LibcameraWithNoCamera",
                   {{"BOTCORE_CAMERA", "libcamera"}},
                   {"open -1"},
                   "botcore: no libcamera camera at index 0: libcamera lists 0",
                   Needs::libcamera_without_cameras},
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

// ---- pipelines that hang -----------------------------------------------------------------

// The probe on a pipeline that blocks: the read fails within its 3 s and the program ends a
// bounded time later, its pipeline given up if it cannot be stopped. Before, a FIFO that no one
// wrote to kept the program for ever, and one whose writer was silent hung it in the teardown.
TEST(HangingPipeline, TheReadFailsAndTheProgramEndsWithinTheBound) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const std::string from_fifo =
        "gst:filesrc location=" + dir.file("fifo") + " ! pngdec ! appsink";
    struct Case {
        const char *name;
        std::string setting;
        bool silent_writer;  // the FIFO held open for writing, and nothing written
        const char *said;
    };
    const Case cases[] = {
        {"FIFO without a writer", from_fifo, false,
         "botcore: the camera pipeline did not start within 3 s\n"},
        {"FIFO with a silent writer", from_fifo, true,
         "botcore: the camera delivered no frame within 3 s\n"},
        // Each buffer held 10 s by identity's streaming thread, which the teardown waits for.
        {"a streaming thread asleep", "gst:videotestsrc ! identity sleep-time=10000000 ! appsink",
         false, "botcore: the camera delivered no frame within 3 s\n"},
    };
    auto probe = [&](const std::string &setting) {
        ProcessOptions options;
        options.args = {"0"};
        options.env = third_party_leak_settings();
        options.env["BOTCORE_CAMERA"] = setting;
        options.unset_env = {"BOTCORE_SIM", "BOTCORE_CAMERA_IMAGE", "DISPLAY", "WAYLAND_DISPLAY",
                             "GST_DEBUG"};
        options.timeout_s = 30;
        return run_process(std::string(BOTCORE_TEST_DIR) + "/vision_probe", options);
    };
    // GStreamer's first start of a user lists its plugins, which takes a while once.
    ASSERT_EQ(probe("gst:videotestsrc ! appsink").exit_status, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int writer = c.silent_writer ? open(dir.file("fifo").c_str(), O_RDWR) : -1;
        const ProcessResult result = probe(c.setting);
        if (writer >= 0) close(writer);
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        const auto lines = lines_of(result.out);
        ASSERT_GE(lines.size(), 2u) << result.out;
        EXPECT_EQ(lines[0], "open 0");
        EXPECT_EQ(lines[1].rfind("read 0 ", 0), 0u) << lines[1];
        EXPECT_EQ(result.err, c.said);
        // The read's 3 s, a teardown given 2 s, and the start and end of the program.
        EXPECT_LT(result.seconds, 8.0);
    }
}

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

// liveview without a camera: the prompt, the index read from its line, and status 255.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "process.h"
#include "third_party_leaks.h"

namespace {

using testing_support::ProcessOptions;
using testing_support::program_path;
using testing_support::run_process;

struct PromptCase {
    const char *name;
    const char *input;
    int camera_tried;  // -1: none
};

void PrintTo(const PromptCase &c, std::ostream *os) {
    *os << c.name;
}

class LiveviewWithoutCamera : public testing::TestWithParam<PromptCase> {};

// Which index was tried is seen in OpenCV's warning, which names the V4L2 device it could not
// open; a camera that did open would keep the program running.
TEST_P(LiveviewWithoutCamera, PrintsOnlyThePromptAndEndsWith255) {
    const PromptCase &c = GetParam();
    if (c.camera_tried >= 0 &&
        access(("/dev/video" + std::to_string(c.camera_tried)).c_str(), F_OK) == 0) {
        GTEST_SKIP() << "this machine has a camera at index " << c.camera_tried;
    }
    ProcessOptions options;
    options.input = c.input;
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    options.env = third_party_leak_settings();
    options.env["OPENCV_LOG_LEVEL"] = "WARNING";
    options.timeout_s = 30;
    auto result = run_process(program_path("liveview"), options);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.out, "device number? [ 0 to 3 ]\n");
    if (c.camera_tried >= 0) {
        const std::string device = "/dev/video" + std::to_string(c.camera_tried) + ")";
        EXPECT_NE(result.err.find(device), std::string::npos) << result.err;
    } else {
        EXPECT_EQ(result.err.find("/dev/video"), std::string::npos) << result.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Prompt, LiveviewWithoutCamera,
    testing::Values(PromptCase{"EmptyLine", "\n", 0}, PromptCase{"Letters", "camera\n", 0},
                    PromptCase{"EndOfInput", "", 0}, PromptCase{"OutsideThePromptsRange", "7\n", 7},
                    PromptCase{"BlanksAndWordsAround", "  99 please\n", 99},
                    PromptCase{"SignedNumber", "+2\n", 2},
                    // Beyond int it names no camera: refused without trying one.
                    PromptCase{"BeyondInt", "99999999999\n", -1}),
    [](const testing::TestParamInfo<PromptCase> &info) { return std::string(info.param.name); });

}  // namespace

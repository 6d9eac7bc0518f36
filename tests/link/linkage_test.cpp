// Programs that use no vision module must not load OpenCV: Debian's build drags in hundreds of
// shared libraries (GDAL, GStreamer, Qt) that cost start-up time, far more on a Pi. And no robot
// program, nor the installed library, carries the simulator or the JSON library its scenarios
// need: the simulator is a module loaded only when a run asks for it.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "process.h"

namespace {

class NoVisionProgram : public testing::TestWithParam<const char *> {};

TEST_P(NoVisionProgram, LoadsNoOpenCvLibrary) {
    testing_support::ProcessOptions options;
    options.args = {testing_support::program_path(GetParam())};
    const auto result = testing_support::run_process("/usr/bin/ldd", options);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_NE(result.out.find("libc.so"), std::string::npos);
    EXPECT_EQ(result.out.find("opencv"), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Programs, NoVisionProgram,
                         testing::Values("puffer", "slurper", "nudger", "settler", "switchwatch"));

class NoSimulator : public testing::TestWithParam<std::string> {};

TEST_P(NoSimulator, HoldsNoSimulatorAndNoJsonSymbol) {
    testing_support::ProcessOptions options;
    options.args = {"--demangle", GetParam()};
    const auto result = testing_support::run_process("/usr/bin/nm", options);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_NE(result.out.find("platform_usleep"), std::string::npos);
    for (const char *part : {"botcore::sim::", "nlohmann", "Simulation", "Scenario"}) {
        EXPECT_EQ(result.out.find(part), std::string::npos) << part;
    }
}

INSTANTIATE_TEST_SUITE_P(Binaries, NoSimulator,
                         testing::Values(testing_support::program_path("puffer"),
                                         testing_support::program_path("slurper"),
                                         testing_support::program_path("nudger"),
                                         testing_support::program_path("settler"),
                                         testing_support::program_path("switchwatch"),
                                         std::string(BOTCORE_LIBRARY)),
                         [](const testing::TestParamInfo<std::string> &info) {
                             const std::string &path = info.param;
                             std::string name = path.substr(path.find_last_of('/') + 1);
                             for (char &c : name) {
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

}  // namespace

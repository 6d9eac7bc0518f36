// Programs that use no vision module must not load OpenCV: Debian's build drags in hundreds of
// shared libraries (GDAL, GStreamer, Qt) that cost start-up time, far more on a Pi.
#include <gtest/gtest.h>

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

}  // namespace

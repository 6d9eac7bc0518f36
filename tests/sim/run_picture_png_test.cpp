// The run picture's own PNG writer: what it writes decodes to the very pixels drawn, for a
// picture with every kind of mark, and sim_picture's path for a .png gives the same bytes.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "botcore/sim/png_image.h"
#include "botcore/sim/run_picture.h"
#include "process.h"
#include "sim_run.h"

namespace {

botcore::sim::RunPicture a_run() {
    botcore::sim::RunPicture run;
    run.sign_wall = "east";
    run.sign_at = 150;
    run.sign_width = 40;
    run.digits = "42";
    run.path = {{200, 100, 30}, {230, 140, 45}, {260, 170, 0}};
    run.measurements = {{230, 140, 45}};
    run.snapshots = {{260, 170, 0}};
    run.rays = {{{240, 150}, {400, 150}, true}, {{240, 130}, {280, 130}, false}};
    return run;
}

TEST(RunPicturePng, DecodesToThePixelsDrawn) {
    testing_support::TempDir dir;
    const auto run = a_run();
    const std::string path = dir.file("run.png");
    ASSERT_TRUE(botcore::sim::write_run_picture_png(run, path.c_str()));
    const cv::Mat drawn = botcore::sim::draw_run_picture(run);
    const cv::Mat read = cv::imread(path, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(read.size(), drawn.size());
    ASSERT_EQ(read.type(), CV_8UC3);
    EXPECT_EQ(cv::norm(read, drawn, cv::NORM_INF), 0);

    // Any name: the module writes PNG; write_run_picture writes the same bytes for a .png.
    const std::string other = dir.file("other.png");
    ASSERT_TRUE(botcore::sim::write_run_picture(run, other.c_str()));
    EXPECT_EQ(sim_testing::read_file(other), sim_testing::read_file(path));
}

TEST(RunPicturePng, RefusesWhatIsNotAColourImage) {
    std::string png;
    EXPECT_FALSE(botcore::sim::encode_png(cv::Mat(), &png));
    EXPECT_FALSE(botcore::sim::encode_png(cv::Mat(4, 4, CV_8UC1, cv::Scalar(0)), &png));
    // A picture a pixel wide and high is still one.
    ASSERT_TRUE(botcore::sim::encode_png(cv::Mat(1, 1, CV_8UC3, cv::Scalar(1, 2, 3)), &png));
    const cv::Mat back =
        cv::imdecode(std::vector<uchar>(png.begin(), png.end()), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(back.size(), cv::Size(1, 1));
    EXPECT_EQ(back.at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
}

// Noise does not pack: its PNG is larger than the picture itself and than the first piece of
// output the encoder sets aside, which must then grow without losing a byte.
TEST(RunPicturePng, APictureThatDoesNotPackDecodesToItsPixels) {
    cv::Mat noise(300, 257, CV_8UC3);
    cv::RNG(7).fill(noise, cv::RNG::UNIFORM, 0, 256);
    std::string png;
    ASSERT_TRUE(botcore::sim::encode_png(noise, &png));
    EXPECT_GT(png.size(), noise.total() * noise.elemSize());
    const cv::Mat back =
        cv::imdecode(std::vector<uchar>(png.begin(), png.end()), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(back.size(), noise.size());
    ASSERT_EQ(back.type(), CV_8UC3);
    EXPECT_EQ(cv::norm(back, noise, cv::NORM_INF), 0);
}

}  // namespace

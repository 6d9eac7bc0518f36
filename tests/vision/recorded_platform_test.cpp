// The snapshot and the pipeline against the fake backend's camera and windows: what the modules
// ask of the camera, which windows they show, and how many keys they wait for.
#include <gtest/gtest.h>

#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <utility>
#include <vector>

#include "botcore.h"
#include "botcore/platform/fake_backend.h"
#include "files.h"
#include "sign_board.h"
#include "work_dir_test.h"

namespace {

using testing_support::file_exists;

class RecordedPlatformTest : public testing_support::WorkDirTest {
  protected:
    // number_detect with its standard output kept out of the test's log.
    static int detect(int distance) {
        fflush(stdout);
        testing::internal::CaptureStdout();
        const int result = number_detect(distance);
        fflush(stdout);
        testing::internal::GetCapturedStdout();
        return result;
    }

    botcore::FakeBackend fake_;
    botcore::ScopedBackend use_{fake_};
};

TEST_F(RecordedPlatformTest, SnapshotAsksForTheSizeReadsOnceAndCloses) {
    fake_.frames = {cv::Mat(48, 64, CV_8UC3, cv::Scalar(10, 200, 30))};
    EXPECT_EQ(snapshot("img/shot.png", 4, 320, 240), 0);
    EXPECT_EQ(fake_.camera_opened, std::vector<int>{4});
    const std::vector<std::pair<int, double>> size_asked{{3, 320.0}, {4, 240.0}};
    EXPECT_EQ(fake_.camera_settings, size_asked);
    EXPECT_EQ(fake_.camera_reads, 1);
    EXPECT_EQ(fake_.open_cameras(), 0);
    // Whatever size the camera delivers is what is written.
    const cv::Mat written = cv::imread("img/shot.png", cv::IMREAD_COLOR);
    ASSERT_EQ(written.size(), cv::Size(64, 48));
    EXPECT_EQ(written.at<cv::Vec3b>(5, 5), cv::Vec3b(10, 200, 30));
}

TEST_F(RecordedPlatformTest, SnapshotWithoutAFrameOrACameraWritesNothing) {
    const cv::Mat earlier(8, 8, CV_8UC3, cv::Scalar(1, 2, 3));
    ASSERT_TRUE(cv::imwrite("img/shot.png", earlier));

    EXPECT_EQ(snapshot("img/shot.png", 0, 320, 240), 0);  // opened, but no frame came
    EXPECT_EQ(fake_.open_cameras(), 0);

    fake_.camera_present = false;
    fake_.frames = {cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(0))};
    EXPECT_EQ(snapshot("img/shot.png", 0, 320, 240), -1);
    EXPECT_EQ(fake_.camera_settings.size(), 2u) << "a camera that did not open is not configured";

    const cv::Mat kept = cv::imread("img/shot.png", cv::IMREAD_COLOR);
    ASSERT_EQ(kept.size(), earlier.size());
    EXPECT_EQ(cv::norm(kept, earlier, cv::NORM_INF), 0);
}

TEST_F(RecordedPlatformTest, SnapshotClosesTheCameraWhenTheWriteThrows) {
    fake_.frames = {cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(0))};
    // No encoder for this extension: the image library throws, and the error reaches the caller.
    EXPECT_ANY_THROW(snapshot("img/shot.unknown-format", 0, 320, 240));
    EXPECT_EQ(fake_.open_cameras(), 0);
}

TEST_F(RecordedPlatformTest, StagesAreShownAndWaitForAKeyEach) {
    // Three candidates, one of them rejected, and holes and an edge that are no candidates.
    fake_.frames = {sign_board::draw({{'8', 20, 60}, {'C', 120, 60}, {'2', 220, 60}})};
    number_set_device(2);
    EXPECT_EQ(detect(100), 2);
    number_set_device(0);
    EXPECT_EQ(fake_.camera_opened, std::vector<int>{2});

    std::vector<std::string> expected{"show Input image",     "wait 0", "show GRAY",   "wait 0",
                                      "show Gussian Filterd", "wait 0", "show BINARY", "wait 0"};
    for (int candidate = 0; candidate < 3; ++candidate)
        expected.insert(expected.end(), {"show LB Rectangle", "wait 0", "show BINR_ROI", "wait 0"});
    EXPECT_EQ(fake_.window_events(), expected);  // 4 + 2 x 3 waits

    // Each region is a view into the binary picture, cut exactly to the box.
    std::vector<cv::Mat> regions;
    for (const auto &call : fake_.window_log) {
        if (call.title == "BINR_ROI") regions.push_back(call.image);
    }
    ASSERT_EQ(regions.size(), 3u);
    for (const cv::Mat &region : regions) {
        EXPECT_TRUE(region.isSubmatrix());
        EXPECT_EQ(region.size(), cv::Size(38, 62));
        EXPECT_EQ(region.type(), CV_8UC1);
    }
}

TEST_F(RecordedPlatformTest, FramesAreWhiteForEveryBoxAndGreenForCandidates) {
    fake_.frames = {sign_board::draw({{'0', 40, 60}, {'3', 200, 60}})};
    EXPECT_EQ(detect(100), 2);
    cv::Mat label;
    for (const auto &call : fake_.window_log) {
        if (call.title == "LB Rectangle") label = call.pixels;
    }
    ASSERT_EQ(label.size(), cv::Size(320, 240));
    const cv::Vec3b white(255, 255, 255), green(0, 255, 0);
    // The outline of the 3 is (199, 59, 38, 62): its frame runs to (237, 121), one pixel beyond
    // the box, three pixels wide in green.
    EXPECT_EQ(label.at<cv::Vec3b>(90, 199), green);
    EXPECT_EQ(label.at<cv::Vec3b>(90, 198), green);
    EXPECT_EQ(label.at<cv::Vec3b>(90, 200), green);
    EXPECT_EQ(label.at<cv::Vec3b>(121, 220), green);
    EXPECT_EQ(label.at<cv::Vec3b>(90, 237), green);
    // The hole of the 0 (46, 66, 24, 48) is no candidate: framed in white, one pixel wide.
    EXPECT_EQ(label.at<cv::Vec3b>(90, 46), white);
    EXPECT_EQ(label.at<cv::Vec3b>(90, 70), white);
    EXPECT_EQ(label.at<cv::Vec3b>(114, 58), white);
    EXPECT_NE(label.at<cv::Vec3b>(90, 45), white);  // the 0's ink beside it is left as it was
}

TEST_F(RecordedPlatformTest, NoFrameMeansNoWindowAndAnEmptyTable) {
    fake_.frames = {sign_board::draw({{'3', 40, 60}})};
    ASSERT_EQ(detect(100), 1);
    fake_.frames.clear();  // the camera now opens but delivers nothing
    fake_.window_log.clear();
    EXPECT_EQ(detect(100), -1);
    EXPECT_TRUE(fake_.window_log.empty());
    EXPECT_EQ(fake_.open_cameras(), 0);
    int number = 0;
    number_get(&number);
    EXPECT_EQ(number, -1);
    // The photograph of the earlier run is not taken for this one.
    EXPECT_FALSE(file_exists("img/img_input.jpg"));
}

TEST_F(RecordedPlatformTest, ACaptureFileTheDecoderRefusesIsNoCapture) {
    fake_.frames = {sign_board::draw({{'3', 40, 60}})};
    ASSERT_EQ(detect(100), 1);
    // No frame this time, and while the camera is read a file appears in the capture's place
    // whose header claims 65000 x 65000 pixels, more than the image library decodes.
    fake_.frames.clear();
    fake_.window_log.clear();
    fake_.on_camera_read = [](botcore::FakeBackend &) {
        ASSERT_TRUE(sign_board::write_jpeg_claiming("img/img_input.jpg", 65000, 65000));
    };
    int result = 99;
    EXPECT_NO_THROW(result = detect(100));
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(fake_.window_log.empty());
    int number = 0;
    number_get(&number);
    EXPECT_EQ(number, -1);
}

}  // namespace

// The snapshot and the pipeline against a recording stand-in for the camera and window calls:
// what the modules ask of the camera, which windows they show, and how many keys they wait for.
//
// This program defines the calls of botcore/vision.h itself, so the linker takes these instead of
// the platform layer's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <utility>
#include <vector>

#include "botcore.h"
#include "botcore/vision.h"
#include "process.h"
#include "sign_board.h"

namespace {

struct Recording {
    bool camera_opens = true;
    cv::Mat frame;                  // what the camera delivers; empty: no frame
    std::function<void()> on_read;  // runs at each read, before the frame is delivered
    std::vector<int> opened;
    std::vector<std::pair<int, double>> settings;
    int reads = 0;
    int open_cameras = 0;
    std::vector<std::string> events;  // "show TITLE" and "wait DELAY" in call order
    cv::Mat last_label;               // the last image shown in "LB Rectangle"
    std::vector<cv::Mat> regions;     // the images shown in "BINR_ROI"
};

Recording recording;

}  // namespace

int platform_camera_open(int index) {
    recording.opened.push_back(index);
    if (!recording.camera_opens) return -1;
    ++recording.open_cameras;
    return 7;
}

void platform_camera_set(int handle, int property, double value) {
    EXPECT_EQ(handle, 7);
    recording.settings.emplace_back(property, value);
}

bool platform_camera_read(int handle, cv::Mat &frame) {
    EXPECT_EQ(handle, 7);
    ++recording.reads;
    if (recording.on_read) recording.on_read();
    if (recording.frame.empty()) {
        frame.release();
        return false;
    }
    recording.frame.copyTo(frame);
    return true;
}

void platform_camera_close(int handle) {
    EXPECT_EQ(handle, 7);
    --recording.open_cameras;
}

void platform_show(const char *title, const cv::Mat &image) {
    recording.events.push_back(std::string("show ") + title);
    if (std::string(title) == "LB Rectangle") recording.last_label = image.clone();
    if (std::string(title) == "BINR_ROI") recording.regions.push_back(image);
}

int platform_wait_key(int delay_ms) {
    recording.events.push_back("wait " + std::to_string(delay_ms));
    return 'n';
}

bool platform_headless() {
    return false;
}

namespace {

using testing_support::TempDir;

bool file_exists(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

class RecordedPlatformTest : public ::testing::Test {
  protected:
    void SetUp() override {
        recording = Recording{};
        ASSERT_NE(getcwd(saved_cwd_, sizeof saved_cwd_), nullptr);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        ASSERT_EQ(mkdir("img", 0755), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(saved_cwd_), 0); }

    // number_detect with its standard output kept out of the test's log.
    static int detect(int distance) {
        fflush(stdout);
        testing::internal::CaptureStdout();
        const int result = number_detect(distance);
        fflush(stdout);
        testing::internal::GetCapturedStdout();
        return result;
    }

    TempDir dir_;

  private:
    char saved_cwd_[4096];
};

TEST_F(RecordedPlatformTest, SnapshotAsksForTheSizeReadsOnceAndCloses) {
    recording.frame = cv::Mat(48, 64, CV_8UC3, cv::Scalar(10, 200, 30));
    EXPECT_EQ(snapshot("img/shot.png", 4, 320, 240), 0);
    EXPECT_EQ(recording.opened, std::vector<int>{4});
    const std::vector<std::pair<int, double>> size_asked{{3, 320.0}, {4, 240.0}};
    EXPECT_EQ(recording.settings, size_asked);
    EXPECT_EQ(recording.reads, 1);
    EXPECT_EQ(recording.open_cameras, 0);
    // Whatever size the camera delivers is what is written.
    const cv::Mat written = cv::imread("img/shot.png", cv::IMREAD_COLOR);
    ASSERT_EQ(written.size(), cv::Size(64, 48));
    EXPECT_EQ(written.at<cv::Vec3b>(5, 5), cv::Vec3b(10, 200, 30));
}

TEST_F(RecordedPlatformTest, SnapshotWithoutAFrameOrACameraWritesNothing) {
    const cv::Mat earlier(8, 8, CV_8UC3, cv::Scalar(1, 2, 3));
    ASSERT_TRUE(cv::imwrite("img/shot.png", earlier));

    EXPECT_EQ(snapshot("img/shot.png", 0, 320, 240), 0);  // opened, but no frame came
    EXPECT_EQ(recording.open_cameras, 0);

    recording.camera_opens = false;
    recording.frame = cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(0));
    EXPECT_EQ(snapshot("img/shot.png", 0, 320, 240), -1);
    EXPECT_EQ(recording.settings.size(), 2u) << "a camera that did not open is not configured";

    const cv::Mat kept = cv::imread("img/shot.png", cv::IMREAD_COLOR);
    ASSERT_EQ(kept.size(), earlier.size());
    EXPECT_EQ(cv::norm(kept, earlier, cv::NORM_INF), 0);
}

TEST_F(RecordedPlatformTest, SnapshotClosesTheCameraWhenTheWriteThrows) {
    recording.frame = cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(0));
    // No encoder for this extension: the image library throws, and the error reaches the caller.
    EXPECT_ANY_THROW(snapshot("img/shot.unknown-format", 0, 320, 240));
    EXPECT_EQ(recording.open_cameras, 0);
}

TEST_F(RecordedPlatformTest, StagesAreShownAndWaitForAKeyEach) {
    // Three candidates, one of them rejected, and holes and an edge that are no candidates.
    recording.frame = sign_board::draw({{'8', 20, 60}, {'C', 120, 60}, {'2', 220, 60}});
    number_set_device(2);
    EXPECT_EQ(detect(100), 2);
    number_set_device(0);
    EXPECT_EQ(recording.opened, std::vector<int>{2});

    std::vector<std::string> expected{"show Input image",     "wait 0", "show GRAY",   "wait 0",
                                      "show Gussian Filterd", "wait 0", "show BINARY", "wait 0"};
    for (int candidate = 0; candidate < 3; ++candidate)
        expected.insert(expected.end(), {"show LB Rectangle", "wait 0", "show BINR_ROI", "wait 0"});
    EXPECT_EQ(recording.events, expected);  // 4 + 2 x 3 waits

    // Each region is a view into the binary picture, cut exactly to the box.
    ASSERT_EQ(recording.regions.size(), 3u);
    for (const cv::Mat &region : recording.regions) {
        EXPECT_TRUE(region.isSubmatrix());
        EXPECT_EQ(region.size(), cv::Size(38, 62));
        EXPECT_EQ(region.type(), CV_8UC1);
    }
}

TEST_F(RecordedPlatformTest, FramesAreWhiteForEveryBoxAndGreenForCandidates) {
    recording.frame = sign_board::draw({{'0', 40, 60}, {'3', 200, 60}});
    EXPECT_EQ(detect(100), 2);
    const cv::Mat &label = recording.last_label;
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
    recording.frame = sign_board::draw({{'3', 40, 60}});
    ASSERT_EQ(detect(100), 1);
    recording = Recording{};  // the camera now opens but delivers nothing
    EXPECT_EQ(detect(100), -1);
    EXPECT_TRUE(recording.events.empty());
    EXPECT_EQ(recording.open_cameras, 0);
    int number = 0;
    number_get(&number);
    EXPECT_EQ(number, -1);
    // The photograph of the earlier run is not taken for this one.
    EXPECT_FALSE(file_exists("img/img_input.jpg"));
}

TEST_F(RecordedPlatformTest, ACaptureFileTheDecoderRefusesIsNoCapture) {
    recording.frame = sign_board::draw({{'3', 40, 60}});
    ASSERT_EQ(detect(100), 1);
    // No frame this time, and while the camera is read a file appears in the capture's place
    // whose header claims 65000 x 65000 pixels, more than the image library decodes.
    recording = Recording{};
    recording.on_read = [] {
        ASSERT_TRUE(sign_board::write_jpeg_claiming("img/img_input.jpg", 65000, 65000));
    };
    int result = 99;
    EXPECT_NO_THROW(result = detect(100));
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(recording.events.empty());
    int number = 0;
    number_get(&number);
    EXPECT_EQ(number, -1);
}

}  // namespace

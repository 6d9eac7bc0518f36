// The detection pipeline on signs drawn here, replayed as the camera's picture with no windows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "botcore.h"
#include "files.h"
#include "linux_backend.h"
#include "pipeline_transcript.h"
#include "process.h"
#include "sign_board.h"
#include "work_dir_test.h"

namespace {

using sign_board::kWindowAt100;
using sign_board::Mark;
using sign_board::transcript_at_100;
using sign_board::window_line;
using testing_support::file_exists;
using testing_support::TempDir;

constexpr const char *kCapture = "img/img_input.jpg";

class PipelineTest : public testing_support::WorkDirTest {
  protected:
    void SetUp() override {
        WorkDirTest::SetUp();
        if (HasFatalFailure()) return;
        setenv("BOTCORE_HEADLESS", "1", 1);
        setenv("BOTCORE_CAMERA_IMAGE", dir_.file("board.png").c_str(), 1);
    }
    // Puts the sign in front of the camera (lossless, so the capture file is the only JPEG step).
    void show_sign(const std::vector<Mark> &marks) {
        ASSERT_TRUE(cv::imwrite(dir_.file("board.png"), sign_board::draw(marks)));
    }

    // number_detect's result, with its standard output in `out`.
    int detect(int distance, std::string *out) {
        fflush(stdout);
        testing::internal::CaptureStdout();
        const int result = number_detect(distance);
        fflush(stdout);
        *out = testing::internal::GetCapturedStdout();
        return result;
    }

    static int first_number() {
        int number = 12345;
        number_get(&number);
        return number;
    }

    static void expect_lines_equal(const std::string &actual, const std::string &expected) {
        const auto got = testing_support::lines_of(actual);
        const auto want = testing_support::lines_of(expected);
        for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
            ASSERT_EQ(got[i], want[i]) << "line " << i + 1;
        ASSERT_EQ(got.size(), want.size());
        ASSERT_EQ(actual, expected);  // the newlines too
    }
};

TEST_F(PipelineTest, SizeWindowFollowsTheDistance) {
    struct Case {
        int distance;
        const char *line;
    };
    const Case cases[] = {
        {20, "width_min = 120, width_max = 270, height_min = 213, height_max = 480"},
        {30, "width_min = 80, width_max = 180, height_min = 142, height_max = 319"},
        {100, "width_min = 24, width_max = 54, height_min = 42, height_max = 96"},
        {1800, "width_min = 1, width_max = 3, height_min = 2, height_max = 4"},
        {1801, "width_min = 0, width_max = 1, height_min = 2, height_max = 4"},
        {3601, "width_min = 0, width_max = 0, height_min = 0, height_max = 1"},
    };
    show_sign({});
    for (const Case &c : cases) {
        std::string out;
        detect(c.distance, &out);
        const auto lines = testing_support::lines_of(out);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "Start number_detect ");
        EXPECT_EQ(lines[1], c.line) << "distance " << c.distance;
    }
}

TEST_F(PipelineTest, DigitsAreReadLeftToRight) {
    // Drawn out of order: the finder's order is not the sign's.
    const std::vector<Mark> marks{{'2', 200, 90}, {'8', 40, 60}, {'5', 120, 120}};
    show_sign(marks);
    std::string out;
    EXPECT_EQ(detect(100, &out), 3);
    expect_lines_equal(out, transcript_at_100(kCapture, marks, {8, 5, 2}));
    EXPECT_EQ(first_number(), 8);
}

TEST_F(PipelineTest, EveryDigitOfTheTableIsRead) {
    const std::vector<Mark> left{
        {'0', 10, 20}, {'2', 70, 20}, {'3', 130, 20}, {'4', 190, 20}, {'5', 250, 20}};
    const std::vector<Mark> right{{'6', 10, 100}, {'7', 70, 100}, {'9', 130, 100}};
    for (const auto &marks : {left, right}) {
        show_sign(marks);
        std::vector<int> digits;
        for (const Mark &mark : marks) digits.push_back(mark.glyph - '0');
        std::string out;
        EXPECT_EQ(detect(100, &out), static_cast<int>(digits.size()));
        expect_lines_equal(out, transcript_at_100(kCapture, marks, digits));
        EXPECT_EQ(first_number(), digits[0]);
    }
}

TEST_F(PipelineTest, OnlyBoxesStrictlyInsideTheWindowAreCandidates) {
    // Solid blocks, whose outline boxes are two pixels wider and higher than their ink: widths 24
    // and 54 and heights 42 and 96 lie on the window's edges, 25, 53, 43 and 95 just inside.
    const std::vector<Mark> marks{
        {'B', 10, 10, 22, 60},  {'B', 50, 10, 23, 60},  {'B', 90, 10, 51, 60},
        {'B', 160, 10, 52, 60}, {'B', 230, 10, 36, 40}, {'B', 280, 10, 36, 41},
        {'B', 20, 120, 36, 93}, {'B', 80, 120, 36, 94},
    };
    show_sign(marks);
    std::string out;
    // A block is read as 1: seven strokes, with ink on the probe column.
    EXPECT_EQ(detect(100, &out), 4);
    expect_lines_equal(out, transcript_at_100(kCapture, marks, {1, 1, 1, 1}));
    for (const char *edge : {"width =  24, height =  62", "width =  54, height =  62",
                             "width =  38, height =  42", "width =  38, height =  96"})
        EXPECT_NE(out.find(edge), std::string::npos) << edge << " is listed";
}

TEST_F(PipelineTest, EqualXKeepTheFindersOrder) {
    // Two digits one above the other: their boxes have the same x.
    const std::vector<Mark> marks{{'2', 100, 20}, {'5', 100, 140}, {'3', 200, 80}};
    show_sign(marks);
    std::string out;
    ASSERT_EQ(detect(100, &out), 3);

    const std::vector<cv::Rect> finder_order = sign_board::finder_boxes(kCapture);
    const cv::Rect upper(99, 19, 38, 62), lower(99, 139, 38, 62);
    const auto upper_at = std::find(finder_order.begin(), finder_order.end(), upper);
    const auto lower_at = std::find(finder_order.begin(), finder_order.end(), lower);
    ASSERT_NE(upper_at, finder_order.end());
    ASSERT_NE(lower_at, finder_order.end());
    // The finder lists the lower outline first, so a sort that broke the tie by y would differ.
    ASSERT_LT(lower_at, upper_at);
    expect_lines_equal(out, transcript_at_100(kCapture, marks, {5, 2, 3}));
    EXPECT_EQ(first_number(), 5);
}

TEST_F(PipelineTest, ManyContoursAreListedInTheOrderOfTheNeighbourSwappingSort) {
    // Rows of dots, the columns of alternate rows shifted by 2 pixels, and two digits: over 1000
    // boxes, with hundreds of runs of equal x among them.
    cv::Mat board = sign_board::draw({{'8', 40, 100}, {'4', 200, 100}});
    for (int y = 4; y + 3 < 90; y += 6)
        for (int x = 4 + (y / 6) % 2 * 2; x + 3 < 316; x += 6)
            cv::rectangle(board, cv::Rect(x, y, 3, 3), cv::Scalar::all(0), cv::FILLED);
    for (int y = 170; y + 3 < 236; y += 6)
        for (int x = 4; x + 3 < 316; x += 6)
            cv::rectangle(board, cv::Rect(x, y, 3, 3), cv::Scalar::all(0), cv::FILLED);
    ASSERT_TRUE(cv::imwrite(dir_.file("board.png"), board));
    std::string out;
    ASSERT_EQ(detect(100, &out), 2);

    // The order the listing must have, by the procedure itself: for i from 0 to N-2, for j from
    // N-1 down to i+1, swap entries j-1 and j when the x of j-1 is strictly greater.
    std::vector<cv::Rect> expected = sign_board::finder_boxes(kCapture);
    ASSERT_GT(expected.size(), 1000u);
    const int n = static_cast<int>(expected.size());
    for (int i = 0; i < n - 1; ++i)
        for (int j = n - 1; j > i; --j)
            if (expected[j - 1].x > expected[j].x) std::swap(expected[j - 1], expected[j]);

    std::vector<cv::Rect> listed;
    for (const std::string &line : testing_support::lines_of(out)) {
        int k = 0, x = 0, y = 0, width = 0, height = 0;
        if (sscanf(line.c_str(), "cntr[%d] : x0 = %d, y0 = %d, width = %d, height = %d", &k, &x, &y,
                   &width, &height) == 5)
            listed.emplace_back(x, y, width, height);
    }
    ASSERT_EQ(listed.size(), expected.size());
    for (size_t k = 0; k < listed.size(); ++k) ASSERT_EQ(listed[k], expected[k]) << "cntr " << k;
    EXPECT_EQ(first_number(), 8);
}

TEST_F(PipelineTest, RejectedCandidatesCountAsLabelsButLeaveNoGap) {
    const std::vector<Mark> marks{{'C', 20, 80}, {'4', 90, 80}, {'C', 160, 80}, {'9', 230, 80}};
    show_sign(marks);
    std::string out;
    EXPECT_EQ(detect(100, &out), 2);
    expect_lines_equal(out, transcript_at_100(kCapture, marks, {-1, 4, -1, 9}));
    EXPECT_NE(out.find("label[ 0] (cntr[ 1]) : number = -1\n"), std::string::npos);
    EXPECT_EQ(first_number(), 4);  // the first digit stored, though its label is the second
}

TEST_F(PipelineTest, FarSignsListEveryContourButHaveNoCandidates) {
    const std::vector<Mark> marks{{'8', 40, 60}, {'3', 200, 60}};
    show_sign(marks);
    for (int distance : {1801, 3601, 100000}) {
        std::string out;
        EXPECT_EQ(detect(distance, &out), 0) << distance;
        EXPECT_NE(out.find("detected 5 contours, 0 labels, 0 numbers\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("label["), std::string::npos);
        EXPECT_EQ(first_number(), -1);
    }
}

TEST_F(PipelineTest, NoContoursAtAll) {
    // A covered lens: all black, which Otsu leaves black, so the finder has no border to follow.
    ASSERT_TRUE(
        cv::imwrite(dir_.file("board.png"), cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(0))));
    std::string out;
    EXPECT_EQ(detect(100, &out), 0);
    expect_lines_equal(out, "Start number_detect \n" + window_line(kWindowAt100) +
                                "detected 0 contours, 0 labels, 0 numbers\n");
    for (const char *file : {"img/img_gray.jpg", "img/img_gaus.jpg", "img/img_binr.jpg",
                             "img/img_label.jpg", kCapture})
        EXPECT_TRUE(file_exists(file)) << file;
    EXPECT_FALSE(file_exists("img/img_binr_roi.jpg"));
    EXPECT_EQ(first_number(), -1);
}

TEST_F(PipelineTest, FilesOfARun) {
    const std::vector<Mark> marks{{'7', 40, 60}, {'6', 200, 100}};
    show_sign(marks);
    std::string out;
    ASSERT_EQ(detect(100, &out), 2);
    const cv::Mat binary = cv::imread("img/img_binr.jpg", cv::IMREAD_UNCHANGED);
    EXPECT_EQ(binary.channels(), 1);
    EXPECT_EQ(binary.size(), cv::Size(320, 240));
    // The region file holds the last candidate only, cut exactly to its box.
    EXPECT_EQ(cv::imread("img/img_binr_roi.jpg", cv::IMREAD_UNCHANGED).size(), cv::Size(38, 62));
    const cv::Mat label = cv::imread("img/img_label.jpg", cv::IMREAD_COLOR);
    ASSERT_EQ(label.size(), cv::Size(320, 240));
    // The candidate frames are green, three pixels wide, over the digit's outline.
    const cv::Vec3b frame = label.at<cv::Vec3b>(59 + 31, 39);  // left edge, half-way down
    EXPECT_LT(frame[0], 80);
    EXPECT_GT(frame[1], 180);
    EXPECT_LT(frame[2], 80);
    EXPECT_EQ(cv::imread("img/img_gray.jpg", cv::IMREAD_UNCHANGED).channels(), 1);
    EXPECT_EQ(cv::imread("img/img_gaus.jpg", cv::IMREAD_UNCHANGED).channels(), 1);
}

TEST_F(PipelineTest, RefusedDistancesStopBeforeTheCamera) {
    show_sign({{'3', 40, 60}});
    for (int distance : {0, -5}) {
        std::string out;
        EXPECT_EQ(detect(distance, &out), -1);
        EXPECT_EQ(out, "Start number_detect \n");
        EXPECT_EQ(first_number(), -1);
        EXPECT_FALSE(file_exists(kCapture));
    }
}

TEST_F(PipelineTest, FailuresClearTheTableOfTheLastDetection) {
    show_sign({{'3', 40, 60}});
    std::string out;
    ASSERT_EQ(detect(100, &out), 1);
    ASSERT_EQ(first_number(), 3);

    // A camera that does not open: the window line, then nothing; no file is written and the
    // photograph of the earlier run is gone.
    setenv("BOTCORE_CAMERA_IMAGE", dir_.file("no-such-picture.png").c_str(), 1);
    EXPECT_EQ(detect(100, &out), -1);
    EXPECT_EQ(out, "Start number_detect \n" + window_line(kWindowAt100));
    EXPECT_EQ(first_number(), -1);
    EXPECT_FALSE(file_exists(kCapture));

    setenv("BOTCORE_CAMERA_IMAGE", dir_.file("board.png").c_str(), 1);
    ASSERT_EQ(detect(100, &out), 1);

    // The camera opens but the capture file cannot be written or read (no img/ directory):
    // nothing to work on, -1, no exception and no further line.
    TempDir without_img;
    ASSERT_EQ(chdir(without_img.path().c_str()), 0);
    EXPECT_EQ(detect(100, &out), -1);
    EXPECT_EQ(out, "Start number_detect \n" + window_line(kWindowAt100));
    EXPECT_EQ(first_number(), -1);
}

}  // namespace

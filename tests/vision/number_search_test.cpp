// The digit classifier on small pictures drawn pixel by pixel.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "botcore.h"
#include "process.h"

namespace {

constexpr uchar kInk = 0;
constexpr uchar kPaper = 255;

cv::Mat filled(int rows, int cols, uchar value) {
    return cv::Mat(rows, cols, CV_8UC1, value);
}

// Ink on the one-pixel border, paper inside.
cv::Mat hollow(int rows, int cols) {
    cv::Mat picture = filled(rows, cols, kInk);
    if (rows > 2 && cols > 2) picture(cv::Rect(1, 1, cols - 2, rows - 2)) = kPaper;
    return picture;
}

// All ink but the two pixels of f8 and f9: the seven features of an 8 with its two holes on the
// probe column.
cv::Mat ink_with_centre_holes(int rows, int cols) {
    cv::Mat picture = filled(rows, cols, kInk);
    picture.at<uchar>(rows / 4, cols / 2) = kPaper;
    picture.at<uchar>((3 * rows) / 4, cols / 2) = kPaper;
    return picture;
}

// Three columns: ink but for the right part of the lower probe row, which reads as 2.
cv::Mat narrow_two() {
    cv::Mat picture = filled(8, 3, kInk);
    picture.at<uchar>(6, 1) = kPaper;
    picture.at<uchar>(6, 2) = kPaper;
    return picture;
}

// Three rows: the top row all ink, the bottom one only at its right end, which reads as 4.
cv::Mat short_four() {
    cv::Mat picture = filled(3, 8, kPaper);
    picture.row(0) = kInk;
    picture.at<uchar>(2, 7) = kInk;
    return picture;
}

struct Result {
    std::string printout;
    int digit;
};

Result classify(const cv::Mat &picture) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    const int digit = number_search(picture);
    fflush(stdout);
    return {testing::internal::GetCapturedStdout(), digit};
}

std::string feature_line(const char *features) {
    char line[96];
    snprintf(line, sizeof line, "f1=%c  f2=%c  f3=%c  f4=%c  f5=%c   f6=%c  f7=%c  f8=%c  f9=%c",
             features[0], features[1], features[2], features[3], features[4], features[5],
             features[6], features[7], features[8]);
    return line;
}

struct Case {
    const char *name;
    std::function<cv::Mat()> picture;
    const char *features;  // f1 to f9
    int digit;
};

const Case kCases[] = {
    {"all paper", [] { return filled(12, 8, kPaper); }, "000000000", -1},
    {"all ink 4x4", [] { return filled(4, 4, kInk); }, "111111111", 1},
    {"all ink 40x30", [] { return filled(40, 30, kInk); }, "111111111", 1},
    {"all ink 3x3", [] { return filled(3, 3, kInk); }, "011101111", -1},
    {"hollow 12x8", [] { return hollow(12, 8); }, "111111000", 0},
    {"hollow 4x4", [] { return hollow(4, 4); }, "111111001", 0},
    {"slender 40x11", [] { return ink_with_centre_holes(40, 11); }, "111111100", 1},
    {"ratio exactly 0.3 at 40x12", [] { return ink_with_centre_holes(40, 12); }, "111111100", 8},
    {"wide 40x30", [] { return ink_with_centre_holes(40, 30); }, "111111100", 8},
    {"three columns", narrow_two, "011011110", 2},
    {"one column", [] { return filled(8, 1, kInk); }, "010111111", 3},
    {"three rows", short_four, "110100110", 4},
    {"one row", [] { return filled(1, 8, kInk); }, "111101011", -1},
    {"all 199", [] { return filled(8, 8, 199); }, "111111111", 1},
    {"all 200", [] { return filled(8, 8, 200); }, "111111111", 1},
    {"all 201", [] { return filled(8, 8, 201); }, "000000000", -1},
};

TEST(NumberSearch, FeaturesAndResultOfDrawnPictures) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const cv::Mat picture = c.picture();
        const Result result = classify(picture);
        EXPECT_EQ(result.digit, c.digit);
        const auto lines = testing_support::lines_of(result.printout);
        ASSERT_EQ(lines.size(), static_cast<size_t>(picture.rows) + 1);
        EXPECT_EQ(lines.back(), feature_line(c.features));
        for (int r = 0; r < picture.rows; ++r)
            EXPECT_EQ(lines[r].size(), static_cast<size_t>(picture.cols)) << "row " << r;
    }
}

TEST(NumberSearch, PrintsPaperAsOnesAndInkAsBlanks) {
    EXPECT_EQ(classify(hollow(4, 4)).printout,
              "    \n"
              " 11 \n"
              " 11 \n"
              "    \n"
              "f1=1  f2=1  f3=1  f4=1  f5=1   f6=1  f7=0  f8=0  f9=1\n");
    // 199 prints as a blank; 200, still ink to the probes, and 201 print as "1".
    cv::Mat cut_offs = filled(1, 3, 199);
    cut_offs.at<uchar>(0, 1) = 200;
    cut_offs.at<uchar>(0, 2) = 201;
    EXPECT_EQ(classify(cut_offs).printout,
              " 11\n"
              "f1=0  f2=1  f3=1  f4=1  f5=0   f6=1  f7=0  f8=1  f9=1\n");
}

TEST(NumberSearch, ReadsARegionThroughItsParentsStride) {
    // The digit 0 inside a parent whose pixels around it are all ink: the region sees paper only
    // where its own pixels are paper.
    cv::Mat parent = filled(30, 40, kInk);
    const cv::Rect box(13, 7, 8, 12);
    hollow(12, 8).copyTo(parent(box));
    const cv::Mat region = parent(box);
    ASSERT_GT(region.step[0], static_cast<size_t>(region.cols));
    const Result through_parent = classify(region);
    const Result alone = classify(region.clone());
    EXPECT_EQ(through_parent.digit, 0);
    EXPECT_EQ(through_parent.printout, alone.printout);

    // All paper inside an all-ink parent: nothing of the parent is seen.
    parent(box) = kPaper;
    const Result paper = classify(parent(box));
    EXPECT_EQ(paper.digit, -1);
    EXPECT_EQ(paper.printout, classify(filled(12, 8, kPaper)).printout);
}

TEST(NumberSearch, PicturesWithoutPixelsMatchNothing) {
    // A region of no columns inside an all-ink parent: no pixel of the parent is probed.
    const cv::Mat parent = filled(10, 10, kInk);
    for (const cv::Mat &empty :
         {cv::Mat(), parent(cv::Rect(2, 2, 0, 5)), parent(cv::Rect(2, 2, 5, 0))}) {
        const Result result = classify(empty);
        EXPECT_EQ(result.digit, -1);
        EXPECT_EQ(result.printout, feature_line("000000000") + "\n");
    }
}

TEST(NumberSearch, LooksAtTheFirstByteOfEachPixel) {
    // Three channels: ink in the first byte alone counts as ink, ink in the others does not.
    cv::Mat first_ink(12, 8, CV_8UC3, cv::Scalar(0, 255, 255));
    cv::Mat other_ink(12, 8, CV_8UC3, cv::Scalar(255, 0, 0));
    EXPECT_EQ(classify(first_ink).digit, 1);
    EXPECT_EQ(classify(other_ink).digit, -1);
}

}  // namespace

// What the detection pipeline must print for a drawn sign (see sign_board.h).
#ifndef BOTCORE_TESTS_PIPELINE_TRANSCRIPT_H
#define BOTCORE_TESTS_PIPELINE_TRANSCRIPT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "botcore.h"
#include "sign_board.h"

namespace sign_board {

// The size window at 100 cm, where the drawn digits (boxes of 38 x 62) are candidates.
struct Window {
    int width_min, width_max, height_min, height_max;
};
constexpr Window kWindowAt100{24, 54, 42, 96};

inline std::string window_line(const Window &window) {
    char line[128];
    snprintf(line, sizeof line,
             "width_min = %d, width_max = %d, height_min = %d, height_max = %d\n", window.width_min,
             window.width_max, window.height_min, window.height_max);
    return line;
}

// The contour finder's boxes on the binary picture of a capture file, in the finder's own order.
inline std::vector<cv::Rect> finder_boxes(const std::string &capture_path) {
    cv::Mat work = binary_of(capture_path);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(work, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    std::vector<cv::Rect> boxes;
    for (const auto &contour : contours) boxes.push_back(cv::boundingRect(contour));
    return boxes;
}

// The order the listing must have: the boxes drawn, left to right, those of equal x (the two
// holes of an 8, digits one above the other) in the finder's order.
inline std::vector<cv::Rect> listing_order(const std::string &capture_path,
                                           const std::vector<Mark> &marks) {
    std::vector<cv::Rect> found = finder_boxes(capture_path);
    std::vector<cv::Rect> drawn = expected_boxes(marks);
    const auto by_place = [](const cv::Rect &a, const cv::Rect &b) {
        return std::tie(a.x, a.y, a.width, a.height) < std::tie(b.x, b.y, b.width, b.height);
    };
    std::vector<cv::Rect> found_set = found;
    std::sort(found_set.begin(), found_set.end(), by_place);
    std::sort(drawn.begin(), drawn.end(), by_place);
    EXPECT_EQ(found_set, drawn) << "the finder sees other boxes than those drawn";
    std::stable_sort(found.begin(), found.end(),
                     [](const cv::Rect &a, const cv::Rect &b) { return a.x < b.x; });
    return found;
}

// What a run at `window` must print for boxes in listing order, where the candidates are read as
// `digits`. The classifier's own lines come from the classifier on the regions of the binary
// picture of the capture file.
inline std::string transcript(const std::string &capture_path, const Window &window,
                              const std::vector<cv::Rect> &sorted, const std::vector<int> &digits) {
    std::string text = "Start number_detect \n" + window_line(window);
    char line[160];
    for (size_t k = 0; k < sorted.size(); ++k) {
        snprintf(line, sizeof line, "cntr[%2zu] : x0 = %3d, y0 = %3d, width = %3d, height = %3d\n",
                 k, sorted[k].x, sorted[k].y, sorted[k].width, sorted[k].height);
        text += line;
    }
    const cv::Mat binary = binary_of(capture_path);
    size_t label = 0;
    int stored = 0;
    for (size_t k = 0; k < sorted.size(); ++k) {
        const cv::Rect &box = sorted[k];
        if (!(window.width_min < box.width && box.width < window.width_max &&
              window.height_min < box.height && box.height < window.height_max))
            continue;
        EXPECT_LT(label, digits.size()) << "more candidates than expected";
        const int digit = label < digits.size() ? digits[label] : -99;
        fflush(stdout);
        testing::internal::CaptureStdout();
        const int classified = number_search(binary(box));
        fflush(stdout);
        text += testing::internal::GetCapturedStdout();
        EXPECT_EQ(classified, digit) << "candidate " << label << " is not drawn as read";
        snprintf(line, sizeof line, "label[%2zu] (cntr[%2zu]) : number = %2d\n", label, k, digit);
        text += line;
        ++label;
        if (digit >= 0) ++stored;
    }
    EXPECT_EQ(label, digits.size()) << "fewer candidates than expected";
    snprintf(line, sizeof line, "detected %zu contours, %zu labels, %d numbers\n", sorted.size(),
             label, stored);
    return text + line;
}

// The whole transcript of a run at 100 cm on `marks`.
inline std::string transcript_at_100(const std::string &capture_path,
                                     const std::vector<Mark> &marks,
                                     const std::vector<int> &digits) {
    return transcript(capture_path, kWindowAt100, listing_order(capture_path, marks), digits);
}

}  // namespace sign_board

#endif  // BOTCORE_TESTS_PIPELINE_TRANSCRIPT_H

// The digit classifier: two probe rows and one probe column reduce a black-and-white picture of
// one digit to nine yes-or-no features, and a fixed table names the digit.
//
// Ink is a pixel of 200 or less (the strokes are 0 in the pipeline's binary picture, the paper
// 255). The picture is printed as text first, paper as "1" and ink as a blank, then the features.
#include <cstdio>
#include <opencv2/core.hpp>
#include <string>

#include "botcore.h"

namespace {

constexpr int kInkMax = 200;          // 200 and below is ink to the probes
constexpr int kPrintedAsPaper = 200;  // 200 and above prints as "1" (one step apart from kInkMax)

// A 1 is told from an 8 by its slenderness when neither centre pixel is ink.
constexpr double kOneMaxRatio = 0.3;

// The first byte of pixel (r, c), read through the matrix's own row stride so that a region of
// interest sees only its own pixels.
inline int pixel(const cv::Mat &image, int r, int c) {
    return image.ptr<uchar>(r)[static_cast<size_t>(c) * image.elemSize()];
}

// 1 when a pixel of row r, columns [from, to), is ink.
int row_has_ink(const cv::Mat &image, int r, int from, int to) {
    for (int c = from; c < to; ++c)
        if (pixel(image, r, c) <= kInkMax) return 1;
    return 0;
}

// 1 when a pixel of column c, rows [from, to), is ink.
int column_has_ink(const cv::Mat &image, int c, int from, int to) {
    for (int r = from; r < to; ++r)
        if (pixel(image, r, c) <= kInkMax) return 1;
    return 0;
}

void print_picture(const cv::Mat &image) {
    std::string line(static_cast<size_t>(image.cols) + 1, '\n');
    for (int r = 0; r < image.rows; ++r) {
        for (int c = 0; c < image.cols; ++c)
            line[static_cast<size_t>(c)] = pixel(image, r, c) >= kPrintedAsPaper ? '1' : ' ';
        fwrite(line.data(), 1, line.size(), stdout);
    }
}

// The patterns of f1..f7 (f1 the highest of seven bits) that name a digit. 8 stands for "1 or 8",
// which f8, f9 and the proportions settle; every other pattern names none.
struct Pattern {
    int features;
    int digit;
};
constexpr Pattern kPatterns[] = {
    {0b1111110, 0}, {0b0110111, 2}, {0b0101111, 3}, {0b1101001, 4}, {0b1001111, 5},
    {0b1011111, 6}, {0b1101100, 7}, {0b1101111, 9}, {0b1111111, 8},
};

int digit_of_pattern(int features) {
    for (const Pattern &pattern : kPatterns)
        if (pattern.features == features) return pattern.digit;
    return -1;
}

}  // namespace

int number_search(cv::Mat image) {
    print_picture(image);

    const int rows = image.rows;
    const int cols = image.cols;
    int f[10] = {};
    // A picture with no rows or no columns has no probe pixels: all features stay 0.
    if (rows > 0 && cols > 0) {
        const int upper = rows / 4;
        const int lower = (3 * rows) / 4;
        const int centre = cols / 2;
        const int quarter = cols / 4;
        f[1] = row_has_ink(image, upper, 0, quarter);
        f[2] = row_has_ink(image, upper, centre, cols);
        f[3] = row_has_ink(image, lower, 0, centre);
        f[4] = row_has_ink(image, lower, centre, cols);
        f[5] = column_has_ink(image, centre, 0, upper);
        f[6] = column_has_ink(image, centre, lower, rows);
        f[7] = column_has_ink(image, centre, upper, lower);
        f[8] = pixel(image, upper, centre) <= kInkMax;
        f[9] = pixel(image, lower, centre) <= kInkMax;
    }
    printf("f1=%d  f2=%d  f3=%d  f4=%d  f5=%d   f6=%d  f7=%d  f8=%d  f9=%d\n", f[1], f[2], f[3],
           f[4], f[5], f[6], f[7], f[8], f[9]);

    int pattern = 0;
    for (int i = 1; i <= 7; ++i) pattern = (pattern << 1) | f[i];
    int digit = digit_of_pattern(pattern);
    if (digit == 8) {
        const double ratio = static_cast<double>(cols) / static_cast<double>(rows);
        if (f[8] == 1 || f[9] == 1 || ratio < kOneMaxRatio) digit = 1;
    }
    return digit;
}

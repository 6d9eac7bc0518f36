// The digit classifier on arbitrary regions of a larger picture.
//
// Input: rows and columns of the region (0 to 63 each, so 0x0 and 0xN come up), the pixel type
// (any depth, 1 to 4 channels), the margins of the parent picture around it (0 to 7 each), the
// kind of fill (bit 0 set: one bit per pixel, ink 0 or paper 255 in every byte, as the pipeline's
// binary picture; else the bytes as given), then the fill, repeated as needed.
//
// Properties:
//   - the result is -1 or a digit 0 to 9, and the classifier writes no pixel;
//   - the pixels outside the region never change the result or the printout: the same region
//     with the parent's other pixels all ink, or all paper, and a continuous copy of it, give the
//     same result and the same text;
//   - the printout is the picture, one line per row, "1" where the first byte of a pixel is 200
//     or more and a blank elsewhere, then one feature line;
//   - a picture with no rows or no columns, also one that owns no pixels at all, is read without
//     touching memory it does not have.
#include <cstring>
#include <opencv2/core.hpp>
#include <string>

#include "botcore.h"
#include "fuzz_support.h"

namespace {

constexpr int kDepths[] = {CV_8U, CV_8S, CV_16U, CV_16S, CV_32S, CV_32F, CV_64F};
constexpr int kPrintedAsPaper = 200;

fuzz::Capture *out = nullptr;

struct Reading {
    int result;
    std::string text;
};

Reading classify(const cv::Mat &image) {
    out->begin();
    const int result = number_search(image);
    Reading reading{result, out->end()};
    FUZZ_CHECK(result >= -1 && result <= 9, "number_search gave " + std::to_string(result));
    return reading;
}

void check_printout(const cv::Mat &region, const std::string &text) {
    size_t at = 0;
    for (int r = 0; r < region.rows; ++r) {
        const size_t newline = text.find('\n', at);
        FUZZ_CHECK(newline != std::string::npos, "the printout has fewer lines than rows");
        FUZZ_CHECK(newline - at == static_cast<size_t>(region.cols),
                   "printout row " + std::to_string(r) + " is not as wide as the region");
        for (int c = 0; c < region.cols; ++c) {
            const uchar first = region.ptr<uchar>(r)[static_cast<size_t>(c) * region.elemSize()];
            const char expected = first >= kPrintedAsPaper ? '1' : ' ';
            FUZZ_CHECK(text[at + static_cast<size_t>(c)] == expected,
                       "printout of pixel (" + std::to_string(r) + ", " + std::to_string(c) +
                           ") is wrong");
        }
        at = newline + 1;
    }
    FUZZ_CHECK(text.compare(at, 3, "f1=") == 0 && text.find('\n', at) == text.size() - 1,
               "the printout does not end in one feature line");
}

// Every byte of `parent` outside `box` set to `value`.
void fill_outside(cv::Mat &parent, const cv::Rect &box, uchar value) {
    const size_t element = parent.elemSize();
    for (int r = 0; r < parent.rows; ++r) {
        uchar *row = parent.ptr<uchar>(r);
        for (int c = 0; c < parent.cols; ++c) {
            if (box.contains(cv::Point(c, r))) continue;
            std::memset(row + static_cast<size_t>(c) * element, value, element);
        }
    }
}

bool same_bytes(const cv::Mat &a, const cv::Mat &b) {
    if (a.empty() && b.empty()) return true;  // a copy of a picture with no pixels has no sizes
    if (a.size() != b.size() || a.type() != b.type()) return false;
    const size_t row_bytes = static_cast<size_t>(a.cols) * a.elemSize();
    for (int r = 0; r < a.rows; ++r)
        if (std::memcmp(a.ptr(r), b.ptr(r), row_bytes) != 0) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static fuzz::Capture capture(1);
    out = &capture;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Bytes in(data, size);
    const int rows = in.byte() & 63;
    const int cols = in.byte() & 63;
    const uint8_t type_byte = in.byte();
    const int type = CV_MAKETYPE(kDepths[(type_byte >> 2) % 7], (type_byte & 3) + 1);
    const uint8_t margins = in.byte();
    const uint8_t more_margins = in.byte();
    const int left = margins & 7, top = (margins >> 4) & 7;
    const int right = more_margins & 7, bottom = (more_margins >> 4) & 7;
    const bool binary = in.byte() & 1;
    const std::string fill = in.rest();

    // A picture that owns no pixels at all: only its sizes say what it is.
    if (rows == 0 || cols == 0) classify(cv::Mat(rows, cols, type));

    cv::Mat parent(rows + top + bottom, cols + left + right, type);
    const size_t element = parent.elemSize();
    size_t next = 0;
    for (int r = 0; r < parent.rows; ++r) {
        uchar *row = parent.ptr<uchar>(r);
        for (int c = 0; c < parent.cols; ++c, ++next) {
            uchar *pixel = row + static_cast<size_t>(c) * element;
            if (fill.empty()) {
                std::memset(pixel, 255, element);
            } else if (binary) {
                const uchar bits = static_cast<uchar>(fill[(next / 8) % fill.size()]);
                std::memset(pixel, (bits >> (next % 8)) & 1 ? 0 : 255, element);
            } else {
                for (size_t b = 0; b < element; ++b)
                    pixel[b] = static_cast<uchar>(fill[(next * element + b) % fill.size()]);
            }
        }
    }
    const cv::Rect box(left, top, cols, rows);
    const cv::Mat before = parent.clone();

    const Reading seen = classify(parent(box));
    FUZZ_CHECK(same_bytes(parent, before), "number_search wrote into the picture");
    check_printout(parent(box), seen.text);

    const Reading copied = classify(parent(box).clone());
    FUZZ_CHECK(copied.result == seen.result && copied.text == seen.text,
               "a continuous copy of the region reads otherwise");
    for (uchar around : {uchar{0}, uchar{255}}) {
        fill_outside(parent, box, around);
        const Reading other = classify(parent(box));
        FUZZ_CHECK(other.result == seen.result && other.text == seen.text,
                   "pixels outside the region changed the reading (all " + std::to_string(around) +
                       " around it)");
    }
    return 0;
}

// The number detection pipeline: photograph the sign, turn it black and white, keep the blobs of
// digit size for the distance, and classify them left to right.
//
// Each stage is shown in a window and waits for a key (4 waits, then 2 per candidate); every
// contour is listed on standard output and the stages are written under ./img/.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "botcore.h"
#include "botcore/platform/vision.h"

namespace {

constexpr int kTableSize = 100;

int device_cap = 0;
int numbers[kTableSize] = {};

// A digit's expected size in the 320x240 frame, in pixels times the distance in cm: its size in
// pixels shrinks with the distance.
constexpr int kDigitWidthAtOneCm = 3600;
constexpr int kDigitHeightAtOneCm = 6400;
// A candidate lies strictly between the expected size / 1.5 and size * 1.5.
constexpr double kSizeTolerance = 1.5;

constexpr int kCaptureWidth = 320;
constexpr int kCaptureHeight = 240;
constexpr const char *kImageFolder = "img";
constexpr const char *kCapturePath = "img/img_input.jpg";

// OpenCV's numbering, as the pipeline's parameters are fixed.
constexpr int kBgrToGray = 6;          // cv::COLOR_BGR2GRAY
constexpr int kBorderReflect101 = 4;   // cv::BORDER_REFLECT_101
constexpr int kBinaryOtsu = 8;         // cv::THRESH_BINARY | cv::THRESH_OTSU
constexpr int kRetrieveList = 1;       // cv::RETR_LIST: outer and inner contours, no nesting
constexpr int kChainApproxSimple = 2;  // cv::CHAIN_APPROX_SIMPLE
constexpr int kLine8 = 8;              // cv::LINE_8

void show_and_wait(const char *title, const cv::Mat &image) {
    platform_show(title, image);
    platform_wait_key(0);  // the operator moves on with any key; the key itself is ignored
}

// Ascending by x, stable: equal x keep the contour finder's order. The same order as comparing
// neighbours and swapping only when the left x is strictly greater, in n log n steps: a picture
// can have hundreds of thousands of contours.
void sort_by_x(std::vector<cv::Rect> &rects) {
    std::stable_sort(rects.begin(), rects.end(),
                     [](const cv::Rect &a, const cv::Rect &b) { return a.x < b.x; });
}

// The capture file read back; empty when it holds no readable picture. The decoder raises on
// some files (a header that claims more pixels than the library allows): that is a capture that
// cannot be read too, and must not end the program.
cv::Mat read_capture() {
    struct stat file;
    if (stat(kCapturePath, &file) != 0) return cv::Mat();  // nothing written: no decoder warning
    try {
        return cv::imread(kCapturePath, cv::IMREAD_COLOR);
    } catch (const std::exception &) {
        return cv::Mat();
    }
}

// When there was no capture to read back because img/ is missing (or not a folder this user may
// write in), says so in one line on standard error: the image library writes nothing about it.
void explain_missing_capture() {
    struct stat folder;
    const char *why = nullptr;
    if (stat(kImageFolder, &folder) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISDIR(folder.st_mode)) {
        why = std::strerror(ENOTDIR);
    } else if (access(kImageFolder, W_OK | X_OK) != 0) {
        why = std::strerror(errno);
    }
    if (why == nullptr) return;  // the folder is fine: the camera delivered no frame
    fprintf(stderr,
            "botcore: %s cannot be written (%s): the folder %s/ must exist in the working "
            "directory and be writable\n",
            kCapturePath, why, kImageFolder);
}

}  // namespace

void number_set_device(int camera_index) {
    device_cap = camera_index;
}

void number_get(int *number) {
    *number = numbers[0];
}

int number_detect(int distance) {
    puts("Start number_detect ");
    for (int &entry : numbers) entry = -1;
    if (distance < 1) return -1;

    const int w = kDigitWidthAtOneCm / distance;
    const int h = kDigitHeightAtOneCm / distance;
    const int width_max = static_cast<int>(w * kSizeTolerance);
    const int width_min = static_cast<int>(w / kSizeTolerance);
    const int height_max = static_cast<int>(h * kSizeTolerance);
    const int height_min = static_cast<int>(h / kSizeTolerance);
    printf("width_min = %d, width_max = %d, height_min = %d, height_max = %d\n", width_min,
           width_max, height_min, height_max);

    // The capture of an earlier run must not pass for this one: a camera that opens but delivers
    // no frame writes nothing, and the old photograph would be read back as the sign in front now.
    std::remove(kCapturePath);
    if (snapshot(kCapturePath, device_cap, kCaptureWidth, kCaptureHeight) != 0) return -1;

    const cv::Mat input = read_capture();
    // The camera opened but delivered nothing, or img/ is missing: nothing to work on.
    if (input.empty()) {
        explain_missing_capture();
        return -1;
    }
    show_and_wait("Input image", input);

    cv::Mat gray;
    cv::cvtColor(input, gray, kBgrToGray);
    show_and_wait("GRAY", gray);

    cv::Mat gaus;
    cv::GaussianBlur(gray, gaus, cv::Size(5, 5), 0, 0, kBorderReflect101);
    show_and_wait("Gussian Filterd", gaus);

    cv::Mat binr;
    cv::threshold(gaus, binr, 0, 255, kBinaryOtsu);
    show_and_wait("BINARY", binr);

    // The finder may alter its input; the binary picture stays intact for the regions and its file.
    cv::Mat contour_work = binr.clone();
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    cv::findContours(contour_work, contours, hierarchy, kRetrieveList, kChainApproxSimple,
                     cv::Point(0, 0));
    const int contour_count = static_cast<int>(contours.size());

    // One rectangle per contour, however many the picture has.
    std::vector<cv::Rect> rects(contours.size());
    for (int i = 0; i < contour_count; ++i) rects[i] = cv::boundingRect(contours[i]);
    sort_by_x(rects);
    for (int k = 0; k < contour_count; ++k)
        printf("cntr[%2d] : x0 = %3d, y0 = %3d, width = %3d, height = %3d\n", k, rects[k].x,
               rects[k].y, rects[k].width, rects[k].height);

    cv::Mat label = input.clone();
    int label_count = 0;
    int digit_count = 0;
    for (int k = 0; k < contour_count; ++k) {
        const cv::Rect &box = rects[k];
        // The corner is one pixel beyond the box on the right and at the bottom.
        const cv::Point corner(box.x + box.width, box.y + box.height);
        cv::rectangle(label, box.tl(), corner, cv::Scalar(255, 255, 255), 1, kLine8, 0);
        if (!(width_min < box.width && box.width < width_max && height_min < box.height &&
              box.height < height_max))
            continue;
        cv::rectangle(label, box.tl(), corner, cv::Scalar(0, 255, 0), 3, kLine8, 0);
        show_and_wait("LB Rectangle", label);

        const cv::Mat roi = binr(box);  // a view, no copy of the pixels
        show_and_wait("BINR_ROI", roi);
        cv::imwrite("./img/img_binr_roi.jpg", roi);

        const int result = number_search(roi);
        printf("label[%2d] (cntr[%2d]) : number = %2d\n", label_count, k, result);
        ++label_count;
        // -1 and every other negative value fail the one unsigned comparison.
        if (static_cast<unsigned>(result) <= 9u && digit_count < kTableSize)
            numbers[digit_count++] = result;
    }
    printf("detected %d contours, %d labels, %d numbers\n", contour_count, label_count,
           digit_count);

    cv::imwrite("./img/img_gray.jpg", gray);
    cv::imwrite("./img/img_gaus.jpg", gaus);
    cv::imwrite("./img/img_binr.jpg", binr);
    cv::imwrite("./img/img_label.jpg", label);
    return digit_count;
}

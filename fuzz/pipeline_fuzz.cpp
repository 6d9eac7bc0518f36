// The number detection pipeline on arbitrary small pictures, run headless: frames served by the
// fake camera, and image files replayed as the camera's picture (BOTCORE_CAMERA_IMAGE).
//
// Input: byte 0 chooses what the camera is given (bit 0 set: a frame made here, served by the
// fake camera; else the rest of the input as an image file, so that undecodable files and lying
// headers come up); byte 1 the distance, 4 cm a step from -8 cm. A frame made here has 1 to 64
// columns and rows (bytes 2 and 3); byte 4 says how its pixels are given (bit 0: one bit per
// pixel, ink 0 or paper 255, else grey levels), whether it has 1, 3 or 4 channels (bits 1-2),
// and whether the camera delivers it at all (bit 3 set: the camera opens but delivers nothing);
// then the pixels, repeated.
//
// Properties:
//   - nothing is thrown out of number_detect, whatever the picture;
//   - the result is -1 or the count of digits stored: the summary line says as many numbers,
//     as many label lines carry a digit, and number_get yields the first of them (-1 when none);
//   - a file that cannot be decoded as a picture, and a camera that delivers nothing, give -1.
//
// The image library's limit on pixels is lowered for the run, so that a small file cannot ask
// for gigabytes: the program re-executes itself once with the limit in its environment, since
// the library reads it when it loads.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "botcore.h"
#include "botcore/platform/backend.h"
#include "botcore/platform/fake_backend.h"
#include "fuzz_support.h"

namespace {

constexpr const char *kPixelLimitVariable = "OPENCV_IO_MAX_IMAGE_PIXELS";
constexpr const char *kPixelLimit = "262144";  // 512 x 512

fuzz::Capture *out = nullptr;
std::string work_dir;
std::string camera_file;

// The working directory of the run, with the img/ folder the pipeline writes into.
void make_work_dir() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/botcore-fuzz-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr || chdir(pattern.c_str()) != 0 || mkdir("img", 0755) != 0) {
        perror("fuzz: cannot make a working directory");
        abort();
    }
    work_dir = pattern;
    camera_file = work_dir + "/camera.img";
}

void remove_work_dir() {
    for (const char *name : {"img/img_input.jpg", "img/img_gray.jpg", "img/img_gaus.jpg",
                             "img/img_binr.jpg", "img/img_label.jpg", "img/img_binr_roi.jpg"})
        unlink((work_dir + "/" + name).c_str());
    unlink(camera_file.c_str());
    rmdir((work_dir + "/img").c_str());
    rmdir(work_dir.c_str());
}

void write_file(const std::string &path, const std::string &bytes) {
    FILE *file = fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr && fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() &&
                   fclose(file) == 0,
               "cannot write " + path);
}

// A frame with the sizes, channels and pixels the input gives; empty when the camera is to
// deliver nothing.
cv::Mat made_frame(fuzz::Bytes &in) {
    const int cols = (in.byte() & 63) + 1;
    const int rows = (in.byte() & 63) + 1;
    const uint8_t kind = in.byte();
    const bool binary = kind & 1;
    const int channels[] = {1, 3, 4, 3};
    const bool delivered = !(kind & 8);
    const std::string fill = in.rest();
    cv::Mat frame(rows, cols, CV_8UC(channels[(kind >> 1) & 3]));
    size_t i = 0;
    for (int r = 0; r < rows; ++r) {
        uint8_t *row = frame.ptr<uint8_t>(r);
        for (size_t b = 0; b < static_cast<size_t>(cols) * frame.elemSize(); ++b, ++i) {
            uint8_t grey = 255;
            if (!fill.empty() && binary) {
                const size_t pixel = i / frame.elemSize();
                grey = (static_cast<uint8_t>(fill[(pixel / 8) % fill.size()]) >> (pixel % 8)) & 1
                           ? 0
                           : 255;
            } else if (!fill.empty()) {
                grey = static_cast<uint8_t>(fill[i % fill.size()]);
            }
            row[b] = grey;
        }
    }
    return delivered ? frame : cv::Mat();
}

bool decodable(const std::string &path) {
    try {
        return !cv::imread(path, cv::IMREAD_COLOR).empty();
    } catch (const std::exception &) {
        return false;  // a picture the library refuses is not one the camera can deliver
    }
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

void check_transcript(const std::string &text, int result, int first) {
    int summary_numbers = -1;
    int digit_labels = 0;
    int first_label_digit = -1;
    for (const std::string &line : lines_of(text)) {
        int contours, labels, numbers, label, contour, number;
        char end;
        if (sscanf(line.c_str(), "detected %d contours, %d labels, %d numbers%c", &contours,
                   &labels, &numbers, &end) == 3) {
            FUZZ_CHECK(summary_numbers == -1, "two summary lines");
            summary_numbers = numbers;
        } else if (sscanf(line.c_str(), "label[%d] (cntr[%d]) : number = %d", &label, &contour,
                          &number) == 3 &&
                   number >= 0 && number <= 9) {
            if (digit_labels++ == 0) first_label_digit = number;
        }
    }
    if (result == -1) {
        FUZZ_CHECK(summary_numbers == -1, "a failed detection printed a summary");
        FUZZ_CHECK(first == -1, "a failed detection left a digit for number_get");
        return;
    }
    FUZZ_CHECK(summary_numbers == result, "the summary line and the result disagree");
    FUZZ_CHECK(digit_labels == result, "the result is not the count of digits labelled");
    FUZZ_CHECK(first == first_label_digit, "number_get is not the first digit labelled");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv) {
    if (std::getenv(kPixelLimitVariable) == nullptr) {
        setenv(kPixelLimitVariable, kPixelLimit, 1);
        execv("/proc/self/exe", *argv);
        perror("fuzz: cannot re-execute with the pixel limit");
        abort();
    }
    setenv("BOTCORE_HEADLESS", "1", 1);
    unsetenv("BOTCORE_SIM");
    // One thread: the same input takes the same path every time.
    cv::setNumThreads(0);
    make_work_dir();
    atexit(remove_work_dir);
    // Every file replayed is this one.
    setenv("BOTCORE_CAMERA_IMAGE", camera_file.c_str(), 1);
    static fuzz::Capture capture(1);
    out = &capture;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Bytes in(data, size);
    const bool made = in.byte() & 1;
    const int distance = in.byte() * 4 - 8;
    // A made frame is served by the fake camera; a file through the machine's own replay.
    botcore::FakeBackend camera;
    camera.headless_windows = true;
    std::unique_ptr<botcore::ScopedBackend> use;
    bool delivered = true;
    if (made) {
        const cv::Mat frame = made_frame(in);
        delivered = !frame.empty();
        if (delivered) camera.frames.push_back(frame);
        use = std::make_unique<botcore::ScopedBackend>(camera);
    } else {
        write_file(camera_file, in.rest());
    }

    out->begin();
    int result = -2;
    try {
        result = number_detect(distance);
    } catch (const std::exception &e) {
        out->end();
        FUZZ_CHECK(false, std::string("number_detect threw: ") + e.what());
    }
    const std::string text = out->end();
    int first = 12345;
    number_get(&first);

    FUZZ_CHECK(result >= -1 && result <= 100, "number_detect gave " + std::to_string(result));
    FUZZ_CHECK(result > 0 ? first >= 0 && first <= 9 : first == -1,
               "number_get gave " + std::to_string(first) + " after " + std::to_string(result));
    check_transcript(text, result, first);
    if (!made && !decodable(camera_file))
        FUZZ_CHECK(result == -1, "a file that holds no picture gave " + std::to_string(result));
    if (!delivered) FUZZ_CHECK(result == -1, "a camera that delivered nothing gave a result");
    return 0;
}

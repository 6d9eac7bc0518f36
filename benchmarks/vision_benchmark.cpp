// The detection pipeline on a replayed 320x240 sign with no windows, beside the bare library calls
// it is made of, and the digit classifier alone.
//
// The pipeline on pictures with many contours shows how its time grows with their number: the
// boxes are sorted by x, so the growth is n log n (a pairwise sort was quadratic: 250 000
// contours took a minute).
//
// The pipeline and the classifier print a listing on standard output; it goes to /dev/null while
// they are timed, so that the terminal's speed is not measured.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>
#include <vector>

#include "botcore.h"

namespace {

// A sign of three seven-segment digits (3, 5, 8), black on white, 36 by 60 pixels with 6-pixel
// strokes: at 100 cm all three are candidates.
cv::Mat sign() {
    cv::Mat board(240, 320, CV_8UC3, cv::Scalar::all(255));
    const int w = 36, h = 60, t = 6, mid = h / 2 - t / 2;
    const cv::Rect a(0, 0, w, t), b(w - t, 0, t, mid + t), c(w - t, mid, t, h - mid),
        d(0, h - t, w, t), e(0, mid, t, h - mid), f(0, 0, t, mid + t), g(0, mid, w, t);
    const std::vector<std::pair<cv::Point, std::vector<cv::Rect>>> digits{
        {{40, 90}, {a, b, g, c, d}},
        {{140, 90}, {a, f, g, c, d}},
        {{240, 90}, {a, b, c, d, e, f, g}}};
    for (const auto &[at, segments] : digits)
        for (const cv::Rect &segment : segments)
            cv::rectangle(board, segment + at, cv::Scalar::all(0), cv::FILLED);
    return board;
}

// A working directory with img/ and the sign as the camera's picture, for the whole program.
class Bench {
  public:
    Bench() {
        char pattern[] = "/tmp/botcore-vision-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0 || mkdir("img", 0755) != 0) {
            perror("botcore vision benchmark: working directory");
            std::exit(1);
        }
        dir_ = pattern;
        cv::imwrite(dir_ + "/sign.png", sign());
        setenv("BOTCORE_CAMERA_IMAGE", (dir_ + "/sign.png").c_str(), 1);
        setenv("BOTCORE_HEADLESS", "1", 1);
    }
    ~Bench() {
        for (const char *file : {"img/img_input.jpg", "img/img_gray.jpg", "img/img_gaus.jpg",
                                 "img/img_binr.jpg", "img/img_label.jpg", "img/img_binr_roi.jpg"})
            unlink(file);
        rmdir("img");
        unlink("sign.png");
        if (chdir("/") == 0) rmdir(dir_.c_str());
    }
    Bench(const Bench &) = delete;
    Bench &operator=(const Bench &) = delete;

  private:
    std::string dir_;
};

const Bench &bench() {
    static const Bench instance;
    return instance;
}

// Standard output to /dev/null for the object's lifetime.
class QuietStdout {
  public:
    QuietStdout() : saved_(dup(STDOUT_FILENO)) {
        fflush(stdout);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
    }
    ~QuietStdout() {
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    QuietStdout(const QuietStdout &) = delete;
    QuietStdout &operator=(const QuietStdout &) = delete;

  private:
    int saved_;
};

void BM_Pipeline(benchmark::State &state) {
    bench();
    QuietStdout quiet;
    for (auto _ : state) {
        // Not const: Google Benchmark 1.9 deprecates DoNotOptimize of a const value.
        int digits = number_detect(100);
        if (digits != 3) state.SkipWithError("the sign was not read as three digits");
        benchmark::DoNotOptimize(digits);
    }
}
BENCHMARK(BM_Pipeline)->Unit(benchmark::kMillisecond);

// A picture of `columns` x `rows` black dots of 3 x 3 pixels, 6 pixels apart: one contour per
// dot (and the picture's edge), every column of dots a run of equal x. The margin keeps the
// dots off the picture's outermost pixels, which the contour finder takes as background.
cv::Mat dots(int columns, int rows) {
    cv::Mat picture(rows * 6 + 6, columns * 6 + 6, CV_8UC3, cv::Scalar::all(255));
    for (int row = 0; row < rows; ++row)
        for (int column = 0; column < columns; ++column)
            cv::rectangle(picture, cv::Rect(column * 6 + 4, row * 6 + 4, 3, 3), cv::Scalar::all(0),
                          cv::FILLED);
    return picture;
}

int contours_in(const std::string &path) {
    cv::Mat gray, binary;
    cv::cvtColor(cv::imread(path, cv::IMREAD_COLOR), gray, cv::COLOR_BGR2GRAY);
    cv::GaussianBlur(gray, gray, cv::Size(5, 5), 0, 0, cv::BORDER_REFLECT_101);
    cv::threshold(gray, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(binary, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    return static_cast<int>(contours.size());
}

// The argument is the side of the square grid of dots: 32 to 512, about 1000 to 260 000
// contours. The fit printed at the end (BigO and RMS) is that of n log n in the contour count.
void BM_PipelineManyContours(benchmark::State &state) {
    bench();
    const int side = static_cast<int>(state.range(0));
    const std::string picture = "dots.png";
    cv::imwrite(picture, dots(side, side));
    const std::string sign_path = std::getenv("BOTCORE_CAMERA_IMAGE");
    setenv("BOTCORE_CAMERA_IMAGE", picture.c_str(), 1);
    {
        QuietStdout quiet;
        for (auto _ : state) {
            int digits = number_detect(100);
            if (digits != 0) state.SkipWithError("a dot was taken for a digit");
            benchmark::DoNotOptimize(digits);
        }
    }
    const int contours = contours_in("img/img_input.jpg");
    if (contours < side * side) {
        const std::string why =
            "the dots ran together in the capture: " + std::to_string(contours) + " contours for " +
            std::to_string(side * side) + " dots";
        state.SkipWithError(why.c_str());
    }
    state.SetComplexityN(contours);
    state.counters["contours"] = contours;
    state.counters["per_contour"] = benchmark::Counter(
        static_cast<double>(contours),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    setenv("BOTCORE_CAMERA_IMAGE", sign_path.c_str(), 1);
    unlink(picture.c_str());
}
BENCHMARK(BM_PipelineManyContours)
    ->RangeMultiplier(2)
    ->Range(32, 512)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

// The same work by the bare library calls: the replayed picture read and written as the capture
// file, read back, grey, blur, Otsu, contours, their boxes sorted, the frames drawn, the regions
// and the four stage files written. No classifier and no listing.
void BM_BareLibraryCalls(benchmark::State &state) {
    bench();
    const std::string picture_path = std::getenv("BOTCORE_CAMERA_IMAGE");
    for (auto _ : state) {
        cv::imwrite("img/img_input.jpg", cv::imread(picture_path, cv::IMREAD_COLOR));
        const cv::Mat input = cv::imread("img/img_input.jpg", cv::IMREAD_COLOR);
        cv::Mat gray, gaus, binr;
        cv::cvtColor(input, gray, cv::COLOR_BGR2GRAY);
        cv::GaussianBlur(gray, gaus, cv::Size(5, 5), 0, 0, cv::BORDER_REFLECT_101);
        cv::threshold(gaus, binr, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
        cv::Mat work = binr.clone();
        std::vector<std::vector<cv::Point>> contours;
        std::vector<cv::Vec4i> hierarchy;
        cv::findContours(work, contours, hierarchy, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
        std::vector<cv::Rect> boxes;
        for (const auto &contour : contours) boxes.push_back(cv::boundingRect(contour));
        std::stable_sort(boxes.begin(), boxes.end(),
                         [](const cv::Rect &l, const cv::Rect &r) { return l.x < r.x; });
        cv::Mat label = input.clone();
        for (const cv::Rect &box : boxes) {
            cv::rectangle(label, box.tl(), box.br(), cv::Scalar::all(255), 1, cv::LINE_8);
            if (box.width > 24 && box.width < 54 && box.height > 42 && box.height < 96) {
                cv::rectangle(label, box.tl(), box.br(), cv::Scalar(0, 255, 0), 3, cv::LINE_8);
                cv::imwrite("./img/img_binr_roi.jpg", binr(box));
            }
        }
        cv::imwrite("./img/img_gray.jpg", gray);
        cv::imwrite("./img/img_gaus.jpg", gaus);
        cv::imwrite("./img/img_binr.jpg", binr);
        cv::imwrite("./img/img_label.jpg", label);
        benchmark::DoNotOptimize(label.data);
    }
}
BENCHMARK(BM_BareLibraryCalls)->Unit(benchmark::kMillisecond);

// One digit region of the binary picture, as the pipeline hands it over (the parent's stride).
void BM_Classifier(benchmark::State &state) {
    cv::Mat gray, binary;
    cv::cvtColor(sign(), gray, cv::COLOR_BGR2GRAY);
    cv::threshold(gray, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    const cv::Mat region = binary(cv::Rect(239, 89, 38, 62));  // the 8 with its paper outline
    QuietStdout quiet;
    for (auto _ : state) {
        int digit = number_search(region);
        if (digit != 8) state.SkipWithError("the region was not read as 8");
        benchmark::DoNotOptimize(digit);
    }
}
BENCHMARK(BM_Classifier)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

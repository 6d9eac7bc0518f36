// Signs drawn for the vision tests: seven-segment digits, black on a white 320x240 board, and
// what the detection pipeline must find on them.
#ifndef BOTCORE_TESTS_SIGN_BOARD_H
#define BOTCORE_TESTS_SIGN_BOARD_H

#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

namespace sign_board {

constexpr int kBoardWidth = 320;
constexpr int kBoardHeight = 240;

// A digit is 36 by 60 pixels with 6-pixel strokes: at 100 cm the pipeline looks for boxes wider
// than 24 and narrower than 54, higher than 42 and lower than 96, and the box of a digit's outline
// (one pixel of paper around the ink) is 38 by 62.
constexpr int kDigitWidth = 36;
constexpr int kDigitHeight = 60;
constexpr int kStroke = 6;

// A 7 and a 0 in black on `paper` (a 320x240 board), each 102 by 202 pixels once blurred:
// candidates at 30 cm, where the window is width 80 to 180 and height 142 to 319. The 0's hole is
// 72 wide and so no candidate.
inline cv::Mat seven_and_zero(cv::Mat paper) {
    const cv::Scalar ink(0, 0, 0);
    cv::rectangle(paper, cv::Rect(30, 20, 100, 14), ink, cv::FILLED);
    cv::rectangle(paper, cv::Rect(30, 20, 14, 60), ink, cv::FILLED);
    cv::rectangle(paper, cv::Rect(116, 20, 14, 200), ink, cv::FILLED);
    cv::rectangle(paper, cv::Rect(180, 20, 100, 200), ink, cv::FILLED);
    cv::rectangle(paper, cv::Rect(194, 34, 72, 172), cv::Scalar(255, 255, 255), cv::FILLED);
    return paper;
}

// What is drawn at (x, y), top-left corner of the ink.
struct Mark {
    char glyph;  // '0'..'9' except '1'; 'C' (top, bottom and both left strokes: no digit);
                 // 'B' a solid block of `width` x `height`
    int x;
    int y;
    int width = kDigitWidth;
    int height = kDigitHeight;
};

// Segments a..g of a seven-segment digit, in the digit's own coordinates.
inline std::vector<cv::Rect> segments(char glyph) {
    const int w = kDigitWidth, h = kDigitHeight, t = kStroke;
    const int mid = h / 2 - t / 2;
    const cv::Rect a(0, 0, w, t), b(w - t, 0, t, mid + t), c(w - t, mid, t, h - mid),
        d(0, h - t, w, t), e(0, mid, t, h - mid), f(0, 0, t, mid + t), g(0, mid, w, t);
    switch (glyph) {
        case '0':
            return {a, b, c, d, e, f};
        case '2':
            return {a, b, g, e, d};
        case '3':
            return {a, b, g, c, d};
        case '4':
            return {f, g, b, c};
        case '5':
            return {a, f, g, c, d};
        case '6':
            return {a, f, g, e, c, d};
        case '7':
            return {a, f, b, c};  // the hooked seven the classifier reads
        case '8':
            return {a, b, c, d, e, f, g};
        case '9':
            return {a, b, c, d, f, g};
        case 'C':
            return {a, f, e, d};
        default:
            return {};
    }
}

// The enclosed paper of a digit (its holes), in the digit's own coordinates.
inline std::vector<cv::Rect> holes(char glyph) {
    const int w = kDigitWidth, h = kDigitHeight, t = kStroke;
    const int mid = h / 2 - t / 2;
    const cv::Rect upper(t, t, w - 2 * t, mid - t), lower(t, mid + t, w - 2 * t, h - t - mid - t),
        whole(t, t, w - 2 * t, h - 2 * t);
    switch (glyph) {
        case '0':
            return {whole};
        case '6':
            return {lower};
        case '8':
            return {upper, lower};
        case '9':
            return {upper};
        default:
            return {};
    }
}

inline cv::Mat draw(const std::vector<Mark> &marks) {
    cv::Mat board(kBoardHeight, kBoardWidth, CV_8UC3, cv::Scalar(255, 255, 255));
    for (const Mark &mark : marks) {
        if (mark.glyph == 'B') {
            cv::rectangle(board, cv::Rect(mark.x, mark.y, mark.width, mark.height),
                          cv::Scalar(0, 0, 0), cv::FILLED);
            continue;
        }
        for (cv::Rect segment : segments(mark.glyph))
            cv::rectangle(board, segment + cv::Point(mark.x, mark.y), cv::Scalar(0, 0, 0),
                          cv::FILLED);
    }
    return board;
}

// The bounding boxes the contour finder must report: the board's own edge, the outline of each
// mark (the paper pixels around its ink) and each hole. In no particular order.
inline std::vector<cv::Rect> expected_boxes(const std::vector<Mark> &marks) {
    std::vector<cv::Rect> boxes{cv::Rect(0, 0, kBoardWidth, kBoardHeight)};
    for (const Mark &mark : marks) {
        boxes.emplace_back(mark.x - 1, mark.y - 1, mark.width + 2, mark.height + 2);
        if (mark.glyph != 'B')
            for (cv::Rect hole : holes(mark.glyph))
                boxes.push_back(hole + cv::Point(mark.x, mark.y));
    }
    return boxes;
}

// The black-and-white picture the pipeline must make of its capture file, by the bare library
// calls: grey, 5x5 Gaussian, Otsu. Its regions are what the classifier must be handed.
inline cv::Mat binary_of(const std::string &capture_path) {
    cv::Mat input = cv::imread(capture_path, cv::IMREAD_COLOR), gray, blurred, binary;
    cv::cvtColor(input, gray, cv::COLOR_BGR2GRAY);
    cv::GaussianBlur(gray, blurred, cv::Size(5, 5), 0, 0, cv::BORDER_REFLECT_101);
    cv::threshold(blurred, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    return binary;
}

// Writes a JPEG file of one black pixel whose frame header claims `width` x `height` pixels. The
// decoder takes the size from the header before it reads a pixel; OpenCV raises an error for a
// claim beyond its limit of 2^30 pixels. false when the file could not be made.
inline bool write_jpeg_claiming(const std::string &path, int width, int height) {
    std::vector<uchar> bytes;
    if (!cv::imencode(".jpg", cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(0)), bytes)) return false;
    for (size_t i = 0; i + 9 <= bytes.size(); ++i) {
        // Start of frame (baseline): marker, length (2), precision (1), height (2), width (2).
        if (bytes[i] != 0xFF || bytes[i + 1] != 0xC0) continue;
        bytes[i + 5] = static_cast<uchar>(height >> 8);
        bytes[i + 6] = static_cast<uchar>(height & 0xFF);
        bytes[i + 7] = static_cast<uchar>(width >> 8);
        bytes[i + 8] = static_cast<uchar>(width & 0xFF);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return static_cast<bool>(out);
    }
    return false;
}

}  // namespace sign_board

#endif  // BOTCORE_TESTS_SIGN_BOARD_H

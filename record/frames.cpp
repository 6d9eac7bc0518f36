// Frames as PNG files: the one part of recording and replay that needs OpenCV's codecs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <vector>

#include "botcore/record/frames_module.h"

namespace {

bool write_frame(const cv::Mat &frame, const char *path) {
    if (frame.empty()) return false;
    // The fastest compression: PNG is lossless at every level, and a frame is written while
    // the program waits for it.
    const std::vector<int> options = {cv::IMWRITE_PNG_COMPRESSION, 1};
    try {
        return cv::imwrite(path, frame, options);
    } catch (const cv::Exception &) {
        return false;  // a frame of a depth or channel count that PNG cannot hold
    }
}

// The largest frame file read: a 4K frame of 16-bit RGBA stored with next to no compression.
constexpr off_t kMaxFrameBytes = off_t{256} << 20;

// Whether `data` is a PNG file with all its chunks, up to its end chunk. A file cut short is
// refused here, so that the image library does not print its own message about it.
bool whole_png(const std::vector<unsigned char> &data) {
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (data.size() < 8 || std::memcmp(data.data(), kSignature, 8) != 0) return false;
    size_t at = 8;
    while (data.size() - at >= 12) {
        const unsigned char *chunk = data.data() + at;
        const uint64_t length = (uint64_t{chunk[0]} << 24) | (uint64_t{chunk[1]} << 16) |
                                (uint64_t{chunk[2]} << 8) | chunk[3];
        if (length > data.size() - at - 12) return false;
        if (std::memcmp(chunk + 4, "IEND", 4) == 0) return true;
        at += 12 + length;
    }
    return false;
}

bool read_frame(const char *path, cv::Mat &frame) {
    frame.release();
    // A plain file of the frames folder only: not a link out of it, not a FIFO that no one
    // writes.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat file {};
    std::vector<unsigned char> data;
    bool read_whole =
        fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && file.st_size <= kMaxFrameBytes;
    if (read_whole) {
        data.resize(static_cast<size_t>(file.st_size));
        size_t got = 0;
        while (got < data.size()) {
            const ssize_t n = read(fd, data.data() + got, data.size() - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        read_whole = got == data.size();
    }
    close(fd);
    if (!read_whole || !whole_png(data)) return false;
    try {
        // Unchanged: the frame comes back with its channels and depth as the camera gave them.
        frame = cv::imdecode(data, cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception &) {
        frame.release();
    }
    return !frame.empty();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const botcore::record::FramesModule *
botcore_record_frames_module() {
    static const botcore::record::FramesModule module = {botcore::record::kFramesModuleVersion,
                                                         write_frame, read_frame};
    return &module;
}

// Frames as PNG files: the one part of recording and replay that needs OpenCV's codecs.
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

bool read_frame(const char *path, cv::Mat &frame) {
    try {
        // Unchanged: the frame comes back with its channels and depth as the camera gave them.
        frame = cv::imread(path, cv::IMREAD_UNCHANGED);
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

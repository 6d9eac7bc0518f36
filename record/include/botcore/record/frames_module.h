// Frames as PNG files (libbotcore_record_frames.so).
//
// Writing and reading PNG needs OpenCV's image codecs, which the record-and-replay module must not
// bring into a program that uses no camera. Only a program that reads a camera frame has the
// recorder or the replay load this module, and such a program carries OpenCV already.
#ifndef BOTCORE_RECORD_FRAMES_MODULE_H
#define BOTCORE_RECORD_FRAMES_MODULE_H

namespace cv {
class Mat;
}

namespace botcore::record {

constexpr int kFramesModuleVersion = 1;
constexpr const char *kFramesModuleEntry = "botcore_record_frames_module";
constexpr const char *kFramesModuleFile = "libbotcore_record_frames.so";

struct FramesModule {
    int version;
    // Stores `frame` losslessly at `path`; false when it cannot be written (or is empty).
    bool (*write)(const cv::Mat &frame, const char *path);
    // Reads the frame stored at `path` into `frame`, as it was; false when it cannot be read.
    bool (*read)(const char *path, cv::Mat &frame);
};

}  // namespace botcore::record

extern "C" const botcore::record::FramesModule *botcore_record_frames_module();

#endif  // BOTCORE_RECORD_FRAMES_MODULE_H

// What a camera index opens: BOTCORE_CAMERA, read here and nowhere else.
#include "botcore/vision/camera_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>
#include <utility>

#include "botcore/vision/pipeline_camera.h"

namespace camera_source {
namespace {

constexpr const char *kPipelinePrefix = "gst:";

// A camera through OpenCV's own V4L2 capture.
class OpenCvCamera : public Camera {
  public:
    explicit OpenCvCamera(std::unique_ptr<cv::VideoCapture> capture)
        : capture_(std::move(capture)) {}
    void set(int property, double value) override { capture_->set(property, value); }
    bool read(cv::Mat &frame) override { return capture_->read(frame); }

  private:
    std::unique_ptr<cv::VideoCapture> capture_;
};

std::unique_ptr<Camera> opened(std::unique_ptr<cv::VideoCapture> capture) {
    if (!capture->isOpened()) return nullptr;
    return std::make_unique<OpenCvCamera>(std::move(capture));
}

// OpenCV's capture says in four lines of warnings that an index has no device; the one line of
// ours below says it plainly. OPENCV_LOG_LEVEL, when the user sets it, still has them shown.
void quiet_opencv_log() {
    static const bool quieted = [] {
        if (std::getenv("OPENCV_LOG_LEVEL") == nullptr)
            cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
        return true;
    }();
    (void)quieted;
}

// A path as it can be shown in one line: control characters escaped.
std::string printable(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Why the V4L2 device at `path` did not open, in a few words.
std::string why_device_does_not_open(const std::string &path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return std::strerror(errno);
    if (!S_ISCHR(info.st_mode)) return "not a device";
    if (access(path.c_str(), R_OK | W_OK) != 0) return "this user may not open it";
    return "not a V4L2 camera, or busy";
}

// A property value in gst-launch syntax: quoted, with quotes and backslashes escaped (USB
// cameras' libcamera names hold backslashes).
std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string size_fields(int width, int height) {
    std::string fields;
    if (width > 0) fields += ",width=" + std::to_string(width);
    if (height > 0) fields += ",height=" + std::to_string(height);
    return fields;
}

}  // namespace

CameraSetting parse_camera_setting(const char *value) {
    CameraSetting setting;
    if (value == nullptr || *value == '\0' || std::strcmp(value, "v4l2") == 0) return setting;
    const std::string text = value;
    if (text == "libcamera") {
        setting.kind = CameraSetting::Kind::Libcamera;
    } else if (text.compare(0, std::strlen(kPipelinePrefix), kPipelinePrefix) == 0) {
        setting.text = text.substr(std::strlen(kPipelinePrefix));
        if (setting.text.find_first_not_of(" \t") != std::string::npos) {
            setting.kind = CameraSetting::Kind::Pipeline;
        } else {
            setting.kind = CameraSetting::Kind::Invalid;
            setting.text = "BOTCORE_CAMERA=" + text +
                           " names no pipeline: give gst:PIPELINE, a pipeline ending in appsink";
        }
    } else if (text.front() == '/') {
        setting.kind = CameraSetting::Kind::Device;
        setting.text = text;
    } else {
        setting.kind = CameraSetting::Kind::Invalid;
        setting.text = "BOTCORE_CAMERA=" + text +
                       " is no camera source: give v4l2, libcamera, gst:PIPELINE or a device "
                       "path such as /dev/video2";
    }
    return setting;
}

std::string libcamera_pipeline(const std::string &camera_name, int width, int height) {
    const std::string size = size_fields(width, height);
    std::string text = "libcamerasrc camera-name=" + quoted(camera_name);
    // The size asked for first, and anything else after it: a camera that cannot give that
    // size delivers its nearest, and the scaler makes up the difference.
    if (!size.empty()) text += " ! capsfilter caps=\"video/x-raw" + size + ";video/x-raw\"";
    return text + " ! videoconvert ! videoscale ! video/x-raw,format=BGR" + size +
           " ! appsink max-buffers=1 drop=true";
}

std::unique_ptr<Camera> open_camera(const CameraSetting &setting, int index) {
    switch (setting.kind) {
        case CameraSetting::Kind::OpenCvIndex: {
            quiet_opencv_log();
            // V4L2 named: left to choose, Debian's OpenCV tries GStreamer first, whose v4l2src
            // delivers no frame at all once a size is asked that the camera lacks (a webcam
            // without 320x240), where V4L2 takes the camera's nearest size.
            auto camera = opened(std::make_unique<cv::VideoCapture>(index, cv::CAP_V4L2));
            if (camera == nullptr) {
                // OpenCV's capture by index is V4L2's /dev/videoN.
                const std::string device = "/dev/video" + std::to_string(index);
                fprintf(stderr, "botcore: camera %d does not open: %s: %s\n", index, device.c_str(),
                        why_device_does_not_open(device).c_str());
            }
            return camera;
        }
        case CameraSetting::Kind::Device: {
            quiet_opencv_log();
            auto camera = opened(std::make_unique<cv::VideoCapture>(setting.text, cv::CAP_V4L2));
            if (camera == nullptr) {
                fprintf(stderr, "botcore: BOTCORE_CAMERA=%s does not open: %s\n",
                        printable(setting.text).c_str(),
                        why_device_does_not_open(setting.text).c_str());
            }
            return camera;
        }
        case CameraSetting::Kind::Pipeline: {
            const std::string text = setting.text;
            return open_pipeline_camera([text](int, int) { return text; }, true);
        }
        case CameraSetting::Kind::Libcamera: {
            std::string name;
            if (!libcamera_camera_name(index, name)) return nullptr;
            return open_pipeline_camera(
                [name](int width, int height) { return libcamera_pipeline(name, width, height); },
                false);
        }
        case CameraSetting::Kind::Invalid:
            fprintf(stderr, "botcore: %s\n", setting.text.c_str());
            return nullptr;
    }
    return nullptr;
}

std::unique_ptr<Camera> open_camera(int index) {
    return open_camera(parse_camera_setting(std::getenv("BOTCORE_CAMERA")), index);
}

}  // namespace camera_source

// What a camera index opens: BOTCORE_CAMERA, read here and nowhere else.
#include "botcore/vision/camera_source.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/videoio.hpp>
#include <utility>

#include "botcore/vision/pipeline_camera.h"

namespace camera_source {
namespace {

constexpr const char *kPipelinePrefix = "gst:";

// A camera through OpenCV's own capture: V4L2 on Linux.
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
        case CameraSetting::Kind::OpenCvIndex:
            return opened(std::make_unique<cv::VideoCapture>(index));
        case CameraSetting::Kind::Device:
            return opened(std::make_unique<cv::VideoCapture>(setting.text, cv::CAP_V4L2));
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

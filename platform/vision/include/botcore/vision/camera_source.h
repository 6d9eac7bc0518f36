// What a camera index opens on this machine, as BOTCORE_CAMERA says, and the captures behind it.
//
//   unset or v4l2   OpenCV's capture by index;
//   libcamera       index N is the N-th camera libcamera lists, through a GStreamer pipeline
//                   (the Pi camera module on Pi OS, which V4L2 capture cannot read);
//   gst:PIPELINE    any GStreamer pipeline with one appsink;
//   /dev/videoN     that V4L2 device (any absolute path).
//
// Compiled into the camera-and-window module and into liveview, so that both open the same
// camera for the same index and setting.
#ifndef BOTCORE_CAMERA_SOURCE_H
#define BOTCORE_CAMERA_SOURCE_H

#include <memory>
#include <opencv2/core.hpp>
#include <string>

#include "botcore/platform/robot_map.h"

namespace camera_source {

// OpenCV's capture property numbers, which the callers use for the frame size.
constexpr int kFrameWidth = botcore::robot::kFrameWidthProperty;
constexpr int kFrameHeight = botcore::robot::kFrameHeightProperty;

// An open camera.
class Camera {
  public:
    virtual ~Camera() = default;
    // Sets a capture property; the frame size is honoured on every source, other properties
    // are passed on where the source has them.
    virtual void set(int property, double value) = 0;
    // The next frame, 8-bit BGR. false when none came (within a bounded wait on pipelines).
    virtual bool read(cv::Mat &frame) = 0;
};

struct CameraSetting {
    enum class Kind { OpenCvIndex, Libcamera, Pipeline, Device, Invalid };
    Kind kind = Kind::OpenCvIndex;
    // Pipeline: the pipeline; Device: the path; Invalid: why the value is refused.
    std::string text;
};

// The setting from the variable's value (nullptr or empty: unset).
CameraSetting parse_camera_setting(const char *value);

// Opens camera `index` as BOTCORE_CAMERA says. nullptr when it does not open; a fault the user
// can mend (an unknown setting, a missing plugin, a pipeline that does not parse) is said in one
// line on standard error.
std::unique_ptr<Camera> open_camera(int index);
std::unique_ptr<Camera> open_camera(const CameraSetting &setting, int index);

// The pipeline that reads the libcamera camera named `camera_name` at width x height (0 x 0:
// the camera's own size), as BGR frames, keeping only the newest.
std::string libcamera_pipeline(const std::string &camera_name, int width, int height);

}  // namespace camera_source

#endif  // BOTCORE_CAMERA_SOURCE_H

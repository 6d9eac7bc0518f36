// Cameras on GStreamer pipelines, for camera_source.cpp.
#ifndef BOTCORE_PIPELINE_CAMERA_H
#define BOTCORE_PIPELINE_CAMERA_H

#include <functional>
#include <memory>
#include <string>

#include "botcore/vision/camera_source.h"

namespace camera_source {

// The pipeline's text for a requested frame size (0: not requested).
using PipelineText = std::function<std::string(int width, int height)>;

// Seconds a read waits for a frame before it counts as failed.
constexpr double kFrameWaitSeconds = 3.0;

// A camera on the pipeline that `describe` gives, which must hold exactly one appsink. The
// pipeline is parsed at once, so that a fault in it is said at open, but started only at the
// first read: its caps cannot change while it plays, and the size is set after opening. A
// change of size stops it; the next read starts it again at the new size. With
// `fit_to_request` a converter and a scaler are put in front of the appsink, so that any
// pipeline delivers BGR frames at the size asked for. nullptr, said in one line, when the
// pipeline does not parse or has no single appsink.
std::unique_ptr<Camera> open_pipeline_camera(PipelineText describe, bool fit_to_request);

// The name libcamera gives its camera `index` (0: the first it lists). false, said in one
// line, when GStreamer's libcamera plugin is missing or there is no such camera.
bool libcamera_camera_name(int index, std::string &name);

}  // namespace camera_source

#endif  // BOTCORE_PIPELINE_CAMERA_H

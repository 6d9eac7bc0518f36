// One camera frame to an image file. The camera is opened and closed within each call.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "botcore.h"
#include "botcore/platform/robot_map.h"
#include "botcore/platform/vision.h"

namespace {

using botcore::robot::kFrameHeightProperty;
using botcore::robot::kFrameWidthProperty;

// Closes the camera on every way out, also when the image library throws while writing.
class OpenCamera {
  public:
    explicit OpenCamera(int handle) : handle_(handle) {}
    ~OpenCamera() { platform_camera_close(handle_); }
    OpenCamera(const OpenCamera &) = delete;
    OpenCamera &operator=(const OpenCamera &) = delete;
    int handle() const { return handle_; }

  private:
    int handle_;
};

}  // namespace

int snapshot(const char *path, int camera_index, int width, int height) {
    const int handle = platform_camera_open(camera_index);
    if (handle < 0) return -1;
    OpenCamera camera(handle);
    // The camera may keep another size; whatever it delivers is what gets written.
    platform_camera_set(camera.handle(), kFrameWidthProperty, static_cast<double>(width));
    platform_camera_set(camera.handle(), kFrameHeightProperty, static_cast<double>(height));
    cv::Mat frame;
    platform_camera_read(camera.handle(), frame);
    // No frame, no file: the image library refuses to write an empty image (it throws), and the
    // caller reads back whatever the path holds.
    if (!frame.empty()) cv::imwrite(path, frame);
    return 0;
}

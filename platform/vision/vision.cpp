// The camera and window calls of the platform layer, each handed to the backend in force.
#include "botcore/platform/vision.h"

#include "botcore/platform/backend.h"
#include "botcore/platform/backends.h"
#include "botcore/vision/camera_windows.h"

namespace {

// The backend for a camera or window call. The first such call hands the Linux backend its
// camera and windows, which are this library's: only a program that makes these calls links
// OpenCV for them.
botcore::Backend &backend() {
    static const bool attached = [] {
        botcore::attach_linux_camera_windows(botcore::make_linux_camera_windows);
        return true;
    }();
    (void)attached;
    return botcore::current_backend();
}

}  // namespace

int platform_camera_open(int index) {
    return backend().camera_open(index);
}

void platform_camera_set(int handle, int property, double value) {
    backend().camera_set(handle, property, value);
}

bool platform_camera_read(int handle, cv::Mat &frame) {
    if (backend().camera_read(handle, frame) && !frame.empty()) return true;
    frame.release();
    return false;
}

void platform_camera_close(int handle) {
    backend().camera_close(handle);
}

void platform_show(const char *title, const cv::Mat &image) {
    backend().window_show(title, image);
}

int platform_wait_key(int delay_ms) {
    return backend().window_wait_key(delay_ms);
}

bool platform_headless() {
    return backend().headless();
}

// The camera and window side of OpenCV, loaded on demand (see highgui_module.h).
#include "botcore/vision/highgui_module.h"

#include <opencv2/highgui.hpp>

#include "botcore/vision/camera_source.h"

namespace {

using camera_source::Camera;

// The camera that BOTCORE_CAMERA says the index opens (camera_source.h).
void *camera_open(int index) {
    return camera_source::open_camera(index).release();
}

void camera_set(void *camera, int property, double value) {
    static_cast<Camera *>(camera)->set(property, value);
}

bool camera_read(void *camera, cv::Mat *frame) {
    return static_cast<Camera *>(camera)->read(*frame);
}

void camera_close(void *camera) {
    delete static_cast<Camera *>(camera);
}

void show(const char *title, const cv::Mat *image) {
    cv::imshow(title, *image);
}

int wait_key(int delay_ms) {
    return cv::waitKey(delay_ms);
}

const HighguiModule module = {kHighguiModuleVersion, camera_open, camera_set, camera_read,
                              camera_close,          show,        wait_key};

}  // namespace

extern "C" __attribute__((visibility("default"))) const HighguiModule *botcore_highgui_module() {
    return &module;
}

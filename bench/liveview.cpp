// liveview: shows the live picture of one camera in the window "win", so that an operator can
// check a camera and find its index. OpenCV, the platform layer's choice of camera source
// (BOTCORE_CAMERA, camera_source.h) and its windows (a screen's, or the web page of
// BOTCORE_WINDOWS=web) alone; runs until it is killed.
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <opencv2/core.hpp>
#include <thread>

#include "botcore/platform/vision.h"
#include "botcore/vision/camera_source.h"

namespace {

constexpr int kFrameWaitMs = 100;

}  // namespace

int main() {
    // Each line reaches a pipe as soon as it is printed, also when the program is killed.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    int device = 0;
    puts("device number? [ 0 to 3 ]");
    char line[256];
    if (fgets(line, sizeof line, stdin) != nullptr) {
        // "%d" is undefined for a number beyond int; such a number names no camera.
        char *end = nullptr;
        errno = 0;
        long parsed = strtol(line, &end, 10);
        if (end != line) {
            if (errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) return -1;
            device = static_cast<int>(parsed);
        }
    }

    std::unique_ptr<camera_source::Camera> camera = camera_source::open_camera(device);
    if (camera == nullptr) return -1;
    camera->set(camera_source::kFrameWidth, 640.0);
    camera->set(camera_source::kFrameHeight, 480.0);

    cv::Mat image;
    bool window_shown = false;
    for (;;) {
        // A read that delivers nothing (a camera unplugged) leaves no image to show: the window
        // would refuse it and end the program, so the next read is tried after the wait.
        if (camera->read(image) && !image.empty()) {
            platform_show("win", image);
            window_shown = true;
        }
        if (window_shown && !platform_headless()) {
            platform_wait_key(kFrameWaitMs);
        } else {
            // Without a window the key wait returns at once.
            std::this_thread::sleep_for(std::chrono::milliseconds(kFrameWaitMs));
        }
    }
}

// The calls of the camera-and-window module (libbotcore_highgui.so), which alone links OpenCV's
// videoio and highgui, and GStreamer. Loading those pulls in Qt, GStreamer and FFmpeg, about 150
// shared libraries and a tenth of a second at start-up, so the platform layer opens the module with
// dlopen only when a real camera or a window is first used.
#ifndef BOTCORE_HIGHGUI_MODULE_H
#define BOTCORE_HIGHGUI_MODULE_H

#include <opencv2/core.hpp>

// Raised whenever the table below changes shape, so that a stale module left beside a newer
// program is refused instead of called through the wrong pointers.
constexpr int kHighguiModuleVersion = 1;

struct HighguiModule {
    int version;
    // The camera that BOTCORE_CAMERA says the index opens, or nullptr when it does not open.
    // Its frame size is set after opening; a pipeline camera starts at the first read.
    void *(*camera_open)(int index);
    void (*camera_set)(void *camera, int property, double value);
    bool (*camera_read)(void *camera, cv::Mat *frame);
    void (*camera_close)(void *camera);
    void (*show)(const char *title, const cv::Mat *image);
    int (*wait_key)(int delay_ms);
};

// The one symbol the module exports.
constexpr const char *kHighguiModuleEntry = "botcore_highgui_module";
extern "C" const HighguiModule *botcore_highgui_module();

#endif  // BOTCORE_HIGHGUI_MODULE_H

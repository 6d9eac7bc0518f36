// The camera and the image windows, for the vision modules: each call is handed to the backend
// in force (botcore/backend.h).
//
// On the robot (the Linux backend) a camera is OpenCV's video capture or a GStreamer pipeline and
// a window a highgui window. Settings:
//   BOTCORE_CAMERA=SOURCE      what a camera index opens: v4l2, libcamera, gst:PIPELINE or a
//                              device path (platform/vision/camera_source.h);
//   BOTCORE_CAMERA_IMAGE=PATH  every camera index opens a camera that delivers that picture;
//   BOTCORE_HEADLESS=1         no window is shown and every key wait returns at once (also chosen
//                              by itself, with a line on standard error, when there is no display).
// On the simulated robot the camera renders the view from the robot's true pose.
#ifndef BOTCORE_VISION_H
#define BOTCORE_VISION_H

#include <opencv2/core.hpp>

// A handle, or -1 when no camera can be opened at that index.
int platform_camera_open(int index);
// Sets a capture property (3 frame width, 4 frame height: OpenCV's numbering). The camera may
// keep another value; the result says nothing and is not returned.
void platform_camera_set(int handle, int property, double value);
// Reads the next frame into `frame`. false, with `frame` left empty, when none was delivered.
bool platform_camera_read(int handle, cv::Mat &frame);
void platform_camera_close(int handle);

// Shows `image` in the window titled `title`, creating the window on first use.
void platform_show(const char *title, const cv::Mat &image);
// Waits for a key: `delay_ms` 0 or less waits without a limit. The key's code, or -1 when none
// came in time; headless, -1 at once.
int platform_wait_key(int delay_ms);
bool platform_headless();

#endif  // BOTCORE_VISION_H

// Drives the camera and window calls once and prints what they gave, for the tests that need a
// process of their own (headless mode is decided once per process).
//   vision_probe CAMERA_INDEX [show]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "botcore/platform/vision.h"

namespace {

bool mapped(const std::string &maps, const char *library) {
    return maps.find(library) != std::string::npos;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    int handle = platform_camera_open(std::atoi(argv[1]));
    printf("open %d\n", handle);
    cv::Mat frame(8, 8, CV_8UC3, cv::Scalar(0, 0, 255));
    if (handle >= 0) {
        platform_camera_set(handle, 3, 640.0);
        platform_camera_set(handle, 4, 480.0);
        cv::Mat read;
        bool delivered = platform_camera_read(handle, read);
        printf("read %d %dx%d %d\n", delivered ? 1 : 0, read.cols, read.rows, read.channels());
        if (delivered) frame = read;
        platform_camera_close(handle);
    }
    if (argc > 2 && std::string(argv[2]) == "show") {
        platform_show("probe", frame);
        printf("key %d\n", platform_wait_key(0));
        printf("headless %d\n", platform_headless() ? 1 : 0);
    }
    std::ifstream maps_file("/proc/self/maps");
    std::string maps((std::istreambuf_iterator<char>(maps_file)), std::istreambuf_iterator<char>());
    printf("videoio %d\n", mapped(maps, "libopencv_videoio") ? 1 : 0);
    printf("highgui %d\n", mapped(maps, "libopencv_highgui") ? 1 : 0);
    return 0;
}

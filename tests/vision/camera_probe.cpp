// The libcamera side of the camera sources, in a process of its own: loading GStreamer's
// libcamera plugin starts libcamera's tracing threads, which the leak checker's stop of the
// process at its end does not always survive, so the tests run this without leak checking.
//   camera_probe parse NAME   prints the camera name libcamerasrc gets from the pipeline built
//                             for NAME at 640 x 480
//   camera_probe open INDEX   opens camera INDEX as libcamera's and prints "open 1" or "open 0"
#include <gst/gst.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "botcore/vision/camera_source.h"

namespace {

int parse(const std::string &name) {
    if (!gst_init_check(nullptr, nullptr, nullptr)) return 3;
    GError *error = nullptr;
    GstElement *pipeline =
        gst_parse_launch_full(camera_source::libcamera_pipeline(name, 640, 480).c_str(), nullptr,
                              GST_PARSE_FLAG_FATAL_ERRORS, &error);
    if (pipeline == nullptr || error != nullptr) {
        printf("error %s\n", error != nullptr ? error->message : "no pipeline");
        return 1;
    }
    GstIterator *sources =
        gst_bin_iterate_all_by_element_factory_name(GST_BIN(pipeline), "libcamerasrc");
    GValue item = G_VALUE_INIT;
    int status = 1;
    if (gst_iterator_next(sources, &item) == GST_ITERATOR_OK) {
        gchar *given = nullptr;
        g_object_get(g_value_get_object(&item), "camera-name", &given, nullptr);
        printf("camera-name %s\n", given != nullptr ? given : "(none)");
        g_free(given);
        g_value_unset(&item);
        status = 0;
    }
    gst_iterator_free(sources);
    gst_object_unref(pipeline);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    const std::string mode = argv[1];
    if (mode == "parse") return parse(argv[2]);
    if (mode == "open") {
        const auto camera = camera_source::open_camera(
            camera_source::CameraSetting{camera_source::CameraSetting::Kind::Libcamera, ""},
            std::atoi(argv[2]));
        printf("open %d\n", camera != nullptr ? 1 : 0);
        return 0;
    }
    return 2;
}

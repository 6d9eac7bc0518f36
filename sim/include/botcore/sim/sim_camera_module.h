// The simulated camera's renderer (render_camera_view, sim_camera.h) as a module of its own,
// libbotcore_sim_camera.so: the simulation loads it at its first camera read, so that a
// simulated program that uses no camera loads no OpenCV.
#ifndef BOTCORE_SIM_CAMERA_MODULE_H
#define BOTCORE_SIM_CAMERA_MODULE_H

#include <cstdint>

#include "botcore/sim/scenario.h"

namespace cv {
class Mat;
}

namespace botcore::sim {

constexpr int kSimCameraModuleVersion = 1;
constexpr const char *kSimCameraModuleFile = "libbotcore_sim_camera.so";
constexpr const char *kSimCameraModuleEntry = "botcore_sim_camera_module";

struct SimCameraModule {
    int version;
    // render_camera_view into *frame.
    void (*render)(const Scenario &scenario, const Pose &pose, int width, int height,
                   uint32_t noise_seed, cv::Mat *frame);
};

}  // namespace botcore::sim

extern "C" const botcore::sim::SimCameraModule *botcore_sim_camera_module();

#endif  // BOTCORE_SIM_CAMERA_MODULE_H

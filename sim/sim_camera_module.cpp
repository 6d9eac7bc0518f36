// The simulated camera's renderer as a module (libbotcore_sim_camera.so), loaded by the
// simulation at its first camera read: the rendering needs OpenCV, which the simulator module,
// loaded into every simulated program, must not bring into those that use no vision module.
#include "botcore/sim/sim_camera_module.h"

#include <opencv2/core.hpp>

#include "botcore/sim/sim_camera.h"

namespace {

void render_into(const botcore::sim::Scenario &scenario, const botcore::sim::Pose &pose, int width,
                 int height, uint32_t noise_seed, cv::Mat *frame) {
    *frame = botcore::sim::render_camera_view(scenario, pose, width, height, noise_seed);
}

const botcore::sim::SimCameraModule module = {botcore::sim::kSimCameraModuleVersion, render_into};

}  // namespace

extern "C" __attribute__((visibility("default"))) const botcore::sim::SimCameraModule *
botcore_sim_camera_module() {
    return &module;
}

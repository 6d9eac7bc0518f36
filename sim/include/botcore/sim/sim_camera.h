// The simulated robot's camera.
#ifndef BOTCORE_SIM_CAMERA_H
#define BOTCORE_SIM_CAMERA_H

#include <cstdint>
#include <opencv2/core.hpp>

#include "botcore/sim/scenario.h"

namespace botcore::sim {

// What a camera at the centre of a robot at `pose` sees of the field of `scenario`: a BGR frame of
// `width` by `height` pixels spanning 60 degrees across, with the scenario's blur and noise (the
// noise drawn from `noise_seed`).
cv::Mat render_camera_view(const Scenario &scenario, const Pose &pose, int width, int height,
                           uint32_t noise_seed);

// Grey levels (one channel of doubles) as 8-bit pixels: each rounded to the nearest integer,
// halves to the even one, and saturated to 0..255. Rounded here rather than by convertTo, which
// rounds as the processor's conversion instruction does (halves away from zero on arm64, to even
// on amd64 and armhf), so that a frame is the same on every robot.
cv::Mat grey_levels_to_8bit(const cv::Mat &grey);

}  // namespace botcore::sim

#endif  // BOTCORE_SIM_CAMERA_H

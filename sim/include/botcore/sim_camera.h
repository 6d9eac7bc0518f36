// The simulated robot's camera.
#ifndef BOTCORE_SIM_CAMERA_H
#define BOTCORE_SIM_CAMERA_H

#include <memory>

#include "botcore/vision.h"

namespace botcore::sim {

// The camera of the simulated robot in force (BOTCORE_SIM), rendering what it sees from the
// robot's true pose; nullptr when the scenario has no camera or no simulation is running.
std::unique_ptr<CameraSource> open_sim_camera(int index);

}  // namespace botcore::sim

#endif  // BOTCORE_SIM_CAMERA_H

// The simulated robot's camera: not written yet, so the simulated robot has none.
#include "botcore/sim_camera.h"

namespace botcore::sim {

std::unique_ptr<CameraSource> open_sim_camera(int) { return nullptr; }

}  // namespace botcore::sim

// Factories of the process backends, for the platform's own use.
#ifndef BOTCORE_BACKENDS_H
#define BOTCORE_BACKENDS_H

#include <memory>

#include "botcore/backend.h"

namespace botcore {

// The Linux devices of the robot.
std::unique_ptr<Backend> make_linux_backend();

// The simulated robot described by the scenario file at `scenario_path`. A scenario that cannot
// be used is refused with one line on standard error and exit status 2, before any device call.
std::unique_ptr<Backend> make_sim_backend(const char *scenario_path);

}  // namespace botcore

#endif  // BOTCORE_BACKENDS_H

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

// `inner` wrapped in a recorder writing every call into the record at `record_path`. A record
// that cannot be written is refused with one line on standard error and exit status 2.
std::unique_ptr<Backend> make_recorder(std::unique_ptr<Backend> inner, const char *record_path);

// The run recorded at `record_path`, played back in place of the hardware. A record that cannot
// be used is refused with one line on standard error and exit status 2, before any device call.
std::unique_ptr<Backend> make_replay_backend(const char *record_path);

}  // namespace botcore

#endif  // BOTCORE_BACKENDS_H

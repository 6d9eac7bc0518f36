// A backend delivered as a shared object and loaded on demand: the simulated robot
// (libbotcore_sim.so), which alone carries the simulator, its scenario parser and the JSON
// library, so that no robot program does.
#ifndef BOTCORE_BACKEND_MODULE_H
#define BOTCORE_BACKEND_MODULE_H

#include <string>

#include "botcore/platform/backend.h"

namespace botcore {

struct BackendModule {
    int version;  // kBackendInterfaceVersion of the build that made the module
    // The backend for `config` (the simulator: a scenario file's path). `host` is the machine's
    // own backend, whose windows a backend without a display of its own shows its images in; it
    // outlives the backend made. nullptr, with the one line that says why in *error, when
    // `config` cannot be used. The caller owns the result.
    Backend *(*make)(const char *config, Backend *host, std::string *error);
};

constexpr const char *kSimModuleFile = "libbotcore_sim.so";
// The one symbol a backend module exports.
constexpr const char *kBackendModuleEntry = "botcore_backend_module";

}  // namespace botcore

extern "C" const botcore::BackendModule *botcore_backend_module();

#endif  // BOTCORE_BACKEND_MODULE_H

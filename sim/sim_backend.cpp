// The simulated robot as the process backend: not written yet.
#include <cstdio>
#include <cstdlib>

#include "botcore/backends.h"

namespace botcore {

std::unique_ptr<Backend> make_sim_backend(const char *scenario_path) {
    std::fprintf(stderr, "%s: the simulated robot is not part of this build\n", scenario_path);
    std::exit(2);
}

}  // namespace botcore

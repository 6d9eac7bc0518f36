// The simulated robot as the process backend (BOTCORE_SIM=SCENARIO.json).
//
// Made while the program loads, before main: so it reaches no other file's statics, and it writes
// nothing to standard output.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "botcore/backends.h"
#include "botcore/scenario.h"
#include "botcore/simulation.h"

namespace botcore {

std::unique_ptr<Backend> make_sim_backend(const char *scenario_path) {
    sim::Scenario scenario;
    std::string error;
    if (!sim::load_scenario(scenario_path, &scenario, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(2);
    }
    auto simulation = std::make_unique<sim::Simulation>(scenario, &error);
    if (!error.empty()) {
        std::fprintf(stderr, "%s: %s\n", sim::printable_text(scenario_path).c_str(), error.c_str());
        std::exit(2);
    }
    return simulation;
}

}  // namespace botcore

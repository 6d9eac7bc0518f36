// The simulated robot as a backend module (libbotcore_sim.so), loaded by the platform layer when
// BOTCORE_SIM names a scenario file.
#include <memory>
#include <string>

#include "botcore/platform/backend_module.h"
#include "botcore/sim/scenario.h"
#include "botcore/sim/simulation.h"

namespace {

botcore::Backend *make_simulation(const char *scenario_path, botcore::Backend *host,
                                  std::string *error) {
    botcore::sim::Scenario scenario;
    if (!botcore::sim::load_scenario(scenario_path, &scenario, error)) return nullptr;
    std::string log_error;
    auto simulation = std::make_unique<botcore::sim::Simulation>(scenario, &log_error, host);
    if (!log_error.empty()) {
        *error = botcore::sim::printable_text(scenario_path) + ": " + log_error;
        return nullptr;
    }
    return simulation.release();
}

const botcore::BackendModule module = {botcore::kBackendInterfaceVersion, make_simulation};

}  // namespace

extern "C" __attribute__((visibility("default"))) const botcore::BackendModule *
botcore_backend_module() {
    return &module;
}

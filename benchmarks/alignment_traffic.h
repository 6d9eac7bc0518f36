// The workload that the simulator and record benchmarks both drive, written once so that their
// figures stay comparable: the alignment's kind of traffic on the simulated robot, back and
// forth in 20 cm runs, each followed by the alignment's wait (a poll every 1 ms, each with its
// 50 ms reply wait) and a reading of both rangers.
#ifndef BOTCORE_BENCHMARKS_ALIGNMENT_TRAFFIC_H
#define BOTCORE_BENCHMARKS_ALIGNMENT_TRAFFIC_H

#include <benchmark/benchmark.h>

#include <cstdint>

#include "botcore.h"
#include "botcore/platform/platform.h"
#include "botcore/sim/simulation.h"

namespace alignment_traffic {

// The simulated robot it runs on: in the open, rangers with half a centimetre of noise.
inline botcore::sim::Scenario scenario() {
    botcore::sim::Scenario scenario;
    scenario.robot = {200, 200, 90};
    scenario.rangers.noise_cm = 0.5;
    return scenario;
}

// The traffic on the backend in use, whose controller and rangers are open. Each stretch goes
// on from where the last left the robot, the next run the other way.
class Traffic {
  public:
    // Runs until `seconds` of virtual time have passed, finishing the run under way then.
    void run_for(uint64_t seconds) {
        const uint64_t start = platform_now_us();
        while (platform_now_us() - start < seconds * 1000000u) {
            request_set_runmode(RUN_STRAIGHT, 15, 20 * direction_);
            direction_ = -direction_;
            run_state_t mode = RUN_STRAIGHT;
            int a = 0;
            int b = 0;
            do {
                platform_usleep(1000);
                request_get_runmode(&mode, &a, &b);
            } while (mode != RUN_STOP);
            benchmark::DoNotOptimize(uss_get_l() + uss_get_r());
        }
    }

  private:
    int direction_ = 1;
};

}  // namespace alignment_traffic

#endif  // BOTCORE_BENCHMARKS_ALIGNMENT_TRAFFIC_H

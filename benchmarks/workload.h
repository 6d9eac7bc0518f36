// The workload that the simulator and record benchmarks both drive, written once so that their
// figures stay comparable: the alignment's kind of traffic on the simulated robot, back and
// forth in 20 cm runs, each followed by the alignment's wait (a poll every 1 ms, each with its
// 50 ms reply wait) and a reading of both rangers; and whole program runs, started alike.
#ifndef BOTCORE_BENCHMARKS_WORKLOAD_H
#define BOTCORE_BENCHMARKS_WORKLOAD_H

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <string>
#include <vector>

#include "botcore.h"
#include "botcore/platform/platform.h"
#include "botcore/sim/simulation.h"

extern "C" char **environ;

namespace workload {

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

// Runs `program` in `dir` with `input` on standard input, its standard output thrown away, and
// the environment without this process's BOTCORE_* settings but with `env` added; false when it
// cannot be started or does not end with status 0.
inline bool run_program(const std::string &program, const std::string &dir,
                        const std::string &input, const std::vector<std::string> &env) {
    std::vector<std::string> strings;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string s = *entry;
        if (s.rfind("BOTCORE_", 0) == 0) continue;
        strings.push_back(s);
    }
    for (const std::string &e : env) strings.push_back(e);
    std::vector<char *> envp;
    for (std::string &s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace workload

#endif  // BOTCORE_BENCHMARKS_WORKLOAD_H

// How fast the simulated robot runs: simulated seconds per wall second over a long stretch of the
// alignment's kind of traffic, and the wall time of whole alignread runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "alignment_traffic.h"
#include "botcore.h"
#include "botcore/platform/backend.h"
#include "botcore/platform/platform.h"
#include "botcore/sim/simulation.h"

extern "C" char **environ;

namespace {

// A minute of virtual time of the alignment's traffic per iteration, on one simulated robot.
void BM_SimulatedSecondsPerWallSecond(benchmark::State &state) {
    botcore::sim::Simulation simulation(alignment_traffic::scenario());
    botcore::ScopedBackend use(simulation);
    arduino_open();
    uss_open_l();
    uss_open_r();
    alignment_traffic::Traffic traffic;
    double simulated_s = 0;
    for (auto _ : state) {
        const uint64_t start = platform_now_us();
        traffic.run_for(60);
        simulated_s += static_cast<double>(platform_now_us() - start) / 1e6;
    }
    state.counters["simulated_s_per_wall_s"] =
        benchmark::Counter(simulated_s, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimulatedSecondsPerWallSecond)->Unit(benchmark::kMillisecond);

// A whole alignread run as a process, headless, in a scratch directory.
void run_alignread(benchmark::State &state, const char *scenario_json) {
    char dir_template[] = "/tmp/sim_benchmark.XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string scenario = dir + "/scenario.json";
    const std::string input = dir + "/input";
    mkdir((dir + "/img").c_str(), 0755);
    if (FILE *f = std::fopen(scenario.c_str(), "w")) {
        std::fputs(scenario_json, f);
        std::fclose(f);
    }
    if (FILE *f = std::fopen(input.c_str(), "w")) {
        std::fputs("50\n", f);
        std::fclose(f);
    }
    setenv("BOTCORE_SIM", scenario.c_str(), 1);
    setenv("BOTCORE_HEADLESS", "1", 1);
    const std::string program = BOTCORE_BIN_DIR "/alignread";
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) {
            state.SkipWithError("alignread cannot be started");
            break;
        }
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("alignread failed");
            break;
        }
    }
    unsetenv("BOTCORE_SIM");
    std::filesystem::remove_all(dir);
}

void BM_AlignreadDefaultRun(benchmark::State &state) {
    run_alignread(state, R"({"robot": {"x": 190, "y": 280, "heading": 78},
                             "sign": {"at": 205, "digits": "7"}})");
}
BENCHMARK(BM_AlignreadDefaultRun)->Unit(benchmark::kMillisecond);

// Sixteen cycles that cannot succeed: the robot hears no wall, searches forward into it.
void BM_AlignreadSixteenCycles(benchmark::State &state) {
    run_alignread(state, R"({"robot": {"x": 200, "y": 150, "heading": 90},
                             "rangers": {"dropout": 1}})");
}
BENCHMARK(BM_AlignreadSixteenCycles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

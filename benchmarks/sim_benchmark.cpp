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

#include "botcore.h"
#include "botcore/platform/backend.h"
#include "botcore/platform/platform.h"
#include "botcore/sim/simulation.h"

extern "C" char **environ;

namespace {

// A minute of virtual time per iteration: back and forth in 20 cm runs, each followed by the
// alignment's wait (a poll every 1 ms, each with its 50 ms reply wait) and a reading of both
// rangers.
void BM_SimulatedSecondsPerWallSecond(benchmark::State &state) {
    botcore::sim::Scenario scenario;
    scenario.robot = {200, 200, 90};
    scenario.rangers.noise_cm = 0.5;
    botcore::sim::Simulation simulation(scenario);
    botcore::ScopedBackend use(simulation);
    arduino_open();
    uss_open_l();
    uss_open_r();
    double simulated_s = 0;
    int direction = 1;
    for (auto _ : state) {
        const uint64_t start = platform_now_us();
        while (platform_now_us() - start < 60000000) {
            request_set_runmode(RUN_STRAIGHT, 15, 20 * direction);
            direction = -direction;
            run_state_t mode = RUN_STRAIGHT;
            int a = 0;
            int b = 0;
            do {
                platform_usleep(1000);
                request_get_runmode(&mode, &a, &b);
            } while (mode != RUN_STOP);
            benchmark::DoNotOptimize(uss_get_l() + uss_get_r());
        }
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

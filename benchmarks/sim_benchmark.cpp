// How fast the simulated robot runs: simulated seconds per wall second over a long stretch of the
// alignment's kind of traffic, and the wall time of whole alignread runs.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "botcore.h"
#include "botcore/platform/backend.h"
#include "botcore/platform/platform.h"
#include "botcore/sim/simulation.h"
#include "workload.h"

namespace {

// A minute of virtual time of the alignment's traffic per iteration, on one simulated robot.
void BM_SimulatedSecondsPerWallSecond(benchmark::State &state) {
    botcore::sim::Simulation simulation(workload::scenario());
    botcore::ScopedBackend use(simulation);
    arduino_open();
    uss_open_l();
    uss_open_r();
    workload::Traffic traffic;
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
    const std::string program = BOTCORE_BIN_DIR "/alignread";
    const std::vector<std::string> env = {"BOTCORE_SIM=" + scenario, "BOTCORE_HEADLESS=1"};
    for (auto _ : state) {
        if (!workload::run_program(program, dir, input, env)) {
            state.SkipWithError("alignread could not be started or failed");
            break;
        }
    }
    std::filesystem::remove_all(dir);
}

void BM_AlignreadDefaultRun(benchmark::State &state) {
    run_alignread(state, R"({"robot": {"x": 190, "y": 280, "heading": 78},
                             "sign": {"at": 205, "digits": "7"}})");
}
BENCHMARK(BM_AlignreadDefaultRun)->Unit(benchmark::kMillisecond);

// The same run with its event log, and with the log and the run picture: the picture's cost is
// the difference between these two.
void BM_AlignreadDefaultRunWithLog(benchmark::State &state) {
    run_alignread(state, R"({"robot": {"x": 190, "y": 280, "heading": 78},
                             "sign": {"at": 205, "digits": "7"}, "log": "run.jsonl"})");
}
BENCHMARK(BM_AlignreadDefaultRunWithLog)->Unit(benchmark::kMillisecond);

void BM_AlignreadDefaultRunWithPicture(benchmark::State &state) {
    run_alignread(state, R"({"robot": {"x": 190, "y": 280, "heading": 78},
                             "sign": {"at": 205, "digits": "7"}, "log": "run.jsonl",
                             "picture": "run.png"})");
}
BENCHMARK(BM_AlignreadDefaultRunWithPicture)->Unit(benchmark::kMillisecond);

// Sixteen cycles that cannot succeed: the robot hears no wall, searches forward into it.
void BM_AlignreadSixteenCycles(benchmark::State &state) {
    run_alignread(state, R"({"robot": {"x": 200, "y": 150, "heading": 90},
                             "rangers": {"dropout": 1}})");
}
BENCHMARK(BM_AlignreadSixteenCycles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// A thousand alignread runs on the simulated robot: in alignmap's fork servers (one loaded
// process per core, a forked child per run) beside the same thousand runs as processes of their
// own, as many at a time as this process has cores. Run it under `taskset -c 0,1` for two cores.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

extern "C" char **environ;

namespace {

// The grid: ten headings, ten distances, ten seeds on the default scenario (its log and
// picture left out, as a sweep does).
constexpr int kHeadings = 10, kDistances = 10, kSeeds = 10;
int heading(int i) {
    return 60 + 6 * i;
}
int distance(int i) {
    return 30 + 10 * i;
}

int cores() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// In memory where there is /dev/shm, as alignmap keeps its runs' folders: both sides then write
// their runs' files to the same kind of file system.
std::string scratch() {
    std::string pattern = access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
    pattern += "/sweep_benchmark.XXXXXX";
    return mkdtemp(pattern.data());
}

// CPU seconds (user and system) of the children waited for so far: with the wall time, what a
// loaded machine does not hide.
double children_cpu_s() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

pid_t spawn(const std::vector<std::string> &args, const std::string &input,
            const std::string &dir) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<char *> argv;
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void BM_ThousandRunsInForkServers(benchmark::State &state) {
    const std::string dir = scratch();
    const std::string out = dir + "/sweep.jsonl";
    const std::vector<std::string> args = {
        BOTCORE_BIN_DIR "/alignmap",
        "--scenario",
        BOTCORE_SOURCE_DIR "/scenarios/default.json",
        "--vary",
        "robot.heading=" + std::to_string(heading(0)) + ":" +
            std::to_string(heading(kHeadings - 1)) + ":6",
        "--dist",
        std::to_string(distance(0)) + ":" + std::to_string(distance(kDistances - 1)) + ":10",
        "--seeds",
        std::to_string(kSeeds),
        "-o",
        out};
    const double cpu_before = children_cpu_s();
    for (auto _ : state) {
        std::filesystem::remove(out);
        const pid_t pid = spawn(args, "/dev/null", dir);
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            state.SkipWithError("alignmap failed");
            break;
        }
    }
    std::ifstream lines(out);
    int runs = -1;  // the header
    for (std::string line; std::getline(lines, line);) ++runs;
    if (runs != kHeadings * kDistances * kSeeds) state.SkipWithError("not every run has its line");
    state.counters["runs"] = runs;
    state.counters["cores"] = cores();
    state.counters["cpu_ms_per_run"] =
        (children_cpu_s() - cpu_before) * 1000 / (static_cast<double>(state.iterations()) * runs);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ThousandRunsInForkServers)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

void BM_ThousandRunsAsProcesses(benchmark::State &state) {
    const std::string dir = scratch();
    nlohmann::ordered_json base;
    std::ifstream(BOTCORE_SOURCE_DIR "/scenarios/default.json") >> base;
    base.erase("log");
    base.erase("picture");
    // Every run in a folder of its own with its scenario, its typed line and img/.
    std::vector<std::string> folders;
    for (int h = 0; h < kHeadings; ++h) {
        for (int d = 0; d < kDistances; ++d) {
            for (int s = 1; s <= kSeeds; ++s) {
                const std::string folder = dir + "/run-" + std::to_string(folders.size());
                std::filesystem::create_directories(folder + "/img");
                nlohmann::ordered_json scenario = base;
                scenario["robot"]["heading"] = heading(h);
                scenario["seed"] = s;
                std::ofstream(folder + "/scenario.json") << scenario.dump();
                std::ofstream(folder + "/input") << distance(d) << "\n";
                folders.push_back(folder);
            }
        }
    }
    setenv("BOTCORE_HEADLESS", "1", 1);
    const int jobs = cores();
    bool failed = false;
    const double cpu_before = children_cpu_s();
    for (auto _ : state) {
        size_t next = 0;
        int running = 0;
        while ((next < folders.size() || running > 0) && !failed) {
            while (running < jobs && next < folders.size()) {
                const std::string &folder = folders[next++];
                setenv("BOTCORE_SIM", (folder + "/scenario.json").c_str(), 1);
                if (spawn({BOTCORE_BIN_DIR "/alignread"}, folder + "/input", folder) < 0) {
                    failed = true;
                    break;
                }
                ++running;
            }
            int status = 0;
            if (running > 0 && waitpid(-1, &status, 0) > 0) {
                --running;
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = true;
            }
        }
        while (running > 0 && waitpid(-1, nullptr, 0) > 0) --running;
    }
    unsetenv("BOTCORE_SIM");
    if (failed) state.SkipWithError("an alignread run failed");
    state.counters["runs"] = static_cast<double>(folders.size());
    state.counters["cores"] = jobs;
    state.counters["cpu_ms_per_run"] = (children_cpu_s() - cpu_before) * 1000 /
                                       (static_cast<double>(state.iterations()) * folders.size());
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ThousandRunsAsProcesses)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

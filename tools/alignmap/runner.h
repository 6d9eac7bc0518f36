// The fork server: everything is loaded once in this process (the library, OpenCV and its
// codecs, the simulator and its camera module), then each run is a child forked from it that
// runs alignread's body on a simulation of its own and ends. A child starts with a fresh copy of
// every module's globals, its own working directory, standard streams and process group, so
// that it prints, writes and ends exactly as the program run alone does; whatever it does (a
// crash, an exit deep in the library, a hang, the Ctrl-C of stop_at) ends only the child.
#ifndef BOTCORE_ALIGNMAP_RUNNER_H
#define BOTCORE_ALIGNMAP_RUNNER_H

#include <signal.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "grid.h"

namespace alignmap {

// What one run did, as the parent saw it.
struct RunResult {
    uint64_t index = 0;
    std::string out;  // its standard output: alignread's transcript
    std::string err;  // its standard error
    int wait_status = 0;
    bool wall_timeout = false;  // killed at the wall-time bound
    // From the child itself: how it ended ("ended", "stopped", "sim_timeout"; empty when it
    // could not say, having crashed or been killed), the simulated time and the true pose then.
    std::string reason;
    double sim_s = 0;
    double x = 0, y = 0, heading = 0;
    double wall_s = 0;
};

struct RunnerOptions {
    int jobs = 1;
    double max_wall_s = 30;
    // Each run's working directory (scenario.json, stdout.txt, stderr.txt, img/, the log and
    // picture its scenario names) is kept as DIR/run-INDEX; empty: made in a scratch folder and
    // removed after the run.
    std::string keep_dir;
    bool keep_log = false;  // the runs write the log and picture the base scenario names
};

class Runner {
  public:
    Runner(const Grid &grid, RunnerOptions options);
    ~Runner();
    Runner(const Runner &) = delete;
    Runner &operator=(const Runner &) = delete;

    // Loads what every run needs before the first fork. false with one line in *error when it
    // cannot (the scratch folder, the camera module).
    bool prepare(std::string *error);

    // Runs `todo` (run indices) on `jobs` fork servers, each a copy of this process that forks
    // a child per run, so that the forks too are spread over the cores. Each run's line, made
    // by `line_of` in its server, is handed to `done` here in the order the runs end. Returns 0
    // when all ran, or the signal (SIGINT, SIGTERM, SIGHUP) that stopped the sweep: the runs in
    // progress then are ended and not handed on.
    int run(const std::vector<uint64_t> &todo,
            const std::function<std::string(const RunResult &)> &line_of,
            const std::function<void(const std::string &)> &done);

  private:
    RunResult run_one(uint64_t index, const sigset_t &child_mask, int out_fd, int err_fd,
                      int result_fd);
    [[noreturn]] void serve(int commands, int results, const sigset_t &child_mask,
                            const std::function<std::string(const RunResult &)> &line_of);

    const Grid &grid_;
    RunnerOptions options_;
    std::string scratch_;
};

// All of `text` to `fd`, going on after a write cut short or interrupted; false on a failure.
bool write_all(int fd, const std::string &text);

}  // namespace alignmap

#endif  // BOTCORE_ALIGNMAP_RUNNER_H

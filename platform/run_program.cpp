#include "botcore/platform/run_program.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char **environ;

namespace botcore {

ProgramRun run_program(const std::vector<std::string> &argv, int timeout_ms,
                       bool output_to_stderr) {
    ProgramRun run;
    if (argv.empty()) {
        run.start_error = EINVAL;
        return run;
    }
    std::vector<char *> args;
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output_to_stderr) posix_spawn_file_actions_adddup2(&actions, 2, 1);
    pid_t pid = -1;
    run.start_error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (run.start_error != 0) return run;
    run.started = true;

    // Polled, not waited on: a blocking wait could not give up at the bound. A few milliseconds
    // between looks cost nothing beside the programs run this way (a picture drawn, a copy).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            run.status = status;
            return run;
        }
        if (ended < 0 && errno != EINTR) return run;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.timed_out = true;
    return run;
}

}  // namespace botcore

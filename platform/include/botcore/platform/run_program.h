// Starting a helper program and waiting for it, with a time bound.
#ifndef BOTCORE_RUN_PROGRAM_H
#define BOTCORE_RUN_PROGRAM_H

#include <string>
#include <vector>

namespace botcore {

struct ProgramRun {
    bool started = false;    // false: it could not be started (start_error says why)
    int start_error = 0;     // an errno value
    bool timed_out = false;  // it ran past the bound and was killed
    int status = -1;         // its wait status, when it ended by itself
};

// Runs `argv` (argv[0] a path; no shell, no search) with this process's environment and waits
// at most `timeout_ms` for it to end, then kills it. With `output_to_stderr` its standard output
// goes to this process's standard error, so that a program's own transcript stays its own.
ProgramRun run_program(const std::vector<std::string> &argv, int timeout_ms, bool output_to_stderr);

}  // namespace botcore

#endif  // BOTCORE_RUN_PROGRAM_H

// Starting a helper program with a time bound.
#include "botcore/platform/run_program.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>

#include "process.h"

namespace {

// Runs a table of commands through run_program with the same bound and compares how each ended: by
// itself with its exit status, killed at the bound, or not started, with the errno value as the
// reason. The table holds a case that depends on the platform reporting a missing program, so that
// is asked first.
TEST(RunProgram, EndsByItselfIsKilledAtTheBoundOrDoesNotStart) {
    struct Case {
        std::vector<std::string> argv;
        bool started;
        bool timed_out;
        int exit_status;  // when it ended by itself
        int start_error;
    } cases[] = {
        {{"/bin/sh", "-c", "exit 3"}, true, false, 3, 0},
        {{"/bin/true"}, true, false, 0, 0},
        {{"/bin/sleep", "30"}, true, true, -1, 0},
        {{"/nonexistent/program"}, false, false, -1, ENOENT},
        {{}, false, false, -1, EINVAL},
    };
    const bool reports_missing = testing_support::spawn_reports_a_missing_program();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv.empty() ? "(none)" : c.argv[0]);
        if (c.start_error == ENOENT && !reports_missing) continue;  // skipped below
        const auto start = std::chrono::steady_clock::now();
        const botcore::ProgramRun run = botcore::run_program(c.argv, 300, false);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(run.started, c.started);
        EXPECT_EQ(run.timed_out, c.timed_out);
        EXPECT_EQ(run.start_error, c.start_error);
        // Only a program that ended by itself has an exit status to decode; -1 in the table marks
        // the others.
        if (c.exit_status >= 0) {
            ASSERT_TRUE(WIFEXITED(run.status));
            EXPECT_EQ(WEXITSTATUS(run.status), c.exit_status);
        }
        // A program past the bound is not waited for: well short of its 30 s.
        EXPECT_LT(seconds, 10.0);
    }
    // Skipping comes after the loop so that the remaining cases are still checked.
    if (!reports_missing) {
        GTEST_SKIP() << "qemu-user's posix_spawn reports a missing program as exit 127";
    }
}

}  // namespace

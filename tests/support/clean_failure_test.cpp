// The suites that run the programs fail cleanly when a program prints nothing: no crash of the
// test process, every test still runs, and nothing the suite started (Xvfb, the programs) is
// left running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ProcessOptions;
using testing_support::run_process;
using testing_support::TempDir;

// This process's children that still run, as the pids of /proc that name it as their parent.
std::vector<pid_t> running_children() {
    std::vector<pid_t> children;
    std::error_code ignored;
    for (const auto &entry : fs::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...; comm may hold blanks and parentheses, so read after the last.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        if (sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) == 2 &&
            parent == getpid() && state != 'Z')
            children.push_back(std::stoi(name));
    }
    return children;
}

// Reaps everything that was left to this process; true when nothing still runs after
// `seconds`. What still runs then is killed, so that one failure does not leak into the next.
bool nothing_left_running(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        const auto left = running_children();
        if (left.empty()) return true;
        if (std::chrono::steady_clock::now() >= deadline) {
            for (pid_t pid : left) kill(pid, SIGKILL);
            while (waitpid(-1, nullptr, 0) > 0) {
            }
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

class SilentPrograms : public testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        // What the suite under test starts and leaves behind becomes this process's child.
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 && errno == EINVAL &&
            std::getenv("BOTCORE_EMULATOR") != nullptr) {
            GTEST_SKIP() << "qemu-user lacks prctl(PR_SET_CHILD_SUBREAPER)";
        }
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        fs::create_directory(programs);
        for (const char *name : {"alignread", "digitread"}) {
            const std::string path = programs + "/" + name;
            std::ofstream(path) << "#!/bin/sh\nexit 0\n";
            fs::permissions(path, fs::perms(0755));
        }
    }
    void TearDown() override { prctl(PR_SET_CHILD_SUBREAPER, 0); }

    TempDir dir;
    std::string programs = dir.file("programs");
};

TEST_P(SilentPrograms, FailEveryTestCleanlyAndLeaveNothingRunning) {
    ProcessOptions options;
    options.env["TESTED_PROGRAMS_DIR"] = programs;
    options.env["TMPDIR"] = dir.path();
    options.timeout_s = 300;
    const auto result = run_process(std::string(BOTCORE_TEST_DIR) + "/" + GetParam(), options);
    const bool none_left = nothing_left_running(10);
    ASSERT_FALSE(result.timed_out);
    if (result.out.find("[  SKIPPED ]") != std::string::npos &&
        result.out.find("[  FAILED  ]") == std::string::npos)
        GTEST_SKIP() << GetParam() << " skipped its tests here";
    EXPECT_EQ(result.term_signal, 0);
    EXPECT_EQ(result.exit_status, 1) << "the tests fail, and say so by their status";
    // gtest prints its summary only when every test has run.
    EXPECT_NE(result.out.find(" ran."), std::string::npos)
        << result.out.substr(0, 4000) << "\n...\n"
        << result.err.substr(0, 4000);
    EXPECT_NE(result.out.find("[  FAILED  ]"), std::string::npos)
        << "no test failed on a program that printed nothing";
    EXPECT_TRUE(none_left) << "the suite left processes running";
}

INSTANTIATE_TEST_SUITE_P(Suites, SilentPrograms,
                         testing::Values("sim_alignread_test", "vision_xvfb_test"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

}  // namespace

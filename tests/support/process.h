// Running the project's programs as processes in tests.
#ifndef BOTCORE_TESTS_PROCESS_H
#define BOTCORE_TESTS_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

struct ProcessResult {
    int exit_status = -1;  // 0..255 when the program exited, -1 otherwise
    int term_signal = 0;   // the signal that ended it, 0 when it exited
    bool timed_out = false;
    std::string out;         // standard output
    std::string err;         // standard error
    double seconds = 0;      // wall time from start to end
    double cpu_seconds = 0;  // user and system time the program used
};

struct ProcessOptions {
    std::vector<std::string> args;           // after the program itself
    std::map<std::string, std::string> env;  // set on top of this process's environment
    std::vector<std::string> unset_env;      // removed from it
    std::string input;                       // standard input; closed after it
    std::string cwd;                         // empty: this process's
    double timeout_s = 60;                   // killed (SIGKILL) after this
    // Ended with this signal after `stop_after_s` seconds instead (0: not stopped), and not
    // before it has printed `stop_after_lines` lines: a program started late on a loaded machine
    // still gets that far.
    int stop_signal = 0;
    double stop_after_s = 0;
    size_t stop_after_lines = 0;
};

// Path of one of the project's programs in the build tree (in TESTED_PROGRAMS_DIR instead when
// that is set).
std::string program_path(const std::string &name);

// The command line that starts `program`: one of ours (built for the machine this test is built
// for) goes through the emulator that BOTCORE_EMULATOR names (blank-separated words, set by CTest
// in a cross build whose programs run under qemu-user), anything else starts directly.
std::vector<std::string> command_for(const std::string &program);

// Whether posix_spawn says so when a program cannot be started. Under qemu-user it does not: the
// emulator runs the spawn's child as a fork, so the failed exec shows only as exit status 127.
bool spawn_reports_a_missing_program();

ProcessResult run_process(const std::string &program, const ProcessOptions &options = {});

// Runs `body` in a child process and gives what it returned (0 to 255); -1 when the child died
// of a signal, -2 when it was still running after `timeout_s` (it is killed then). With
// `as_ordinary_user` a child of root first becomes the user nobody: root passes permission checks
// that the robot's own user does not.
int in_child_process(const std::function<int()> &body, double timeout_s,
                     bool as_ordinary_user = false);

// Splits text into lines (without their newlines); a last line without a newline counts too.
std::vector<std::string> lines_of(const std::string &text);

// A fresh directory under the test's temporary directory, removed with the object.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The drive-controller emulator on a pseudo-terminal, started for the object's lifetime.
class ControllerEmulator {
  public:
    explicit ControllerEmulator(const std::vector<std::string> &args = {});
    ~ControllerEmulator();
    ControllerEmulator(const ControllerEmulator &) = delete;
    ControllerEmulator &operator=(const ControllerEmulator &) = delete;
    const std::string &device() const { return device_; }
    // The log lines written so far (JSON, one frame each).
    std::vector<std::string> log_lines() const;

  private:
    pid_t pid_ = -1;
    std::string device_;
    TempDir dir_;
    std::string log_path_;
};

}  // namespace testing_support

#endif  // BOTCORE_TESTS_PROCESS_H

/*
 * Runs programs and functions in child processes for tests, and gathers what they print and how
 * they end. program_path() picks the file and command_for() puts an emulator before it where
 * needed; run_process() and ControllerEmulator fork and exec the result. Argument arrays are built
 * before the fork, which leaves the child little to do before exec.
 */
#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

std::string program_path(const std::string &name) {
    // Stand-ins for the programs, for the tests that check how the suite fails when a program
    // misbehaves.
    const char *stand_ins = std::getenv("TESTED_PROGRAMS_DIR");
    if (stand_ins != nullptr && *stand_ins != '\0') return std::string(stand_ins) + "/" + name;
    return std::string(BOTCORE_BIN_DIR) + "/" + name;
}

namespace {

// The ELF header's class, byte order and machine (bytes 4, 5, 18 and 19); empty for a file that
// is no ELF file, such as a script.
std::string elf_machine(const std::string &path) {
    char header[20] = {};
    std::ifstream in(path, std::ios::binary);
    if (!in.read(header, sizeof header) || std::string(header, 4) !=
                                               "\x7f"
                                               "ELF")
        return "";
    // For a 64-bit little-endian x86-64 file these are 2, 1, 62 and 0. The list keeps the zero
    // byte, so all four take part in the comparison.
    return {header[4], header[5], header[18], header[19]};
}

}  // namespace

std::vector<std::string> command_for(const std::string &program) {
    std::vector<std::string> command;
    const char *emulator = std::getenv("BOTCORE_EMULATOR");
    // Ours are those built for the machine this test program is built for: under qemu-user,
    // /proc/self/exe is the emulated program.
    if (emulator != nullptr) {
        // Scripts have no machine and system tools may be built for the host; both run without the
        // emulator.
        const std::string machine = elf_machine(program);
        if (!machine.empty() && machine == elf_machine("/proc/self/exe")) {
            std::istringstream words(emulator);
            // Splits on blanks only, with no quoting: "qemu-aarch64 -L /sysroot" gives three words
            // before the program.
            for (std::string word; words >> word;) command.push_back(word);
        }
    }
    command.push_back(program);
    return command;
}

// A failed exec may come back as an error from posix_spawn or only as a child that exits; that
// child has to be reaped.
bool spawn_reports_a_missing_program() {
    char name[] = "/nonexistent/program";
    char *argv[] = {name, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, name, nullptr, nullptr, argv, environ) != 0) return true;
    waitpid(pid, nullptr, 0);
    return false;
}

// A newline ends a line and does not start another: "a\n" gives one line, and "a\n\nb" gives "a",
// an empty line and "b".
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Serves input and both outputs in one poll loop, since a program blocked on a full pipe that
// nobody reads would never finish. Throws when a pipe or the fork fails; a failed exec shows as
// exit status 127.
ProcessResult run_process(const std::string &program, const ProcessOptions &options) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Without O_CLOEXEC the program would inherit the write end of its own input and never see it
    // end. The copies dup2 makes do not carry the flag.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
        pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    std::map<std::string, std::string> env;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const char *eq = std::strchr(*entry, '=');
        if (eq != nullptr) env[std::string(static_cast<const char *>(*entry), eq)] = eq + 1;
    }
    // Removal comes first, so a name that is in both lists ends up set.
    for (const auto &name : options.unset_env) env.erase(name);
    for (const auto &[name, value] : options.env) env[name] = value;
    std::vector<std::string> env_strings;
    for (const auto &[name, value] : env) env_strings.push_back(name + "=" + value);
    std::vector<char *> envp;
    // The pointers go into env_strings, so they are taken only once it is complete; growing it
    // could move the text.
    for (auto &text : env_strings) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_strings = command_for(program);
    arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
    std::vector<char *> argv;
    for (auto &text : arg_strings) argv.push_back(text.data());
    argv.push_back(nullptr);

    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        // This process ignores SIGPIPE (below); the program starts with it as a shell starts it.
        signal(SIGPIPE, SIG_DFL);
        // No PATH search is made, and a relative path counts from options.cwd, as chdir has
        // already happened.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // While this process held the write ends, the reads below would never see end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);

    ProcessResult result;
    size_t written = 0;
    int in_fd = in_pipe[1];
    if (options.input.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        // A blocking write of a long input could hang here while the program waits for its output
        // to be read.
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    bool out_open = true, err_open = true, stopped = false;
    // Writing to a program that has closed its input would otherwise kill this process. The
    // setting stays in force after the return.
    signal(SIGPIPE, SIG_IGN);
    // The loop ends when both outputs are closed, not when the program exits: a descendant that
    // holds one open keeps it going until the timeout.
    while (out_open || err_open) {
        const double elapsed = since(start);
        // Both conditions must hold. With stop_after_s 1 and stop_after_lines 3, the signal goes
        // out once a second has passed and three newlines have arrived, and only once.
        if (!stopped && options.stop_signal != 0 && elapsed >= options.stop_after_s &&
            static_cast<size_t>(std::count(result.out.begin(), result.out.end(), '\n')) >=
                options.stop_after_lines) {
            kill(pid, options.stop_signal);
            stopped = true;
        }
        if (elapsed >= options.timeout_s) {
            kill(pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        // poll skips a negative descriptor and leaves its revents 0, so closed streams drop out.
        // The 20 ms limit brings the checks above round even when the program is silent.
        pollfd fds[3] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                         {err_open ? err_pipe[0] : -1, POLLIN, 0},
                         {in_fd, POLLOUT, 0}};
        poll(fds, 3, 20);
        char buffer[4096];
        if (fds[0].revents) {
            const ssize_t got = read(out_pipe[0], buffer, sizeof buffer);
            if (got > 0)
                result.out.append(buffer, got);
            else
                out_open = false;
        }
        if (fds[1].revents) {
            const ssize_t got = read(err_pipe[0], buffer, sizeof buffer);
            if (got > 0)
                result.err.append(buffer, got);
            else
                err_open = false;
        }
        if (in_fd >= 0 && fds[2].revents) {
            const ssize_t put =
                write(in_fd, options.input.data() + written, options.input.size() - written);
            if (put > 0) written += put;
            // A write may take only part: of 100000 bytes the pipe might accept 65536, and the
            // other 34464 follow as the program reads. After an error the rest is dropped.
            if (put < 0 || written == options.input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    // The outputs can close before the input is used up; closing it lets a program that still
    // reads see the end.
    if (in_fd >= 0) close(in_fd);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this child, where getrusage would add up all children reaped so
    // far.
    wait4(pid, &status, 0, &usage);
    result.seconds = since(start);
    result.cpu_seconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
                         usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
    return result;
}

// Returns the low eight bits of the body's result, -1 when a signal ended the child and -2 on
// timeout; 125 can also mean that root could not be given up.
int in_child_process(const std::function<int()> &body, double timeout_s, bool as_ordinary_user) {
    // Text still in the buffers would be copied by the fork and printed twice.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (as_ordinary_user && geteuid() == 0) {
            constexpr uid_t kNobody = 65534;
            // The user goes last: once it has changed, the process may no longer change its
            // groups.
            if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
                _exit(125);
        }
        const int result = body();
        fflush(stdout);
        fflush(stderr);
        // _exit skips the exit handlers inherited from the test program. A result of 256 becomes
        // 0, and -1 becomes 255.
        _exit(result & 0xFF);
    }
    const auto start = Clock::now();
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (since(start) >= timeout_s) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/botcore-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so `pattern` is then the real path.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // A test may have taken write permission from the directory, which would stop its content
    // being removed. Errors are dropped, as a destructor must not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

ControllerEmulator::ControllerEmulator(const std::vector<std::string> &args)
    : log_path_(dir_.file("emulator.log")) {
    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> arg_strings = command_for(program_path("controller_emulator"));
    arg_strings.insert(arg_strings.end(), {"--log", log_path_});
    arg_strings.insert(arg_strings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &text : arg_strings) argv.push_back(text.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(out_pipe[1], 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    // The first line is the terminal's path; wait for it, but not for ever.
    const auto start = Clock::now();
    char c;
    while (since(start) < 10) {
        pollfd fd{out_pipe[0], POLLIN, 0};
        if (poll(&fd, 1, 100) <= 0) continue;
        // Reading single bytes stops exactly at the newline. End of file stops it too, as when
        // exec failed, and leaves device_ empty.
        if (read(out_pipe[0], &c, 1) != 1 || c == '\n') break;
        device_ += c;
    }
    close(out_pipe[0]);
    if (device_.empty()) throw std::runtime_error("the emulator did not name its terminal");
}

ControllerEmulator::~ControllerEmulator() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Waiting makes sure the emulator is gone before its directory is removed.
        waitpid(pid_, nullptr, 0);
    }
}

// Reads the file afresh on each call, so while the emulator runs it gives the lines written so
// far.
std::vector<std::string> ControllerEmulator::log_lines() const {
    std::ifstream in(log_path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace testing_support

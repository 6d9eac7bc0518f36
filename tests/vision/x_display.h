// A virtual X display with a window manager, for tests of programs that show windows: Xvfb,
// openbox to map the windows and give them focus as on the robot's desktop, and xdotool to
// find them and press keys in them.
#ifndef BOTCORE_TESTS_X_DISPLAY_H
#define BOTCORE_TESTS_X_DISPLAY_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace x_display {

using Clock = std::chrono::steady_clock;

inline std::string find_in_path(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls `done` every 50 ms until it holds or `seconds` pass.
template <typename Condition>
bool wait_until(Condition done, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// A child process that runs beside the test; ended with the object.
class Child {
  public:
    // `keep_fd`, when not -1, stays open in the child under its own number.
    Child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
          const std::string &stdin_path, const std::string &stdout_path,
          const std::string &stderr_path, const std::string &cwd = "", int keep_fd = -1) {
        std::vector<std::string> args = argv, vars = env;
        std::vector<char *> arg_ptrs, env_ptrs;
        for (auto &a : args) arg_ptrs.push_back(a.data());
        arg_ptrs.push_back(nullptr);
        for (auto &v : vars) env_ptrs.push_back(v.data());
        env_ptrs.push_back(nullptr);
        const pid_t test = getpid();
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // Ended with the test even when the test itself ends without its destructors (a
            // crash, a kill): an X server and a window manager must not outlive it.
            if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != test) _exit(126);
            int in = open(stdin_path.c_str(), O_RDONLY);
            int out = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || err < 0) _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
            execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
            _exit(127);
        }
    }
    // SIGTERM first, so that the X server removes its lock file and socket; SIGKILL when that
    // was not enough within two seconds.
    ~Child() {
        if (pid_ <= 0 || exited_) return;
        kill(pid_, SIGTERM);
        int status;
        if (!wait_until([&] { return ended(status); }, 2)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // True once the child has ended; its exit status is then in `status`.
    bool ended(int &status) {
        if (!exited_) {
            int raw = 0;
            if (waitpid(pid_, &raw, WNOHANG) == pid_) {
                exited_ = true;
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            }
        }
        status = status_;
        return exited_;
    }

  private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
};

// Xvfb and openbox on a display of their own, for the object's lifetime; their files go to
// `dir`, which must outlive the object. `screen` is Xvfb's WIDTHxHEIGHTxDEPTH.
class Display {
  public:
    explicit Display(const std::string &dir, const std::string &screen = "1024x768x24")
        : dir_(dir), screen_(screen) {}

    // The tools missing on this machine, or "" when all are there.
    std::string missing_tools() {
        xvfb_ = find_in_path("Xvfb");
        xdotool_ = find_in_path("xdotool");
        openbox_ = find_in_path("openbox");
        xprop_ = find_in_path("xprop");
        std::string missing;
        for (const auto &[tool, path] :
             {std::pair<const char *, const std::string &>{"Xvfb", xvfb_},
              {"xdotool", xdotool_},
              {"openbox", openbox_},
              {"xprop", xprop_}}) {
            if (path.empty()) missing += std::string(missing.empty() ? "" : " ") + tool;
        }
        return missing;
    }

    // Starts the server and the window manager; "" when both run, else what went wrong.
    std::string start() {
        std::ofstream(file("no-input"));
        if (std::string fault = start_server(); !fault.empty()) return fault;
        // Xvfb names its display once it listens, but may still be setting up; under load an
        // openbox started then can fail to open the display and end at once. It is started
        // again (three tries), as one would by hand; a window manager that runs but never
        // manages the screen still fails the start.
        const auto screen_managed = [&] {
            return tool(xprop_, {"-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
                   std::string::npos;
        };
        bool managed = false;
        int status = 0;
        for (int attempt = 0; attempt < 3 && !managed; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
            wm_ = std::make_unique<Child>(
                std::vector<std::string>{openbox_, "--sm-disable"},
                std::vector<std::string>{"DISPLAY=" + name_, "HOME=" + dir_}, file("no-input"),
                file("wm.out"), file("wm.err"));
            wait_until([&] { return wm_->ended(status) || screen_managed(); }, 20);
            managed = !wm_->ended(status) && screen_managed();
            if (!managed && !wm_->ended(status)) break;  // runs, but manages nothing
        }
        if (!managed) {
            return "openbox did not start on " + name_ +
                   (wm_->ended(status) ? " (ended with status " + std::to_string(status) + ")"
                                       : " (still running)") +
                   ": " + read_file(file("wm.err")) + read_file(file("wm.out")) +
                   "; the root window: " + tool(xprop_, {"-root"});
        }
        return "";
    }

    // ":N"
    const std::string &name() const { return name_; }

    // Runs an X tool on the display; its standard output.
    std::string tool(const std::string &path, const std::vector<std::string> &args) const {
        testing_support::ProcessOptions options;
        options.args = args;
        options.env = {{"DISPLAY", name_}};
        options.timeout_s = 10;
        return testing_support::run_process(path, options).out;
    }
    std::string xdotool(const std::vector<std::string> &args) const { return tool(xdotool_, args); }

    // The id of the visible window titled exactly `title`, or "" when none shows.
    std::string visible_window(const std::string &title) const {
        auto ids = testing_support::lines_of(
            xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"}));
        return ids.empty() ? "" : ids.front();
    }

  private:
    std::string file(const std::string &name) const { return dir_ + "/" + name; }

    // Xvfb picks a free display number itself and writes it to the descriptor given.
    std::string start_server() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
        server_ = std::make_unique<Child>(
            std::vector<std::string>{xvfb_, "-displayfd", std::to_string(fds[1]), "-nolisten",
                                     "tcp", "-screen", "0", screen_},
            std::vector<std::string>{}, file("no-input"), file("xvfb.out"), file("xvfb.err"), "",
            fds[1]);
        close(fds[1]);
        std::string number;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            pollfd fd{fds[0], POLLIN, 0};
            if (poll(&fd, 1, 100) <= 0) continue;
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        close(fds[0]);
        if (number.empty()) return "Xvfb named no display: " + read_file(file("xvfb.err"));
        name_ = ":" + number;
        return "";
    }

    std::string dir_;
    std::string screen_;
    std::string xvfb_, xdotool_, openbox_, xprop_, name_;
    std::unique_ptr<Child> server_, wm_;
};

}  // namespace x_display

#endif  // BOTCORE_TESTS_X_DISPLAY_H

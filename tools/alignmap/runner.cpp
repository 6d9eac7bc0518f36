#include "runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "alignread_run.h"
#include "botcore/platform/backend.h"
#include "botcore/platform/shipped_files.h"
#include "botcore/sim/picture_module.h"
#include "botcore/sim/scenario.h"
#include "botcore/sim/sim_camera_module.h"
#include "botcore/sim/simulation.h"

namespace alignmap {
namespace {

using Clock = std::chrono::steady_clock;

// ---- in the child ------------------------------------------------------------------------------

// The child's simulation and where it reports how it ended; set once, in the child only.
botcore::sim::Simulation *child_simulation = nullptr;
int child_result_fd = -1;

// One line for the parent: how the run ended, the simulated time, the true pose.
void report(const char *reason) {
    if (child_simulation == nullptr || child_result_fd < 0) return;
    const botcore::sim::Pose pose = child_simulation->true_pose();
    char line[160];
    const int len = std::snprintf(line, sizeof line, "%s %.6f %.4f %.4f %.4f\n", reason,
                                  child_simulation->now_s(), pose.x, pose.y, pose.heading);
    if (len > 0 && write(child_result_fd, line, static_cast<size_t>(len)) < 0) {
        // The parent then records the run as one that could not say how it ended.
    }
    child_result_fd = -1;
}

// The program's exit, from main or from deep inside the library: the simulation is finished
// (its last log line and picture) as the program's own exit finishes it.
void on_exit() {
    if (child_simulation == nullptr) return;
    child_simulation->finish();
    report("ended");
}

// stop_at's Ctrl-C: the run ends by the signal as the program alone does, after saying so.
void on_interrupt(int signal) {
    report("stopped");
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// The simulation, with the bound on simulated time: a run still going past it is taken as hung
// and ended. Every other call goes through unchanged.
class Bounded : public botcore::Backend {
  public:
    Bounded(botcore::Backend &inner, uint64_t limit_us) : inner_(inner), limit_us_(limit_us) {}

    int serial_open(const char *device, int baud) override {
        return inner_.serial_open(device, baud);
    }
    void serial_close(int fd) override { inner_.serial_close(fd); }
    int serial_available(int fd) override { return inner_.serial_available(fd); }
    int serial_getchar(int fd) override {
        const int byte = inner_.serial_getchar(fd);
        check();
        return byte;
    }
    void serial_putchar(int fd, uint8_t byte) override { inner_.serial_putchar(fd, byte); }
    int i2c_setup(int address) override { return inner_.i2c_setup(address); }
    void i2c_close(int fd) override { inner_.i2c_close(fd); }
    int i2c_read_reg8(int fd, int reg) override { return inner_.i2c_read_reg8(fd, reg); }
    int i2c_write_reg8(int fd, int reg, int value) override {
        return inner_.i2c_write_reg8(fd, reg, value);
    }
    int i2c_write(int fd, int value) override { return inner_.i2c_write(fd, value); }
    int i2c_read(int fd) override { return inner_.i2c_read(fd); }
    int gpio_setup() override { return inner_.gpio_setup(); }
    void gpio_pin_mode(int pin, int mode) override { inner_.gpio_pin_mode(pin, mode); }
    void gpio_pull(int pin, int pud) override { inner_.gpio_pull(pin, pud); }
    int gpio_read(int pin) override { return inner_.gpio_read(pin); }
    int gpio_pin_status(int pin, std::string *holder) override {
        return inner_.gpio_pin_status(pin, holder);
    }
    int serial_status(int fd, std::string *why) override { return inner_.serial_status(fd, why); }
    void sleep_us(uint64_t microseconds) override {
        inner_.sleep_us(microseconds);
        check();
    }
    uint64_t now_us() override { return inner_.now_us(); }
    int camera_open(int index) override { return inner_.camera_open(index); }
    void camera_set(int handle, int property, double value) override {
        inner_.camera_set(handle, property, value);
    }
    bool camera_read(int handle, cv::Mat &frame) override {
        return inner_.camera_read(handle, frame);
    }
    void camera_close(int handle) override { inner_.camera_close(handle); }
    void window_show(const char *title, const cv::Mat &image) override {
        inner_.window_show(title, image);
    }
    int window_wait_key(int delay_ms) override { return inner_.window_wait_key(delay_ms); }
    bool headless() override { return inner_.headless(); }

  private:
    void check() {
        if (inner_.now_us() <= limit_us_) return;
        report("sim_timeout");
        _exit(124);
    }

    botcore::Backend &inner_;
    const uint64_t limit_us_;
};

bool write_file(const std::string &path, const std::string &text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = write_all(fd, text);
    close(fd);
    return ok;
}

std::string read_all(int fd) {
    std::string text;
    if (lseek(fd, 0, SEEK_SET) < 0) return text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

void remove_tree(const std::string &path) {
    if (DIR *dir = opendir(path.c_str())) {
        while (const dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string child = path + "/" + name;
            struct stat info;
            if (lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
                remove_tree(child);
            } else {
                unlink(child.c_str());
            }
        }
        closedir(dir);
    }
    rmdir(path.c_str());
}

// Where the runs' scratch folders go: the user's TMPDIR if set; otherwise memory (/dev/shm),
// since a run's img/ files live only until it has ended and are then removed. On a disk file
// system the thousands of files made, written and unlinked from every core at once queue on the
// journal: 1,000 runs on 15 cores took 1.03 s in /tmp on ext4 and 0.68 s in /dev/shm.
std::string scratch_base() {
    const char *tmp = std::getenv("TMPDIR");
    if (tmp != nullptr && *tmp != '\0') return tmp;
    struct stat info;
    if (stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode) &&
        access("/dev/shm", W_OK | X_OK) == 0) {
        return "/dev/shm";
    }
    return "/tmp";
}

// What the child runs: alignread's body on its own simulated robot, in `dir`. Never returns.
[[noreturn]] void child_main(const std::string &scenario_text, int distance, const std::string &dir,
                             bool keep, double max_sim_s, int out_fd, int err_fd, int result_fd,
                             const sigset_t &parent_mask) {
    // Its own process group: the terminal's Ctrl-C reaches the sweep, which ends its runs
    // itself, and never passes for a run's own stop_at. It dies with the sweep.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A crash is recorded by its signal; thousands of core files would only fill the disk.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE}) std::signal(signal, SIG_DFL);
    sigprocmask(SIG_SETMASK, &parent_mask, nullptr);

    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    int input[2];
    if (pipe(input) != 0) _exit(125);
    const std::string line = std::to_string(distance) + "\n";
    if (!write_all(input[1], line)) _exit(125);
    close(input[1]);
    dup2(input[0], STDIN_FILENO);
    close(input[0]);
    clearerr(stdin);

    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) _exit(125);
    if (mkdir((dir + "/img").c_str(), 0755) != 0 && errno != EEXIST) _exit(125);
    if (chdir(dir.c_str()) != 0) _exit(125);
    if (keep && !write_file("scenario.json", scenario_text)) _exit(125);

    // As the platform layer does for BOTCORE_SIM: a scenario or log that cannot be used ends
    // the program with one line and status 2.
    botcore::sim::Scenario scenario;
    std::string error;
    if (!botcore::sim::parse_scenario(scenario_text, "scenario.json", &scenario, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(2);
    }
    std::string log_error;
    child_simulation = new botcore::sim::Simulation(scenario, &log_error, nullptr);
    if (!log_error.empty()) {
        std::fprintf(stderr, "scenario.json: %s\n", log_error.c_str());
        std::exit(2);
    }
    child_result_fd = result_fd;
    static Bounded bounded(*child_simulation, static_cast<uint64_t>(max_sim_s * 1e6));
    botcore::install_backend(&bounded);
    std::atexit(on_exit);
    std::signal(SIGINT, on_interrupt);
    const int status = alignread_run();
    // What the program's return does that anyone sees: the simulation finished, the streams
    // flushed. The rest of a process's exit (every library's destructors freeing what it holds)
    // would only copy the parent's pages that its frees touch, for a process that ends now.
    on_exit();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status & 0xff);
}

}  // namespace

bool write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

Runner::Runner(const Grid &grid, RunnerOptions options) : grid_(grid), options_(options) {}

Runner::~Runner() {
    if (!scratch_.empty()) remove_tree(scratch_);
}

bool Runner::prepare(std::string *error) {
    if (options_.keep_dir.empty()) {
        std::string pattern = scratch_base() + "/alignmap.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            *error = "cannot make a scratch folder " + pattern + " (" + std::strerror(errno) + ")";
            return false;
        }
        scratch_ = pattern;
    } else if (mkdir(options_.keep_dir.c_str(), 0755) != 0 && errno != EEXIST) {
        *error =
            "--keep-runs " + options_.keep_dir + ": cannot be made (" + std::strerror(errno) + ")";
        return false;
    }
    // Loaded here once, so that each child finds them in place: the camera's renderer, and the
    // image codecs that the pipeline and the camera's capture file use.
    std::string why_not;
    if (botcore::load_module_table(botcore::module_paths(botcore::sim::kSimCameraModuleFile),
                                   botcore::sim::kSimCameraModuleEntry,
                                   botcore::sim::kSimCameraModuleVersion, &why_not) == nullptr) {
        *error =
            std::string("cannot load ") + botcore::sim::kSimCameraModuleFile + " (" + why_not + ")";
        return false;
    }
    // The run picture's module, for the runs that keep their picture (--keep-runs).
    if (options_.keep_log) {
        botcore::load_module_table(botcore::module_paths(botcore::sim::kSimPictureModuleFile),
                                   botcore::sim::kSimPictureModuleEntry,
                                   botcore::sim::kSimPictureModuleVersion, &why_not);
    }
    // A run's frames (a few hundred kB each) come from the heap rather than mappings of their
    // own: in a child that lives for one run every new mapping is faulted in page by page and
    // unmapped again when freed, where heap memory freed is taken again by the next frame.
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    // Every run already takes a core of its own: OpenCV's worker threads would only crowd them,
    // and a pool started here would not survive into a forked child.
    cv::setNumThreads(0);
    std::vector<uchar> encoded;
    const cv::Mat probe(8, 8, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::imencode(".jpg", probe, encoded);
    cv::imdecode(encoded, cv::IMREAD_COLOR);
    cv::imencode(".png", probe, encoded);
    cv::imdecode(encoded, cv::IMREAD_COLOR);
    // The first parallel loop picks OpenCV's threading back end (counting the cores, loading
    // its library): done here once, not in every child.
    cv::Mat grey, blurred;
    cv::cvtColor(cv::Mat(240, 320, CV_8UC3, cv::Scalar(0, 0, 0)), grey, cv::COLOR_BGR2GRAY);
    cv::GaussianBlur(grey, blurred, cv::Size(5, 5), 0);
    return true;
}

RunResult Runner::run_one(uint64_t index, const sigset_t &child_mask, int out_fd, int err_fd,
                          int result_fd) {
    Json point, seed;
    int distance = 0;
    Json scenario = grid_.scenario_of(index, &point, &distance, &seed);
    if (!options_.keep_log) {
        scenario.erase("log");
        scenario.erase("picture");
    }
    const std::string text = scenario.dump();
    const bool keep = !options_.keep_dir.empty();
    const std::string dir = (keep ? options_.keep_dir : scratch_) + "/run-" + std::to_string(index);
    if (keep) remove_tree(dir);  // a resumed run starts afresh
    for (int fd : {out_fd, err_fd, result_fd}) {
        if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
            std::perror("alignmap: cannot reset a run's output");
            _exit(1);
        }
    }
    RunResult result;
    result.index = index;
    const Clock::time_point started = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("alignmap: cannot start a run");
        _exit(1);
    }
    if (pid == 0) {
        child_main(text, distance, dir, keep, grid_.max_sim_s, out_fd, err_fd, result_fd,
                   child_mask);
    }
    // Waited for with the wall-time bound: SIGCHLD is blocked here and taken by sigtimedwait.
    const Clock::time_point deadline =
        started + std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(options_.max_wall_s));
    sigset_t child_ended;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    int status = 0;
    for (;;) {
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) break;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            result.wall_timeout = true;
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec timeout{static_cast<time_t>(ns / 1000000000),
                               static_cast<long>(ns % 1000000000)};
        sigtimedwait(&child_ended, nullptr, &timeout);
    }
    result.wall_s = std::chrono::duration<double>(Clock::now() - started).count();
    result.wait_status = status;
    result.out = read_all(out_fd);
    result.err = read_all(err_fd);
    const std::string said = read_all(result_fd);
    char reason[32] = "";
    if (std::sscanf(said.c_str(), "%31s %lf %lf %lf %lf", reason, &result.sim_s, &result.x,
                    &result.y, &result.heading) == 5) {
        result.reason = reason;
    }
    if (keep) {
        write_file(dir + "/stdout.txt", result.out);
        write_file(dir + "/stderr.txt", result.err);
    } else {
        remove_tree(dir);
    }
    return result;
}

[[noreturn]] void Runner::serve(int commands, int results, const sigset_t &child_mask,
                                const std::function<std::string(const RunResult &)> &line_of) {
    // A fork server: takes run indices, forks a child for each, answers with the run's line.
    // The sweep's own signals are the sweep's: it ends its servers itself.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, SIG_IGN);
    const int out_fd = memfd_create("alignmap-out", MFD_CLOEXEC);
    const int err_fd = memfd_create("alignmap-err", MFD_CLOEXEC);
    const int result_fd = memfd_create("alignmap-result", MFD_CLOEXEC);
    if (out_fd < 0 || err_fd < 0 || result_fd < 0) {
        std::perror("alignmap: cannot make the runs' output files");
        _exit(1);
    }
    for (;;) {
        uint64_t index = 0;
        size_t got = 0;
        while (got < sizeof index) {
            const ssize_t n =
                read(commands, reinterpret_cast<char *>(&index) + got, sizeof index - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) _exit(0);  // the sweep is over
            got += static_cast<size_t>(n);
        }
        const RunResult result = run_one(index, child_mask, out_fd, err_fd, result_fd);
        if (!write_all(results, line_of(result) + "\n")) _exit(0);
    }
}

int Runner::run(const std::vector<uint64_t> &todo,
                const std::function<std::string(const RunResult &)> &line_of,
                const std::function<void(const std::string &)> &done) {
    // The signals that stop the sweep, and the ends of the children, are taken where they are
    // waited for (signalfd here, sigtimedwait in the servers); each run gets the mask as it
    // was.
    sigset_t stopping;
    sigemptyset(&stopping);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopping, signal);
    sigset_t blocked = stopping;
    sigaddset(&blocked, SIGCHLD);
    sigset_t child_mask;
    sigprocmask(SIG_BLOCK, &blocked, &child_mask);
    const int signals = signalfd(-1, &stopping, SFD_CLOEXEC);

    struct Server {
        pid_t pid = -1;
        int commands = -1, results = -1;
        std::string pending;  // a line read in part
    };
    const size_t count = std::min<size_t>(static_cast<size_t>(options_.jobs), todo.size());
    std::vector<Server> servers(count);
    for (Server &server : servers) {
        int to_server[2], from_server[2];
        if (pipe2(to_server, O_CLOEXEC) != 0 || pipe2(from_server, O_CLOEXEC) != 0) {
            std::perror("alignmap: cannot start a fork server");
            std::exit(1);
        }
        server.pid = fork();
        if (server.pid < 0) {
            std::perror("alignmap: cannot start a fork server");
            std::exit(1);
        }
        if (server.pid == 0) {
            close(to_server[1]);
            close(from_server[0]);
            for (const Server &other : servers) {
                if (other.commands >= 0) close(other.commands);
                if (other.results >= 0) close(other.results);
            }
            if (signals >= 0) close(signals);
            serve(to_server[0], from_server[1], child_mask, line_of);
        }
        close(to_server[0]);
        close(from_server[1]);
        server.commands = to_server[1];
        server.results = from_server[0];
    }

    size_t next = 0;
    size_t outstanding = 0;
    auto hand_out = [&](Server &server) {
        if (next >= todo.size()) return;
        const uint64_t index = todo[next++];
        if (write(server.commands, &index, sizeof index) != sizeof index) {
            std::perror("alignmap: a fork server is gone");
            std::exit(1);
        }
        ++outstanding;
    };
    // Two runs queued at each server, so that it forks the next as soon as one ends instead of
    // waiting for this process to be scheduled and answer: on a busy machine that wait is
    // longer than a run.
    for (int depth = 0; depth < 2; ++depth) {
        for (Server &server : servers) hand_out(server);
    }

    int stopped_by = 0;
    std::vector<pollfd> watch;
    while (outstanding > 0 && stopped_by == 0) {
        watch.clear();
        watch.push_back({signals, POLLIN, 0});
        for (const Server &server : servers) watch.push_back({server.results, POLLIN, 0});
        if (poll(watch.data(), watch.size(), -1) < 0) {
            if (errno == EINTR) continue;
            std::perror("alignmap: poll");
            std::exit(1);
        }
        if (watch[0].revents & POLLIN) {
            signalfd_siginfo info;
            if (read(signals, &info, sizeof info) == sizeof info) {
                stopped_by = static_cast<int>(info.ssi_signo);
            }
            break;
        }
        for (size_t i = 0; i < servers.size(); ++i) {
            if (!(watch[i + 1].revents & (POLLIN | POLLHUP))) continue;
            Server &server = servers[i];
            char buffer[65536];
            const ssize_t n = read(server.results, buffer, sizeof buffer);
            if (n <= 0) {
                std::fprintf(stderr, "alignmap: a fork server ended unexpectedly\n");
                std::exit(1);
            }
            server.pending.append(buffer, static_cast<size_t>(n));
            size_t newline;
            while ((newline = server.pending.find('\n')) != std::string::npos) {
                done(server.pending.substr(0, newline + 1));
                server.pending.erase(0, newline + 1);
                --outstanding;
                hand_out(server);
            }
        }
    }
    // Done, or stopped: the servers go, and with them (by their death signal) any run still
    // going, whose line is never written.
    for (Server &server : servers) {
        close(server.commands);
        if (stopped_by != 0) kill(server.pid, SIGKILL);
        int status = 0;
        while (waitpid(server.pid, &status, 0) < 0 && errno == EINTR) {
        }
        close(server.results);
    }
    if (signals >= 0) close(signals);
    sigprocmask(SIG_SETMASK, &child_mask, nullptr);
    return stopped_by;
}

}  // namespace alignmap

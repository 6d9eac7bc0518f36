/*
 * Answers questions about the local Linux system and runs a helper program under a time limit.
 * Device checks ask the file system for metadata, and process checks walk the numeric folders of
 * /proc, so no device node is opened. The GPIO listing builds on the /dev listing and ranks its
 * result by sysfs labels. A folder that cannot be read is passed over or ends the search, so an
 * empty or false answer means "not seen" rather than "not there".
 */
#include "host.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "botcore/platform/robot_map.h"

extern char **environ;

namespace botcheck {
namespace {

// A gid without a group entry comes back as its number in text, so the result is never a null
// name.
std::string group_of(gid_t gid) {
    const group *entry = getgrgid(gid);
    return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

bool numeric(const char *name) {
    if (*name == '\0') return false;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') return false;
    }
    return true;
}

// The kernel keeps at most 15 characters in comm, so a longer name can never match here. A process
// that has ended meanwhile gives an empty string.
std::string command_of(const std::string &pid) {
    std::ifstream in("/proc/" + pid + "/comm");
    std::string command;
    std::getline(in, command);
    return command;
}

// Monotonic, so setting the system clock does not stretch or cut short a deadline.
double now_s() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

Access device_access(const std::string &path) {
    Access result;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        result.why = std::strerror(errno);
        return result;
    }
    result.exists = true;
    if (access(path.c_str(), R_OK | W_OK) == 0) {
        result.allowed = true;
        return result;
    }
    result.why = "no read and write access for this user";
    // Device files on the Pi are shared through a group (dialout, i2c, gpio, video); a file
    // that only its owner may open is not fixed by joining one.
    const mode_t group_rw = S_IRGRP | S_IWGRP;
    // Both bits must be set: mode 0660 names the group, while 0640 leaves it empty because
    // membership would give reading only.
    if ((info.st_mode & group_rw) == group_rw) result.group = group_of(info.st_gid);
    return result;
}

std::vector<std::string> processes_holding(const std::string &path) {
    std::vector<std::string> holders;
    char resolved[4096];
    // The links under /proc/PID/fd name the resolved file, so a path that is itself a symlink
    // would match none of them without this.
    if (realpath(path.c_str(), resolved) == nullptr) return holders;
    const std::string self = std::to_string(getpid());
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return holders;
    while (dirent *entry = readdir(proc)) {
        if (!numeric(entry->d_name) || self == entry->d_name) continue;
        const std::string fd_dir = std::string("/proc/") + entry->d_name + "/fd";
        DIR *fds = opendir(fd_dir.c_str());
        if (fds == nullptr) continue;  // another user's process, or gone
        bool holds = false;
        while (dirent *fd = readdir(fds)) {
            if (!numeric(fd->d_name)) continue;
            char target[4096];
            const std::string link = fd_dir + "/" + fd->d_name;
            // readlink adds no terminator, hence the byte held back for the one written below.
            const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
            if (length <= 0) continue;
            target[length] = '\0';
            if (std::strcmp(target, resolved) == 0) {
                // One match is enough, so a process with several descriptors on the file is listed
                // once.
                holds = true;
                break;
            }
        }
        closedir(fds);
        if (holds)
            holders.push_back(std::string(entry->d_name) + " (" + command_of(entry->d_name) + ")");
    }
    closedir(proc);
    return holders;
}

bool process_running(const std::string &command) {
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return false;
    bool running = false;
    while (dirent *entry = readdir(proc)) {
        if (numeric(entry->d_name) && command_of(entry->d_name) == command) {
            running = true;
            break;
        }
    }
    closedir(proc);
    return running;
}

std::vector<std::string> existing(const std::vector<std::string> &paths) {
    std::vector<std::string> found;
    for (const std::string &path : paths) {
        if (access(path.c_str(), F_OK) == 0) found.push_back(path);
    }
    return found;
}

std::vector<std::string> dev_entries(const std::string &prefix) {
    std::vector<std::string> found;
    DIR *dev = opendir("/dev");
    if (dev == nullptr) return found;
    while (dirent *entry = readdir(dev)) {
        // Matches come in readdir's order, which is unspecified; a caller that needs an order must
        // sort.
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
            found.push_back(std::string("/dev/") + entry->d_name);
    }
    closedir(dev);
    return found;
}

namespace {

// A chip's label as sysfs shows it, without opening the chip (which this user may not): the
// chip's device folder holds its legacy sysfs entry, gpio/gpiochipBASE/label.
std::string chip_label(const std::string &name) {
    char device[4096];
    if (realpath(("/sys/bus/gpio/devices/" + name).c_str(), device) == nullptr) return "";
    const std::string gpio_dir = std::string(device) + "/../gpio";
    DIR *dir = opendir(gpio_dir.c_str());
    if (dir == nullptr) return "";
    std::string label;
    while (dirent *entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "gpiochip", 8) != 0) continue;
        std::ifstream in(gpio_dir + "/" + entry->d_name + "/label");
        if (std::getline(in, label)) break;
    }
    closedir(dir);
    return label;
}

}  // namespace

std::vector<std::string> gpio_chips() {
    struct Chip {
        bool pins;
        long number;
        std::string path;
    };
    std::vector<Chip> chips;
    for (const std::string &path : dev_entries("gpiochip")) {
        const std::string name = path.substr(5);  // after "/dev/"
        const char *digits = name.c_str() + 8;    // after "gpiochip"
        char *end = nullptr;
        const long number = std::strtol(digits, &end, 10);
        // Refuses a bare "gpiochip" and names with anything after the digits.
        if (end == digits || *end != '\0') continue;
        const std::string label = chip_label(name);
        bool pins = false;
        for (const char *pin_label : botcore::robot::kPinChipLabels)
            pins = pins || label == pin_label;
        chips.push_back({pins, number, path});
    }
    std::sort(chips.begin(), chips.end(), [](const Chip &a, const Chip &b) {
        // Pin chips come first, then numeric order: with chip 4 holding the pins, 10, 0 and 4
        // become 4, 0, 10.
        return a.pins != b.pins ? a.pins : a.number < b.number;
    });
    std::vector<std::string> paths;
    for (const Chip &chip : chips) paths.push_back(chip.path);
    return paths;
}

Run run_bounded(const std::vector<std::string> &argv, double timeout_s) {
    Run run;
    int err_pipe[2];
    // Close-on-exec keeps both pipe ends out of the child, apart from the copy that dup2 places on
    // its standard error.
    if (pipe2(err_pipe, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<char *> args;
    // These pointers borrow the strings of argv, which must not be empty since args[0] names the
    // program.
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go, or the read below would never see end of file.
    close(err_pipe[1]);
    if (spawned != 0) {
        close(err_pipe[0]);
        return run;
    }
    run.started = true;
    // One deadline covers both reading the output and waiting for the exit.
    const double deadline = now_s() + timeout_s;
    bool open = true;
    while (open) {
        const double left = deadline - now_s();
        if (left <= 0) {
            run.timed_out = true;
            break;
        }
        pollfd waiting{err_pipe[0], POLLIN, 0};
        // The added millisecond rounds up: with 0.0004 s left the cast gives 0, and poll would
        // spin instead of waiting 1 ms.
        const int ready = poll(&waiting, 1, static_cast<int>(left * 1000) + 1);
        if (ready < 0 && errno != EINTR) break;
        // A timeout or an interrupted poll returns to the top, where the deadline decides.
        if (ready <= 0) continue;
        char chunk[512];
        const ssize_t got = read(err_pipe[0], chunk, sizeof chunk);
        if (got <= 0) {
            open = false;
        } else if (run.err.size() < 4096) {
            // The size is tested before appending, so the text can reach 4095 + 512 = 4607 bytes.
            // Later chunks are still read but dropped, so the child does not block on a full pipe.
            run.err.append(chunk, static_cast<size_t>(got));
        }
    }
    close(err_pipe[0]);
    if (run.timed_out) kill(pid, SIGKILL);
    int status = 0;
    // After its standard error closed the program is about to end; a child that kept it open
    // (ssh's control master) does not hold this wait up past the deadline.
    while (!run.timed_out) {
        // Polled without blocking, every 10 ms, so that the deadline still applies to a program
        // that closed its standard error but runs on.
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) break;
        if (ended < 0 && errno != EINTR) break;
        if (now_s() > deadline) {
            run.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        usleep(10000);
    }
    if (run.timed_out) {
        // Reaps the killed child so no zombie remains; exit_status stays -1.
        waitpid(pid, &status, 0);
        return run;
    }
    // A program ended by a signal has no exit status and also leaves -1.
    if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
    return run;
}

}  // namespace botcheck

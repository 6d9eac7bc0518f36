// What the robot's own Linux says about a device or a service: files, groups, processes. None of
// it moves or opens any hardware.
#ifndef BOTCORE_BOTCHECK_HOST_H
#define BOTCORE_BOTCHECK_HOST_H

#include <string>
#include <vector>

namespace botcheck {

// Whether this user may read and write `path`. When not, `why` says so in a few words and
// `group` names the group that owns it (empty when that would not help).
struct Access {
    bool exists = false;
    bool allowed = false;
    std::string why;
    std::string group;
};
Access device_access(const std::string &path);

// The processes other than this one that hold `path` open: "1234 (minicom)" each. Only those
// this user may look into are seen.
std::vector<std::string> processes_holding(const std::string &path);

// Whether a process of that command name runs (e.g. "ModemManager").
bool process_running(const std::string &command);

// The files among `paths` that exist.
std::vector<std::string> existing(const std::vector<std::string> &paths);

// The character devices in /dev whose names start with `prefix` ("video", "gpiochip").
std::vector<std::string> dev_entries(const std::string &prefix);

// The GPIO chips in /dev, the chip of the Pi's pins (by its label) first, then by number: the one
// a remedy names first is the one that matters.
std::vector<std::string> gpio_chips();

// A program run without a shell, given up (and killed) after `timeout_s`.
struct Run {
    bool started = false;
    bool timed_out = false;
    int exit_status = -1;  // 0..255 when it exited by itself
    std::string err;       // its standard error, the first few kB
};
Run run_bounded(const std::vector<std::string> &argv, double timeout_s);

}  // namespace botcheck

#endif  // BOTCORE_BOTCHECK_HOST_H

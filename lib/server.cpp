// The number read, reported to the base station: written to "info_number.data" in the working
// directory and copied with scp to ./info/ in the account's home there.
//
// The account and the host come from the environment, so they never pass through a shell: scp
// is started directly with its argument vector, and a setting that could be read as an option
// or that holds anything but a plain name's characters is refused before anything happens.
//
// scp may wait for ever: for a password or a host key to be accepted, or on a station that took
// the connection and went silent. It gets BOTCORE_UPLOAD_TIMEOUT seconds (60 by default), then it
// is ended and the report counts as not sent.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "botcore.h"

extern char **environ;

namespace {

constexpr const char *kReportFile = "info_number.data";
constexpr const char *kRemoteDir = "./info/";

// Names the robot's network is expected to resolve (the base station's hosts entry or mDNS),
// never an address: the base station's address belongs to that network, not to this program.
constexpr const char *kDefaultAccount = "robot";
constexpr const char *kDefaultHost = "basestation";

// A copy of a few bytes takes a second or two on the robot's network, ten with a slow key
// exchange on a Pi; a minute is ample and still ends a run that hangs.
constexpr long kDefaultUploadTimeoutS = 60;
constexpr long kMaxUploadTimeoutS = 86400;
// After SIGTERM, scp (which ends its ssh on that signal) gets this long before SIGKILL.
constexpr int kStopGraceMs = 2000;

// A user or host name: letters, digits, '.', '_' and '-', not empty and not starting with '-'
// (scp would take that for an option). Everything else ('@', ':', blanks, quotes, shell
// characters, control characters) could change what the destination means.
bool plain_name(const std::string &name) {
    if (name.empty() || name[0] == '-') return false;
    for (char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

// A setting as given, the empty one included: an empty account, host or time limit is refused
// like any other that is not plain, rather than taken for the default.
const char *setting(const char *variable, const char *fallback) {
    const char *value = std::getenv(variable);
    return value != nullptr ? value : fallback;
}

// BOTCORE_UPLOAD_TIMEOUT: whole seconds, 1 to kMaxUploadTimeoutS, digits only. False for
// anything else.
bool upload_timeout_s(long *seconds) {
    const char *value = setting("BOTCORE_UPLOAD_TIMEOUT", nullptr);
    if (value == nullptr) {
        *seconds = kDefaultUploadTimeoutS;
        return true;
    }
    long parsed = 0;
    for (const char *c = value; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        parsed = parsed * 10 + (*c - '0');
        if (parsed > kMaxUploadTimeoutS) return false;
    }
    if (*value == '\0' || parsed < 1) return false;
    *seconds = parsed;
    return true;
}

bool write_report(int number) {
    FILE *file = std::fopen(kReportFile, "w");
    if (file == nullptr) return false;
    // A report that did not reach the disk whole (a full card) must not be sent as if it had.
    const bool written = std::fprintf(file, "%d\n", number) > 0;
    const bool closed = std::fclose(file) == 0;
    return written && closed;
}

// Waits up to `limit_ms` for the child `pid` to end and stores its wait status. The wait is
// the kernel's (poll on a process descriptor), so it holds in real time whatever clock the
// program runs on; a kernel without process descriptors gets the same wait in slices.
bool wait_ended(pid_t pid, int limit_ms, int *status) {
#ifdef SYS_pidfd_open
    const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (process >= 0) {
        pollfd ended{process, POLLIN, 0};
        int ready;
        do {
            ready = poll(&ended, 1, limit_ms);
        } while (ready < 0 && errno == EINTR);
        close(process);
        if (ready <= 0) return false;
        return waitpid(pid, status, 0) == pid;
    }
#endif
    constexpr int kSliceMs = 20;
    for (int waited = 0;; waited += kSliceMs) {
        const pid_t done = waitpid(pid, status, WNOHANG);
        if (done == pid) return true;
        if (done < 0 && errno != EINTR) return false;
        if (waited >= limit_ms) return false;
        poll(nullptr, 0, kSliceMs);
    }
}

// The wait status of the finished program, as system() gives it; -1 when it did not start or
// did not end within `limit_s`, in which case it has been ended.
int run(const char *const *argv, long limit_s, bool *timed_out) {
    *timed_out = false;
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char *const *>(argv), environ) !=
        0)
        return -1;
    int status = 0;
    if (wait_ended(pid, static_cast<int>(limit_s * 1000), &status)) return status;
    *timed_out = true;
    kill(pid, SIGTERM);
    if (!wait_ended(pid, kStopGraceMs, &status)) {
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return -1;
}

}  // namespace

int server_destination(char *destination, size_t size) {
    const std::string account = setting("BOTCORE_BASE_ACCOUNT", kDefaultAccount);
    const std::string host = setting("BOTCORE_BASE_HOST", kDefaultHost);
    const std::string station = account + "@" + host;
    const char *refused = !plain_name(account) ? "BOTCORE_BASE_ACCOUNT is not a plain account name"
                          : !plain_name(host)  ? "BOTCORE_BASE_HOST is not a plain host name"
                          : station.size() >= size
                              ? "BOTCORE_BASE_ACCOUNT and BOTCORE_BASE_HOST are too long together"
                              : nullptr;
    if (size > 0)
        std::snprintf(destination, size, "%s", refused != nullptr ? refused : station.c_str());
    return refused != nullptr ? -1 : 0;
}

int server_info_number(int number) {
    // Host names are at most 253 characters, account names far fewer.
    char station[512];
    if (server_destination(station, sizeof station) != 0) {
        printf("%s: report not sent\n", station);
        return -1;
    }
    long timeout_s = 0;
    if (!upload_timeout_s(&timeout_s)) {
        printf(
            "BOTCORE_UPLOAD_TIMEOUT is not a whole number of seconds from 1 to %ld: report not "
            "sent\n",
            kMaxUploadTimeoutS);
        return -1;
    }
    if (!write_report(number)) return -1;
    const std::string destination = std::string(station) + ":" + kRemoteDir;
    const char *const argv[] = {"scp", kReportFile, destination.c_str(), nullptr};
    bool timed_out = false;
    const int status = run(argv, timeout_s, &timed_out);
    if (timed_out)
        printf(
            "scp did not finish within %ld s (BOTCORE_UPLOAD_TIMEOUT): stopped, report not sent\n",
            timeout_s);
    return status;
}

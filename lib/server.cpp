// The number read, reported to the base station: written to "info_number.data" in the working
// directory and copied with scp to ./info/ in the account's home there.
//
// The account and the host come from the environment, so they never pass through a shell: scp
// is started directly with its argument vector, and a setting that could be read as an option
// or that holds anything but a plain name's characters is refused before anything happens.
//
// scp may wait for ever: for a password or a host key to be accepted, or on a station that took
// the connection and went silent. It gets BOTCORE_UPLOAD_TIMEOUT seconds (60 by default), then it
// is ended and the report counts as not sent. It runs in a process group of its own, so that its
// ssh, and anything ssh started (a ProxyCommand), is ended with it.
//
// What keeps the report from the station is said in one line on standard error: standard output
// stays as the program's own, with scp's words on the terminal beside it.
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

// false, after saying why, when the report cannot be written whole.
bool write_report(int number) {
    FILE *file = std::fopen(kReportFile, "w");
    if (file == nullptr) {
        std::fprintf(stderr, "%s cannot be written (%s): report not sent\n", kReportFile,
                     std::strerror(errno));
        return false;
    }
    // A report that did not reach the disk whole (a full card) must not be sent as if it had.
    const bool written = std::fprintf(file, "%d\n", number) > 0;
    const int write_error = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        std::fprintf(stderr, "%s cannot be written (%s): report not sent\n", kReportFile,
                     std::strerror(written ? errno : write_error));
        return false;
    }
    return true;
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

// Whether a process of the group `group` is still there (a zombie not yet reaped counts).
bool group_lives(pid_t group) {
    return kill(-group, 0) == 0 || errno == EPERM;
}

// Ends the process group of `pid`, the program's: SIGTERM (and SIGCONT, for a member stopped at
// a prompt it may not read from the terminal), up to kStopGraceMs for the program and the rest of
// its group to end, then SIGKILL for whatever is left. The program is reaped.
void end_group(pid_t pid) {
    kill(-pid, SIGTERM);
    kill(-pid, SIGCONT);
    int status = 0;
    const bool ended = wait_ended(pid, kStopGraceMs, &status);
    // The rest of the group gets what is left of the grace: ssh ends on SIGTERM at once, so a
    // member still there after it ignores the signal.
    constexpr int kSliceMs = 20;
    for (int waited = 0; ended && waited < kStopGraceMs && group_lives(pid); waited += kSliceMs)
        poll(nullptr, 0, kSliceMs);
    kill(-pid, SIGKILL);
    if (!ended) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// The wait status of the finished program, as system() gives it; -1 when it did not start (said
// on standard error) or did not end within `limit_s`, in which case it and its process group
// have been ended.
int run(const char *const *argv, long limit_s, bool *timed_out) {
    *timed_out = false;
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    const int spawned =
        posix_spawnp(&pid, argv[0], nullptr, &attributes, const_cast<char *const *>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        std::fprintf(stderr, "%s cannot be started (%s)%s: report not sent\n", argv[0],
                     std::strerror(spawned), spawned == ENOENT ? ": install openssh-client" : "");
        return -1;
    }
    int status = 0;
    if (wait_ended(pid, static_cast<int>(limit_s * 1000), &status)) return status;
    *timed_out = true;
    end_group(pid);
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
    if (timed_out) {
        printf(
            "scp did not finish within %ld s (BOTCORE_UPLOAD_TIMEOUT): stopped, report not sent\n",
            timeout_s);
    } else if (status != -1 && WIFSIGNALED(status)) {
        // scp says nothing when a signal ends it.
        std::fprintf(stderr, "scp was ended by signal %d (%s): report not sent\n", WTERMSIG(status),
                     strsignal(WTERMSIG(status)));
    }
    return status;
}

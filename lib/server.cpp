// The number read, reported to the base station: written to "info_number.data" in the working
// directory and copied with scp to ./info/ in the account's home there.
//
// The account and the host come from the environment, so they never pass through a shell: scp
// is started directly with its argument vector, and a setting that could be read as an option
// or that holds anything but a plain name's characters is refused before anything happens.
#include <spawn.h>
#include <sys/wait.h>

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

std::string setting(const char *variable, const char *fallback) {
    const char *value = std::getenv(variable);
    return value != nullptr ? value : fallback;
}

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

bool write_report(int number) {
    FILE *file = std::fopen(kReportFile, "w");
    if (file == nullptr) return false;
    // A report that did not reach the disk whole (a full card) must not be sent as if it had.
    const bool written = std::fprintf(file, "%d\n", number) > 0;
    const bool closed = std::fclose(file) == 0;
    return written && closed;
}

// The wait status of the finished program, as system() gives it; -1 when it did not start.
int run(const char *const *argv) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char *const *>(argv), environ) !=
        0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

}  // namespace

int server_info_number(int number) {
    const std::string account = setting("BOTCORE_BASE_ACCOUNT", kDefaultAccount);
    const std::string host = setting("BOTCORE_BASE_HOST", kDefaultHost);
    if (!plain_name(account)) {
        puts("BOTCORE_BASE_ACCOUNT is not a plain account name: report not sent");
        return -1;
    }
    if (!plain_name(host)) {
        puts("BOTCORE_BASE_HOST is not a plain host name: report not sent");
        return -1;
    }
    if (!write_report(number)) return -1;
    const std::string destination = account + "@" + host + ":" + kRemoteDir;
    const char *const argv[] = {"scp", kReportFile, destination.c_str(), nullptr};
    return run(argv);
}

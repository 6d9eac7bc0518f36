/*
 * Runs a private sshd on the loopback address, with its keys, configuration and wrapper scripts in
 * one temporary directory. start() makes the directories and keys, then the files derived from the
 * keys, and last tries ports until a daemon listens. Client and server find each other through
 * files in dir_, so the forget functions only rewrite one of them while the daemon runs.
 * settings() needs start() first, which finds the account and writes the wrappers.
 */
#include "base_station.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "files.h"
#include "ports.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

constexpr const char *kSshd = "/usr/sbin/sshd";
constexpr const char *kSsh = "/usr/bin/ssh";
constexpr const char *kScp = "/usr/bin/scp";
constexpr const char *kKeygen = "/usr/bin/ssh-keygen";

}  // namespace

// sshd_ stays -1 until a daemon has been seen listening, and kill(-1) would signal every process
// this user may signal, hence the test. The wait ends before dir_ is destroyed, so the daemon is
// gone before its files are.
BaseStation::~BaseStation() {
    if (sshd_ > 0) {
        kill(sshd_, SIGTERM);
        waitpid(sshd_, nullptr, 0);
    }
}

std::string BaseStation::sshd_log() const {
    return read_file(dir_.file("sshd.log"));
}

bool BaseStation::start(std::string *why, bool commands_in_home) {
    commands_in_home_ = commands_in_home;
    if (access(kSshd, X_OK) != 0) {
        *why = "sshd is not installed";
        return false;
    }
    const passwd *user = getpwuid(getuid());
    if (user == nullptr) {
        *why = "no passwd entry for this user";
        return false;
    }
    // Copied at once, since getpwuid returns storage that a later call may overwrite.
    account_ = user->pw_name;
    for (const std::string &path : {home(), bin()}) fs::create_directory(path);
    fs::create_directory(home() + "/info");
    // sshd refuses to start without its privilege separation directory, which the service unit
    // would make.
    if (!fs::exists("/run/sshd")) {
        // An ordinary user may not create it. The error is dropped here; if sshd then refuses to
        // start, its log ends up in `why`.
        std::error_code ignored;
        fs::create_directory("/run/sshd", ignored);
        fs::permissions("/run/sshd", fs::perms(0755), ignored);
    }
    // other_host_key is never given to sshd; it only serves forget_host_key(). The first key that
    // fails stops the rest.
    if (!make_key("host_key", why) || !make_key("user_key", why) ||
        !make_key("other_host_key", why))
        return false;
    fs::copy_file(dir_.file("user_key.pub"), dir_.file("authorized_keys"));
    // The entry goes by the alias basestation and not by address and port, so it holds for
    // whichever port is chosen below.
    write_file(dir_.file("known_hosts"), "basestation " + read_file(dir_.file("host_key.pub")));
    for (const char *tool : {kSsh, kScp}) {
        // The wrapper names the real tool by its full path. A bare name would be looked up on
        // PATH, where the wrapper itself comes first, and it would run itself without end.
        write_file(bin() + "/" + fs::path(tool).filename().string(),
                   "#!/bin/sh\nexec " + std::string(tool) + " -F '" + dir_.file("ssh_config") +
                       "' \"$@\"\n",
                   fs::perms(0755));
    }
    // A port from free_port() can be taken before sshd binds it, so up to five are tried. Success
    // sets sshd_, which ends the loop.
    for (int attempt = 0; attempt < 5 && sshd_ < 0; ++attempt) start_sshd(free_port());
    if (sshd_ < 0) {
        *why = "sshd did not start:\n" + sshd_log();
        return false;
    }
    return true;
}

// sshd reads this file at each login attempt, so the change counts from the next connection
// without a restart.
void BaseStation::forget_robot_key() {
    write_file(dir_.file("authorized_keys"), "");
}

// The name stays known but with another key, so ssh sees a changed host key, not an unknown host,
// and strict checking refuses it.
void BaseStation::forget_host_key() {
    write_file(dir_.file("known_hosts"),
               "basestation " + read_file(dir_.file("other_host_key.pub")));
}

std::map<std::string, std::string> BaseStation::settings() const {
    return {{"PATH", bin() + ":/usr/bin:/bin"},
            {"BOTCORE_BASE_ACCOUNT", account_},
            {"BOTCORE_BASE_HOST", "basestation"}};
}

bool BaseStation::make_key(const std::string &name, std::string *why) {
    ProcessOptions options;
    options.args = {"-q", "-t", "ed25519", "-N", "", "-C", "botcore-test", "-f", dir_.file(name)};
    options.timeout_s = 30;
    const auto result = run_process(kKeygen, options);
    if (result.exit_status == 0) return true;
    *why = "ssh-keygen failed: " + result.err;
    return false;
}

// Rewrites both configurations on each attempt, because server and client must name the same port.
bool BaseStation::start_sshd(int port) {
    const std::string port_text = std::to_string(port);
    write_file(
        dir_.file("sshd_config"),
        "ListenAddress 127.0.0.1:" + port_text + "\n" + "HostKey " + dir_.file("host_key") + "\n" +
            "PidFile none\n"
            "AuthorizedKeysFile " +
            dir_.file("authorized_keys") + "\n" +
            "StrictModes no\n"
            "PermitRootLogin prohibit-password\n"
            "PasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\n"
            "UsePAM no\n"
            "AllowUsers " +
            account_ + "\n" + "Subsystem sftp internal-sftp -d " + home() + "\n" +
            (commands_in_home_ ? "ForceCommand " + dir_.file("in_home") + "\n" : std::string()));
    // With ForceCommand, sshd runs this script and leaves the client's own command in
    // SSH_ORIGINAL_COMMAND. It is written either way but used only when commands_in_home_ is set.
    write_file(dir_.file("in_home"),
               "#!/bin/sh\ncd '" + home() + "' && exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n",
               fs::perms(0755));
    write_file(dir_.file("ssh_config"),
               "Host basestation\n"
               "  HostName 127.0.0.1\n"
               "  Port " +
                   port_text + "\n" + "  IdentityFile " + dir_.file("user_key") + "\n" +
                   "  IdentitiesOnly yes\n"
                   "  HostKeyAlias basestation\n"
                   "  UserKnownHostsFile " +
                   dir_.file("known_hosts") + "\n" +
                   "  GlobalKnownHostsFile /dev/null\n"
                   "  StrictHostKeyChecking yes\n"
                   "  BatchMode yes\n"
                   "  ConnectTimeout 10\n");
    const std::string log = dir_.file("sshd.log");
    // Text from an earlier attempt must not be taken for this daemon's.
    fs::remove(log);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        const std::string config = dir_.file("sshd_config");
        // -D keeps sshd in the foreground, so `pid` is the daemon to signal later; -e sends its
        // log to standard error, which is now the log file.
        execl(kSshd, kSshd, "-D", "-e", "-f", config.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // Listening when it says so; another test's sshd may have taken the port first.
    const std::string listening = "Server listening on 127.0.0.1 port " + port_text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        if (read_file(log).find(listening) != std::string::npos) {
            sshd_ = pid;
            return true;
        }
        // The daemon has exited, for instance because it could not bind the port. This call has
        // reaped it, so the caller can try again at once.
        if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

}  // namespace testing_support

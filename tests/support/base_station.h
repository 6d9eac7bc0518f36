// A base station for tests: sshd on a free loopback port that admits the current user with a
// key made for the test, and an ssh client configuration that maps the name basestation to it.
//
// The ssh client takes ~/.ssh/config from the passwd entry, not from $HOME, so programs reach
// the station through wrappers first on PATH (`bin()`) that hand ssh and scp the configuration
// with -F; the code under test runs them unchanged.
#ifndef BOTCORE_TESTS_BASE_STATION_H
#define BOTCORE_TESTS_BASE_STATION_H

#include <sys/types.h>

#include <map>
#include <string>

#include "process.h"

namespace testing_support {

class BaseStation {
  public:
    BaseStation() = default;
    ~BaseStation();
    BaseStation(const BaseStation &) = delete;
    BaseStation &operator=(const BaseStation &) = delete;

    // Starts sshd; false, with `why` said, when it cannot be (not installed, did not start).
    // sshd starts a command in the account's home of its passwd entry, which is not the test's;
    // with `commands_in_home` a command runs in `home()` instead (copies keep working either
    // way, since sftp starts in `home()`; but scp's own commands do not, so a station for scp
    // leaves it off).
    bool start(std::string *why, bool commands_in_home = false);

    const std::string &account() const { return account_; }
    std::string home() const { return dir_.file("home"); }  // the account's home for the copy
    std::string bin() const { return dir_.file("bin"); }
    std::string sshd_log() const;
    // Takes the robot's key from the station's authorized keys.
    void forget_robot_key();
    // The station's host key, as this robot's known hosts have it, replaced by another's.
    void forget_host_key();
    // PATH with the wrappers first, and the settings that name the station.
    std::map<std::string, std::string> settings() const;

  private:
    bool make_key(const std::string &name, std::string *why);
    bool start_sshd(int port);

    TempDir dir_;
    bool commands_in_home_ = false;
    std::string account_;
    pid_t sshd_ = -1;
};

}  // namespace testing_support

#endif  // BOTCORE_TESTS_BASE_STATION_H

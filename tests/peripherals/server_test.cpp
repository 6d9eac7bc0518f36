// The report upload: the exact scp started, the settings it refuses, the report file, and a real
// copy to an sshd on the loopback address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base_station.h"
#include "files.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::file_exists;
using testing_support::ProcessOptions;
using testing_support::read_file;
using testing_support::run_process;
using testing_support::TempDir;
using testing_support::write_file;

struct Upload {
    std::string out;  // what the module printed, without the helper's result line
    std::string err;  // what it said on standard error
    int result = -12345;
    bool ran = false;  // the helper ended by itself and printed a result
};

// One upload as a process of its own in `cwd`, with `env` on top of this process's environment;
// killed when it runs for more than `limit_s`.
Upload upload(int number, const std::string &cwd, const std::map<std::string, std::string> &env,
              const std::vector<std::string> &unset = {}, double limit_s = 60) {
    ProcessOptions options;
    options.args = {std::to_string(number)};
    options.cwd = cwd;
    options.env = env;
    options.unset_env = unset;
    options.timeout_s = limit_s;
    const auto process = run_process(REPORT_UPLOAD_PROGRAM, options);
    Upload upload;
    const std::string marker = "result ";
    const size_t at = process.out.rfind(marker);
    if (process.timed_out || process.exit_status != 0 || at == std::string::npos) return upload;
    upload.out = process.out.substr(0, at);
    upload.err = process.err;
    upload.result = std::stoi(process.out.substr(at + marker.size()));
    upload.ran = true;
    return upload;
}

// Whether the process `pid` runs: there, and not a zombie left for its parent to reap.
bool alive(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && stat.size() > name_end + 2 && stat[name_end + 2] != 'Z';
}

// Whether `pid` still runs 2 s after it was sent SIGKILL: the signal is delivered when kill()
// returns, but a loaded machine may take a moment to end the process.
bool still_alive_after_kill(pid_t pid) {
    for (int waited_ms = 0; waited_ms < 2000; waited_ms += 10) {
        if (!alive(pid)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return alive(pid);
}

// ---- a stand-in scp first on PATH --------------------------------------------------------------

class FakeScp : public testing::Test {
  protected:
    TempDir dir;
    std::string bin = dir.file("bin");
    std::string work = dir.file("work");
    std::string scp_log = dir.file("scp.log");
    std::map<std::string, std::string> env;

    void SetUp() override {
        fs::create_directory(bin);
        fs::create_directory(work);
        // Records its arguments one per line in brackets (so blanks and newlines show), and the
        // start of the report as it found it (a report on /dev/full would read without end),
        // then ends as FAKE_SCP_END says.
        write_file(bin + "/scp",
                   "#!/bin/sh\n"
                   "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } "
                   "> \"$FAKE_SCP_LOG\"\n"
                   "head -c 4096 info_number.data > \"$FAKE_SCP_LOG.report\"\n"
                   "echo $$ > \"$FAKE_SCP_LOG.pid\"\n"
                   "case \"$FAKE_SCP_END\" in signal) kill -TERM $$ ;;\n"
                   "  crash) ulimit -c 0; kill -SEGV $$ ;;\n"
                   // Waits as scp does at a prompt; the second also ignores the polite signal,
                   // the third waits for a child of its own that ignores it (as a ProxyCommand
                   // of ssh's might).
                   "  hang) exec sleep 600 ;;\n"
                   "  hang-deaf) trap '' TERM; exec sleep 600 ;;\n"
                   "  hang-deaf-child) sh -c \"trap '' TERM; echo \\$\\$ > $FAKE_SCP_LOG.child;"
                   " exec sleep 600\" ;;\n"
                   "  *) exit \"${FAKE_SCP_END:-0}\" ;; esac\n",
                   fs::perms(0755));
        env = {{"PATH", bin + ":/usr/bin:/bin"},
               {"FAKE_SCP_LOG", scp_log},
               {"BOTCORE_BASE_ACCOUNT", "pi"},
               {"BOTCORE_BASE_HOST", "basestation"}};
    }

    bool scp_started() const { return fs::exists(scp_log); }
};

TEST_F(FakeScp, StartsScpWithTheFileAndTheDestinationAlone) {
    struct Case {
        const char *account;  // nullptr: not set
        const char *host;
        const char *destination;
    };
    const Case cases[] = {
        {nullptr, nullptr, "robot@basestation:./info/"},  // the defaults
        {"pi", "base.local", "pi@base.local:./info/"},
        {"ops_2", "station-1", "ops_2@station-1:./info/"},
        {"Robot", "127.0.0.1", "Robot@127.0.0.1:./info/"},
    };
    int number = 7;
    for (const Case &c : cases) {
        fs::remove(scp_log);
        std::vector<std::string> unset;
        auto apply = [&](const char *variable, const char *value) {
            if (value != nullptr) {
                env[variable] = value;
            } else {
                env.erase(variable);
                unset.push_back(variable);
            }
        };
        apply("BOTCORE_BASE_ACCOUNT", c.account);
        apply("BOTCORE_BASE_HOST", c.host);
        const Upload result = upload(number, work, env, unset);
        ASSERT_TRUE(result.ran) << c.destination;
        EXPECT_EQ(result.result, 0) << c.destination;
        EXPECT_EQ(result.out, "") << "a successful upload prints nothing";
        EXPECT_TRUE(file_exists(scp_log)) << "scp not started";
        EXPECT_EQ(read_file(scp_log),
                  std::string("2\n[info_number.data]\n[") + c.destination + "]\n");
        // scp found the report written and closed, and it stays in place.
        EXPECT_EQ(read_file(scp_log + ".report"), std::to_string(number) + "\n");
        EXPECT_EQ(read_file(work + "/info_number.data"), std::to_string(number) + "\n");
        number += 10;
    }
}

TEST_F(FakeScp, ReturnsScpsWaitStatusAsSystemWould) {
    struct Case {
        const char *end;
        int number;
        int status;
        const char *report;
        const char *err;  // scp says why it failed itself, but nothing when a signal ends it
    };
    const Case cases[] = {
        {"0", -1, 0, "-1\n", ""},  // the number left when no digit was read goes up like any other
        {"1", 0, 1 << 8, "0\n", ""},
        {"3", 2147483647, 3 << 8, "2147483647\n", ""},
        {"signal", -2147483647 - 1, SIGTERM, "-2147483648\n",
         "scp was ended by signal 15 (Terminated): report not sent\n"},
        {"crash", 11, SIGSEGV, "11\n",
         "scp was ended by signal 11 (Segmentation fault): report not sent\n"},
    };
    for (const Case &c : cases) {
        env["FAKE_SCP_END"] = c.end;
        const Upload result = upload(c.number, work, env);
        ASSERT_TRUE(result.ran) << c.end;
        EXPECT_EQ(result.result, c.status) << c.end;
        EXPECT_EQ(read_file(scp_log + ".report"), c.report);
        EXPECT_EQ(result.out, "") << c.end;
        EXPECT_EQ(result.err, c.err) << c.end;
    }
}

TEST_F(FakeScp, RefusesSettingsThatAreNoPlainNameAndStartsNothing) {
    struct Case {
        const char *variable;
        const char *value;
    };
    const Case cases[] = {
        {"BOTCORE_BASE_ACCOUNT", "x;touch F"},
        {"BOTCORE_BASE_HOST", "-oProxyCommand=touch F"},
        {"BOTCORE_BASE_ACCOUNT", "-oProxyCommand=touch F"},
        {"BOTCORE_BASE_HOST", "$(touch F)"},
        {"BOTCORE_BASE_HOST", "`touch F`"},
        {"BOTCORE_BASE_ACCOUNT", "a b"},
        {"BOTCORE_BASE_HOST", "base\nstation"},
        {"BOTCORE_BASE_HOST", "x|touch F"},
        {"BOTCORE_BASE_HOST", "host:/tmp/"},
        {"BOTCORE_BASE_HOST", "other@host"},
        {"BOTCORE_BASE_ACCOUNT", "-l"},
        {"BOTCORE_BASE_ACCOUNT", ""},
        {"BOTCORE_BASE_HOST", ""},
        {"BOTCORE_UPLOAD_TIMEOUT", "0"},
        {"BOTCORE_UPLOAD_TIMEOUT", "-5"},
        {"BOTCORE_UPLOAD_TIMEOUT", "1.5"},
        {"BOTCORE_UPLOAD_TIMEOUT", "ten"},
        {"BOTCORE_UPLOAD_TIMEOUT", " 5"},
        {"BOTCORE_UPLOAD_TIMEOUT", ""},
        {"BOTCORE_UPLOAD_TIMEOUT", "86401"},
        {"BOTCORE_UPLOAD_TIMEOUT", "99999999999999999999"},  // beyond long: no wrap-around
    };
    for (const Case &c : cases) {
        std::map<std::string, std::string> bad = env;
        bad[c.variable] = c.value;
        const Upload result = upload(3, work, bad);
        ASSERT_TRUE(result.ran) << c.value;
        EXPECT_EQ(result.result, -1) << c.value;
        EXPECT_EQ(testing_support::lines_of(result.out).size(), 1u) << result.out;
        EXPECT_EQ(result.out.rfind(c.variable, 0), 0u)
            << "the line names the setting: " << result.out;
        EXPECT_FALSE(scp_started()) << c.value;
        EXPECT_FALSE(fs::exists(work + "/info_number.data")) << c.value;
        EXPECT_FALSE(fs::exists(work + "/F")) << c.value;
    }
}

TEST_F(FakeScp, ScpThatNeverEndsIsStoppedAfterTheTimeLimit) {
    struct Case {
        const char *end;
        const char *limit;
        double helper_limit_s;  // far less than the default minute, far more than the setting
    };
    const Case cases[] = {{"hang", "1", 20}, {"hang-deaf", "1", 20}, {"hang-deaf-child", "1", 20}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.end);
        fs::remove(scp_log + ".child");
        env["FAKE_SCP_END"] = c.end;
        env["BOTCORE_UPLOAD_TIMEOUT"] = c.limit;
        const Upload result = upload(5, work, env, {}, c.helper_limit_s);
        ASSERT_TRUE(result.ran) << "the upload still waited for scp";
        EXPECT_EQ(result.result, -1);
        EXPECT_EQ(result.out,
                  "scp did not finish within 1 s (BOTCORE_UPLOAD_TIMEOUT): stopped, report not "
                  "sent\n");
        // scp itself is gone, not left behind waiting.
        ASSERT_TRUE(file_exists(scp_log + ".pid"));
        const std::string pid = read_file(scp_log + ".pid");
        EXPECT_FALSE(still_alive_after_kill(std::stoi(pid))) << "scp " << pid << " still runs";
        // And so is what it started.
        if (file_exists(scp_log + ".child")) {
            const std::string child = read_file(scp_log + ".child");
            EXPECT_FALSE(still_alive_after_kill(std::stoi(child)))
                << "scp's child " << child << " still runs";
        }
        EXPECT_EQ(read_file(work + "/info_number.data"), "5\n");
    }
    // Within its limit the upload is as without one.
    env["FAKE_SCP_END"] = "0";
    env["BOTCORE_UPLOAD_TIMEOUT"] = "86400";
    const Upload quick = upload(6, work, env);
    ASSERT_TRUE(quick.ran);
    EXPECT_EQ(quick.result, 0);
    EXPECT_EQ(quick.out, "");
}

TEST_F(FakeScp, ReportThatCannotBeWrittenGivesMinusOneAndStartsNothing) {
    // The working directory's report cannot be written. Mode bits cannot show that here, since
    // root writes through them; a directory in the report's place makes the open fail for
    // anyone, and /dev/full accepts the open but fails the write.
    struct Case {
        const char *name;
        void (*prepare)(const std::string &report);
        const char *why;
    };
    const Case cases[] = {
        {"report path is a directory",
         [](const std::string &report) { fs::create_directory(report); }, "Is a directory"},
        {"disk full", [](const std::string &report) { fs::create_symlink("/dev/full", report); },
         "No space left on device"},
    };
    for (const Case &c : cases) {
        TempDir cwd;
        c.prepare(cwd.file("info_number.data"));
        const Upload result = upload(3, cwd.path(), env);
        ASSERT_TRUE(result.ran) << c.name;
        EXPECT_EQ(result.result, -1) << c.name;
        EXPECT_EQ(result.out, "") << c.name;
        EXPECT_EQ(result.err, std::string("info_number.data cannot be written (") + c.why +
                                  "): report not sent\n");
        EXPECT_FALSE(scp_started()) << c.name;
    }
}

TEST_F(FakeScp, NoScpToStartGivesMinusOne) {
    if (!testing_support::spawn_reports_a_missing_program()) {
        GTEST_SKIP() << "qemu-user's posix_spawn reports a missing program as exit 127";
    }
    env["PATH"] = dir.file("work");  // holds no scp
    const Upload result = upload(3, work, env);
    ASSERT_TRUE(result.ran);
    EXPECT_EQ(result.result, -1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "scp cannot be started (No such file or directory): install openssh-client: report "
              "not sent\n");
}

// ---- a real copy to sshd on 127.0.0.1 ---------------------------------------------------------

// A base station on the loopback address (see base_station.h); the module runs unchanged, its
// scp reached through the station's wrapper first on PATH.
class BaseStation : public testing::Test {
  protected:
    testing_support::BaseStation station;
    TempDir dir;
    std::string home;
    std::string work = dir.file("work");

    void SetUp() override {
        std::string why;
        if (!station.start(&why)) {
            if (why == "sshd is not installed") GTEST_SKIP() << why;
            FAIL() << why;
        }
        home = station.home();
        fs::create_directory(work);
    }

    std::map<std::string, std::string> settings() const { return station.settings(); }
};

TEST_F(BaseStation, ReportArrivesInInfoAndTheSecondNumberWins) {
    const Upload first = upload(42, work, settings());
    ASSERT_TRUE(first.ran);
    EXPECT_EQ(first.result, 0) << station.sshd_log();
    EXPECT_EQ(read_file(home + "/info/info_number.data"), "42\n");

    const Upload second = upload(-7, work, settings());
    ASSERT_TRUE(second.ran);
    EXPECT_EQ(second.result, 0) << station.sshd_log();
    EXPECT_EQ(read_file(home + "/info/info_number.data"), "-7\n");
    EXPECT_EQ(read_file(work + "/info_number.data"), "-7\n");
}

TEST_F(BaseStation, MissingRemoteDirectoryGivesTheFailedStatusAndKeepsTheReport) {
    fs::remove(home + "/info");
    const Upload result = upload(9, work, settings());
    ASSERT_TRUE(result.ran);
    EXPECT_TRUE(WIFEXITED(result.result));
    EXPECT_NE(WEXITSTATUS(result.result), 0);
    EXPECT_EQ(read_file(work + "/info_number.data"), "9\n");
    EXPECT_FALSE(fs::exists(home + "/info"));
}

}  // namespace

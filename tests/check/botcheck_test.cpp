// The robot check on the simulated robot's scenarios, on this machine's Linux backend with
// devices that do not exist, against the controller emulator, and as an ordinary user who may
// not open the serial device.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base_station.h"
#include "process.h"
#include "sim_run.h"
#include "third_party_leaks.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::run_process;
using testing_support::TempDir;
using testing_support::write_file;

std::vector<json> outcomes(const ProcessResult &result) {
    std::vector<json> lines;
    for (const std::string &line : testing_support::lines_of(result.out)) {
        json parsed = json::parse(line, nullptr, false);
        EXPECT_TRUE(parsed.is_object()) << "not a JSON line: " << line;
        if (parsed.is_object()) lines.push_back(parsed);
    }
    return lines;
}

std::set<std::string> parts_with(const std::vector<json> &lines, const std::string &status) {
    std::set<std::string> parts;
    for (const json &line : lines) {
        if (line.value("status", "") == status) parts.insert(line.value("part", ""));
    }
    return parts;
}

std::string transcript(const ProcessResult &result) {
    return "stdout:\n" + result.out + "stderr:\n" + result.err;
}

// ---- on the simulated robot ------------------------------------------------------------------

struct ScenarioCase {
    const char *file;                  // in scenarios/
    const char *fails;                 // the one part that fails; "" for none
    const char *mentions;              // a word of the failing line
    std::set<std::string> warns = {};  // the parts that warn
};

void PrintTo(const ScenarioCase &c, std::ostream *out) {
    *out << c.file;
}

class SimulatedRobot : public testing::TestWithParam<ScenarioCase> {};

TEST_P(SimulatedRobot, EachFaultFailsThePartItBreaksAndNoOther) {
    const ScenarioCase &c = GetParam();
    const json scenario =
        json::parse(sim_testing::read_file(std::string(BOTCORE_SOURCE_DIR "/scenarios/") + c.file));
    ProcessOptions options;
    options.args = {"--json"};
    const auto run = sim_testing::run_in_sim("botcheck", scenario, "", options);
    const std::vector<json> lines = outcomes(run.result);
    const std::set<std::string> failed = parts_with(lines, "FAIL");
    // A scenario's stop_at is let pass (switches.json stops its run at 1.05 s).
    EXPECT_NE(run.result.term_signal, SIGINT) << transcript(run.result);
    EXPECT_EQ(parts_with(lines, "warn"), c.warns) << transcript(run.result);
    if (*c.fails == '\0') {
        EXPECT_EQ(run.result.exit_status, 0) << transcript(run.result);
        EXPECT_TRUE(failed.empty()) << transcript(run.result);
        // Every part of the robot was looked at and passed.
        for (const char *part : {"serial", "i2c", "switches", "camera", "windows", "workdir"})
            EXPECT_EQ(parts_with(lines, "ok").count(part), 1u) << part;
    } else {
        EXPECT_EQ(run.result.exit_status, 1) << transcript(run.result);
        EXPECT_EQ(failed, std::set<std::string>{c.fails}) << transcript(run.result);
        for (const json &line : lines) {
            if (line.value("status", "") != "FAIL") continue;
            EXPECT_NE(line.value("found", "").find(c.mentions), std::string::npos) << line;
            EXPECT_FALSE(line.value("remedy", "").empty()) << line;
        }
    }
    // It moved nothing and signalled nothing.
    for (const json &command : run.of("command"))
        EXPECT_GE(command["words"][0].get<int>(), 10) << "not a query: " << command;
    EXPECT_TRUE(run.of("esp32").empty()) << run.log_text;
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, SimulatedRobot,
    testing::Values(ScenarioCase{"default.json", "", ""},
                    ScenarioCase{"no_controller.json", "serial", "open"},
                    ScenarioCase{"left_ranger_absent.json", "i2c", "112"},
                    ScenarioCase{"esp32_absent.json", "i2c", "ESP32"},
                    ScenarioCase{"no_gpio.json", "switches", "GPIO"},
                    ScenarioCase{"no_camera.json", "camera", "camera 0"},
                    // Replies 100 ms late, one in ten lost.
                    ScenarioCase{"late_replies.json", "serial", "reply time", {"serial"}},
                    // What the readings are worth is no part's fault:
                    // lost replies and rangings without echo are warned.
                    ScenarioCase{"dropped_replies.json", "", "", {"serial"}},
                    ScenarioCase{"no_echo.json", "", "", {"i2c"}},
                    ScenarioCase{"noisy.json", "", "", {"i2c"}},
                    ScenarioCase{"corner.json", "", ""}, ScenarioCase{"switches.json", "", ""}),
    [](const auto &info) {
        std::string name = info.param.file;
        return name.substr(0, name.find('.'));
    });

TEST(Botcheck, AHeldSwitchLineNamesItsHolderAndTheRemedy) {
    const json scenario = {{"gpio", {{"held", {{{"pin", 7}, {"by", "spi0 CS1"}}}}}}};
    ProcessOptions options;
    options.args = {"--only", "switches"};
    const auto run = sim_testing::run_in_sim("botcheck", scenario, "", options);
    EXPECT_EQ(run.result.exit_status, 1) << transcript(run.result);
    EXPECT_EQ(run.result.out,
              "ok   switches chip: set up\n"
              "FAIL switches line: BCM 7 (switch L) is held by \"spi0 CS1\"; likely: SPI is "
              "enabled: its driver holds BCM 7 and 8; do: dtparam=spi=off in "
              "/boot/firmware/config.txt and reboot, or move the switch to a free pin\n"
              "skip switches levels not read: a line cannot be had\n");
}

// With the web windows the check starts the page's server, which says its URL; botcheck ends at
// once, and so does the server that has just started.
TEST(Botcheck, TheWindowsOfAWebPageAreNamedWithTheirUrl) {
    ProcessOptions options;
    options.args = {"--only", "windows"};
    options.env = {{"BOTCORE_WINDOWS", "web:127.0.0.1:0"}};
    const auto run = run_process(testing_support::program_path("botcheck"), options);
    EXPECT_EQ(run.exit_status, 0) << transcript(run);
    EXPECT_EQ(run.out,
              "ok   windows  web page (BOTCORE_WINDOWS=web:127.0.0.1:0): windows are shown there, "
              "at the URL on standard error\n");
    EXPECT_EQ(run.err.rfind("botcore: the windows are shown in the page at http://127.0.0.1:", 0),
              0u)
        << run.err;
}

TEST(Botcheck, PicksPartsAndRefusesUnknownOnes) {
    ProcessOptions options;
    options.args = {"--only", "workdir,windows"};
    const auto run = sim_testing::run_in_sim("botcheck", json::object(), "", options);
    EXPECT_EQ(run.result.exit_status, 0) << transcript(run.result);
    const auto lines = testing_support::lines_of(run.result.out);
    ASSERT_EQ(lines.size(), 2u) << run.result.out;
    EXPECT_EQ(lines[0].rfind("ok   windows ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("ok   workdir ", 0), 0u) << lines[1];

    // Asked for, the usage goes to standard output, and is no failure.
    for (const char *help : {"--help", "-h"}) {
        options.args = {help};
        const auto asked = run_process(testing_support::program_path("botcheck"), options);
        EXPECT_EQ(asked.exit_status, 0) << transcript(asked);
        EXPECT_NE(asked.out.find("usage: botcheck [--json] [--only PART,...]\n"), std::string::npos)
            << transcript(asked);
        EXPECT_EQ(asked.err, "");
    }
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--only", "serial,wheels"}, {"--only"}, {"--verbose"}}) {
        options.args = args;
        const auto refused = run_process(testing_support::program_path("botcheck"), options);
        EXPECT_EQ(refused.exit_status, 2) << transcript(refused);
        EXPECT_TRUE(refused.out.empty());
        EXPECT_NE(refused.err.find("usage"), std::string::npos) << refused.err;
    }
}

// ---- on this machine, through the Linux backend ----------------------------------------------

// Settings that name devices which do not exist, so the check touches none of the machine's.
ProcessOptions absent_devices(const TempDir &dir) {
    ProcessOptions options;
    options.cwd = dir.path();
    options.unset_env = {"BOTCORE_SIM", "DISPLAY", "WAYLAND_DISPLAY"};
    options.env = {{"BOTCORE_SERIAL_DEVICE", dir.file("no-ttyACM0")},
                   {"BOTCORE_I2C_DEVICE", dir.file("no-i2c-1")},
                   {"BOTCORE_GPIO_CHIP", dir.file("no-gpiochip0")},
                   {"BOTCORE_CAMERA_IMAGE", dir.file("no-photo.png")},
                   {"BOTCORE_CAMERA", dir.file("no-video0")},
                   {"BOTCORE_HEADLESS", "1"},
                   {"BOTCORE_BASE_HOST", "no-such-station.invalid"}};
    options.timeout_s = 30;
    return options;
}

TEST(BotcheckOnLinux, EveryAbsentPartFailsWithItsRemedyWithinTheBound) {
    TempDir dir;
    fs::create_directory(dir.file("img"));
    ProcessOptions options = absent_devices(dir);
    options.args = {"--json"};
    const auto result = run_process(testing_support::program_path("botcheck"), options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_LT(result.seconds, 15.0);
    EXPECT_EQ(result.exit_status, 1) << transcript(result);
    const std::vector<json> lines = outcomes(result);
    EXPECT_EQ(parts_with(lines, "FAIL"),
              (std::set<std::string>{"serial", "i2c", "switches", "camera", "base"}))
        << transcript(result);
    for (const json &line : lines) {
        if (line.value("status", "") == "FAIL") {
            EXPECT_FALSE(line.value("cause", "").empty()) << line;
            EXPECT_FALSE(line.value("remedy", "").empty()) << line;
        }
    }
    // The devices named in the settings are the ones reported missing.
    EXPECT_NE(result.out.find(dir.file("no-ttyACM0")), std::string::npos);
    EXPECT_NE(result.out.find(dir.file("no-i2c-1")), std::string::npos);
    EXPECT_NE(result.out.find("dtparam=i2c_arm=on"), std::string::npos);
}

TEST(BotcheckOnLinux, MissingImgFolderFails) {
    TempDir dir;
    ProcessOptions options = absent_devices(dir);
    options.args = {"--only", "workdir"};
    const auto result = run_process(testing_support::program_path("botcheck"), options);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out.rfind("FAIL workdir  no img/ folder", 0), 0u) << result.out;
    EXPECT_NE(result.out.find("mkdir img"), std::string::npos);
}

TEST(BotcheckOnLinux, TheControllerAnswersThroughThePseudoTerminal) {
    testing_support::ControllerEmulator emulator;
    TempDir dir;
    ProcessOptions options = absent_devices(dir);
    options.args = {"--only", "serial"};
    options.env["BOTCORE_SERIAL_DEVICE"] = emulator.device();
    const auto result = run_process(testing_support::program_path("botcheck"), options);
    EXPECT_EQ(result.exit_status, 0) << transcript(result);
    EXPECT_NE(result.out.find("ok   serial   answer: battery 8.45 V\n"), std::string::npos)
        << result.out;
    // The emulator keeps the terminal's other side open itself, which is said but not failed.
    EXPECT_NE(result.out.find("warn serial   open: " + emulator.device() + " is also open in "),
              std::string::npos)
        << result.out;
    // Only battery queries went to the controller: nothing that moves or switches anything.
    int queries = 0;
    for (const std::string &line : emulator.log_lines()) {
        const json entry = json::parse(line, nullptr, false);
        if (entry.value("event", "") != "command") continue;
        EXPECT_EQ(entry["words"][0], 12) << line;
        ++queries;
    }
    EXPECT_GE(queries, 1);
}

// OpenCV's capture warns in four lines of its own about an index without a device; the check
// says its line, and standard error holds the camera layer's one line.
TEST(BotcheckOnLinux, ACameraIndexWithoutADeviceIsOneLineOfOursOnStandardError) {
    if (access("/dev/video0", F_OK) == 0) GTEST_SKIP() << "this machine has a camera at index 0";
    TempDir dir;
    ProcessOptions options = absent_devices(dir);
    options.args = {"--only", "camera"};
    options.env.erase("BOTCORE_CAMERA_IMAGE");
    options.env.erase("BOTCORE_CAMERA");
    options.unset_env.insert(options.unset_env.end(),
                             {"BOTCORE_CAMERA_IMAGE", "BOTCORE_CAMERA", "OPENCV_LOG_LEVEL"});
    // It loads OpenCV's camera side.
    for (const auto &[name, value] : third_party_leak_settings()) options.env[name] = value;
    const auto result = run_process(testing_support::program_path("botcheck"), options);
    EXPECT_EQ(result.exit_status, 1) << transcript(result);
    EXPECT_EQ(result.out.rfind("FAIL camera   camera 0 does not open; ", 0), 0u) << result.out;
    EXPECT_EQ(result.err,
              "botcore: camera 0 does not open: /dev/video0: No such file or directory\n");
}

// A controller that answers late is failed by its measured reply time, with the remedy; one that
// answers in time passes. The library's queries wait 50 ms and take what is waiting then.
TEST(BotcheckOnLinux, RepliesNearOrPastTheQuerysWaitFailTheSerialPart) {
    struct Case {
        const char *reply_ms;
        bool fails;
    };
    const Case cases[] = {{"0", false}, {"45", true}, {"120", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("--reply-ms ") + c.reply_ms);
        testing_support::ControllerEmulator emulator({"--reply-ms", c.reply_ms});
        TempDir dir;
        ProcessOptions options = absent_devices(dir);
        options.args = {"--json", "--only", "serial"};
        options.env["BOTCORE_SERIAL_DEVICE"] = emulator.device();
        const auto result = run_process(testing_support::program_path("botcheck"), options);
        EXPECT_EQ(result.exit_status, c.fails ? 1 : 0) << transcript(result);
        const std::vector<json> lines = outcomes(result);
        json timed;
        for (const json &line : lines) {
            if (line.value("found", "").rfind("reply time: up to ", 0) == 0) timed = line;
        }
        if (!c.fails) {
            // In time, the answer is all there is to say.
            EXPECT_FALSE(timed.is_object()) << timed;
            EXPECT_TRUE(parts_with(lines, "FAIL").empty()) << transcript(result);
            continue;
        }
        ASSERT_TRUE(timed.is_object()) << transcript(result);
        EXPECT_EQ(timed.value("status", ""), "FAIL") << timed;
        // The measured time, in whole ms.
        const std::string found = timed.value("found", "");
        const int measured = std::atoi(found.c_str() + std::strlen("reply time: up to "));
        EXPECT_GE(measured, std::atoi(c.reply_ms)) << found;
        EXPECT_LT(measured, std::atoi(c.reply_ms) + 30) << found;
        EXPECT_NE(timed.value("remedy", "").find("answer each query within 50 ms"),
                  std::string::npos)
            << timed;
    }
}

// ---- the base station, an sshd on 127.0.0.1 ---------------------------------------------------

TEST(BotcheckBaseStation, NamesWhatIsMissingOfKeyHostKeyAndFolder) {
    // The station runs the check's command with the account's login shell.
    const passwd *user = getpwuid(getuid());
    ASSERT_NE(user, nullptr);
    const std::string shell = fs::path(user->pw_shell).filename();
    if (shell == "nologin" || shell == "false")
        GTEST_SKIP() << "this account's login shell (" << user->pw_shell << ") runs no command";
    testing_support::BaseStation station;
    std::string why;
    if (!station.start(&why, true)) {
        if (why == "sshd is not installed") GTEST_SKIP() << why;
        FAIL() << why;
    }
    TempDir dir;
    ProcessOptions options = absent_devices(dir);
    for (const auto &[name, value] : station.settings()) options.env[name] = value;
    options.args = {"--only", "base"};
    const std::string destination = station.account() + "@basestation";
    auto check = [&] { return run_process(testing_support::program_path("botcheck"), options); };

    const auto reached = check();
    EXPECT_EQ(reached.exit_status, 0) << transcript(reached) << station.sshd_log();
    EXPECT_EQ(reached.out, "ok   base     settings: " + destination + "\nok   base     reach: " +
                               destination + " accepts, ~/info exists\n");

    struct Case {
        const char *what;
        std::function<void()> break_it;
        const char *found;
        const char *remedy;
    };
    const Case cases[] = {
        {"no folder", [&] { fs::remove(station.home() + "/info"); }, "has no ~/info", "mkdir info"},
        {"no key", [&] { station.forget_robot_key(); }, "refuses this robot's key", "ssh-copy-id"},
        {"other host key", [&] { station.forget_host_key(); }, "host key", "accept its key"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.break_it();
        const auto result = check();
        EXPECT_EQ(result.exit_status, 1) << transcript(result);
        const auto lines = testing_support::lines_of(result.out);
        ASSERT_EQ(lines.size(), 2u) << transcript(result);
        EXPECT_EQ(lines[1].rfind("FAIL base     reach: ", 0), 0u) << lines[1];
        EXPECT_NE(lines[1].find(c.found), std::string::npos) << lines[1];
        EXPECT_NE(lines[1].find(c.remedy), std::string::npos) << lines[1];
    }
}

TEST(BotcheckBaseStation, RefusedSettingsAreSaidAndNothingIsStarted) {
    TempDir dir;
    ProcessOptions options = absent_devices(dir);
    options.args = {"--only", "base"};
    options.env["BOTCORE_BASE_ACCOUNT"] = "-oProxyCommand=touch " + dir.file("ran");
    options.env["PATH"] = dir.path();  // no ssh to start, should one be tried
    const auto result = run_process(testing_support::program_path("botcheck"), options);
    EXPECT_EQ(result.exit_status, 1) << transcript(result);
    EXPECT_EQ(result.out,
              "FAIL base     settings: BOTCORE_BASE_ACCOUNT is not a plain account name; likely: a "
              "typing error in the setting; do: letters, digits, '.', '_' and '-' only, not "
              "starting with '-'\n"
              "skip base     not reached: the settings are refused\n");
    EXPECT_FALSE(fs::exists(dir.file("ran")));
}

// What ssh says is quoted in the line: its controls are shown escaped, C1's CSI (U+009B, which a
// terminal takes as ESC [) and bytes that are not UTF-8 among them; other UTF-8 stays as it is.
TEST(BotcheckBaseStation, TheWordsOfSshReachTheTerminalEscaped) {
    TempDir dir;
    write_file(dir.file("ssh"),
               "#!/bin/sh\nprintf 'st\\303\\244tion \\302\\2332J\\033[1m\\377 \\370\\200\\200 "
               "\\340\\200\\200 down\\n' >&2\n"
               "exit 255\n");
    fs::permissions(dir.file("ssh"), fs::perms(0755));
    ProcessOptions options = absent_devices(dir);
    options.args = {"--only", "base"};
    options.env["PATH"] = dir.path() + ":/usr/bin:/bin";
    const auto result = run_process(testing_support::program_path("botcheck"), options);
    EXPECT_EQ(result.exit_status, 1) << transcript(result);
    const auto lines = testing_support::lines_of(result.out);
    ASSERT_EQ(lines.size(), 2u) << result.out;
    EXPECT_EQ(
        lines[1].rfind(
            "FAIL base     reach: ssh to robot@no-such-station.invalid failed: "
            "st\u00e4tion \\x9b2J\\x1b[1m\\xff \\xf8\\x80\\x80 \\xe0\\x80\\x80 down; likely: ",
            0),
        0u)
        << lines[1];
}

}  // namespace

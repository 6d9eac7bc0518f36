// Recording runs of the bench programs and replaying them, as processes: on the simulated robot,
// against the controller emulator on a pseudo-terminal, and from damaged records.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "botcore/record/record_reader.h"
#include "files.h"
#include "process.h"
#include "sign_board.h"

namespace {

using nlohmann::json;
using testing_support::lines_of;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::program_path;
using testing_support::read_file;
using testing_support::run_process;
using testing_support::TempDir;
using testing_support::write_file;

std::string scenario_file(const std::string &name) {
    return std::string(BOTCORE_SOURCE_DIR) + "/scenarios/" + name;
}

// The lines of a record after its header, parsed.
std::vector<json> record_lines(const std::string &path) {
    std::vector<json> lines;
    std::istringstream text(read_file(path));
    std::string line;
    std::getline(text, line);
    while (std::getline(text, line)) lines.push_back(json::parse(line));
    return lines;
}

// The same for the record of a program ended by SIGKILL, whose last line may be cut: the kernel
// ends a write to a file part way when the process is killed in it. Only the last line may be.
std::vector<json> record_lines_of_killed(const std::string &path) {
    std::string text = read_file(path);
    if (!text.empty() && text.back() != '\n') text.erase(text.rfind('\n') + 1);
    std::vector<json> lines;
    std::istringstream whole(text);
    std::string line;
    std::getline(whole, line);
    while (std::getline(whole, line)) lines.push_back(json::parse(line));
    return lines;
}

// A run of `program` in a fresh directory holding img/, headless, with `input` typed in.
struct RecordedRun {
    std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
    ProcessResult result;
    std::string record() const { return dir->file("run.record"); }
};

ProcessResult run_in(const TempDir &dir, const std::string &program, ProcessOptions options) {
    mkdir(dir.file("img").c_str(), 0755);
    options.cwd = dir.path();
    options.env["BOTCORE_HEADLESS"] = "1";
    if (options.timeout_s > 60) options.timeout_s = 60;
    return run_process(program_path(program), options);
}

// Records `program` on the simulated robot of the scenario file `scenario`.
RecordedRun record_in_sim(const std::string &program, const std::string &scenario,
                          const std::string &input, ProcessOptions options = {}) {
    RecordedRun run;
    options.env["BOTCORE_SIM"] = scenario;
    options.env["BOTCORE_RECORD"] = run.record();
    options.input = input;
    run.result = run_in(*run.dir, program, options);
    return run;
}

// Replays the record at `record` in a fresh directory, with no simulated robot and no
// controller: a device call that reached the machine would fail and show in the transcript.
// `settings` are added. (The serial device is the machine's setting, not the program's: the
// replay does not hold it against the record.)
ProcessResult replay(const std::string &program, const std::string &record,
                     const std::string &input, const TempDir &dir = TempDir(),
                     const std::map<std::string, std::string> &settings = {}) {
    ProcessOptions options;
    options.env["BOTCORE_SERIAL_DEVICE"] = "/nonexistent/ttyACM0";
    options.env["BOTCORE_I2C_DEVICE"] = "/nonexistent/i2c-1";
    options.env["BOTCORE_GPIO_CHIP"] = "/nonexistent/gpiochip0";
    for (const auto &[name, value] : settings) options.env[name] = value;
    options.env["BOTCORE_REPLAY"] = record;
    options.unset_env = {"BOTCORE_SIM", "BOTCORE_RECORD"};
    options.input = input;
    return run_in(dir, program, options);
}

// Records digitread reading a photo of a sign at 100 cm, off the simulated robot: the photo
// (`photo_name` in the run's folder, its type by its suffix) stands in for the camera, and its
// frame goes into the record's folder of frames. Gives the photo's path.
std::string record_digitread_of_photo(RecordedRun &recorded, const std::string &photo_name) {
    const std::string photo = recorded.dir->file(photo_name);
    EXPECT_TRUE(cv::imwrite(photo, sign_board::draw({{'7', 90, 60}, {'3', 160, 100}})));
    ProcessOptions options;
    options.env["BOTCORE_CAMERA_IMAGE"] = photo;
    options.env["BOTCORE_RECORD"] = recorded.record();
    options.unset_env = {"BOTCORE_SIM"};
    options.input = "100\n";
    recorded.result = run_in(*recorded.dir, "digitread", options);
    return photo;
}

void expect_same_run(const ProcessResult &recorded, const ProcessResult &replayed) {
    EXPECT_EQ(replayed.out, recorded.out);
    EXPECT_EQ(replayed.exit_status, recorded.exit_status) << replayed.err;
    EXPECT_EQ(replayed.term_signal, recorded.term_signal);
}

// ---- the simulated robot --------------------------------------------------------------------

TEST(ReplaySim, RecordingChangesNothingTheProgramPrints) {
    ProcessOptions plain;
    plain.env["BOTCORE_SIM"] = scenario_file("default.json");
    plain.input = "50\n";
    TempDir dir;
    const ProcessResult unrecorded = run_in(dir, "alignread", plain);
    const RecordedRun recorded = record_in_sim("alignread", scenario_file("default.json"), "50\n");
    ASSERT_EQ(recorded.result.exit_status, 0) << recorded.result.err;
    EXPECT_EQ(recorded.result.out, unrecorded.out);
    EXPECT_EQ(recorded.result.err, unrecorded.err);

    std::istringstream text(read_file(recorded.record()));
    std::string first;
    std::getline(text, first);
    const json header = json::parse(first);
    EXPECT_EQ(header["record"], "botcore");
    EXPECT_EQ(header["program"], "alignread");
    EXPECT_EQ(header["settings"]["BOTCORE_SIM"], scenario_file("default.json"));
    const std::vector<json> lines = record_lines(recorded.record());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front()["call"], "serialOpen");
    EXPECT_EQ(lines.back()["end"], true);
}

// The files a run left in img/, by name.
std::map<std::string, std::string> img_files(const TempDir &dir) {
    std::map<std::string, std::string> files;
    for (const auto &file : std::filesystem::directory_iterator(dir.file("img"))) {
        files[file.path().filename().string()] = read_file(file.path().string());
    }
    return files;
}

struct SimReplayCase {
    const char *program;
    const char *scenario;
    const char *input;
};

void PrintTo(const SimReplayCase &c, std::ostream *os) {
    *os << c.program << " on " << c.scenario;
}

class ReplayOfSimulatedRun : public testing::TestWithParam<SimReplayCase> {};

// Replayed with no simulator, the program prints what it printed, ends as it ended, and leaves
// the same pictures in img/: the frames are the recorded ones.
TEST_P(ReplayOfSimulatedRun, GivesTheSameTranscriptAndPictures) {
    const SimReplayCase &c = GetParam();
    const RecordedRun recorded = record_in_sim(c.program, scenario_file(c.scenario), c.input);
    ASSERT_EQ(recorded.result.exit_status, 0) << recorded.result.err;
    const std::string before = read_file(recorded.record());
    TempDir replay_dir;
    expect_same_run(recorded.result, replay(c.program, recorded.record(), c.input, replay_dir));
    EXPECT_EQ(img_files(replay_dir), img_files(*recorded.dir));
    EXPECT_EQ(read_file(recorded.record()), before) << "a replay wrote into its record";
}

INSTANTIATE_TEST_SUITE_P(Runs, ReplayOfSimulatedRun,
                         testing::Values(SimReplayCase{"alignread", "default.json", "50\n"},
                                         SimReplayCase{"alignread", "dropped_replies.json", "50\n"},
                                         SimReplayCase{"puffer", "default.json", ""}),
                         [](const testing::TestParamInfo<SimReplayCase> &info) {
                             std::string name =
                                 std::string(info.param.program) + "_" + info.param.scenario;
                             return name.substr(0, name.find('.'));
                         });

// A switch line another driver holds: who holds it is an answer of the machine's, recorded and
// given back by the replay, where the program names it again.
TEST(ReplaySim, AHeldSwitchLineIsNamedAgain) {
    TempDir scenario_dir;
    const std::string scenario = scenario_dir.file("held.json");
    write_file(scenario, R"({"gpio": {"held": [{"pin": 7, "by": "spi0 CS1"}]}})");
    const RecordedRun recorded = record_in_sim("switchwatch", scenario, "");
    ASSERT_NE(recorded.result.err.find("spi0 CS1"), std::string::npos) << recorded.result.err;
    const ProcessResult replayed = replay("switchwatch", recorded.record(), "");
    expect_same_run(recorded.result, replayed);
    EXPECT_EQ(replayed.err, recorded.result.err);
}

// The sign is read at the distance typed in: another distance leads the alignment elsewhere, and
// the replay must stop at the very first call that differs from the record's.
TEST(ReplaySim, AnotherDistanceStopsAtTheFirstDivergentCall) {
    const RecordedRun at50 = record_in_sim("alignread", scenario_file("default.json"), "50\n");
    const RecordedRun at40 = record_in_sim("alignread", scenario_file("default.json"), "40\n");
    ASSERT_EQ(at50.result.exit_status, 0);
    ASSERT_EQ(at40.result.exit_status, 0);
    // The first call where the two runs part, ignoring the times.
    std::vector<json> a = record_lines(at50.record()), b = record_lines(at40.record());
    size_t first = 0;
    for (;; ++first) {
        ASSERT_LT(first, std::min(a.size(), b.size()));
        a[first].erase("t");
        b[first].erase("t");
        if (a[first] != b[first]) break;
    }
    ASSERT_EQ(a[first]["call"], b[first]["call"]) << "the runs part on a byte written";

    const ProcessResult replayed = replay("alignread", at50.record(), "40\n");
    EXPECT_EQ(replayed.exit_status, 3);
    const std::vector<std::string> err = lines_of(replayed.err);
    ASSERT_EQ(err.size(), 1u) << replayed.err;
    const std::regex message("replay: call ([0-9]+): recorded (.*), program called (.*)");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(err[0], parts, message)) << err[0];
    EXPECT_EQ(std::stoul(parts[1]), first + 1);
    EXPECT_EQ(parts[2].str().rfind(a[first]["call"].get<std::string>() + "(", 0), 0u) << err[0];
    EXPECT_NE(parts[2], parts[3]);
    // Up to that call the program printed what it printed when it was recorded at 40.
    EXPECT_EQ(at40.result.out.rfind(replayed.out, 0), 0u) << replayed.out;
}

// switchwatch runs until it is stopped: the record ends with the signal, and the replay ends by
// it at the same call.
TEST(ReplaySim, SwitchwatchStoppedByCtrlCReplaysToTheSameEnd) {
    const RecordedRun recorded = record_in_sim("switchwatch", scenario_file("switches.json"), "");
    ASSERT_EQ(recorded.result.term_signal, SIGINT) << recorded.result.err;
    const std::vector<json> lines = record_lines(recorded.record());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().value("signal", 0), SIGINT);
    expect_same_run(recorded.result, replay("switchwatch", recorded.record(), ""));
}

// Sleeps take no time in a replay unless asked, at the replay or as the record was made: then the
// replay lasts at least the second of sleeps the run made.
TEST(ReplaySim, RealTimeWhenTheReplayOrTheRecordAsks) {
    struct Case {
        const char *at_record;
        const char *at_replay;
    };
    for (const Case c : {Case{nullptr, "1"}, Case{"1", nullptr}}) {
        SCOPED_TRACE(c.at_record != nullptr ? "asked as recorded" : "asked at the replay");
        ProcessOptions options;
        if (c.at_record != nullptr) options.env["BOTCORE_REPLAY_REAL_TIME"] = c.at_record;
        const RecordedRun recorded =
            record_in_sim("switchwatch", scenario_file("switches.json"), "", options);
        ASSERT_EQ(recorded.result.term_signal, SIGINT) << recorded.result.err;
        std::map<std::string, std::string> settings;
        if (c.at_replay != nullptr) settings["BOTCORE_REPLAY_REAL_TIME"] = c.at_replay;
        const ProcessResult replayed =
            replay("switchwatch", recorded.record(), "", TempDir(), settings);
        expect_same_run(recorded.result, replayed);
        EXPECT_GE(replayed.seconds, 1.0);
    }
}

// A signal from outside, and a kill that leaves no chance to write: what was recorded up to a
// quarter second before stays in the record, and replays as far as it goes.
TEST(ReplaySim, SignalFromOutsideAndKill) {
    TempDir scenario_dir;
    const std::string scenario = scenario_dir.file("paced.json");
    write_file(scenario, R"({"gpio": {"changes": [{"at": 0.35, "pin": 4, "level": 0}]},
                            "time_scale": 1})");
    struct Case {
        int signal;
        bool end_recorded;
    };
    // Every signal that ends a program leaves its line (issue 22: SIGPIPE from `alignread | head`,
    // SIGUSR1, SIGALRM, a crash's SIGSEGV and SIGABRT left none, and lost their last calls).
    for (const Case c :
         {Case{SIGTERM, true}, Case{SIGPIPE, true}, Case{SIGUSR1, true}, Case{SIGALRM, true},
          Case{SIGSEGV, true}, Case{SIGABRT, true}, Case{SIGKILL, false}}) {
        SCOPED_TRACE(strsignal(c.signal));
        // Stopped after two seconds, at no particular point of its loop, but not before it has
        // printed a second and a half of readings (two lines each, after the line of the set-up)
        // however late it started.
        ProcessOptions options;
        options.stop_signal = c.signal;
        options.stop_after_s = 2.0;
        options.stop_after_lines = 1 + 2 * 15;
        // The address sanitizer's own handler of SIGSEGV would end the program with status 1
        // (without the sanitizers the setting is not read).
        const char *asan = std::getenv("ASAN_OPTIONS");
        const std::map<std::string, std::string> settings = {
            {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":handle_segv=0"}};
        options.env.insert(settings.begin(), settings.end());
        const RecordedRun recorded = record_in_sim("switchwatch", scenario, "", options);
        ASSERT_EQ(recorded.result.term_signal, c.signal);
        const std::vector<json> lines = c.signal == SIGKILL
                                            ? record_lines_of_killed(recorded.record())
                                            : record_lines(recorded.record());
        ASSERT_FALSE(lines.empty());
        // Readings ten times a second from the start: those of the first second are there.
        size_t readings = 0;
        for (const json &line : lines) readings += line.value("call", "") == "digitalRead";
        EXPECT_GE(readings, 3u * 10);
        const ProcessResult replayed =
            replay("switchwatch", recorded.record(), "", TempDir(), settings);
        if (c.end_recorded) {
            EXPECT_EQ(lines.back().value("signal", 0), c.signal);
            // The signal came between two platform calls, maybe between two lines printed with
            // no call between them; the replay raises it at the call after the last one
            // recorded. So it prints every reading whose three switches are in the record, and
            // what the recorded run printed is the beginning of that.
            EXPECT_EQ(replayed.term_signal, c.signal) << replayed.err;
            EXPECT_EQ(replayed.exit_status, recorded.result.exit_status);
            EXPECT_EQ(lines_of(replayed.out).size(), 1 + 2 * (readings / 3)) << replayed.out;
            EXPECT_LE(lines_of(replayed.out).size(), lines_of(recorded.result.out).size() + 2);
            EXPECT_EQ(replayed.out.rfind(recorded.result.out, 0), 0u)
                << "recorded:\n"
                << recorded.result.out << "replayed:\n"
                << replayed.out;
        } else {
            EXPECT_EQ(replayed.exit_status, 3);
            EXPECT_NE(replayed.err.find("recorded the end of the record"), std::string::npos)
                << replayed.err;
            EXPECT_EQ(recorded.result.out.rfind(replayed.out, 0), 0u);
        }
    }
}

// A kill that leaves no chance to write loses at most the calls noted since the writing thread
// last ran, which a run making calls fast wakes every 128 calls: not the last quarter second's
// calls, and not all but the header of a fast run (issue 22). Here a reading (four calls) takes
// a millisecond: killed anywhere, the record lacks at most 32 readings and the few of the
// writing thread's wake-up; a quarter second would be 250 of them.
TEST(ReplaySim, AKillLosesOnlyTheLastCalls) {
    TempDir scenario_dir;
    const std::string scenario = scenario_dir.file("fast.json");
    write_file(scenario, R"({"time_scale": 0.01})");
    for (const double after_s : {0.4, 0.6, 0.8}) {
        SCOPED_TRACE(after_s);
        ProcessOptions options;
        options.stop_signal = SIGKILL;
        options.stop_after_s = after_s;
        options.stop_after_lines = 1 + 2 * 100;
        const RecordedRun recorded = record_in_sim("switchwatch", scenario, "", options);
        ASSERT_EQ(recorded.result.term_signal, SIGKILL);
        // Each reading prints two lines after the three switches are read.
        const size_t printed = (lines_of(recorded.result.out).size() - 1) / 2;
        size_t reads = 0;
        for (const json &line : record_lines_of_killed(recorded.record()))
            reads += line.value("call", "") == "digitalRead";
        ASSERT_GE(printed, 100u);
        EXPECT_LE(printed, reads / 3 + 64)
            << "printed " << printed << " readings, recorded " << reads / 3;
    }
}

// ---- the Linux devices ----------------------------------------------------------------------

TEST(ReplayLinux, PufferAgainstTheEmulatorReplaysWithoutIt) {
    RecordedRun recorded;
    std::string device;
    {
        testing_support::ControllerEmulator emulator;
        device = emulator.device();
        ProcessOptions options;
        options.env["BOTCORE_SERIAL_DEVICE"] = device;
        options.env["BOTCORE_RECORD"] = recorded.record();
        // The dynamic loader names every library it starts.
        options.env["LD_DEBUG"] = "libs";
        options.unset_env = {"BOTCORE_SIM"};
        recorded.result = run_in(*recorded.dir, "puffer", options);
    }
    ASSERT_EQ(recorded.result.exit_status, 0) << recorded.result.err;
    // Recording brings its module, and no OpenCV, into a program that uses no camera.
    EXPECT_NE(recorded.result.err.find("libbotcore_record.so"), std::string::npos);
    EXPECT_EQ(recorded.result.err.find("libopencv"), std::string::npos);
    ASSERT_EQ(lines_of(recorded.result.out),
              (std::vector<std::string>{"Arduino opened", "air on", "air off"}));
    // The bytes that went down the line, and the two whole-second pauses around them.
    std::vector<int> written;
    std::vector<long long> sleeps;
    for (const json &line : record_lines(recorded.record())) {
        if (line.value("call", "") == "serialPutchar") written.push_back(line["byte"]);
        if (line.value("call", "") == "platform_usleep") sleeps.push_back(line["us"]);
    }
    EXPECT_EQ(written, (std::vector<int>{0x80, 0x01, 0, 0, 0, 0, 0, 0x80, 0x01, 0x20, 0, 0, 0, 0}));
    EXPECT_EQ(sleeps, (std::vector<long long>{3000000, 3000000}));

    // The record names the pseudo-terminal, which is gone: the replay opens no device.
    std::string named;
    for (const json &line : record_lines(recorded.record())) {
        if (line.value("call", "") == "serialOpen") named = line["device"];
    }
    EXPECT_EQ(named, device);
    expect_same_run(recorded.result, replay("puffer", recorded.record(), ""));
}

// ---- the camera -----------------------------------------------------------------------------

// A photo taken on the robot, replayed into digitread: the record keeps the frame, so the replay
// needs the photo no more.
TEST(ReplayCamera, DigitreadOfAPhotoReplaysWithThePhotoGone) {
    RecordedRun recorded;
    const std::string photo = record_digitread_of_photo(recorded, "photo.jpg");
    ASSERT_EQ(recorded.result.exit_status, 0) << recorded.result.err;
    ASSERT_NE(recorded.result.out.find("number[0] = 7\n"), std::string::npos)
        << recorded.result.out;
    ASSERT_TRUE(std::filesystem::remove(photo));

    TempDir replay_dir;
    const ProcessResult replayed = replay("digitread", recorded.record(), "100\n", replay_dir,
                                          {{"BOTCORE_CAMERA_IMAGE", photo}});
    expect_same_run(recorded.result, replayed);
    EXPECT_EQ(replayed.err, "");
    EXPECT_EQ(img_files(replay_dir), img_files(*recorded.dir));

    // Without its frame the record is refused before the camera is reached.
    ASSERT_TRUE(std::filesystem::remove(recorded.record() + ".frames/0001.png"));
    const ProcessResult refused = replay("digitread", recorded.record(), "100\n");
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_EQ(lines_of(refused.err).size(), 1u) << refused.err;
    EXPECT_NE(refused.err.find("0001.png is missing"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out.find("number["), std::string::npos) << refused.out;
}

// ---- reading records ------------------------------------------------------------------------

std::vector<json> sim_events(const std::string &log, const std::string &kind) {
    std::vector<json> events;
    std::istringstream text(read_file(log));
    std::string line;
    while (std::getline(text, line)) {
        const json event = json::parse(line);
        if (event["event"] == kind) events.push_back(event);
    }
    return events;
}

// The simulator's own event log says what the controller was sent and answered, and where the
// robot ended: runlog must find the same in the record.
TEST(Runlog, TellsFromTheRecordWhatTheSimulatorLogged) {
    TempDir scenario_dir;
    const std::string scenario = scenario_dir.file("logged.json");
    json logged = json::parse(read_file(scenario_file("default.json")));
    logged["log"] = scenario_dir.file("sim.jsonl");
    logged.erase("picture");
    write_file(scenario, logged.dump());
    const RecordedRun recorded = record_in_sim("alignread", scenario, "50\n");
    ASSERT_EQ(recorded.result.exit_status, 0) << recorded.result.err;
    const std::string runlog = program_path("runlog");

    ProcessOptions options;
    options.args = {"frames", recorded.record()};
    const ProcessResult frames = run_process(runlog, options);
    ASSERT_EQ(frames.exit_status, 0) << frames.err;
    std::vector<std::vector<int>> sent, received;
    std::vector<double> sent_at;
    for (const std::string &line : lines_of(frames.out)) {
        std::istringstream words(line);
        double t = 0;
        std::string direction;
        std::vector<int> w(3);
        words >> t >> direction >> w[0] >> w[1] >> w[2];
        ASSERT_TRUE(words) << line;
        (direction == "sent" ? sent : received).push_back(w);
        if (direction == "sent") sent_at.push_back(t);
    }
    const std::vector<json> commands = sim_events(scenario_dir.file("sim.jsonl"), "command");
    const std::vector<json> replies = sim_events(scenario_dir.file("sim.jsonl"), "reply");
    ASSERT_EQ(sent.size(), commands.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(json(sent[i]), commands[i]["words"]) << i;
        EXPECT_NEAR(sent_at[i], commands[i]["t"].get<double>(), 1e-6) << i;
    }
    ASSERT_EQ(received.size(), replies.size());
    for (size_t i = 0; i < received.size(); ++i) EXPECT_EQ(json(received[i]), replies[i]["words"]);

    options.args = {"summary", recorded.record()};
    const ProcessResult summary = run_process(runlog, options);
    ASSERT_EQ(summary.exit_status, 0) << summary.err;
    EXPECT_NE(summary.out.find("program          alignread\n"), std::string::npos);
    EXPECT_NE(
        summary.out.find(
            "rangings         " +
            std::to_string(sim_events(scenario_dir.file("sim.jsonl"), "ranging").size()) + " "),
        std::string::npos)
        << summary.out;
    EXPECT_NE(summary.out.find("ended by itself"), std::string::npos);
    EXPECT_NE(
        summary.out.find(
            "camera frames    " +
            std::to_string(sim_events(scenario_dir.file("sim.jsonl"), "snapshot").size()) + "\n"),
        std::string::npos)
        << summary.out;

    // The end pose dead-reckoned from the commanded motions: on this run no wall stops a motion,
    // so it is the simulator's true end pose, drawn as the end colour's circle around it.
    options.args = {"picture", recorded.record(), scenario_dir.file("run.png")};
    const ProcessResult picture = run_process(runlog, options);
    ASSERT_EQ(picture.exit_status, 0) << picture.err;
    const cv::Mat image = cv::imread(scenario_dir.file("run.png"));
    ASSERT_FALSE(image.empty());
    const json end = sim_events(scenario_dir.file("sim.jsonl"), "end").at(0);
    const double px = 40 + 2 * end["x"].get<double>(), py = 40 + 2 * (400 - end["y"].get<double>());
    int on_circle = 0;
    for (int degrees = 0; degrees < 360; degrees += 10) {
        const double a = degrees * 3.14159265358979 / 180;
        const cv::Vec3b pixel =
            image.at<cv::Vec3b>(static_cast<int>(std::lround(py + 30 * std::sin(a))),
                                static_cast<int>(std::lround(px + 30 * std::cos(a))));
        on_circle += pixel[2] > 150 && pixel[1] < 80 && pixel[0] < 80;
    }
    EXPECT_GE(on_circle, 18) << "no end pose drawn around " << px << ", " << py;

    options.args = {"summary", scenario_dir.file("missing.record")};
    const ProcessResult missing = run_process(runlog, options);
    EXPECT_EQ(missing.exit_status, 2);
    EXPECT_EQ(lines_of(missing.err).size(), 1u);
}

// What runlog is given that it cannot use: one line and status 2, never an abort or a hang
// (issue 22: header fields of another type than the recorder's aborted with a type_error; a
// start pose of no numbers was taken as 0 0 0; a scenario named in the record that is a FIFO
// held the picture for ever).
TEST(Runlog, RefusesWhatItCannotUseInOneLine) {
    const RecordedRun recorded = record_in_sim("puffer", scenario_file("default.json"), "");
    ASSERT_EQ(recorded.result.exit_status, 0) << recorded.result.err;
    const std::string text = read_file(recorded.record());
    const std::string body = text.substr(text.find('\n'));
    json header = json::parse(text.substr(0, text.find('\n')));
    TempDir dir;
    int made = 0;
    const auto with_header = [&](const json &changed) {
        const std::string path = dir.file(std::to_string(++made) + ".record");
        write_file(path, changed.dump() + body);
        return path;
    };
    const std::string runlog = program_path("runlog");
    const std::string picture = dir.file("run.png");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *message;
    };
    std::vector<Case> cases;
    for (const auto &[key, value] :
         std::vector<std::pair<std::string, json>>{{"program", 5},
                                                   {"args", json::array({1})},
                                                   {"args", "alignread"},
                                                   {"settings", json::array()},
                                                   {"settings", {{"BOTCORE_SIM", 3}}},
                                                   {"time", false}}) {
        json changed = header;
        changed[key] = value;
        const std::string path = with_header(changed);
        cases.push_back({"a header field of another type", {"summary", path}, "a damaged header"});
        cases.push_back(
            {"a header field of another type", {"picture", path, picture}, "a damaged header"});
    }
    for (const std::vector<std::string> &pose : {std::vector<std::string>{"abc", "def", "ghi"},
                                                 {"nan", "0", "0"},
                                                 {"10", "20", "inf"},
                                                 {"10", "20", "30x"},
                                                 {"", "1", "2"}}) {
        std::vector<std::string> args = {"picture", recorded.record(), picture};
        args.insert(args.end(), pose.begin(), pose.end());
        cases.push_back({"a start pose of no numbers", args, "is not three numbers"});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.args[0] + " " + c.args[1]);
        ProcessOptions options;
        options.args = c.args;
        options.timeout_s = 20;
        const ProcessResult result = run_process(runlog, options);
        EXPECT_EQ(result.exit_status, 2) << result.err;
        ASSERT_EQ(lines_of(result.err).size(), 1u) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }

    // The scenario named is no regular file: drawn from the middle of the field, as when it is
    // gone.
    const std::string fifo = dir.file("scenario.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    header["settings"]["BOTCORE_SIM"] = fifo;
    ProcessOptions options;
    options.args = {"picture", with_header(header), picture};
    options.timeout_s = 20;
    const ProcessResult drawn = run_process(runlog, options);
    EXPECT_FALSE(drawn.timed_out);
    EXPECT_EQ(drawn.exit_status, 0) << drawn.err;
    EXPECT_FALSE(cv::imread(picture).empty());
}

// ---- damaged records ------------------------------------------------------------------------

struct DamageCase {
    const char *name;
    // Makes the damaged record from the whole one.
    std::string (*damage)(const std::string &record);
    int status;
    const char *message;  // a part of the one line on standard error; empty: none expected
};

std::string without_last_line(const std::string &text) {
    return text.substr(0, text.rfind('\n', text.size() - 2) + 1);
}

// The record with `line` (and its newline) as its second line, right after the header.
std::string with_second_line(const std::string &record, const std::string &line) {
    const size_t second = record.find('\n') + 1;
    return record.substr(0, second) + line + "\n" + record.substr(second);
}

// The record with a header holding arrays nested `levels` deep.
std::string with_nested_header(const std::string &record, size_t levels) {
    return "{\"record\":\"botcore\",\"format\":1,\"deep\":" + std::string(levels, '[') +
           std::string(levels, ']') + "}" + record.substr(record.find('\n'));
}

const DamageCase kDamages[] = {
    // The program was killed while it wrote its end: the rest replays as it was.
    {"EndLineCutShort", [](const std::string &r) { return r.substr(0, r.size() - 5); }, 0, ""},
    // Killed in the middle of the run: the replay stops where the record does.
    {"CutInTheMiddle",
     [](const std::string &r) {
         const std::string head = without_last_line(without_last_line(without_last_line(r)));
         return head + r.substr(head.size(), 9);
     },
     3, "recorded the end of the record, program called"},
    {"AnotherFormat",
     [](const std::string &r) {
         return std::regex_replace(r, std::regex("\"format\":1"), "\"format\":99",
                                   std::regex_constants::format_first_only);
     },
     2, "a record of format 99"},
    {"LineNotJson", [](const std::string &r) { return with_second_line(r, "{\"t\":0,\"call\""); },
     2, "line 2: not JSON"},
    {"UnknownCall",
     [](const std::string &r) { return with_second_line(r, "{\"t\":0,\"call\":\"launch\"}"); }, 2,
     "line 2: unknown call launch"},
    {"NotARecord", [](const std::string &) { return std::string("air on\nair off\n"); }, 2,
     "not a botcore record"},
    // Issue 22: the recursive parse of a header nested a million levels deep ran out of stack
    // (ten thousand under the address sanitizer); one of 100000 levels is refused by its nesting,
    // one of a million by its length first.
    {"HeaderNestedDeep", [](const std::string &r) { return with_nested_header(r, 100000); }, 2,
     "line 1: nests deeper than"},
    {"HeaderNestedAMillionDeep",
     [](const std::string &r) { return with_nested_header(r, 1000000); }, 2,
     "line 1: longer than 1048576 bytes"},
    // A stop signal raised again would stop the replaying program for good.
    {"SignalThatStops",
     [](const std::string &r) { return with_second_line(r, "{\"t\":0,\"signal\":19}"); }, 2,
     "line 2: signal 19, which does not end a program"},
    // The parser alone keeps the last value: the run would replay on a value the recorder never
    // wrote.
    {"KeyGivenTwice",
     [](const std::string &r) {
         return std::regex_replace(r, std::regex("\"baud\":115200"),
                                   "\"baud\":9600,\"baud\":115200",
                                   std::regex_constants::format_first_only);
     },
     2, "line 2: the key \"baud\" is given twice"},
    {"LineBeyondAMebibyte",
     [](const std::string &r) {
         return with_second_line(r, "{\"t\":0,\"pad\":\"" + std::string(1 << 20, 'x') + "\"}");
     },
     2, "line 2: longer than 1048576 bytes"},
};

void PrintTo(const DamageCase &c, std::ostream *os) {
    *os << c.name;
}

class DamagedRecord : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedRecord, IsReportedAndNeverWritten) {
    const DamageCase &c = GetParam();
    const RecordedRun recorded = record_in_sim("puffer", scenario_file("default.json"), "");
    ASSERT_EQ(recorded.result.exit_status, 0);
    const std::string damaged = c.damage(read_file(recorded.record()));
    write_file(recorded.record(), damaged);
    const ProcessResult replayed = replay("puffer", recorded.record(), "");
    EXPECT_EQ(replayed.exit_status, c.status) << replayed.err;
    if (c.status == 0) {
        EXPECT_EQ(replayed.out, recorded.result.out);
        EXPECT_EQ(replayed.err, "");
    } else {
        EXPECT_EQ(lines_of(replayed.err).size(), 1u) << replayed.err;
        EXPECT_NE(replayed.err.find(c.message), std::string::npos) << replayed.err;
    }
    // Refused before the program printed anything.
    if (c.status == 2) {
        EXPECT_EQ(replayed.out, "");
    }
    EXPECT_EQ(read_file(recorded.record()), damaged);
}

INSTANTIATE_TEST_SUITE_P(Records, DamagedRecord, testing::ValuesIn(kDamages),
                         [](const testing::TestParamInfo<DamageCase> &info) {
                             return std::string(info.param.name);
                         });

// Files that are no record, frames that are no plain files of the folder: one line, status 2,
// before the program runs; never a hang (a FIFO no one writes, /dev/zero) or a frame read from
// outside the folder (issue 22).
TEST(ReplayRecord, OddFilesAreRefusedInOneLine) {
    RecordedRun recorded;
    const std::string photo = record_digitread_of_photo(recorded, "photo.png");
    ASSERT_EQ(recorded.result.exit_status, 0) << recorded.result.err;
    const std::string frame = recorded.record() + ".frames/0001.png";
    const std::string whole_frame = read_file(frame);
    ASSERT_FALSE(whole_frame.empty());

    TempDir odd;
    const std::string fifo = odd.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    struct Case {
        const char *name;
        std::string record;                  // BOTCORE_REPLAY
        std::function<void()> damage_frame;  // done to the frame file first, or nothing
        std::string message;                 // the one line holds this
        int status;
    };
    const auto frame_becomes = [&](std::function<void()> make) {
        return [&, make] {
            std::filesystem::remove(frame);
            make();
        };
    };
    const Case cases[] = {
        {"a FIFO as the record", fifo, nullptr, fifo + ": not a regular file", 2},
        {"/dev/zero", "/dev/zero", nullptr, "/dev/zero: not a regular file", 2},
        {"a folder", odd.path(), nullptr, odd.path() + ": a folder, not a botcore record", 2},
        {"a FIFO as the frame", recorded.record(),
         frame_becomes([&] { ASSERT_EQ(mkfifo(frame.c_str(), 0644), 0); }),
         "the frame " + frame + " is not a regular file", 2},
        {"a link out of the folder", recorded.record(), frame_becomes([&] {
             write_file(odd.file("outside.png"), whole_frame);
             ASSERT_EQ(symlink(odd.file("outside.png").c_str(), frame.c_str()), 0);
         }),
         "the frame " + frame + " is a symbolic link", 2},
        // Found at the read: libpng's own message came before ours.
        {"a frame cut short", recorded.record(),
         frame_becomes([&] { write_file(frame, whole_frame.substr(0, whole_frame.size() / 2)); }),
         ": the frame " + frame + " cannot be read", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.damage_frame) c.damage_frame();
        ProcessOptions replaying;
        replaying.env["BOTCORE_REPLAY"] = c.record;
        replaying.env["BOTCORE_CAMERA_IMAGE"] = photo;
        replaying.unset_env = {"BOTCORE_SIM", "BOTCORE_RECORD"};
        replaying.input = "100\n";
        replaying.timeout_s = 20;
        TempDir dir;
        const ProcessResult replayed = run_in(dir, "digitread", replaying);
        EXPECT_FALSE(replayed.timed_out);
        EXPECT_EQ(replayed.exit_status, c.status) << replayed.err;
        EXPECT_EQ(lines_of(replayed.err).size(), 1u) << replayed.err;
        EXPECT_NE(replayed.err.find(c.message), std::string::npos) << replayed.err;
        EXPECT_EQ(replayed.out.find("number["), std::string::npos) << replayed.out;
    }
}

// A file where the folder of frames goes: named as such, once, and the run goes on (it only said
// that the first frame "cannot be written").
TEST(ReplayRecord, AFileWhereTheFramesGoIsNamed) {
    RecordedRun recorded;
    write_file(recorded.record() + ".frames", "");
    record_digitread_of_photo(recorded, "photo.png");
    EXPECT_EQ(recorded.result.exit_status, 0);
    EXPECT_EQ(recorded.result.err, "record: " + recorded.record() +
                                       ".frames is there and is no folder: no frame is stored\n");
}

// A record that cannot be written on does not stop the run (a robot's run is not stopped for
// its record): it is said once, the record is cut back to whole lines and ends with a line that
// says why, which runlog and the replay name (issue 22: it was lost without a word).
TEST(ReplayRecord, AWriteFailureIsSaidOnceAndEndsTheRecordWithItsReason) {
    TempDir scenario_dir;
    const std::string scenario = scenario_dir.file("quiet.json");
    json quiet = json::parse(read_file(scenario_file("no_camera.json")));
    quiet.erase("log");
    quiet.erase("picture");
    write_file(scenario, quiet.dump());
    TempDir plain_dir;
    ProcessOptions plain;
    plain.env["BOTCORE_SIM"] = scenario;
    plain.input = "50\n";
    const ProcessResult unrecorded = run_in(plain_dir, "alignread", plain);
    ASSERT_EQ(unrecorded.exit_status, 0) << unrecorded.err;

    // A full disk: not a byte goes out.
    {
        ProcessOptions options = plain;
        options.env["BOTCORE_RECORD"] = "/dev/full";
        TempDir dir;
        const ProcessResult full = run_in(dir, "alignread", options);
        EXPECT_EQ(full.exit_status, 0);
        EXPECT_EQ(full.out, unrecorded.out);
        EXPECT_EQ(full.err,
                  "record: /dev/full cannot be written (No space left on device): the run goes "
                  "on, and the record ends there\n");
    }

    // A file size limit of a kilobyte or two (ulimit's block is 512 bytes in dash, 1024 in
    // bash), reached in the middle of the run; its signal ignored, as a shell's `trap` leaves it.
    RecordedRun limited;
    ProcessOptions options = plain;
    options.cwd = limited.dir->path();
    options.env["BOTCORE_HEADLESS"] = "1";
    options.env["BOTCORE_RECORD"] = limited.record();
    options.args = {"-c", "ulimit -f 2 && trap '' XFSZ && exec \"$@\"", "sh"};
    for (const std::string &word : testing_support::command_for(program_path("alignread")))
        options.args.push_back(word);
    mkdir(limited.dir->file("img").c_str(), 0755);
    limited.result = run_process("/bin/sh", options);
    EXPECT_EQ(limited.result.exit_status, 0);
    EXPECT_EQ(limited.result.out, unrecorded.out);
    EXPECT_EQ(limited.result.err, "record: " + limited.record() +
                                      " cannot be written (File too large): the run goes on, and "
                                      "the record ends there\n");
    const std::string text = read_file(limited.record());
    ASSERT_FALSE(text.empty());
    EXPECT_LE(text.size(), 2048u);
    EXPECT_EQ(text.back(), '\n');
    const std::vector<json> lines = record_lines(limited.record());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back().value("unwritten", ""), "File too large") << lines.back();

    ProcessOptions reading;
    reading.args = {"summary", limited.record()};
    const ProcessResult summary = run_process(program_path("runlog"), reading);
    EXPECT_EQ(summary.exit_status, 0) << summary.err;
    EXPECT_NE(summary.out.find("cut short: the record could not be written on (File too large)"),
              std::string::npos)
        << summary.out;
    const ProcessResult replayed = replay("alignread", limited.record(), "50\n");
    EXPECT_EQ(replayed.exit_status, 3);
    EXPECT_NE(replayed.err.find("recorded the end of what could be written (File too large), "
                                "program called"),
              std::string::npos)
        << replayed.err;
}

// A serial device named in another encoding than UTF-8 (issue 22: its line was no JSON to its own
// replay, and the simulator's event log aborted the program).
TEST(ReplaySim, ADeviceNameThatIsNotUtf8IsRecordedAndReplayed) {
    TempDir scenario_dir;
    const std::string scenario = scenario_dir.file("logged.json");
    write_file(scenario, "{\"log\": \"" + scenario_dir.file("sim.jsonl") + "\"}");
    const std::string device = "/dev/tty\xff\xc3\xa9\xc3";
    ProcessOptions options;
    options.env["BOTCORE_SERIAL_DEVICE"] = device;
    const RecordedRun recorded = record_in_sim("puffer", scenario, "", options);
    ASSERT_EQ(recorded.result.exit_status, 0) << recorded.result.err;
    EXPECT_EQ(recorded.result.err, "");
    const std::vector<json> events = sim_events(scenario_dir.file("sim.jsonl"), "serial_open");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["device"], "/dev/tty\u00ff\u00e9\u00c3") << events[0];

    botcore::record::Record record;
    std::string error;
    ASSERT_TRUE(botcore::record::read_record(recorded.record(), &record, &error)) << error;
    ASSERT_FALSE(record.entries.empty());
    EXPECT_EQ(record.entries[0].text, device);
    expect_same_run(recorded.result, replay("puffer", recorded.record(), ""));
}

TEST(ReplayRecord, ARecordThatCannotBeWrittenIsRefusedBeforeTheRun) {
    ProcessOptions options;
    options.env["BOTCORE_SIM"] = scenario_file("default.json");
    options.env["BOTCORE_RECORD"] = "/nonexistent/run.record";
    TempDir dir;
    const ProcessResult result = run_in(dir, "puffer", options);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("/nonexistent/run.record cannot be written"), std::string::npos)
        << result.err;
}

}  // namespace

// The sweep, alignmap: each run is alignread as it runs alone (transcript, status, event log,
// picture and files, byte for byte), a run that ends badly is recorded and the sweep goes on,
// shards merge into the result of one sweep, bad input is refused before anything is written,
// and an interrupted sweep leaves whole lines that --resume carries on.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "alignmap_results.h"
#include "sim_run.h"

namespace {

using sim_testing::json;
using sim_testing::read_file;
using sim_testing::without_wall_times;
using sim_testing::write_file;
using testing_support::lines_of;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::TempDir;

ProcessResult alignmap(const std::vector<std::string> &args, ProcessOptions options = {}) {
    options.args = args;
    if (options.timeout_s > 120) options.timeout_s = 120;
    return testing_support::run_process(testing_support::program_path("alignmap"), options);
}

// alignmap started in the background, its standard error thrown away; its process id. A cross
// build's alignmap starts through the emulator (qemu-user runs a program and its forks in the
// processes it starts, so the sweep's tree of processes is the same).
pid_t start_alignmap(const std::vector<std::string> &args, const char *tmpdir = nullptr) {
    std::vector<std::string> command =
        testing_support::command_for(testing_support::program_path("alignmap"));
    command.insert(command.end(), args.begin(), args.end());
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (tmpdir != nullptr) setenv("TMPDIR", tmpdir, 1);
    std::vector<char *> argv;
    for (std::string &word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execv(argv[0], argv.data());
    _exit(127);
}

bool exists(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// The run lines of a result file (its first line, the header, apart).
std::vector<json> runs_of(const std::string &path, json *header = nullptr) {
    std::vector<json> runs;
    const auto lines = lines_of(read_file(path));
    for (size_t i = 0; i < lines.size(); ++i) {
        json line = json::parse(lines[i]);
        if (i == 0) {
            if (header != nullptr) *header = line;
        } else {
            runs.push_back(line);
        }
    }
    return runs;
}

std::string scenarios() {
    return std::string(BOTCORE_SOURCE_DIR) + "/scenarios/";
}

// ---- each run as alignread alone ----------------------------------------------------------------

// A sample of a grid on a scenario with a log and a picture: headings that square at once and
// late, runs stopped by stop_at mid-alignment, and a controller that is missing.
TEST(Alignmap, EachRunIsAlignreadAloneByteForByte) {
    TempDir dir;
    const std::string keep = dir.file("runs");
    const auto sweep =
        alignmap({"--scenario", scenarios() + "default.json", "--vary", "robot.heading=66,95",
                  "--vary", "stop_at=0,4.5", "--vary", "controller.present=true,false", "--dist",
                  "40,90", "-o", dir.file("out.jsonl"), "--keep-runs", keep, "-j", "4"});
    ASSERT_EQ(sweep.exit_status, 0) << sweep.err;
    const auto runs = runs_of(dir.file("out.jsonl"));
    ASSERT_EQ(runs.size(), 16u);
    std::set<std::string> outcomes;
    for (const json &run : runs) {
        SCOPED_TRACE(run.dump());
        const std::string folder = keep + "/run-" + std::to_string(run["run"].get<int>());
        // The same scenario and distance in a fresh folder, as the program alone.
        const json scenario = json::parse(read_file(folder + "/scenario.json"));
        const auto alone = sim_testing::run_in_sim(
            "alignread", scenario, std::to_string(run["point"]["dist"].get<int>()) + "\n");
        EXPECT_EQ(read_file(folder + "/stdout.txt"), alone.result.out);
        EXPECT_EQ(read_file(folder + "/stderr.txt"), alone.result.err);
        EXPECT_EQ(read_file(folder + "/alignread.jsonl"), alone.log_text);
        EXPECT_EQ(read_file(folder + "/alignread.png"),
                  read_file(alone.dir->file("alignread.png")));
        for (const char *image : {"img_input.jpg", "img_gray.jpg", "img_binr.jpg"}) {
            EXPECT_EQ(read_file(folder + "/img/" + image),
                      read_file(alone.dir->file(std::string("img/") + image)))
                << image;
        }
        // And the line says what the program alone did.
        const std::string outcome = run["outcome"];
        outcomes.insert(outcome);
        if (alone.result.term_signal == SIGINT) {
            EXPECT_EQ(outcome, "stopped");
            EXPECT_EQ(run["signal"], "INT");
        } else {
            EXPECT_EQ(outcome, "exited");
            EXPECT_EQ(run["exit"], alone.result.exit_status);
        }
        int cycles = 0;
        for (const std::string &line : lines_of(alone.result.out)) {
            cycles += line.rfind("count[", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(run["cycles"], cycles);
        const bool finished = alone.result.out.find("\nfinished to correct\n") != std::string::npos;
        EXPECT_EQ(run["correct"] == "finished to correct", finished);
        // The final pose is the simulation's own, as its log's last line has it.
        const json end = alone.end();
        ASSERT_TRUE(end.contains("y")) << alone.log_text;
        if (run["sim_s"].is_number()) {
            EXPECT_NEAR(run["distance_cm"].get<double>(), 400 - end["y"].get<double>(), 0.01);
            EXPECT_NEAR(run["sim_s"].get<double>(), end["t"].get<double>(), 1e-6);
        }
    }
    EXPECT_EQ(outcomes, (std::set<std::string>{"exited", "stopped"}));
}

// ---- runs that end badly
// -------------------------------------------------------------------------

struct EndCase {
    const char *name;
    std::vector<std::string> args;  // beside the base scenario and the result file
    const char *outcome;
    json exit;
    json signal;
};

class AlignmapEnd : public testing::TestWithParam<EndCase> {};

// Each way a run can end is recorded as such, and the other run of the sweep, an ordinary one,
// still has its line.
TEST_P(AlignmapEnd, IsRecordedAndTheSweepGoesOn) {
    const EndCase &c = GetParam();
    TempDir dir;
    std::vector<std::string> args = {"--scenario", scenarios() + "default.json", "--dist", "50",
                                     "-o",         dir.file("out.jsonl"),        "-j",     "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto sweep = alignmap(args);
    ASSERT_EQ(sweep.exit_status, 0) << sweep.err;
    const auto runs = runs_of(dir.file("out.jsonl"));
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["outcome"], "exited") << runs[0].dump();
    EXPECT_EQ(runs[0]["correct"], "finished to correct") << runs[0].dump();
    EXPECT_EQ(runs[1]["outcome"], c.outcome) << runs[1].dump();
    EXPECT_EQ(runs[1]["exit"], c.exit) << runs[1].dump();
    EXPECT_EQ(runs[1]["signal"], c.signal) << runs[1].dump();
}

INSTANTIATE_TEST_SUITE_P(
    Runs, AlignmapEnd,
    testing::Values(
        EndCase{"exit", {"--vary", "controller.present=true,false"}, "exited", 255, nullptr},
        EndCase{"stop_at", {"--vary", "stop_at=0,2"}, "stopped", nullptr, "INT"},
        // Near the wall a run takes under 2 simulated seconds, from 100 cm away about 10.
        EndCase{"simulated_hang",
                {"--vary", "robot.y=330,100", "--max-sim-s", "5"},
                "sim_timeout",
                124,
                nullptr},
        // In real time the run takes seconds of wall time; the bound is a second.
        EndCase{"wall_hang",
                {"--vary", "time_scale=0,1", "--max-wall-s", "1"},
                "wall_timeout",
                nullptr,
                "KILL"}),
    [](const testing::TestParamInfo<EndCase> &info) { return std::string(info.param.name); });

// The children of process `parent`.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    while (const dirent *entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
            found.push_back(pid);
        }
    }
    closedir(proc);
    return found;
}

// A run that crashes (here: an abort sent to it from outside, while it runs in real time; a
// sanitizer build would catch a segmentation fault itself) is recorded with its signal; the next
// runs still run.
// The runs work in a scratch folder in TMPDIR, gone when the sweep ends, a crashed run's too.
TEST(Alignmap, ACrashedRunIsRecordedAndTheSweepGoesOn) {
    TempDir dir;
    const std::string out = dir.file("out.jsonl");
    const std::string scratch = dir.file("tmp");
    ASSERT_EQ(mkdir(scratch.c_str(), 0755), 0);
    const pid_t sweep = start_alignmap({"--scenario", scenarios() + "default.json", "--vary",
                                        "time_scale=1,0", "--dist", "50", "-o", out, "-j", "1"},
                                       scratch.c_str());
    ASSERT_GT(sweep, 0);
    // sweep -> its fork server -> the run in progress: the first, in real time.
    pid_t run = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (run < 0 && std::chrono::steady_clock::now() < deadline) {
        for (pid_t server : children_of(sweep)) {
            for (pid_t child : children_of(server)) run = child;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(run, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    char cwd[4096] = "";
    const ssize_t cwd_length =
        readlink(("/proc/" + std::to_string(run) + "/cwd").c_str(), cwd, sizeof cwd - 1);
    kill(run, SIGABRT);
    ASSERT_GT(cwd_length, 0);
    EXPECT_EQ(std::string(cwd, static_cast<size_t>(cwd_length)).rfind(scratch + "/alignmap.", 0),
              0u)
        << cwd;
    int status = 0;
    ASSERT_EQ(waitpid(sweep, &status, 0), sweep);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(std::filesystem::is_empty(scratch)) << "the scratch folder is left behind";
    const auto runs = runs_of(out);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["outcome"], "crashed");
    EXPECT_EQ(runs[0]["signal"], "ABRT");
    EXPECT_TRUE(runs[0]["distance_cm"].is_null());
    EXPECT_EQ(runs[1]["outcome"], "exited");
    EXPECT_EQ(runs[1]["correct"], "finished to correct");
}

// ---- shards and merge
// ------------------------------------------------------------------------------

TEST(Alignmap, ShardsMergeIntoTheResultAndMapOfOneSweep) {
    TempDir dir;
    const std::vector<std::string> grid = {"--scenario", scenarios() + "noisy.json",
                                           "--vary",     "robot.heading=80:120:20",
                                           "--vary",     "robot.y=180,260",
                                           "--dist",     "30:90:60",
                                           "--seeds",    "2"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = grid;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const auto whole = alignmap(with(
        {"-o", dir.file("whole.jsonl"), "--map", dir.file("whole.png"), "--map-value", "cycles"}));
    ASSERT_EQ(whole.exit_status, 0) << whole.err;
    ASSERT_EQ(runs_of(dir.file("whole.jsonl")).size(), 24u);
    std::vector<std::string> shards;
    std::set<int> seen;
    for (int k = 1; k <= 5; ++k) {
        const std::string shard = dir.file("shard-" + std::to_string(k) + ".jsonl");
        const auto part =
            alignmap(with({"--shard", std::to_string(k) + "/5", "-o", shard, "-j", "2"}));
        ASSERT_EQ(part.exit_status, 0) << part.err;
        for (const json &run : runs_of(shard)) {
            EXPECT_EQ(run["run"].get<int>() % 5, k - 1);
            EXPECT_TRUE(seen.insert(run["run"].get<int>()).second);
        }
        shards.push_back(shard);
    }
    EXPECT_EQ(seen.size(), 24u);
    std::vector<std::string> merge = {
        "merge",       "-o",    dir.file("merged.jsonl"), "--map", dir.file("merged.png"),
        "--map-value", "cycles"};
    // In any order.
    merge.insert(merge.end(), shards.rbegin(), shards.rend());
    const auto merged = alignmap(merge);
    ASSERT_EQ(merged.exit_status, 0) << merged.err;
    EXPECT_EQ(without_wall_times(dir.file("merged.jsonl")),
              without_wall_times(dir.file("whole.jsonl")));
    const std::string map = read_file(dir.file("whole.png"));
    EXPECT_EQ(map.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(read_file(dir.file("merged.png")), map);

    // What merge refuses, with one line and nothing written.
    const std::string other = dir.file("other.jsonl");
    ASSERT_EQ(alignmap({"--scenario", scenarios() + "noisy.json", "--vary", "robot.y=180,260",
                        "--dist", "30", "--shard", "1/2", "-o", other})
                  .exit_status,
              0);
    struct Refusal {
        std::vector<std::string> files;
        const char *says;
    };
    const Refusal refusals[] = {
        {{shards[0], shards[1], shards[2], shards[3]}, "missing"},
        {{shards[0], shards[1], shards[2], shards[3], shards[4], shards[4]}, "in both"},
        {{shards[0], shards[1], shards[2], shards[3], other}, "another grid"},
        {{dir.file("nowhere.jsonl")}, "cannot be read"},
    };
    for (const Refusal &refusal : refusals) {
        std::vector<std::string> args = {"merge", "-o", dir.file("refused.jsonl")};
        args.insert(args.end(), refusal.files.begin(), refusal.files.end());
        const auto result = alignmap(args);
        EXPECT_EQ(result.exit_status, 2) << refusal.says;
        EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
        EXPECT_NE(result.err.find(refusal.says), std::string::npos) << result.err;
        EXPECT_FALSE(exists(dir.file("refused.jsonl")));
    }
}

// ---- bad input
// -----------------------------------------------------------------------------------

struct BadInput {
    const char *name;
    std::vector<std::string> args;
    const char *says;
};

class AlignmapRefuses : public testing::TestWithParam<BadInput> {};

TEST_P(AlignmapRefuses, WithOneLineAndNothingWritten) {
    const BadInput &c = GetParam();
    TempDir dir;
    std::vector<std::string> args = {"--scenario", scenarios() + "default.json"};
    for (const std::string &arg : c.args) args.push_back(arg == "OUT" ? dir.file("out") : arg);
    const auto result = alignmap(args);
    EXPECT_EQ(result.exit_status, 2);
    ASSERT_EQ(lines_of(result.err).size(), 1u) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(exists(dir.file("out")));
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, AlignmapRefuses,
    testing::Values(
        BadInput{"empty", {"--vary", "robot.x=", "--dist", "50", "-o", "OUT"}, "empty range"},
        BadInput{
            "reversed", {"--vary", "robot.x=100:50:10", "--dist", "50", "-o", "OUT"}, "reversed"},
        BadInput{"non_numeric",
                 {"--vary", "robot.x=a:b:1", "--dist", "50", "-o", "OUT"},
                 "is not a number"},
        BadInput{"zero_step",
                 {"--vary", "robot.x=20:30:0", "--dist", "50", "-o", "OUT"},
                 "STEP must be greater than 0"},
        BadInput{"two_parts",
                 {"--vary", "robot.x=20:30", "--dist", "50", "-o", "OUT"},
                 "expected FROM:TO:STEP"},
        BadInput{"no_key", {"--vary", "20:30:1", "--dist", "50", "-o", "OUT"}, "KEY=RANGE"},
        BadInput{"fractional_distance", {"--dist", "30:40:2.5", "-o", "OUT"}, "not a whole number"},
        BadInput{"no_distance", {"-o", "OUT"}, "no distances"},
        BadInput{"too_many",
                 {"--vary", "robot.x=15:385:0.001", "--vary", "robot.y=15:385:0.1", "--dist", "50",
                  "-o", "OUT"},
                 "more than 10000000"},
        // The scenario parser's own refusals, naming the key.
        BadInput{"unknown_key",
                 {"--vary", "robot.hedding=1:2:1", "--dist", "50", "-o", "OUT"},
                 "robot.hedding: unknown key"},
        BadInput{
            "out_of_range", {"--vary", "robot.x=0:100:50", "--dist", "50", "-o", "OUT"}, "robot.x"},
        BadInput{"shard_zero",
                 {"--dist", "30:60:10", "--shard", "0/3", "-o", "OUT"},
                 "K must be from 1 to N"},
        BadInput{"shard_past_n",
                 {"--dist", "30:60:10", "--shard", "4/3", "-o", "OUT"},
                 "K must be from 1 to N"},
        BadInput{"shard_not_numbers",
                 {"--dist", "30:60:10", "--shard", "a/b", "-o", "OUT"},
                 "expected K/N"},
        BadInput{"more_shards_than_runs",
                 {"--dist", "30:60:10", "--shard", "1/5", "-o", "OUT"},
                 "only 4 runs"},
        BadInput{"unknown_option", {"--dist", "50", "--frobnicate", "-o", "OUT"}, "frobnicate"},
        BadInput{"map_of_one_key",
                 {"--dist", "30:60:10", "--map", "OUT", "-o", "OUT"},
                 "fewer than two keys"}),
    [](const testing::TestParamInfo<BadInput> &info) { return std::string(info.param.name); });

TEST(Alignmap, RefusesABadScenarioWithTheParsersLine) {
    TempDir dir;
    write_file(dir.file("bad.json"), "{\"robot\": {\"x\": 1e400}}");
    const auto result =
        alignmap({"--scenario", dir.file("bad.json"), "--dist", "50", "-o", dir.file("out")});
    EXPECT_EQ(result.exit_status, 2);
    ASSERT_EQ(lines_of(result.err).size(), 1u) << result.err;
    EXPECT_NE(result.err.find("bad.json"), std::string::npos) << result.err;
    EXPECT_FALSE(exists(dir.file("out")));
}

// ---- interruption and --resume ---------------------------------------------------------------

TEST(Alignmap, AnInterruptedSweepLeavesWholeLinesAndResumes) {
    TempDir dir;
    // At a tenth of real time each run takes a few tenths of a second.
    const std::vector<std::string> grid = {"--scenario", scenarios() + "default.json",
                                           "--vary",     "robot.heading=70:100:2",
                                           "--vary",     "time_scale=0.1",
                                           "--dist",     "50",
                                           "-j",         "2"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = grid;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const std::string out = dir.file("out.jsonl");
    // Stopped once its first run has its line.
    const pid_t sweep = start_alignmap(with({"-o", out}));
    ASSERT_GT(sweep, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (lines_of(read_file(out)).size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(sweep, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(sweep, &status, 0), sweep);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
    const std::string text = read_file(out);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto done = runs_of(out);  // every line whole JSON
    EXPECT_GE(done.size(), 1u);
    EXPECT_LT(done.size(), 16u);

    // Without --resume the file is not touched; with another grid it is refused.
    EXPECT_EQ(alignmap(with({"-o", out})).exit_status, 2);
    EXPECT_EQ(alignmap({"--scenario", scenarios() + "default.json", "--dist", "60", "-o", out,
                        "--resume"})
                  .exit_status,
              2);
    EXPECT_EQ(read_file(out), text);

    const auto resumed = alignmap(with({"-o", out, "--resume"}));
    ASSERT_EQ(resumed.exit_status, 0) << resumed.err;
    const auto all = runs_of(out);
    ASSERT_EQ(all.size(), 16u);
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]["run"], i);
    // The runs done before the stop are kept as they were.
    for (const json &before : done) {
        EXPECT_EQ(all[before["run"].get<size_t>()], before);
    }
    const std::string fresh = dir.file("fresh.jsonl");
    ASSERT_EQ(
        alignmap({"--scenario", scenarios() + "default.json", "--vary", "robot.heading=70:100:2",
                  "--vary", "time_scale=0.1", "--dist", "50", "-j", "8", "-o", fresh})
            .exit_status,
        0);
    EXPECT_EQ(without_wall_times(out), without_wall_times(fresh));
}

// A grid file says the same as the options.
TEST(Alignmap, AGridFileIsTheSameSweepAsItsOptions) {
    TempDir dir;
    write_file(dir.file("grid.json"),
               "{\"scenario\": \"" + scenarios() +
                   "corner.json\", \"vary\": {\"robot.heading\": \"40:60:10\", "
                   "\"camera.present\": [true, false]}, \"dist\": [40, 70], \"seeds\": 2}");
    ASSERT_EQ(alignmap({"--grid", dir.file("grid.json"), "-o", dir.file("a.jsonl")}).exit_status,
              0);
    ASSERT_EQ(alignmap({"--scenario", scenarios() + "corner.json", "--vary",
                        "robot.heading=40:60:10", "--vary", "camera.present=true,false", "--dist",
                        "40,70", "--seeds", "2", "-o", dir.file("b.jsonl")})
                  .exit_status,
              0);
    EXPECT_EQ(without_wall_times(dir.file("a.jsonl")), without_wall_times(dir.file("b.jsonl")));
    const auto runs = runs_of(dir.file("a.jsonl"));
    ASSERT_EQ(runs.size(), 24u);
    EXPECT_EQ(runs[5]["point"],
              (json{{"robot.heading", 40}, {"camera.present", false}, {"dist", 40}}));
    EXPECT_EQ(runs[5]["seed"], 2);
    EXPECT_EQ(runs[5]["number"], -1);  // no camera, no number
}

}  // namespace

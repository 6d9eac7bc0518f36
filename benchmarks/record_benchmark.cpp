// What recording a run costs, and how fast a record replays.
//
// - RecordingCost: the alignment's kind of traffic on the simulated robot (a poll every 1 ms, each
//   with its 50 ms reply wait, and both rangers after each run), the same stretch of virtual time
//   with and without a recorder around the simulation, alternately in each iteration: the
//   counter recorded_over_unrecorded is the ratio of their wall times measured in this one run.
// - FrameRecording: what recording adds to reading one camera frame (stored as PNG).
// - AlignreadRehearsalRecorded: the default rehearsal (alignread at 50 cm on
//   scenarios/default.json) as whole processes, unrecorded and recorded, alternately: the ratio,
//   and the record's size with its frame; the same on scenarios/no_camera.json, without frames.
// - AlignreadReplay: that record replayed, with no simulator: wall time and calls per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "botcore.h"
#include "botcore/platform/backend.h"
#include "botcore/platform/backends.h"
#include "botcore/platform/fake_backend.h"
#include "botcore/platform/platform.h"
#include "botcore/sim/simulation.h"
#include "workload.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string scratch_dir() {
    char dir_template[] = "/tmp/record_benchmark.XXXXXX";
    return mkdtemp(dir_template);
}

// `seconds` of virtual time of the alignment's traffic on `backend`, a robot of its own.
void run_traffic(botcore::Backend &backend, int64_t seconds) {
    botcore::ScopedBackend use(backend);
    arduino_open();
    uss_open_l();
    uss_open_r();
    workload::Traffic().run_for(static_cast<uint64_t>(seconds));
    arduino_close();
}

// The platform calls in a record: its lines but the header and the end.
size_t calls_in(const std::string &record) {
    std::ifstream in(record);
    size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines - 2;
}

std::unique_ptr<botcore::Backend> simulation() {
    return std::make_unique<botcore::sim::Simulation>(workload::scenario());
}

void BM_RecordingCost(benchmark::State &state) {
    const std::string dir = scratch_dir();
    const std::string record = dir + "/traffic.record";
    // The modules print what they open: sent away, so as not to mix with the results.
    std::fflush(stdout);
    const int saved_stdout = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    double bare_s = 0;
    double recorded_s = 0;
    for (auto _ : state) {
        auto bare = simulation();
        Clock::time_point start = Clock::now();
        run_traffic(*bare, state.range(0));
        bare_s += seconds_since(start);

        auto sim = simulation();
        // A fresh record each time, as a run on the robot makes: overwriting one on ext4 would
        // have its close wait for the old blocks to be written back.
        std::filesystem::remove(record);
        start = Clock::now();
        auto recorder = botcore::make_recorder(std::move(sim), record.c_str());
        run_traffic(*recorder, state.range(0));
        recorder.reset();  // its last lines are written as it ends
        recorded_s += seconds_since(start);
    }
    const uintmax_t record_bytes = std::filesystem::file_size(record);
    const size_t calls = calls_in(record);
    std::fflush(stdout);
    dup2(saved_stdout, 1);
    close(saved_stdout);
    close(null);
    state.counters["recorded_over_unrecorded"] = recorded_s / bare_s;
    state.counters["record_bytes"] = static_cast<double>(record_bytes);
    state.counters["calls"] = static_cast<double>(calls);
    state.counters["recording_ns_per_call"] =
        (recorded_s - bare_s) * 1e9 / static_cast<double>(calls * state.iterations());
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecordingCost)->Arg(10)->Arg(600)->Unit(benchmark::kMillisecond)->UseRealTime();

// Recording one camera frame of 320 x 240 with a camera's noise on it: read, stored as PNG and
// noted. The time per frame beside the same reads unrecorded, and the bytes each takes.
void BM_FrameRecording(benchmark::State &state) {
    const std::string dir = scratch_dir();
    const std::string record = dir + "/frames.record";
    cv::Mat picture(240, 320, CV_8UC3);
    for (int y = 0; y < picture.rows; ++y) {
        for (int x = 0; x < picture.cols; ++x) {
            const auto level = static_cast<uchar>(80 + x / 3 + y / 4);
            picture.at<cv::Vec3b>(y, x) = {level, level, level};
        }
    }
    cv::Mat noise(picture.size(), CV_8UC3);
    cv::randn(noise, 0, 4);
    picture += noise;
    auto fake = std::make_unique<botcore::FakeBackend>();
    fake->frames.push_back(picture);
    botcore::FakeBackend *camera = fake.get();
    auto recorder = botcore::make_recorder(std::move(fake), record.c_str());
    const int recorded_handle = recorder->camera_open(0);
    const int bare_handle = camera->camera_open(0);
    cv::Mat frame;
    double bare_s = 0;
    double recorded_s = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        camera->camera_read(bare_handle, frame);
        bare_s += seconds_since(start);
        start = Clock::now();
        recorder->camera_read(recorded_handle, frame);
        recorded_s += seconds_since(start);
    }
    recorder.reset();
    const double frames = static_cast<double>(state.iterations());
    state.counters["recording_ms_per_frame"] = (recorded_s - bare_s) * 1e3 / frames;
    state.counters["png_bytes"] =
        static_cast<double>(std::filesystem::file_size(record + ".frames/0001.png"));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FrameRecording)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Rehearsal {
    std::string dir = scratch_dir();
    std::string input = dir + "/input";
    std::string record = dir + "/rehearsal.record";
    std::string program = BOTCORE_BIN_DIR "/alignread";
    std::string scenario;
    explicit Rehearsal(const std::string &scenario_name = "default.json")
        : scenario(BOTCORE_SOURCE_DIR "/scenarios/" + scenario_name) {
        mkdir((dir + "/img").c_str(), 0755);
        std::ofstream(input) << "50\n";
    }
    ~Rehearsal() { std::filesystem::remove_all(dir); }
    bool run(bool recorded) const {
        std::vector<std::string> env = {"BOTCORE_SIM=" + scenario, "BOTCORE_HEADLESS=1"};
        if (recorded) env.push_back("BOTCORE_RECORD=" + record);
        return workload::run_program(program, dir, input, env);
    }
    uintmax_t record_size() const {
        uintmax_t size = std::filesystem::file_size(record);
        const std::string frames = record + ".frames";
        if (std::filesystem::is_directory(frames)) {
            for (const auto &file : std::filesystem::directory_iterator(frames)) {
                size += file.file_size();
            }
        }
        return size;
    }
};

void BM_AlignreadRehearsalRecorded(benchmark::State &state, const char *scenario) {
    const Rehearsal rehearsal(scenario);
    double bare_s = 0;
    double recorded_s = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        if (!rehearsal.run(false)) {
            state.SkipWithError("alignread failed");
            return;
        }
        bare_s += seconds_since(start);
        start = Clock::now();
        if (!rehearsal.run(true)) {
            state.SkipWithError("recorded alignread failed");
            return;
        }
        recorded_s += seconds_since(start);
    }
    state.counters["recorded_over_unrecorded"] = recorded_s / bare_s;
    state.counters["record_bytes"] = static_cast<double>(rehearsal.record_size());
}
// The default rehearsal, whose one photograph of the sign is a frame; the same run with the camera
// absent, which records no frame.
BENCHMARK_CAPTURE(BM_AlignreadRehearsalRecorded, default, "default.json")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
BENCHMARK_CAPTURE(BM_AlignreadRehearsalRecorded, without_frames, "no_camera.json")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

void BM_AlignreadReplay(benchmark::State &state) {
    const Rehearsal rehearsal;
    if (!rehearsal.run(true)) {
        state.SkipWithError("recorded alignread failed");
        return;
    }
    const size_t calls = calls_in(rehearsal.record);
    const std::vector<std::string> env = {"BOTCORE_REPLAY=" + rehearsal.record,
                                          "BOTCORE_HEADLESS=1"};
    for (auto _ : state) {
        if (!workload::run_program(rehearsal.program, rehearsal.dir, rehearsal.input, env)) {
            state.SkipWithError("the replay failed");
            return;
        }
    }
    state.counters["calls_per_s"] =
        benchmark::Counter(static_cast<double>(calls) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AlignreadReplay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

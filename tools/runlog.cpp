// Reads the record of a run (BOTCORE_RECORD=FILE):
//
//   runlog summary FILE               the program, how long it ran, and what it did
//   runlog frames FILE                the drive-controller frames, as words, with their times
//   runlog picture FILE OUT.png [X Y HEADING]
//                                     the run picture: the commanded motions, the rangings and
//                                     the photographs on the field, the pose dead-reckoned from
//                                     the motions
//
// The picture starts from X Y HEADING (cm, cm, degrees) when given, else from the robot's place
// in the scenario of a simulated run when its file can still be read, else from the middle of
// the field facing north: on the robot, nothing in the record says where it stood.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "botcore.h"
#include "botcore/lib/frame_reader.h"
#include "botcore/platform/robot_map.h"
#include "botcore/record/record_reader.h"
#include "botcore/sim/field.h"
#include "botcore/sim/run_picture.h"
#include "botcore/sim/scenario.h"

namespace {

using botcore::record::Call;
using botcore::record::Entry;
using botcore::record::RecordReader;
using botcore::robot::kLeftRangerAddress;
using botcore::robot::kRightRangerAddress;
using nlohmann::json;
using namespace botcore::robot::ranger;

// A ranging that hears nothing is drawn this far ahead, as in the simulator's picture.
constexpr double kNoEchoRayCm = 40;

double seconds(long long t) {
    return static_cast<double>(t) / 1e6;
}

const char *code_name(int code) {
    switch (code) {
        case CMD_STOP:
            return "stop";
        case CMD_STRAIGHT:
            return "straight";
        case CMD_ROTATE:
            return "rotate";
        case CMD_AIR_ON:
            return "air on";
        case CMD_AIR_OFF:
            return "air off";
        case CMD_VAC_ON:
            return "vacuum on";
        case CMD_VAC_OFF:
            return "vacuum off";
        case CMD_GET_RUNMODE:
            return "run mode?";
        case CMD_GET_DIST:
            return "distance?";
        case CMD_GET_BATT:
            return "battery?";
        default:
            return "";
    }
}

struct Frame {
    long long t = 0;  // of its last byte
    bool sent = false;
    command_data_t words{};
};

struct Ranging {
    long long t = 0;
    bool left = false;
    int raw = -1;  // cm; 0 when no echo came back, -1 when the result was never read
};

// What happened in a run, gathered from its record.
struct Run {
    std::vector<Frame> frames;
    std::vector<Ranging> rangings;
    int switch_changes = 0;
    std::vector<long long> camera_frames;  // when each was read
    long long slept_us = 0;
    long long end_t = 0;
    size_t calls = 0;  // the record's entries
    std::string ending = "cut short: the program was killed or crashed";
};

// Gathers frames byte by byte as the link does.
class FrameAssembler {
  public:
    explicit FrameAssembler(bool sent) : sent_(sent) {}
    void add(long long t, int byte, std::vector<Frame> *frames) {
        serial_data_t frame;
        if (!reader_.add(static_cast<uint8_t>(byte), &frame)) return;
        frames->push_back({t, sent_, arduino_decode2(arduino_decode1(frame))});
    }

  private:
    bool sent_;
    botcore::FrameReader reader_;
};

// The header's fields that runlog shows, of the types the recorder writes them in; else a
// damaged header, refused in one line.
bool header_usable(const std::string &path, const json &header) {
    std::string bad;
    for (const char *key : {"program", "time", "botcore"}) {
        const auto field = header.find(key);
        if (field != header.end() && !field->is_string()) bad = key;
    }
    // The arguments are a list of strings, the settings an object of them.
    for (const auto &[key, list] : {std::pair{"args", true}, std::pair{"settings", false}}) {
        const auto field = header.find(key);
        if (field == header.end()) continue;
        const bool shaped = list ? field->is_array() : field->is_object();
        if (!shaped || !std::all_of(field->begin(), field->end(),
                                    [](const json &value) { return value.is_string(); })) {
            bad = key;
        }
    }
    if (bad.empty()) return true;
    std::fprintf(stderr, "runlog: %s: a damaged header (its \"%s\" is not as a record writes it)\n",
                 path.c_str(), bad.c_str());
    return false;
}

// Reads the record at `path` entry by entry into *run, keeping its header: a record of any
// length takes little memory. false, with one line said, when it cannot be read whole.
bool gather(const char *path, Run *out, json *header) {
    RecordReader record;
    std::string error;
    if (!record.open(path, &error)) {
        std::fprintf(stderr, "runlog: %s\n", error.c_str());
        return false;
    }
    if (!header_usable(path, record.header())) return false;
    *header = record.header();
    Run &run = *out;
    FrameAssembler sent(true), received(false);
    std::map<long long, int> ranger_of_handle;  // I2C handle -> address
    std::map<long long, size_t> ranging_on;     // I2C handle -> its ranging under way
    std::map<long long, int> last_level;        // pin -> level last read
    for (Entry e; record.next(&e, &error);) {
        ++run.calls;
        run.end_t = e.t;
        if (e.kind == Entry::signal) {
            run.ending = "ended by signal " + std::to_string(e.signal_number);
            continue;
        }
        if (e.kind == Entry::end) {
            run.ending = "ended by itself";
            continue;
        }
        if (e.kind == Entry::unwritten) {
            run.ending = "cut short: the record could not be written on (" + e.text + ")";
            continue;
        }
        switch (e.what) {
            case Call::serial_putchar:
                sent.add(e.t, static_cast<int>(e.args[1]), &run.frames);
                break;
            case Call::serial_getchar:
                if (e.result >= 0) received.add(e.t, static_cast<int>(e.result), &run.frames);
                break;
            case Call::i2c_setup:
                if (e.result >= 0) ranger_of_handle[e.result] = static_cast<int>(e.args[0]);
                break;
            case Call::i2c_write_reg8: {
                const auto ranger = ranger_of_handle.find(e.args[0]);
                if (ranger == ranger_of_handle.end() || e.args[1] != kCommandRegister ||
                    e.args[2] != kRangeInCm || e.result != 0)
                    break;
                if (ranger->second != kLeftRangerAddress && ranger->second != kRightRangerAddress)
                    break;
                ranging_on[e.args[0]] = run.rangings.size();
                run.rangings.push_back({e.t, ranger->second == kLeftRangerAddress, -1});
                break;
            }
            case Call::i2c_read_reg8: {
                const auto ranging = ranging_on.find(e.args[0]);
                if (ranging == ranging_on.end() || e.result < 0) break;
                Ranging &r = run.rangings[ranging->second];
                if (e.args[1] == kRangeLowRegister) r.raw = (r.raw < 0 ? 0 : r.raw) + e.result;
                if (e.args[1] == kRangeHighRegister)
                    r.raw = (r.raw < 0 ? 0 : r.raw) + 256 * e.result;
                break;
            }
            case Call::gpio_read: {
                if (e.result < 0) break;
                const auto last = last_level.find(e.args[0]);
                if (last != last_level.end() && last->second != e.result) ++run.switch_changes;
                last_level[e.args[0]] = static_cast<int>(e.result);
                break;
            }
            case Call::sleep:
                run.slept_us += e.args[0];
                break;
            case Call::camera_read:
                if (!e.frame.empty()) run.camera_frames.push_back(e.t);
                break;
            default:
                break;
        }
    }
    if (!error.empty()) {
        std::fprintf(stderr, "runlog: %s\n", error.c_str());
        return false;
    }
    return true;
}

int summary(const char *path) {
    Run run;
    json header;
    if (!gather(path, &run, &header)) return 2;
    std::string command = header.value("program", "?");
    for (const auto &arg : header.value("args", json::array())) {
        command += " " + arg.get<std::string>();
    }
    size_t sent = 0;
    for (const Frame &f : run.frames) sent += f.sent;
    size_t echoes = 0;
    for (const Ranging &r : run.rangings) echoes += r.raw > 0;
    std::printf("program          %s\n", command.c_str());
    std::printf("recorded         %s by botcore %s\n", header.value("time", "?").c_str(),
                header.value("botcore", "?").c_str());
    std::printf("duration         %.3f s (%.3f s of it asleep), %s\n", seconds(run.end_t),
                seconds(run.slept_us), run.ending.c_str());
    std::printf("platform calls   %zu\n", run.calls);
    std::printf("controller       %zu frames sent, %zu received\n", sent, run.frames.size() - sent);
    std::printf("rangings         %zu (%zu heard an echo)\n", run.rangings.size(), echoes);
    std::printf("switch changes   %d\n", run.switch_changes);
    std::printf("camera frames    %zu\n", run.camera_frames.size());
    const auto settings = header.value("settings", json::object());
    for (const auto &[name, value] : settings.items()) {
        std::printf("setting          %s=%s\n", name.c_str(), value.get<std::string>().c_str());
    }
    return 0;
}

int frames(const char *path) {
    Run run;
    json header;
    if (!gather(path, &run, &header)) return 2;
    for (const Frame &f : run.frames) {
        std::printf("%12.6f  %-8s %6d %6d %6d  %s\n", seconds(f.t), f.sent ? "sent" : "received",
                    f.words.word[0], f.words.word[1], f.words.word[2],
                    f.sent ? code_name(f.words.word[0]) : "");
    }
    return 0;
}

// X Y HEADING as three finite numbers into *pose; false, with one line said, when they are not.
bool start_pose(const char *const *words, botcore::sim::Pose *pose) {
    double value[3];
    for (int i = 0; i < 3; ++i) {
        char *end = nullptr;
        errno = 0;
        value[i] = std::strtod(words[i], &end);
        if (end == words[i] || *end != '\0' || errno == ERANGE || !std::isfinite(value[i])) {
            const std::string shown = json(std::string(words[0]) + " " + words[1] + " " + words[2])
                                          .dump(-1, ' ', true, json::error_handler_t::replace);
            std::fprintf(stderr,
                         "runlog: the start pose %s is not three numbers (X Y HEADING: cm, cm, "
                         "degrees)\n",
                         shown.c_str());
            return false;
        }
    }
    *pose = {value[0], value[1], value[2]};
    return true;
}

// Whether `path` is a regular file: the scenario named in a record is read only then (a FIFO
// would hold the picture for ever).
bool regular_file(const std::string &path) {
    struct stat file {};
    return stat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode);
}

int picture(const char *path, const char *out, const char *const *start) {
    botcore::sim::Pose given{};
    if (start != nullptr && !start_pose(start, &given)) return 2;
    Run run;
    json header;
    if (!gather(path, &run, &header)) return 2;

    botcore::sim::RunPicture picture;
    botcore::sim::Pose pose{botcore::sim::kFieldCm / 2, botcore::sim::kFieldCm / 2, 90};
    const auto settings = header.value("settings", json::object());
    const std::string scenario_path = settings.value("BOTCORE_SIM", "");
    botcore::sim::Scenario scenario;
    std::string ignored;
    if (!scenario_path.empty() && regular_file(scenario_path) &&
        botcore::sim::load_scenario(scenario_path, &scenario, &ignored)) {
        pose = scenario.robot;
        picture.sign_wall = botcore::sim::wall_name(scenario.sign.wall);
        picture.sign_at = scenario.sign.at;
        picture.digits = scenario.sign.digits;
        picture.sign_width = botcore::sim::sign_width_cm(scenario.sign.digits);
    }
    if (start != nullptr) pose = given;
    position_set_coord(pose.x, pose.y, pose.heading);

    const auto here = [] {
        botcore::sim::Pose p;
        position_get_coord(&p.x, &p.y, &p.heading);
        return p;
    };
    picture.path.push_back(here());
    // The motions, the rangings and the photographs in the order they happened.
    size_t next_ranging = 0;
    size_t next_frame = 0;
    const auto draw_until = [&](long long t) {
        for (; next_frame < run.camera_frames.size() && run.camera_frames[next_frame] <= t;
             ++next_frame) {
            picture.snapshots.push_back(here());
        }
        for (; next_ranging < run.rangings.size() && run.rangings[next_ranging].t <= t;
             ++next_ranging) {
            const Ranging &r = run.rangings[next_ranging];
            const botcore::sim::Pose p = here();
            const botcore::sim::Point from = botcore::sim::ranger_position(p, r.left);
            const double reach = r.raw > 0 ? r.raw : kNoEchoRayCm;
            const double h = botcore::sim::radians(p.heading);
            picture.rays.push_back(
                {from, {from.x + reach * std::cos(h), from.y + reach * std::sin(h)}, r.raw > 0});
            if (picture.measurements.empty() || picture.measurements.back().x != p.x ||
                picture.measurements.back().y != p.y ||
                picture.measurements.back().heading != p.heading)
                picture.measurements.push_back(p);
        }
    };
    for (const Frame &f : run.frames) {
        if (!f.sent) continue;
        draw_until(f.t);
        if (f.words.word[0] == CMD_STRAIGHT) {
            position_straight(f.words.word[2]);
        } else if (f.words.word[0] == CMD_ROTATE) {
            // A positive angle turns the robot clockwise seen from above: its heading falls.
            position_rotate(-f.words.word[2]);
        } else {
            continue;
        }
        picture.path.push_back(here());
    }
    draw_until(run.end_t);
    if (!botcore::sim::write_run_picture(picture, out)) {
        std::fprintf(stderr, "runlog: %s cannot be written\n", out);
        return 1;
    }
    return 0;
}

int usage() {
    std::fputs(
        "usage: runlog summary FILE\n"
        "       runlog frames FILE\n"
        "       runlog picture FILE OUT.png [X Y HEADING]\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return usage();
    const std::string command = argv[1];
    if (command == "summary" && argc == 3) return summary(argv[2]);
    if (command == "frames" && argc == 3) return frames(argv[2]);
    if (command == "picture" && (argc == 4 || argc == 7)) {
        return picture(argv[2], argv[3], argc == 7 ? argv + 4 : nullptr);
    }
    return usage();
}

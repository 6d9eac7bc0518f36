// The scenario of a simulated run: where the robot stands, what is on the field, which devices
// answer and how, and where the run's record goes. Every setting has a default, so "{}" is a
// whole scenario.
#ifndef BOTCORE_SCENARIO_H
#define BOTCORE_SCENARIO_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace botcore::sim {

// A pose on the field: cm from the south-west corner, heading in degrees, 0 along +x (east),
// 90 along +y (north).
struct Pose {
    double x = 0;
    double y = 0;
    double heading = 0;
};

enum class Wall { north, east, south, west };

struct SwitchChange {
    double at_s = 0;  // virtual seconds from the start
    // BCM: one of the switches' pins (robot_map.h).
    int pin = 4;
    int level = 1;
};

struct Scenario {
    Pose robot{200, 260, 80};

    struct Sign {
        Wall wall = Wall::north;
        // The sign's centre: its x on the north and south walls, its y on the east and west ones.
        double at = 200;
        std::string digits = "5";
    } sign;

    struct Controller {
        bool present = true;
        double reply_ms = 2;      // from a query's last byte to the reply's first
        double drop_replies = 0;  // fraction of queries left unanswered
    } controller;

    struct Rangers {
        bool left = true;
        bool right = true;
        double ranging_ms = 45;  // a ranging's duration; the library waits 50 ms
        double noise_cm = 0;     // standard deviation of the error of one reading
        double dropout = 0;      // fraction of rangings that hear no echo
    } rangers;

    struct Camera {
        bool present = true;
        double noise = 0;  // standard deviation of the pixel noise, in grey levels
        double blur = 0;   // sigma of a Gaussian blur of the frame, in pixels (0: sharp)
    } camera;

    struct Esp32 {
        bool present = true;
    } esp32;

    struct Gpio {
        bool present = true;
        int F = 1;  // levels at the start; 1 is an open switch under the pull-up
        int L = 1;
        int R = 1;
        std::vector<SwitchChange> changes;
        std::map<int, std::string> held;  // pins another driver holds, with its name
    } gpio;

    uint32_t seed = 1;
    // Wall seconds per virtual second: 0 runs as fast as it can, 1 in real time.
    double time_scale = 0;
    // At this virtual time the run is stopped as by the operator's Ctrl-C (0: never), for
    // programs that loop until they are stopped.
    double stop_at = 0;
    std::string log;      // the event log (JSON lines); empty: none
    std::string picture;  // the run picture (PNG); empty: none
};

// The body of the robot is a disc of this radius around its centre, which is where the camera
// sits; the rangers are 10 cm ahead of the centre.
constexpr double kBodyRadiusCm = 15;
constexpr double kFieldCm = 400;

// Reads the scenario in `text`; `name` names it in the message. false, with the one line that
// says why (the name, and the key at fault) in *error, when it cannot be used: not JSON, a key
// given twice in one object, an unknown key, a value of the wrong kind or out of its range.
bool parse_scenario(const std::string &text, const std::string &name, Scenario *scenario,
                    std::string *error);
// The same for the file at `path`, which must exist, be readable and hold at most 1 MiB.
bool load_scenario(const std::string &path, Scenario *scenario, std::string *error);

const char *wall_name(Wall wall);

// `text` as it may be quoted in a one-line message: control characters (C0, DEL and C1, which
// would break the line, cut it short at a NUL or drive the terminal) and the backslash are
// written as escapes (\n, \t, \r, \\, \xNN); everything else is kept as it is.
std::string printable_text(const std::string &text);

}  // namespace botcore::sim

#endif  // BOTCORE_SCENARIO_H

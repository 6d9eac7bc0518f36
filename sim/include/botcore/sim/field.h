// The field's geometry as the simulated devices see it: the four walls, the sonar echo, how far
// the body can drive, and where the sign and its digits are.
#ifndef BOTCORE_FIELD_H
#define BOTCORE_FIELD_H

#include <string>

#include "botcore/sim/scenario.h"

namespace botcore::sim {

constexpr double kPi = 3.14159265358979323846;
inline double radians(double degrees) {
    return degrees * kPi / 180.0;
}
// The same direction in [0, 360).
double normal_heading(double degrees);

// The rangers sit 10 cm ahead of the centre (the camera is 10 cm behind them), 8.5 cm to each
// side of the centre line: the 17 cm baseline the alignment assumes.
constexpr double kRangerAheadCm = 10;
constexpr double kRangerSideCm = 8.5;
// Half the opening of a ranger's sound cone.
constexpr double kBeamHalfAngleDeg = 27;
// A wall whose normal lies up to this far outside the cone still returns an echo along the
// cone's edge; beyond it the sound glances off and nothing comes back.
constexpr double kBeamEdgeReachDeg = 20;
// The farthest echo a ranger hears, in cm.
constexpr double kMaxRangeCm = 600;

// Camera and sign heights above the floor; the sign hangs with its centre at the lens' height.
constexpr double kCameraHeightCm = 20;
constexpr double kWallHeightCm = 100;
// A sign: white card with black seven-segment digits.
constexpr double kDigitWidthCm = 13;
constexpr double kDigitHeightCm = 23;
constexpr double kStrokeCm = 3;
constexpr double kDigitGapCm = 4;
constexpr double kSignMarginCm = 6;
// Horizontal field of view of the camera.
constexpr double kCameraFovDeg = 60;

struct Point {
    double x = 0;
    double y = 0;
};

// How far `p`, inside the field, is from `wall`; the heading of the wall's outward normal (a robot
// at that heading faces it square on).
double distance_to(Wall wall, Point p);
double wall_normal_deg(Wall wall);

Point ranger_position(const Pose &robot, bool left);

// What a ranger at `from` looking along `look_deg` hears: the distance to the echoing wall (cm)
// and the point the sound came back from. found is false when nothing echoes.
struct Echo {
    bool found = false;
    double distance = 0;
    Point at;
};
Echo sonar_echo(Point from, double look_deg);

// How far the body can drive from `robot` along `direction_deg` before it touches a wall.
double travel_limit(const Pose &robot, double direction_deg);

// The sign's extent along its wall, in the wall's coordinate (x or y).
double sign_width_cm(const std::string &digits);

// What the wall shows at `along` (the wall's coordinate) and `height` (cm above the floor), in
// two steps, for a camera that asks down a whole column of heights at one `along`: what depends
// on `along` alone, worked out once, then each height.
enum class Surface { wall, paper, ink };
struct SignColumn {
    bool on_card = false;   // within the card's width, on its wall
    bool in_digit = false;  // within a digit's cell, not the margin or a gap
    char digit = 0;
    double in_cell = 0;  // cm from the digit cell's left edge
};
SignColumn sign_column(const Scenario::Sign &sign, Wall wall, double along);
Surface sign_surface_at(const SignColumn &column, double height);

// Whether a seven-segment digit has ink at (x, y) cm of its cell, y from the top.
bool digit_ink(char digit, double x, double y);

}  // namespace botcore::sim

#endif  // BOTCORE_FIELD_H

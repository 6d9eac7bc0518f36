// The robot's dead-reckoned pose on the 400 cm by 400 cm field, walls along x = 0, x = 400,
// y = 0 and y = 400. The program reports each run and turn; a distance measured to the wall
// ahead sets one coordinate and the heading right again.
#include <cmath>

#include "botcore.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kFieldSize = 400;  // cm
constexpr double kAreaSplit = 200;  // cm; a coordinate on the line counts to the lower half

double x = 0;    // cm along the field's x axis
double y = 0;    // cm along the field's y axis
double dir = 0;  // degrees: 0 along +x, 90 along +y, 180 along -x, 270 along -y

// The same heading in [0, 360), for a heading of any size; not a number stays so.
double normalized(double heading) {
    double turned = std::fmod(heading, 360.0);
    if (turned < 0) turned += 360.0;
    // A tiny negative remainder rounds to 360 when 360 is added.
    if (turned >= 360.0) turned -= 360.0;
    return turned;
}

}  // namespace

void position_set_coord(double new_x, double new_y, double new_dir) {
    x = new_x;
    y = new_y;
    dir = new_dir;
}

void position_get_coord(double *out_x, double *out_y, double *out_dir) {
    *out_x = x;
    *out_y = y;
    *out_dir = dir;
}

void position_straight(double distance) {
    const double theta = (dir * kPi) / 180;
    x += distance * std::cos(theta);
    y += distance * std::sin(theta);
}

void position_rotate(double angle) {
    dir = normalized(dir + angle);
}

void position_correct(double distance_to_wall) {
    const double heading = normalized(dir);
    if (std::isnan(heading)) return;
    if (heading >= 315 || heading < 45) {
        x = kFieldSize - distance_to_wall;
        dir = 0;
    } else if (heading < 135) {
        y = kFieldSize - distance_to_wall;
        dir = 90;
    } else if (heading < 225) {
        x = distance_to_wall;
        dir = 180;
    } else {
        y = distance_to_wall;
        dir = 270;
    }
}

char position_get_area() {
    if (x <= kAreaSplit && y <= kAreaSplit) return 'A';
    if (x > kAreaSplit && y <= kAreaSplit) return 'B';
    if (x > kAreaSplit && y > kAreaSplit) return 'C';
    if (x <= kAreaSplit && y > kAreaSplit) return 'D';
    return '?';  // a coordinate that is not a number
}

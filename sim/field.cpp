#include "botcore/sim/field.h"

#include <cmath>
#include <limits>

namespace botcore::sim {
namespace {

// A wall as a straight line: the direction of its outward normal.
struct WallLine {
    Wall wall;
    double normal_deg;
};
constexpr WallLine kWalls[] = {
    {Wall::north, 90}, {Wall::east, 0}, {Wall::south, 270}, {Wall::west, 180}};

// The coordinate that runs along the wall.
double along(Wall wall, Point p) {
    return wall == Wall::north || wall == Wall::south ? p.x : p.y;
}

// Angle from `a` to `b` in (-180, 180].
double angle_between(double a, double b) {
    double d = std::fmod(b - a, 360.0);
    if (d <= -180) d += 360;
    if (d > 180) d -= 360;
    return d;
}

// Segments of a seven-segment cell of kDigitWidthCm by kDigitHeightCm, y from the top: each bit
// of the mask is one segment, a (top) to g (middle).
enum Segment { a = 1, b = 2, c = 4, d = 8, e = 16, f = 32, g = 64 };
int segments_of(char digit) {
    switch (digit) {
        case '0':
            return a | b | c | d | e | f;
        case '1':
            return b | c;
        case '2':
            return a | b | g | e | d;
        case '3':
            return a | b | g | c | d;
        case '4':
            return f | g | b | c;
        case '5':
            return a | f | g | c | d;
        case '6':
            return a | f | g | e | c | d;
        // With the upper left stroke, as the digit is often written on signs.
        case '7':
            return a | b | c | f;
        case '8':
            return a | b | c | d | e | f | g;
        case '9':
            return a | b | c | d | f | g;
    }
    return 0;
}

}  // namespace

double distance_to(Wall wall, Point p) {
    switch (wall) {
        case Wall::north:
            return kFieldCm - p.y;
        case Wall::east:
            return kFieldCm - p.x;
        case Wall::south:
            return p.y;
        case Wall::west:
            return p.x;
    }
    return 0;
}

double wall_normal_deg(Wall wall) {
    for (const WallLine &line : kWalls) {
        if (line.wall == wall) return line.normal_deg;
    }
    return 0;
}

double normal_heading(double degrees) {
    double h = std::fmod(degrees, 360.0);
    if (h < 0) h += 360;
    return h >= 360 ? 0 : h;
}

Point ranger_position(const Pose &robot, bool left) {
    const double h = radians(robot.heading);
    const double side = left ? kRangerSideCm : -kRangerSideCm;
    // Left of the heading is 90 degrees counter-clockwise.
    return {robot.x + kRangerAheadCm * std::cos(h) - side * std::sin(h),
            robot.y + kRangerAheadCm * std::sin(h) + side * std::cos(h)};
}

Echo sonar_echo(Point from, double look_deg) {
    Echo best;
    for (const WallLine &line : kWalls) {
        const double perpendicular = distance_to(line.wall, from);
        if (perpendicular <= 0) continue;
        const double off = angle_between(look_deg, line.normal_deg);
        double distance = 0;
        double direction = 0;
        if (std::fabs(off) <= kBeamHalfAngleDeg) {
            // The normal lies in the cone: the nearest point of the wall echoes.
            distance = perpendicular;
            direction = line.normal_deg;
        } else if (std::fabs(off) <= kBeamHalfAngleDeg + kBeamEdgeReachDeg) {
            // Heard along the edge of the cone nearest to the normal.
            direction = look_deg + (off > 0 ? kBeamHalfAngleDeg : -kBeamHalfAngleDeg);
            distance = perpendicular / std::cos(radians(std::fabs(off) - kBeamHalfAngleDeg));
        } else {
            continue;
        }
        const Point hit{from.x + distance * std::cos(radians(direction)),
                        from.y + distance * std::sin(radians(direction))};
        const double s = along(line.wall, hit);
        if (s < 0 || s > kFieldCm) continue;  // the edge runs past this wall's end
        if (distance > kMaxRangeCm) continue;
        if (!best.found || distance < best.distance) best = {true, distance, hit};
    }
    return best;
}

double travel_limit(const Pose &robot, double direction_deg) {
    double limit = std::numeric_limits<double>::infinity();
    const Point centre{robot.x, robot.y};
    for (const WallLine &line : kWalls) {
        const double towards = std::cos(radians(angle_between(direction_deg, line.normal_deg)));
        if (towards <= 1e-9) continue;
        const double room = distance_to(line.wall, centre) - kBodyRadiusCm;
        limit = std::fmin(limit, room <= 0 ? 0 : room / towards);
    }
    return limit;
}

double sign_width_cm(const std::string &digits) {
    if (digits.empty()) return 2 * kSignMarginCm;
    const double n = static_cast<double>(digits.size());
    return 2 * kSignMarginCm + n * kDigitWidthCm + (n - 1) * kDigitGapCm;
}

SignColumn sign_column(const Scenario::Sign &sign, Wall wall, double along_wall) {
    SignColumn column;
    if (wall != sign.wall) return column;
    const double width = sign_width_cm(sign.digits);
    // Read left to right by someone facing the wall: east along the north wall, south along the
    // east wall, west along the south wall, north along the west wall.
    const double reading = sign.wall == Wall::north || sign.wall == Wall::west ? 1 : -1;
    const double across = reading * (along_wall - sign.at) + width / 2;
    if (across < 0 || across > width) return column;
    column.on_card = true;
    const double x = across - kSignMarginCm;
    if (x < 0) return column;
    const double pitch = kDigitWidthCm + kDigitGapCm;
    const size_t index = static_cast<size_t>(x / pitch);
    if (index >= sign.digits.size()) return column;
    const double in_cell = x - static_cast<double>(index) * pitch;
    if (in_cell > kDigitWidthCm) return column;
    column.in_digit = true;
    column.digit = sign.digits[index];
    column.in_cell = in_cell;
    return column;
}

Surface sign_surface_at(const SignColumn &column, double height) {
    if (!column.on_card) return Surface::wall;
    const double sign_height = kDigitHeightCm + 2 * kSignMarginCm;
    const double down = kCameraHeightCm + sign_height / 2 - height;
    if (down < 0 || down > sign_height) return Surface::wall;
    const double y = down - kSignMarginCm;
    if (!column.in_digit || y < 0 || y > kDigitHeightCm) return Surface::paper;
    return digit_ink(column.digit, column.in_cell, y) ? Surface::ink : Surface::paper;
}

bool digit_ink(char digit, double x, double y) {
    const int on = segments_of(digit);
    const double w = kDigitWidthCm;
    const double h = kDigitHeightCm;
    const double t = kStrokeCm;
    const double middle = h / 2;
    // The strokes overlap at the corners, so a digit is one connected blob.
    const bool top = y <= t;
    const bool bottom = y >= h - t;
    const bool centre = std::fabs(y - middle) <= t / 2;
    const bool left = x <= t;
    const bool right = x >= w - t;
    const bool upper = y <= middle + t / 2;
    const bool lower = y >= middle - t / 2;
    return ((on & a) && top) || ((on & d) && bottom) || ((on & g) && centre) ||
           ((on & b) && right && upper) || ((on & c) && right && lower) ||
           ((on & f) && left && upper) || ((on & e) && left && lower);
}

}  // namespace botcore::sim

/*
 * Computes the simulated robot's pose on demand from the one motion held in travel_, rather than
 * stepping it through time. begin() fixes that motion's start pose, signed rate and end time, and
 * pose_at() derives the pose from them. A finished motion stays in travel_, so the next one starts
 * from its end pose.
 */
#include "botcore/sim/world.h"

#include <cmath>
#include <cstdlib>

namespace botcore::sim {

World::World(const Pose &start) : start_(start) {
    start_.heading = normal_heading(start_.heading);
    travel_.start = start_;
}

Pose World::pose_at(double t_s) const {
    Pose pose = travel_.start;
    if (travel_.kind == Motion::NONE) return pose;
    // Clamped to the motion's span: from 2 s to 5 s, asking for 9 s gives 3 s of travel, and
    // asking for 1 s gives none.
    const double dt = std::fmax(0.0, std::fmin(t_s, travel_.end_s) - travel_.start_s);
    if (travel_.kind == Motion::STRAIGHT) {
        const double s = travel_.rate * dt;
        pose.x += s * std::cos(radians(pose.heading));
        pose.y += s * std::sin(radians(pose.heading));
    } else {
        // Clockwise seen from above, so the heading falls.
        pose.heading = normal_heading(pose.heading - travel_.rate * dt);
    }
    return pose;
}

bool World::begin(const Motion &motion, const ControllerSettings &settings, Pose *cut_at) {
    const double t = static_cast<double>(motion.start_us) / 1e6;
    // A new motion takes over from one still in progress, from where the robot stands now.
    const Pose here = pose_at(t);
    const bool cut = !travel_.done;
    if (cut) {
        travel_.end_s = t;
        *cut_at = here;
    }
    Travel next;
    next.kind = motion.kind;
    next.start = here;
    next.start_s = t;
    next.end_s = t + motion.duration_s;
    next.done = false;
    const double speed = motion.speed > 0 ? motion.speed : 1;
    const double sign = motion.value < 0 ? -1 : 1;
    if (motion.kind == Motion::STRAIGHT) {
        next.rate = sign * settings.cm_per_s_per_speed * speed;
        // Driving backwards keeps the heading, so the room is measured the opposite way.
        const double direction = here.heading + (sign < 0 ? 180 : 0);
        const double room = travel_limit(here, direction);
        if (std::abs(motion.value) > room) {
            next.blocked = true;
            // The rate is signed: 30 cm of room at -20 cm/s ends the motion after 1.5 s.
            next.end_s = t + room / std::fabs(next.rate);
        }
    } else {
        next.rate = sign * settings.deg_per_s_per_speed * speed;
    }
    travel_ = next;
    return cut;
}

bool World::stop(double t_s, Pose *stopped_at) {
    if (travel_.done) return false;
    // A stop later than the planned end must not lengthen the motion.
    travel_.end_s = std::fmin(travel_.end_s, t_s);
    travel_.blocked = false;
    *stopped_at = pose_at(t_s);
    travel_.done = true;
    return true;
}

}  // namespace botcore::sim

// The world the simulated robot moves in: the field and its walls (field.h), the robot's true
// pose, and the travel it is carrying out. Motion is continuous: poses are worked out for any
// time in seconds, and a travel ends at its true end, not at a tick of the clock.
#ifndef BOTCORE_WORLD_H
#define BOTCORE_WORLD_H

#include "botcore/sim/controller_model.h"
#include "botcore/sim/field.h"
#include "botcore/sim/scenario.h"

namespace botcore::sim {

class World {
  public:
    // The robot standing at `start`, its heading taken into [0, 360).
    explicit World(const Pose &start);

    // The true pose at `t_s`.
    Pose pose_at(double t_s) const;
    const Pose &start_pose() const { return start_; }

    // The controller began `motion`: the robot drives at the rate it commands until the motion's
    // end, or until its body touches a wall on the way. A travel still in progress is cut short
    // where the robot stands: true, with that pose in *cut_at.
    bool begin(const Motion &motion, const ControllerSettings &settings, Pose *cut_at);
    // The controller stopped the robot at `t_s`: true, with the pose in *stopped_at, when a
    // travel was in progress.
    bool stop(double t_s, Pose *stopped_at);
    // The travel in progress reached its end (the wall, when blocked); it is over.
    void arrive() { travel_.done = true; }

    bool travelling() const { return !travel_.done; }
    double travel_end_s() const { return travel_.end_s; }
    // The travel in progress ends at a wall before its length.
    bool blocked() const { return travel_.blocked; }

  private:
    struct Travel {
        Motion::Kind kind = Motion::NONE;
        Pose start;
        double start_s = 0;
        double end_s = 0;      // when it ends, a wall included
        double rate = 0;       // signed: cm/s forward, or degrees/s clockwise
        bool blocked = false;  // ends at a wall before its length
        bool done = true;      // over: ended, stopped, or cut short
    };

    Pose start_;
    Travel travel_;
};

}  // namespace botcore::sim

#endif  // BOTCORE_WORLD_H

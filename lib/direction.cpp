// Wall alignment: a closed loop of measure, decide, move and wait that brings the robot to a
// distance in front of a wall (the distance phase) and then squares it to the wall (the direction
// phase), in at most 16 cycles.
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "botcore.h"
#include "botcore/platform/platform.h"

namespace {

constexpr int kMaxCycles = 16;

// Between the two rangers, in cm: the baseline of the angle to the wall.
constexpr double kRangerBaselineCm = 17.0;
constexpr double kPi = 3.14159265358979323846;

constexpr int kStraightSpeed = 15;
constexpr int kRotateSpeed = 5;
constexpr int kSearchForwardCm = 20;  // no wall seen by either ranger: creep forward to find it
constexpr int kCoarseTurnDeg = 10;    // one ranger sees no wall, or the robot stands well askew
constexpr int kApproachLimitCm = 50;  // one approach step at most, so the next reading corrects it
constexpr int kFineTurnLimitDeg = 5;
// Readings further apart than this: turn before approaching.
constexpr int kAskewCm = 25;
constexpr int kDistanceToleranceCm = 2;
constexpr int kSquareToleranceCm = 1;

constexpr unsigned kPollGapUs = 1000;

// How long the wait goes on without a single reply before it takes the controller as gone. The
// longest motion the loop commands (a 50 cm approach at speed 15, a 10 degree turn at speed 5)
// takes a couple of seconds at most, so a controller that is alive has answered long before.
constexpr uint64_t kSilenceLimitUs = 10000000;

enum class Phase { distance, direction };

// What the waits of one call know of the controller.
struct Controller {
    run_state_t mode = RUN_STRAIGHT;  // as last reported; taken as moving until the first reply
    bool fell_silent = false;         // a wait of this call has reached kSilenceLimitUs
};

// Waits until the controller reports RUN_STOP, polling every 1 ms (each poll also costs the
// query's own 50 ms). A failed poll leaves the mode as it was.
//
// A wait after a motion starts from "moving", so that it ends only on a reply that reports the
// stop: a reply that comes late or not at all (the query gives up after 50 ms) must not end the
// wait while the robot still moves, or the next measurement would be taken mid-motion. So that a
// controller that never answers (or falls silent while it reports a motion) cannot hold the call
// for ever, the wait ends after kSilenceLimitUs without a reply, and the loop carries on as after
// a stop. That is said once a call; the later waits of the call then start from the mode last
// reported, so a mute controller costs one failed poll a cycle instead of 10 s each.
void wait_for_stop(Controller *controller, bool after_motion) {
    if (after_motion && !controller->fell_silent) controller->mode = RUN_STRAIGHT;
    uint64_t last_reply_us = platform_now_us();
    do {
        platform_usleep(kPollGapUs);
        int word1 = 0;
        int word2 = 0;
        if (request_get_runmode(&controller->mode, &word1, &word2) == 0) {
            last_reply_us = platform_now_us();
        } else if (controller->mode != RUN_STOP &&
                   platform_now_us() - last_reply_us >= kSilenceLimitUs) {
            if (!controller->fell_silent) puts("Arduino did not answer");
            controller->fell_silent = true;
            controller->mode = RUN_STOP;
        }
    } while (controller->mode != RUN_STOP);
}

// The approach value: mean - target, within +-kApproachLimitCm.
int approach_value(int target, int mean) {
    int error = target - mean;
    if (error < -kApproachLimitCm) error = -kApproachLimitCm;
    if (error >= kApproachLimitCm) error = kApproachLimitCm;
    return -error;
}

int fine_turn_value(int angle) {
    if (angle < -kFineTurnLimitDeg) angle = -kFineTurnLimitDeg;
    if (angle >= kFineTurnLimitDeg) angle = kFineTurnLimitDeg;
    return angle;
}

}  // namespace

int direction_correct(int target) {
    Phase phase;
    if (target > 0) {
        printf("start to correct distance[%d]\n", target);
        phase = Phase::distance;
    } else {
        puts("start to correct direction");
        phase = Phase::direction;
    }
    Controller controller;
    int count = 0;

    for (;;) {
        const int l = uss_get_l();
        const int r = uss_get_r();
        const int diff = l - r;
        // Both truncate toward zero.
        const int mean = static_cast<int>((l + r) * 0.5);
        const int angle = static_cast<int>(std::atan2(diff, kRangerBaselineCm) * 180.0 / kPi);
        const bool seen = l != -1 && r != -1;
        if (seen) {
            printf("count[%2d] : dist = %3d, angle = %3d (l = %3d, r = %3d)\n", count, mean, angle,
                   l, r);
        } else {
            printf("count[%2d] : dist = ???, angle = ??? (l = %3d, r = %3d)\n", count, l, r);
        }

        bool moved = true;  // a request was issued this cycle
        if (phase == Phase::distance) {
            if (l == -1 && r == -1) {
                request_set_runmode(RUN_STRAIGHT, kStraightSpeed, kSearchForwardCm);
            } else if (r == -1 || diff > kAskewCm) {
                request_set_runmode(RUN_ROTATE, kRotateSpeed, kCoarseTurnDeg);
            } else if (l == -1 || diff < -kAskewCm) {
                request_set_runmode(RUN_ROTATE, kRotateSpeed, -kCoarseTurnDeg);
            } else if (target - mean >= -kDistanceToleranceCm &&
                       target - mean <= kDistanceToleranceCm) {
                puts("finished to correct distance");
                puts("start to correct direction");
                platform_usleep(kPollGapUs);
                phase = Phase::direction;
                moved = false;
            } else {
                request_set_runmode(RUN_STRAIGHT, kStraightSpeed, approach_value(target, mean));
            }
        } else if (seen) {
            if (diff >= -kSquareToleranceCm && diff <= kSquareToleranceCm) {
                puts("finished to correct direction");
                return 0;
            }
            request_set_runmode(RUN_ROTATE, kRotateSpeed, fine_turn_value(angle));
        } else {
            moved = false;  // a reading of -1 in the direction phase: only measured and counted
        }

        wait_for_stop(&controller, moved);

        ++count;
        if (count == kMaxCycles) {
            puts("failed to correct");
            return -1;
        }
        platform_usleep(kPollGapUs);
    }
}

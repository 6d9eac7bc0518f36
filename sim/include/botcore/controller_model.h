// The drive controller's side of the serial link, as its firmware behaves: it takes frames from
// the Pi, acts on commands without answering, answers each query with one frame a little later,
// and keeps a straight run or a rotation in progress for a time that follows from its length and
// speed. Time is passed in (seconds), so the same model serves the in-process simulator, in
// virtual time, and the stand-alone emulator on a pseudo-terminal, in real time.
//
// The frame codec here is the controller's own, written apart from the robot's so that each side
// checks the other.
#ifndef BOTCORE_CONTROLLER_MODEL_H
#define BOTCORE_CONTROLLER_MODEL_H

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <random>

namespace botcore::sim {

using Words = std::array<int16_t, 3>;
using Frame = std::array<uint8_t, 7>;

Frame encode_frame(const Words &words);
Words decode_frame(const Frame &frame);  // ignores bit 7 of bytes 1..6 and bit 0 of byte 6

struct Motion {
    enum Kind { NONE, STRAIGHT, ROTATE } kind = NONE;
    int speed = 0;
    int value = 0;  // cm for a straight run, degrees for a rotation
    double start_s = 0;
    double duration_s = 0;  // the motion is in progress while start <= t < start + duration
};

struct ControllerSettings {
    double reply_delay_s = 0.002;  // from the query's last byte to the reply's first
    double drop_replies = 0.0;     // fraction of queries left unanswered
    uint32_t seed = 1;
    // Ground speed per unit of the speed argument: 15 runs at 30 cm/s, 5 turns at 30 deg/s.
    double cm_per_s_per_speed = 2.0;
    double deg_per_s_per_speed = 6.0;
    // Reply values for the queries that have no model behind them.
    int16_t battery_centivolts = 845;
    std::array<int16_t, 2> distances = {0, 0};
};

class ControllerModel {
  public:
    explicit ControllerModel(ControllerSettings settings = {});

    // One byte from the Pi, arriving at time t.
    void receive(uint8_t byte, double t);
    // Reply bytes that have reached the line by time t.
    int available(double t) const;
    int take(double t);  // the next of them, or -1 when none has
    // When the next reply byte reaches the line (infinity when none is pending).
    double next_output_time() const;

    const Motion &motion() const { return motion_; }
    bool moving(double t) const;
    // Ends the motion in progress at t (the robot was stopped by something in its way).
    void end_motion(double t);
    bool air() const { return air_; }
    bool vacuum() const { return vacuum_; }
    ControllerSettings &settings() { return settings_; }

    // Hooks for a log or a world model.
    std::function<void(const Words &, const Frame &, double t)> on_frame_in;
    std::function<void(const Words &, double t)> on_reply;  // when the reply is queued
    std::function<void(int query_code, double t)> on_reply_dropped;
    std::function<void(const Motion &)> on_motion;  // a straight run or rotation begins
    std::function<void(const Words &, double t)> on_unknown;

  private:
    void act(const Words &words, double t);
    void reply(const Words &words, double t);
    int16_t runmode_code(double t) const;

    ControllerSettings settings_;
    std::mt19937 random_;
    Frame rx_{};
    int rx_len_ = 0;
    std::deque<std::pair<double, uint8_t>> tx_;  // bytes and the time each reaches the line
    Motion motion_;
    bool air_ = false;
    bool vacuum_ = false;
};

}  // namespace botcore::sim

#endif  // BOTCORE_CONTROLLER_MODEL_H

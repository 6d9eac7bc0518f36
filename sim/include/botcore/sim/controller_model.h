// The drive controller's side of the serial link, as its firmware behaves: it takes frames from
// the Pi, acts on commands without answering, answers each query with one frame a little later,
// and keeps a straight run or a rotation in progress for a time that follows from its length and
// speed. Time is passed in, in integer microseconds, so the same model serves the in-process
// simulator, in virtual time, and the stand-alone emulator on a pseudo-terminal, in real time.
//
// The frame codec, the command codes and the line's rate here are the controller's own, written
// apart from the robot's (botcore.h, robot_map.h) on purpose: this model is the robot's oracle of
// the controller, so that a wrong code or a wrong bit on either side shows in the tests instead
// of agreeing with itself.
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

// The rate the controller's firmware speaks on its line, 8N1.
constexpr int kControllerBaud = 115200;

// Codes in word[0] as the controller knows them.
enum ControllerCode : int16_t {
    kStop = 1,
    kStraight = 2,
    kRotate = 3,
    kAirOn = 4,
    kAirOff = 5,
    kVacOn = 6,
    kVacOff = 7,
    kGetRunmode = 10,
    kGetDist = 11,
    kGetBatt = 12,
};

Frame encode_frame(const Words &words);
Words decode_frame(const Frame &frame);  // ignores bit 7 of bytes 1..6 and bit 0 of byte 6

struct Motion {
    enum Kind { NONE, STRAIGHT, ROTATE } kind = NONE;
    int speed = 0;
    int value = 0;  // cm for a straight run, degrees for a rotation
    uint64_t start_us = 0;
    // The motion is in progress while start_us <= t < end_us: its length over its rate, rounded
    // up to the microsecond, so that a time on the clock is in progress exactly when it lies
    // before the true end.
    uint64_t end_us = 0;
    // Its length over its rate, in seconds, not rounded: what the robot's travel follows.
    double duration_s = 0;
};

struct ControllerSettings {
    uint64_t reply_delay_us = 2000;  // from the query's last byte to the reply's first
    double drop_replies = 0.0;       // fraction of queries left unanswered
    uint32_t seed = 1;
    // Ground speed per unit of the speed argument: 15 runs at 30 cm/s, 5 turns at 30 deg/s.
    int cm_per_s_per_speed = 2;
    int deg_per_s_per_speed = 6;
    // Reply values for the queries that have no model behind them.
    int16_t battery_centivolts = 845;
    std::array<int16_t, 2> distances = {0, 0};
};

// No reply byte pending.
constexpr uint64_t kNever = UINT64_MAX;

class ControllerModel {
  public:
    explicit ControllerModel(ControllerSettings settings = {});

    // One byte from the Pi, arriving at `t_us`.
    void receive(uint8_t byte, uint64_t t_us);
    // Reply bytes that have reached the line by `t_us`.
    int available(uint64_t t_us) const;
    int take(uint64_t t_us);  // the next of them, or -1 when none has
    // When the next reply byte reaches the line (kNever when none is pending).
    uint64_t next_output_us() const;

    const Motion &motion() const { return motion_; }
    bool moving(uint64_t t_us) const;
    // Ends the motion in progress at `t_us` (the robot was stopped by something in its way).
    void end_motion(uint64_t t_us);
    bool air() const { return air_; }
    bool vacuum() const { return vacuum_; }
    ControllerSettings &settings() { return settings_; }

    // Hooks for a log or a world model; times in microseconds.
    std::function<void(const Words &, const Frame &, uint64_t t_us)> on_frame_in;
    std::function<void(const Words &, uint64_t t_us)> on_reply;  // when the reply is queued
    std::function<void(int query_code, uint64_t t_us)> on_reply_dropped;
    std::function<void(const Motion &)> on_motion;  // a straight run or rotation begins
    std::function<void(const Words &, uint64_t t_us)> on_unknown;

  private:
    void act(const Words &words, uint64_t t_us);
    void reply(const Words &words, uint64_t t_us);
    int16_t runmode_code(uint64_t t_us) const;

    ControllerSettings settings_;
    std::mt19937 random_;
    Frame rx_{};
    int rx_len_ = 0;
    // Reply bytes and the microsecond each has wholly reached the line.
    std::deque<std::pair<uint64_t, uint8_t>> tx_;
    // When the line is free for the next reply byte, in 115200ths of a microsecond: a byte of
    // ten bits at 115200 baud takes exactly 10,000,000 of these, so byte times never drift.
    uint64_t line_free_ticks_ = 0;
    Motion motion_;
    bool air_ = false;
    bool vacuum_ = false;
};

}  // namespace botcore::sim

#endif  // BOTCORE_CONTROLLER_MODEL_H

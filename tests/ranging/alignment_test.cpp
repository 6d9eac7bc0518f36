// The wall alignment against strict rangers on the fake bus and the drive controller's own model
// on the fake serial line, in the fake's time: the decision rows of both phases, the cycle limit,
// the wait for each motion, and controllers that answer late or not at all.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "botcore.h"
#include "botcore/platform/fake_backend.h"
#include "botcore/sim/controller_model.h"
#include "scripted_ranger.h"

namespace {

using botcore::sim::ControllerModel;
using botcore::sim::Motion;
using ranging_test::ScriptedRanger;

constexpr int kLeft = 112;
constexpr int kRight = 113;
constexpr int kQueryRunmode = 10;

// A fake whose clock may not be read over and over without a sleep in between: the fake's time
// moves only in sleeps, so a loop that waits by watching the clock would never end. Nor may a
// call outlive an hour of the fake's time: a wait that never ends fails the test instead.
class SleepingFake : public botcore::FakeBackend {
  public:
    uint64_t now_us() override {
        if (++reads_since_sleep_ > 100) throw std::runtime_error("the clock is watched in a loop");
        return clock.now_us();
    }
    void sleep_us(uint64_t microseconds) override {
        reads_since_sleep_ = 0;
        if (clock.now_us() > kHourUs) throw std::runtime_error("still waiting after an hour");
        FakeBackend::sleep_us(microseconds);
    }

  private:
    static constexpr uint64_t kHourUs = 3600000000u;
    int reads_since_sleep_ = 0;
};

// The controller model on the fake line: each byte written reaches it at the fake's time, and
// its reply bytes are put on the line at the times they reach it.
class ModelOnTheLine {
  public:
    explicit ModelOnTheLine(botcore::FakeBackend &fake) : fake_(fake) {
        model.on_frame_in = [this](const botcore::sim::Words &words, const botcore::sim::Frame &,
                                   uint64_t t_us) {
            frames.push_back({words[0], t_us});
        };
        model.on_motion = [this](const Motion &motion) {
            motions.push_back(motion);
            if (on_motion) on_motion(motion);
        };
        model.on_reply = [this](const botcore::sim::Words &, uint64_t t_us) {
            replies_us.push_back(t_us);
            if (on_reply) on_reply();
        };
        fake.on_serial_write = [this](botcore::FakeBackend &f) {
            model.receive(f.serial_written.back(), f.clock.now_us());
            schedule_delivery();
        };
    }

    struct FrameIn {
        int code;
        uint64_t at_us;
    };
    std::vector<uint64_t> queries_us() const {
        std::vector<uint64_t> times;
        for (const auto &frame : frames)
            if (frame.code == kQueryRunmode) times.push_back(frame.at_us);
        return times;
    }

    ControllerModel model;
    std::vector<FrameIn> frames;
    std::vector<Motion> motions;
    std::vector<uint64_t> replies_us;  // when each reply was queued
    std::function<void(const Motion &)> on_motion;
    std::function<void()> on_reply;

  private:
    void schedule_delivery() {
        const uint64_t next = model.next_output_us();
        if (delivery_pending_ || next == botcore::sim::kNever) return;
        delivery_pending_ = true;
        // A microsecond after the byte is whole on the line, as a UART hands it over.
        fake_.at(next + 1, [this] {
            delivery_pending_ = false;
            const uint64_t t = fake_.clock.now_us();
            while (model.available(t) > 0)
                fake_.serial_input.push_back(static_cast<uint8_t>(model.take(t)));
            schedule_delivery();
        });
    }

    botcore::FakeBackend &fake_;
    bool delivery_pending_ = false;
};

struct Sent {
    Motion::Kind kind;
    int speed;
    int value;
    bool operator==(const Sent &other) const {
        return kind == other.kind && speed == other.speed && value == other.value;
    }
};

std::ostream &operator<<(std::ostream &out, const Sent &sent) {
    return out << (sent.kind == Motion::STRAIGHT ? "straight" : "rotate") << " speed " << sent.speed
               << " value " << sent.value;
}

const Sent kSearchForward{Motion::STRAIGHT, 15, 20};
const Sent kCoarsePlus{Motion::ROTATE, 5, 10};
const Sent kCoarseMinus{Motion::ROTATE, 5, -10};
const Sent kFinePlus{Motion::ROTATE, 5, 5};
const Sent kFineMinus{Motion::ROTATE, 5, -5};
Sent approach(int value) {
    return {Motion::STRAIGHT, 15, value};
}

std::string cycle_lines(int from, int to, const char *rest) {
    std::string lines;
    for (int count = from; count <= to; ++count) {
        char line[96];
        snprintf(line, sizeof line, "count[%2d] : %s\n", count, rest);
        lines += line;
    }
    return lines;
}

class Alignment : public testing::Test {
  protected:
    void SetUp() override {
        testing::internal::CaptureStdout();
        const int opened = arduino_open() + uss_open_l() + uss_open_r();
        fflush(stdout);
        ASSERT_EQ(testing::internal::GetCapturedStdout(),
                  "Arduino opened\nUSS_L opened\nUSS_R opened\n");
        ASSERT_EQ(opened, 0);
        fake_.i2c_log.clear();
        fake_.sleeps.clear();
        fake_.clock.set_now(1000000);
    }
    void TearDown() override { arduino_clear(); }

    // Readings (l, r) as uss_get_* reports them, one pair a cycle; the last pair stays.
    void script(const std::vector<std::pair<int, int>> &readings) {
        left_.script.clear();
        right_.script.clear();
        for (const auto &[l, r] : readings) {
            left_.script.push_back(ranging_test::reading(l));
            right_.script.push_back(ranging_test::reading(r));
        }
    }

    int run(int target) {
        testing::internal::CaptureStdout();
        int result = 99;
        try {
            result = direction_correct(target);
        } catch (const std::exception &error) {
            ADD_FAILURE() << error.what();
        }
        fflush(stdout);
        out_ = testing::internal::GetCapturedStdout();
        return result;
    }

    std::vector<Sent> sent() const {
        std::vector<Sent> all;
        for (const auto &motion : controller_.motions)
            all.push_back({motion.kind, motion.speed, motion.value});
        return all;
    }

    // When each ranger was fired, in order, by address.
    std::vector<std::pair<int, uint64_t>> firings() const {
        std::vector<std::pair<int, uint64_t>> all;
        for (const auto &transfer : fake_.i2c_log)
            if (transfer.kind == botcore::FakeBackend::I2cTransfer::WRITE_REG8)
                all.emplace_back(transfer.address, transfer.at_us);
        return all;
    }
    std::vector<uint64_t> left_firings_us() const {
        std::vector<uint64_t> times;
        for (const auto &[address, at] : firings())
            if (address == kLeft) times.push_back(at);
        return times;
    }

    SleepingFake fake_;
    botcore::ScopedBackend use_{fake_};
    ScriptedRanger left_{fake_, kLeft};
    ScriptedRanger right_{fake_, kRight};
    ModelOnTheLine controller_{fake_};
    std::string out_;
};

// ---- the decision rows ------------------------------------------------------------------------

enum class After { distance, direction, done };

struct DecisionCase {
    const char *name;
    int target;
    int l, r;
    const char *printed;  // everything the call prints up to the end of its first cycle
    std::optional<Sent> request;
    After after;
};

std::ostream &operator<<(std::ostream &out, const DecisionCase &c) {
    return out << c.name;
}

#define DIST50 "start to correct distance[50]\n"
#define DIST100 "start to correct distance[100]\n"
#define DIR "start to correct direction\n"
#define DIST_DONE "finished to correct distance\nstart to correct direction\n"

const DecisionCase kDecisions[] = {
    // Distance phase, in the order the rows are tried.
    {"BothMissingSearchesForward", 50, -1, -1,
     DIST50 "count[ 0] : dist = ???, angle = ??? (l =  -1, r =  -1)\n", kSearchForward,
     After::distance},
    {"RightMissingTurnsPlus", 50, 100, -1,
     DIST50 "count[ 0] : dist = ???, angle = ??? (l = 100, r =  -1)\n", kCoarsePlus,
     After::distance},
    {"LeftFarTurnsPlus", 50, 200, 60,
     DIST50 "count[ 0] : dist = 130, angle =  83 (l = 200, r =  60)\n", kCoarsePlus,
     After::distance},
    {"Difference26TurnsPlus", 50, 63, 37,
     DIST50 "count[ 0] : dist =  50, angle =  56 (l =  63, r =  37)\n", kCoarsePlus,
     After::distance},
    {"LeftMissingTurnsMinus", 50, -1, 100,
     DIST50 "count[ 0] : dist = ???, angle = ??? (l =  -1, r = 100)\n", kCoarseMinus,
     After::distance},
    {"RightFarTurnsMinus", 50, 60, 200,
     DIST50 "count[ 0] : dist = 130, angle = -83 (l =  60, r = 200)\n", kCoarseMinus,
     After::distance},
    {"DifferenceMinus26TurnsMinus", 50, 37, 63,
     DIST50 "count[ 0] : dist =  50, angle = -56 (l =  37, r =  63)\n", kCoarseMinus,
     After::distance},
    {"Difference25OnTargetEndsDistance", 50, 62, 37,
     DIST50 "count[ 0] : dist =  49, angle =  55 (l =  62, r =  37)\n" DIST_DONE, std::nullopt,
     After::direction},
    {"DifferenceMinus25OnTargetEndsDistance", 50, 37, 62,
     DIST50 "count[ 0] : dist =  49, angle = -55 (l =  37, r =  62)\n" DIST_DONE, std::nullopt,
     After::direction},
    {"TwoOverEndsDistance", 50, 52, 52,
     DIST50 "count[ 0] : dist =  52, angle =   0 (l =  52, r =  52)\n" DIST_DONE, std::nullopt,
     After::direction},
    {"TwoUnderEndsDistance", 50, 48, 48,
     DIST50 "count[ 0] : dist =  48, angle =   0 (l =  48, r =  48)\n" DIST_DONE, std::nullopt,
     After::direction},
    {"MeanAndAngleTruncate", 50, 51, 50,
     DIST50 "count[ 0] : dist =  50, angle =   3 (l =  51, r =  50)\n" DIST_DONE, std::nullopt,
     After::direction},
    {"NegativeAngleTruncatesTowardZero", 50, 50, 51,
     DIST50 "count[ 0] : dist =  50, angle =  -3 (l =  50, r =  51)\n" DIST_DONE, std::nullopt,
     After::direction},
    {"ThreeOverApproaches", 50, 53, 53,
     DIST50 "count[ 0] : dist =  53, angle =   0 (l =  53, r =  53)\n", approach(3),
     After::distance},
    {"ThreeUnderBacksOff", 50, 47, 47,
     DIST50 "count[ 0] : dist =  47, angle =   0 (l =  47, r =  47)\n", approach(-3),
     After::distance},
    {"TruncatedMeanApproaches", 50, 54, 53,
     DIST50 "count[ 0] : dist =  53, angle =   3 (l =  54, r =  53)\n", approach(3),
     After::distance},
    {"ApproachThirty", 50, 80, 80,
     DIST50 "count[ 0] : dist =  80, angle =   0 (l =  80, r =  80)\n", approach(30),
     After::distance},
    {"ApproachLimitedToPlus50", 50, 150, 150,
     DIST50 "count[ 0] : dist = 150, angle =   0 (l = 150, r = 150)\n", approach(50),
     After::distance},
    {"ApproachOf51LimitedTo50", 100, 151, 151,
     DIST100 "count[ 0] : dist = 151, angle =   0 (l = 151, r = 151)\n", approach(50),
     After::distance},
    {"ApproachLimitedToMinus50", 100, 30, 30,
     DIST100 "count[ 0] : dist =  30, angle =   0 (l =  30, r =  30)\n", approach(-50),
     After::distance},
    {"ApproachOfMinus49", 100, 51, 51,
     DIST100 "count[ 0] : dist =  51, angle =   0 (l =  51, r =  51)\n", approach(-49),
     After::distance},
    // Direction phase.
    {"DirectionLeftMissingOnlyCounts", 0, -1, 100,
     DIR "count[ 0] : dist = ???, angle = ??? (l =  -1, r = 100)\n", std::nullopt,
     After::direction},
    {"DirectionRightMissingOnlyCounts", 0, 100, -1,
     DIR "count[ 0] : dist = ???, angle = ??? (l = 100, r =  -1)\n", std::nullopt,
     After::direction},
    {"SquareAtPlusOne", 0, 51, 50,
     DIR "count[ 0] : dist =  50, angle =   3 (l =  51, r =  50)\nfinished to correct direction\n",
     std::nullopt, After::done},
    {"SquareAtZero", -5, 70, 70,
     DIR "count[ 0] : dist =  70, angle =   0 (l =  70, r =  70)\nfinished to correct direction\n",
     std::nullopt, After::done},
    {"SquareAtMinusOne", 0, 50, 51,
     DIR "count[ 0] : dist =  50, angle =  -3 (l =  50, r =  51)\nfinished to correct direction\n",
     std::nullopt, After::done},
    {"DifferenceTwoTurnsFivePlus", 0, 52, 50,
     DIR "count[ 0] : dist =  51, angle =   6 (l =  52, r =  50)\n", kFinePlus, After::direction},
    {"DifferenceMinusTwoTurnsFiveMinus", 0, 50, 52,
     DIR "count[ 0] : dist =  51, angle =  -6 (l =  50, r =  52)\n", kFineMinus, After::direction},
    {"FineTurnLimitedToPlus5", -1, 200, 60,
     DIR "count[ 0] : dist = 130, angle =  83 (l = 200, r =  60)\n", kFinePlus, After::direction},
    {"FineTurnLimitedToMinus5", 0, 60, 200,
     DIR "count[ 0] : dist = 130, angle = -83 (l =  60, r = 200)\n", kFineMinus, After::direction},
};

class Decision : public Alignment, public testing::WithParamInterface<DecisionCase> {};

TEST_P(Decision, FirstCyclePrintsRequestsAndLeavesThePhase) {
    const DecisionCase &c = GetParam();
    // After the case's cycle, readings that tell the phase apart: the distance phase approaches
    // them by 40 cm, the direction phase finds the robot square. Then the target itself, which
    // ends the distance phase and then the call.
    const int probe = c.target > 0 ? c.target + 40 : 80;
    script({{c.l, c.r}, {probe, probe}, {c.target, c.target}});

    EXPECT_EQ(run(c.target), 0);

    const std::string printed = c.printed;
    EXPECT_EQ(out_.substr(0, printed.size()), printed);
    std::vector<Sent> expected;
    if (c.request) expected.push_back(*c.request);
    int cycles = 1;
    if (c.after == After::distance) {
        expected.push_back(approach(40));
        cycles = 4;
    } else if (c.after == After::direction) {
        cycles = 2;
    }
    EXPECT_EQ(sent(), expected);
    EXPECT_EQ(left_.rangings, cycles);
    if (c.after == After::done) {
        EXPECT_EQ(out_, printed);
    } else {
        EXPECT_EQ(out_.substr(printed.size(), 10), "count[ 1] ");
    }
    for (const auto &frame : controller_.frames) {
        EXPECT_TRUE(frame.code == 2 || frame.code == 3 || frame.code == kQueryRunmode)
            << "code " << frame.code;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Decision, testing::ValuesIn(kDecisions),
                         [](const testing::TestParamInfo<DecisionCase> &info) {
                             return std::string(info.param.name);
                         });

// ---- the cycle limit --------------------------------------------------------------------------

TEST_F(Alignment, SixteenCyclesWithoutSuccessFail) {
    script({{60, 50}});
    EXPECT_EQ(run(0), -1);
    EXPECT_EQ(out_, DIR + cycle_lines(0, 15, "dist =  55, angle =  30 (l =  60, r =  50)") +
                        "failed to correct\n");
    EXPECT_EQ(sent(), std::vector<Sent>(16, kFinePlus));
    // Each cycle ranges the left sensor before the right one.
    const auto fired = firings();
    ASSERT_EQ(fired.size(), 32u);
    for (size_t i = 0; i < fired.size(); ++i)
        EXPECT_EQ(fired[i].first, i % 2 == 0 ? kLeft : kRight);
}

TEST_F(Alignment, SuccessInTheCycleNumberedFifteenStillCounts) {
    std::vector<std::pair<int, int>> readings(15, {60, 50});
    readings.push_back({50, 50});
    script(readings);
    EXPECT_EQ(run(0), 0);
    EXPECT_EQ(out_, DIR + cycle_lines(0, 14, "dist =  55, angle =  30 (l =  60, r =  50)") +
                        "count[15] : dist =  50, angle =   0 (l =  50, r =  50)\n"
                        "finished to correct direction\n");
    EXPECT_EQ(sent(), std::vector<Sent>(15, kFinePlus));
}

TEST_F(Alignment, TargetZeroOrLessNeverRunsStraight) {
    for (int target : {0, -5, -1000}) {
        SCOPED_TRACE(target);
        controller_.motions.clear();
        controller_.frames.clear();
        script({{-1, -1}});  // what the distance phase would search forward for
        EXPECT_EQ(run(target), -1);
        EXPECT_EQ(out_, DIR + cycle_lines(0, 15, "dist = ???, angle = ??? (l =  -1, r =  -1)") +
                            "failed to correct\n");
        EXPECT_TRUE(sent().empty());
        // Every cycle still waits, with one poll, though it asked for nothing.
        EXPECT_EQ(controller_.queries_us().size(), 16u);
    }
}

// ---- the wait ---------------------------------------------------------------------------------

TEST_F(Alignment, WaitPollsEveryMillisecondUntilTheControllerStops) {
    // 30 cm at 150 cm/s: the controller reports the run for 200 ms, a few polls.
    controller_.model.settings().cm_per_s_per_speed = 10;
    script({{80, 80}, {50, 50}});
    EXPECT_EQ(run(50), 0);
    ASSERT_EQ(sent(), std::vector<Sent>{approach(30)});

    const Motion &run = controller_.motions[0];
    const uint64_t start_us = run.start_us;
    const uint64_t end_us = run.end_us;
    const uint64_t next_ranging_us = left_firings_us().at(1);
    std::vector<uint64_t> polls;
    for (uint64_t at : controller_.queries_us())
        if (at > start_us && at < next_ranging_us) polls.push_back(at);
    ASSERT_GE(polls.size(), 4u);
    // The next measurement waits for the stop, and the wait ends at the first poll that sees it.
    EXPECT_GE(polls.back(), end_us);
    EXPECT_LT(polls[polls.size() - 2], end_us);
    EXPECT_GE(next_ranging_us, end_us);

    // Nothing but sleeps passes the time: two rangings of 50 ms, then 1 ms before each poll and
    // its 50 ms reply wait, and 1 ms before the next cycle.
    std::vector<uint64_t> expected = {50000, 50000};
    for (size_t i = 0; i < polls.size(); ++i) expected.insert(expected.end(), {1000, 50000});
    expected.push_back(1000);
    // Second cycle: on target, 1 ms after the phase ends, one poll, 1 ms; third cycle: square.
    expected.insert(expected.end(), {50000, 50000, 1000, 1000, 50000, 1000, 50000, 50000});
    EXPECT_EQ(fake_.sleeps, expected);
}

TEST_F(Alignment, ALateFirstReplyStillHoldsTheNextMeasurementUntilTheStop) {
    // The first half second of the 1 s run goes unanswered.
    controller_.model.settings().drop_replies = 1.0;
    controller_.on_motion = [this](const Motion &) {
        fake_.at(fake_.clock.now_us() + 500000,
                 [this] { controller_.model.settings().drop_replies = 0.0; });
        controller_.on_motion = nullptr;
    };
    script({{80, 80}, {50, 50}});
    EXPECT_EQ(run(50), 0);
    EXPECT_EQ(out_, DIST50
              "count[ 0] : dist =  80, angle =   0 (l =  80, r =  80)\n"
              "count[ 1] : dist =  50, angle =   0 (l =  50, r =  50)\n" DIST_DONE
              "count[ 2] : dist =  50, angle =   0 (l =  50, r =  50)\n"
              "finished to correct direction\n");
    const Motion &run = controller_.motions.at(0);
    const uint64_t start_us = run.start_us;
    const uint64_t end_us = run.end_us;
    EXPECT_GE(left_firings_us().at(1), end_us);
    EXPECT_GE(controller_.replies_us.at(0), start_us + 500000);
}

struct SilenceCase {
    const char *name;
    bool after_first_reply;  // false: the controller never answers
};

void PrintTo(const SilenceCase &c, std::ostream *out) {
    *out << c.name;
}

class Silence : public Alignment, public testing::WithParamInterface<SilenceCase> {};

TEST_P(Silence, TenSecondsWithoutAReplyEndTheWaitOnce) {
    if (GetParam().after_first_reply) {
        // The first reply reports the turn in progress; then the line goes dead.
        controller_.on_reply = [this] { controller_.model.settings().drop_replies = 1.0; };
    } else {
        controller_.model.settings().drop_replies = 1.0;
    }
    script({{60, 50}});
    const uint64_t started_us = fake_.clock.now_us();
    EXPECT_EQ(run(0), -1);
    EXPECT_EQ(out_, DIR "count[ 0] : dist =  55, angle =  30 (l =  60, r =  50)\n"
                        "Arduino did not answer\n" +
                        cycle_lines(1, 15, "dist =  55, angle =  30 (l =  60, r =  50)") +
                        "failed to correct\n");
    EXPECT_EQ(sent(), std::vector<Sent>(16, kFinePlus));

    // The first wait gives up 10 s after the last sign of the controller (its reply, read 50 ms
    // after it was sent, or the start of the wait), within one poll.
    auto last_sign_us = controller_.motions.at(0).start_us;
    ASSERT_EQ(controller_.replies_us.size(), GetParam().after_first_reply ? 1u : 0u);
    if (GetParam().after_first_reply) last_sign_us = controller_.replies_us[0] + 50000;
    const uint64_t next_ranging_us = left_firings_us().at(1);
    EXPECT_GE(next_ranging_us, last_sign_us + 10000000);
    EXPECT_LE(next_ranging_us, last_sign_us + 10000000 + 51000 + 1000 + 1000);
    // From then on each wait ends at its first failed poll, as after any stop.
    size_t later_polls = 0;
    for (uint64_t at : controller_.queries_us()) later_polls += at > next_ranging_us;
    EXPECT_EQ(later_polls, 15u);
    EXPECT_LT(fake_.clock.now_us() - started_us, 10000000u + 16 * 200000u);
}

INSTANTIATE_TEST_SUITE_P(Controller, Silence,
                         testing::Values(SilenceCase{"NeverAnswers", false},
                                         SilenceCase{"FallsSilentMidTurn", true}),
                         [](const testing::TestParamInfo<SilenceCase> &info) {
                             return std::string(info.param.name);
                         });

// ---- replies that come late or not at all -----------------------------------------------------

struct ReplyCase {
    const char *name;
    uint64_t reply_delay_us;
    double drop_replies;
    bool lose_first_reply_after_each_motion;
};

void PrintTo(const ReplyCase &c, std::ostream *out) {
    *out << c.name;
}

class LateReplies : public Alignment, public testing::WithParamInterface<ReplyCase> {};

TEST_P(LateReplies, NoMeasurementIsTakenWhileTheRobotMoves) {
    const ReplyCase &c = GetParam();
    controller_.model.settings().reply_delay_us = c.reply_delay_us;
    controller_.model.settings().drop_replies = c.drop_replies;
    if (c.lose_first_reply_after_each_motion) {
        controller_.on_motion = [this](const Motion &) {
            controller_.model.settings().drop_replies = 1.0;
        };
        controller_.model.on_reply_dropped = [this](int, uint64_t) {
            controller_.model.settings().drop_replies = 0.0;
        };
    }
    // An approach, the end of the distance phase, then three fine turns before the robot is
    // square: every wait but the first follows a wait that ended on a stop.
    script({{80, 80}, {50, 50}, {60, 50}, {56, 50}, {52, 50}, {50, 50}});
    EXPECT_EQ(run(50), 0);
    EXPECT_EQ(out_, DIST50
              "count[ 0] : dist =  80, angle =   0 (l =  80, r =  80)\n"
              "count[ 1] : dist =  50, angle =   0 (l =  50, r =  50)\n" DIST_DONE
              "count[ 2] : dist =  55, angle =  30 (l =  60, r =  50)\n"
              "count[ 3] : dist =  53, angle =  19 (l =  56, r =  50)\n"
              "count[ 4] : dist =  51, angle =   6 (l =  52, r =  50)\n"
              "count[ 5] : dist =  50, angle =   0 (l =  50, r =  50)\n"
              "finished to correct direction\n");
    EXPECT_EQ(sent(), (std::vector<Sent>{approach(30), kFinePlus, kFinePlus, kFinePlus}));
    // Each ranging is fired once the motion before it has ended.
    for (const Motion &motion : controller_.motions) {
        const uint64_t start_us = motion.start_us;
        const uint64_t end_us = motion.end_us;
        for (const auto &[address, at] : firings())
            EXPECT_FALSE(at > start_us && at < end_us)
                << "ranger " << address << " fired at " << at << " us, during the motion from "
                << start_us << " to " << end_us << " us";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Controller, LateReplies,
    testing::Values(ReplyCase{"Late100ms", 100000, 0.0, false},
                    ReplyCase{"Late60ms", 60000, 0.0, false},
                    ReplyCase{"FirstReplyAfterEachMotionLost", 2000, 0.0, true},
                    ReplyCase{"HalfOfTheRepliesLost", 2000, 0.5, false},
                    ReplyCase{"Late100msAndAQuarterLost", 100000, 0.25, false}),
    [](const testing::TestParamInfo<ReplyCase> &info) { return std::string(info.param.name); });

TEST_F(Alignment, EachCallSaysOnceThatTheControllerDidNotAnswer) {
    controller_.model.settings().drop_replies = 1.0;
    script({{60, 50}});
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        const uint64_t started_us = fake_.clock.now_us();
        EXPECT_EQ(run(0), -1);
        size_t said = 0;
        for (size_t at = out_.find("Arduino did not answer\n"); at != std::string::npos;
             at = out_.find("Arduino did not answer\n", at + 1))
            ++said;
        EXPECT_EQ(said, 1u) << out_;
        // One wait of 10 s, then one failed poll a cycle.
        EXPECT_LT(fake_.clock.now_us() - started_us, 10000000u + 16 * 200000u);
    }
}

}  // namespace

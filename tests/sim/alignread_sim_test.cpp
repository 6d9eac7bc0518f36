// alignread on the simulated robot, run as a process: from several starting poses it squares the
// robot to the wall (judged by the true pose in the event log) and reads the sign; and its
// failing paths.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "sim_run.h"

namespace {

using sim_testing::json;
using sim_testing::run_in_sim;
using testing_support::lines_of;

struct StartCase {
    const char *name;
    double x, y, heading;
    const char *sign_wall;
    double sign_at;
    const char *digits;
    int distance;
};

// The wall the robot ends facing, as its normal's heading and the centre's distance to it.
double wall_normal(const std::string &wall) {
    if (wall == "east") return 0;
    if (wall == "south") return 270;
    if (wall == "west") return 180;
    return 90;
}
double distance_to_wall(const std::string &wall, double x, double y) {
    if (wall == "east") return 400 - x;
    if (wall == "south") return y;
    if (wall == "west") return x;
    return 400 - y;
}
double heading_error(double heading, double normal) {
    double d = std::fmod(heading - normal + 540.0, 360.0) - 180.0;
    return std::fabs(d);
}

class SimAlignreadStart : public testing::TestWithParam<StartCase> {};

TEST_P(SimAlignreadStart, SquaresToTheWallAndReadsTheSign) {
    const StartCase &c = GetParam();
    const json scenario = {
        {"robot", {{"x", c.x}, {"y", c.y}, {"heading", c.heading}}},
        {"sign", {{"wall", c.sign_wall}, {"at", c.sign_at}, {"digits", c.digits}}}};
    const auto run = run_in_sim("alignread", scenario, std::to_string(c.distance) + "\n");
    ASSERT_EQ(run.result.exit_status, 0) << run.result.out << run.result.err;
    const auto out = lines_of(run.result.out);
    ASSERT_GE(out.size(), 5u);
    EXPECT_EQ(out[0], "Arduino opened");
    EXPECT_EQ(out[1], "USS_L opened");
    EXPECT_EQ(out[2], "USS_R opened");
    EXPECT_EQ(out[3], "dist? [cm]");
    EXPECT_NE(run.result.out.find("finished to correct direction\nfinished to correct\n"),
              std::string::npos)
        << run.result.out;
    EXPECT_NE(run.result.out.find(std::string("number[0] = ") + c.digits[0] + "\n"),
              std::string::npos)
        << run.result.out;
    EXPECT_EQ(out.back(), "Arduino closed");

    // The loop stops once the two readings differ by at most 1 cm over the 17 cm baseline
    // (under 7 degrees) and their mean is within 2 cm of the target; whole-cm readings add half
    // a centimetre each way.
    const json end = run.end();
    ASSERT_TRUE(end.contains("x")) << run.log_text;
    const double normal = wall_normal(c.sign_wall);
    EXPECT_LE(heading_error(end["heading"].get<double>(), normal), 6.5) << end.dump();
    EXPECT_NEAR(distance_to_wall(c.sign_wall, end["x"].get<double>(), end["y"].get<double>()),
                c.distance, 3.0)
        << end.dump();
    EXPECT_EQ(run.of("snapshot").size(), 1u);
    EXPECT_EQ(run.result.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Poses, SimAlignreadStart,
    testing::Values(StartCase{"square", 200, 250, 90, "north", 200, "4", 50},
                    StartCase{"turned_clockwise_30", 200, 250, 60, "north", 257, "2", 50},
                    StartCase{"turned_anticlockwise_30", 200, 250, 120, "north", 143, "6", 50},
                    StartCase{"far", 200, 60, 85, "north", 224, "9", 60},
                    StartCase{"close", 200, 330, 95, "north", 199, "3", 60},
                    StartCase{"closer_than_the_target", 200, 365, 92, "north", 199, "8", 70},
                    // Facing into the north-east corner: the left ranger hears the north wall,
                    // the right one the east wall, and the robot ends square to the east wall.
                    StartCase{"corner", 330, 320, 44, "east", 340, "5", 50}),
    [](const testing::TestParamInfo<StartCase> &info) { return std::string(info.param.name); });

TEST(SimAlignreadCorner, TheRangersFirstHearDifferentWalls) {
    const json scenario = {{"robot", {{"x", 330}, {"y", 320}, {"heading", 44}}}};
    const auto run = run_in_sim("alignread", scenario, "50\n");
    const auto rangings = run.of("ranging");
    ASSERT_GE(rangings.size(), 2u);
    ASSERT_EQ(rangings[0]["sensor"], "left");
    ASSERT_EQ(rangings[1]["sensor"], "right");
    EXPECT_DOUBLE_EQ(rangings[0]["to"][1].get<double>(), 400);  // the north wall
    EXPECT_DOUBLE_EQ(rangings[1]["to"][0].get<double>(), 400);  // the east wall
}

// ---- failing paths ---------------------------------------------------------------------------

TEST(SimAlignreadFailing, SixteenCyclesWithoutAnEchoFailTwiceAndStillReadTheSign) {
    const json scenario = {{"robot", {{"x", 200}, {"y", 150}, {"heading", 90}}},
                           {"rangers", {{"dropout", 1}}}};
    const auto run = run_in_sim("alignread", scenario, "50\n");
    EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
    const auto out = lines_of(run.result.out);
    int cycles = 0;
    for (const auto &line : out) cycles += line.rfind("count[", 0) == 0;
    EXPECT_EQ(cycles, 16);
    EXPECT_NE(run.result.out.find("count[15] : dist = ???"), std::string::npos);
    EXPECT_NE(run.result.out.find("failed to correct\nfailed to correct\nStart number_detect \n"),
              std::string::npos)
        << run.result.out;
    EXPECT_NE(run.result.out.find("\nnumber[0] = "), std::string::npos);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "Arduino closed");
    // Searching forward for a wall it cannot hear, the robot drives into it and is stopped.
    EXPECT_FALSE(run.of("wall").empty());
    EXPECT_DOUBLE_EQ(run.end()["y"].get<double>(), 385);  // 400 less the body's radius
}

TEST(SimAlignreadFailing, LeftRangerAbsentEndsBeforeTheRightIsProbed) {
    const auto run = run_in_sim("alignread", {{"rangers", {{"left", false}}}}, "50\n");
    EXPECT_EQ(run.result.exit_status, 255);
    EXPECT_EQ(run.result.out, "Arduino opened\nfailed to open USS_L\n");
    for (const json &e : run.events) EXPECT_NE(e.value("address", 0), 113) << e.dump();
    EXPECT_TRUE(run.of("ranging").empty());
}

TEST(SimAlignreadFailing, NoControllerEndsAtOnce) {
    const auto run = run_in_sim("alignread", {{"controller", {{"present", false}}}}, "50\n");
    EXPECT_EQ(run.result.exit_status, 255);
    EXPECT_EQ(run.result.out, "failed to open Arduino\n");
    EXPECT_TRUE(run.of("i2c_setup").empty());
}

TEST(SimAlignreadFailing, DroppedRepliesStillEndSquareAndRead) {
    const json scenario = {{"robot", {{"x", 190}, {"y", 280}, {"heading", 78}}},
                           {"sign", {{"at", 205}, {"digits", "7"}}},
                           {"controller", {{"drop_replies", 0.3}}},
                           {"seed", 5}};
    const auto run = run_in_sim("alignread", scenario, "50\n");
    EXPECT_EQ(run.result.exit_status, 0);
    EXPECT_GT(run.of("reply_dropped").size(), 3u);
    EXPECT_NE(run.result.out.find("number[0] = 7\n"), std::string::npos) << run.result.out;
    EXPECT_LE(heading_error(run.end()["heading"].get<double>(), 90), 6.5);
}

TEST(SimAlignreadFailing, LateRepliesAreReadAPollLateAndTheRunEnds) {
    // Replies that come after the query's 50 ms wait miss their own poll and are read by the
    // next one: the waits see the run mode a poll late, and the run ends all the same.
    const json scenario = {{"controller", {{"reply_ms", 80}}}};
    const auto run = run_in_sim("alignread", scenario, "50\n");
    EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
    EXPECT_FALSE(run.result.timed_out);
    EXPECT_NE(run.result.out.find("\nnumber[0] = "), std::string::npos);
}

TEST(SimAlignreadFailing, CameraAbsentReadsNothing) {
    const json scenario = {{"robot", {{"x", 200}, {"y", 250}, {"heading", 90}}},
                           {"camera", {{"present", false}}}};
    const auto run = run_in_sim("alignread", scenario, "50\n");
    EXPECT_EQ(run.result.exit_status, 0);
    EXPECT_NE(run.result.out.find("finished to correct\nStart number_detect \nwidth_min = 48, "
                                  "width_max = 108, height_min = 85, height_max = 192\n"
                                  "number[0] = -1\nArduino closed\n"),
              std::string::npos)
        << run.result.out;
    EXPECT_TRUE(run.of("snapshot").empty());
}

TEST(SimAlignreadInput, NoNumberIsRefusedBeforeTheRobotMoves) {
    const auto run = run_in_sim("alignread", json::object(), "cm\n");
    EXPECT_EQ(run.result.exit_status, 2);
    EXPECT_EQ(run.result.out, "Arduino opened\nUSS_L opened\nUSS_R opened\ndist? [cm]\n");
    EXPECT_NE(run.result.err.find("no distance read"), std::string::npos);
    EXPECT_TRUE(run.of("command").empty());
}

// ---- the record ------------------------------------------------------------------------------

TEST(SimRecord, TheSameScenarioAndSeedGiveTheSameLog) {
    const json scenario = {{"robot", {{"x", 180}, {"y", 230}, {"heading", 102}}},
                           {"rangers", {{"noise_cm", 0.7}, {"dropout", 0.1}}},
                           {"controller", {{"drop_replies", 0.1}}},
                           {"camera", {{"noise", 10}}},
                           {"seed", 11}};
    const auto first = run_in_sim("alignread", scenario, "50\n");
    const auto second = run_in_sim("alignread", scenario, "50\n");
    ASSERT_GT(first.events.size(), 50u);
    EXPECT_EQ(first.log_text, second.log_text);
    EXPECT_EQ(first.result.out, second.result.out);
    json other_seed = scenario;
    other_seed["seed"] = 12;
    EXPECT_NE(run_in_sim("alignread", other_seed, "50\n").log_text, first.log_text);
}

TEST(SimRecord, LogsFramesRangingsAndPosesAndDrawsThePicture) {
    const json scenario = {{"robot", {{"x", 200}, {"y", 250}, {"heading", 90}}},
                           {"picture", "run.png"}};
    const auto run = run_in_sim("alignread", scenario, "50\n");
    ASSERT_EQ(run.result.exit_status, 0);
    // First the approach of 50 cm (the mean is 100, the target 50), then the wait's polls.
    const auto commands = run.of("command");
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[0]["words"], json::array({2, 15, 50}));
    EXPECT_EQ(commands[1]["words"], json::array({10, 0, 0}));
    const auto replies = run.of("reply");
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies[0]["words"][0], 2);  // still driving
    const auto rangings = run.of("ranging");
    ASSERT_GE(rangings.size(), 2u);
    EXPECT_EQ(rangings[0]["raw"], 140);  // 150 cm from the centre, the rangers 10 cm ahead
    // Every logged time is in order.
    double last = 0;
    for (const json &e : run.events) {
        EXPECT_GE(e["t"].get<double>(), last);
        last = e["t"].get<double>();
    }
    const std::string png = sim_testing::read_file(run.dir->file("run.png"));
    ASSERT_GT(png.size(), 1000u) << run.result.err;
    EXPECT_EQ(png.substr(1, 3), "PNG");
}

}  // namespace

// alignread on a simulated robot whose drive controller answers late or loses replies: each
// measurement waits until the motion before it has ended, as the event log's true times show.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "sim_run.h"

namespace {

using sim_testing::json;
using sim_testing::run_in_sim;

// The rangings fired while a straight run or a rotation was under way: from its command to the
// pose logged when it ended.
std::vector<std::string> rangings_during_motions(const sim_testing::SimRun &run) {
    std::vector<std::string> found;
    double motion_started = -1;
    for (const json &e : run.events) {
        const std::string kind = e.value("event", "");
        if (kind == "command") {
            const int code = e["words"][0].get<int>();
            if (code == 2 || code == 3) motion_started = e["t"].get<double>();
        } else if (kind == "pose") {
            motion_started = -1;
        } else if (kind == "ranging" && motion_started >= 0) {
            found.push_back(e.dump());
        }
    }
    return found;
}

json shipped_scenario(const std::string &name) {
    std::ifstream in(std::string(BOTCORE_SOURCE_DIR) + "/scenarios/" + name);
    json scenario = json::parse(in);
    scenario.erase("log");
    scenario.erase("picture");
    return scenario;
}

struct ReplyCase {
    const char *name;
    json scenario;
};

TEST(SimLateReplies, NoRangingWhileTheRobotMoves) {
    const ReplyCase cases[] = {
        {"dropped_replies.json", shipped_scenario("dropped_replies.json")},
        {"late_replies.json", shipped_scenario("late_replies.json")},
        {"100 ms late", {{"controller", {{"reply_ms", 100}}}}},
        {"80 ms late, a third lost, seed 2",
         {{"controller", {{"reply_ms", 80}, {"drop_replies", 0.33}}}, {"seed", 2}}},
        {"half lost, seed 4", {{"controller", {{"drop_replies", 0.5}}}, {"seed", 4}}},
    };
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = run_in_sim("alignread", c.scenario, "50\n");
        EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
        EXPECT_FALSE(run.of("pose").empty());
        EXPECT_EQ(rangings_during_motions(run), std::vector<std::string>{});
        // The controller answers, late or now and then: it is never given up on.
        EXPECT_EQ(run.result.out.find("Arduino did not answer"), std::string::npos);
        EXPECT_NE(run.result.out.find("\nfinished to correct direction\nfinished to correct\n"),
                  std::string::npos)
            << run.result.out;
    }
}

}  // namespace

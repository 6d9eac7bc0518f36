// Which backend a program runs on, chosen on its first platform call, and how a backend module
// (the simulator's, record and replay's) that cannot be used is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "process.h"

namespace {

using testing_support::ProcessOptions;
using testing_support::run_process;
using testing_support::TempDir;

struct ChoiceCase {
    const char *name;
    const char *scenario;  // BOTCORE_SIM at the start: "SCENARIO" for a usable one, "" for none
    const char *arg;       // what the probe does to BOTCORE_SIM in main
    const char *out;
    int status;
};

void PrintTo(const ChoiceCase &c, std::ostream *os) {
    *os << c.name;
}

class BackendChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(BackendChoice, FollowsTheEnvironmentAtTheFirstPlatformCall) {
    const ChoiceCase &c = GetParam();
    TempDir dir;
    const std::string scenario = dir.file("scenario.json");
    std::ofstream(scenario) << "{}";
    auto named = [&](std::string text) {
        const auto at = text.find("SCENARIO");
        if (at != std::string::npos) text.replace(at, 8, scenario);
        return text;
    };
    ProcessOptions options;
    if (*c.scenario != '\0') options.env["BOTCORE_SIM"] = named(c.scenario);
    if (*c.arg != '\0') options.args = {named(c.arg)};
    options.cwd = dir.path();
    const auto result = run_process(BACKEND_PROBE, options);
    EXPECT_EQ(result.exit_status, c.status) << result.err;
    EXPECT_EQ(result.out, c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackendChoice,
    testing::Values(
        ChoiceCase{"Scenario", "SCENARIO", "", "main\nvirtual clock\nno opencv\n", 0},
        ChoiceCase{"NoScenario", "", "", "main\nwall clock\nno opencv\n", 0},
        // What main does to the environment before the first platform call counts.
        ChoiceCase{"UnsetInMain", "SCENARIO", "unset", "main\nwall clock\nno opencv\n", 0},
        ChoiceCase{"SetInMain", "", "set=SCENARIO", "main\nvirtual clock\nno opencv\n", 0},
        // An unusable scenario is refused in main, at the first platform call.
        ChoiceCase{"UnreadableScenario", "SCENARIO.missing", "", "main\n", 2},
        ChoiceCase{"UnreadableScenarioUnset", "SCENARIO.missing", "unset",
                   "main\nwall clock\nno opencv\n", 0}),
    [](const testing::TestParamInfo<ChoiceCase> &info) { return std::string(info.param.name); });

TEST(BackendChoice, UnreadableScenarioSaysWhyInOneLine) {
    TempDir dir;
    ProcessOptions options;
    options.env["BOTCORE_SIM"] = dir.file("none.json");
    const auto result = run_process(BACKEND_PROBE, options);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, dir.file("none.json") + ": cannot be read (No such file or directory)\n");
}

// The module is looked for beside the program first; the first one found is the one used.
TEST(SimulatorModule, StaleOrBrokenModuleIsRefusedInOneLineWithStatus2) {
    TempDir dir;
    std::ofstream(dir.file("scenario.json")) << "{}";
    // A probe beside a file that is no shared object at all.
    const std::string probe = dir.file("backend_probe");
    std::filesystem::copy_file(BACKEND_PROBE, probe);
    std::ofstream(dir.file("libbotcore_sim.so")) << "not a shared object\n";

    struct Case {
        std::string program;
        std::string why;  // the start of the reason in brackets
    } cases[] = {
        {STALE_MODULE_PROBE,
         std::string(STALE_MODULE_DIR) + "/libbotcore_sim.so: not a module of this version)\n"},
        {probe, dir.file("libbotcore_sim.so") + ": "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        ProcessOptions options;
        options.env["BOTCORE_SIM"] = dir.file("scenario.json");
        const auto result = run_process(c.program, options);
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.out, "main\n");
        const std::string head =
            "botcore: BOTCORE_SIM is set, but libbotcore_sim.so cannot be loaded (";
        EXPECT_EQ(result.err.rfind(head + c.why, 0), 0u) << result.err;
        EXPECT_EQ(testing_support::lines_of(result.err).size(), 1u) << result.err;
    }
}

// Recording and replay are refused as the simulator is: in the same one line, with status 2.
TEST(RecordModule, BrokenModuleIsRefusedInOneLineWithStatus2) {
    TempDir dir;
    const std::string probe = dir.file("backend_probe");
    std::filesystem::copy_file(BACKEND_PROBE, probe);
    std::ofstream(dir.file("libbotcore_record.so")) << "not a shared object\n";
    for (const char *setting : {"BOTCORE_RECORD", "BOTCORE_REPLAY"}) {
        SCOPED_TRACE(setting);
        ProcessOptions options;
        options.env[setting] = dir.file("run.jsonl");
        const auto result = run_process(probe, options);
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.out, "main\n");
        const std::string head = std::string("botcore: ") + setting +
                                 " is set, but libbotcore_record.so cannot be loaded (" +
                                 dir.file("libbotcore_record.so") + ": ";
        EXPECT_EQ(result.err.rfind(head, 0), 0u) << result.err;
        EXPECT_EQ(testing_support::lines_of(result.err).size(), 1u) << result.err;
    }
}

}  // namespace

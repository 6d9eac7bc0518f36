// Running a bench program on the simulated robot, in a fresh directory, and reading its log.
#ifndef BOTCORE_TESTS_SIM_RUN_H
#define BOTCORE_TESTS_SIM_RUN_H

#include <sys/stat.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "process.h"

namespace sim_testing {

using nlohmann::json;

struct SimRun {
    std::unique_ptr<testing_support::TempDir> dir;
    testing_support::ProcessResult result;
    std::string log_text;
    std::vector<json> events;

    std::vector<json> of(const std::string &kind) const {
        std::vector<json> found;
        for (const json &e : events) {
            if (e.value("event", "") == kind) found.push_back(e);
        }
        return found;
    }
    // The true pose at the end of the run.
    json end() const {
        const auto ends = of("end");
        return ends.empty() ? json::object() : ends.back();
    }
};

using testing_support::read_file;
using testing_support::write_file;

// Runs `program` on the scenario `scenario` (a JSON object; its log is added as run.jsonl) with
// `input` on standard input, headless, in a fresh directory holding img/.
inline SimRun run_in_sim(const std::string &program, json scenario, const std::string &input = "",
                         testing_support::ProcessOptions options = {}) {
    SimRun run;
    run.dir = std::make_unique<testing_support::TempDir>();
    mkdir(run.dir->file("img").c_str(), 0755);
    if (!scenario.contains("log")) scenario["log"] = "run.jsonl";
    write_file(run.dir->file("scenario.json"), scenario.dump());
    options.env["BOTCORE_SIM"] = run.dir->file("scenario.json");
    options.env["BOTCORE_HEADLESS"] = "1";
    options.input = input;
    options.cwd = run.dir->path();
    if (options.timeout_s > 30) options.timeout_s = 30;
    run.result = testing_support::run_process(testing_support::program_path(program), options);
    run.log_text = read_file(run.dir->file(scenario["log"].get<std::string>()));
    std::istringstream lines(run.log_text);
    std::string line;
    while (std::getline(lines, line)) {
        json event = json::parse(line, nullptr, false);
        if (event.is_object()) run.events.push_back(event);
    }
    return run;
}

}  // namespace sim_testing

#endif  // BOTCORE_TESTS_SIM_RUN_H

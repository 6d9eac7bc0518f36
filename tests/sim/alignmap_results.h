// Reading alignmap's result files in tests.
#ifndef BOTCORE_TESTS_ALIGNMAP_RESULTS_H
#define BOTCORE_TESTS_ALIGNMAP_RESULTS_H

#include <nlohmann/json.hpp>
#include <string>

#include "files.h"
#include "process.h"

namespace sim_testing {

// A result file's lines without what differs from one sweep to the next: the wall time.
inline std::string without_wall_times(const std::string &path) {
    std::string kept;
    for (const std::string &line : testing_support::lines_of(testing_support::read_file(path))) {
        nlohmann::json parsed = nlohmann::json::parse(line);
        parsed.erase("wall_s");
        kept += parsed.dump() + "\n";
    }
    return kept;
}

}  // namespace sim_testing

#endif  // BOTCORE_TESTS_ALIGNMAP_RESULTS_H

/*
 * Turns finished runs into JSON records, and reads and rewrites the files that hold them. run_line
 * rebuilds a run's grid point from its index and joins it to the wait status, the captured output
 * and the pose the child reported. read_result_file keeps each run's text as it was read, keyed by
 * index, and write_sorted puts such a map out in key order, so a record passes through both
 * unchanged. The two file functions return false with a message in *error when they fail.
 */
#include "results.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "botcore/sim/event_log.h"
#include "botcore/sim/field.h"

namespace alignmap {
namespace {

// The wall of that name; north, as in a scenario that names none, for any other.
botcore::sim::Wall wall_named(const std::string &name) {
    using botcore::sim::Wall;
    for (Wall wall : {Wall::east, Wall::south, Wall::west}) {
        if (name == botcore::sim::wall_name(wall)) return wall;
    }
    return Wall::north;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// sigabbrev_np gives the name without its prefix ("SEGV" for SIGSEGV) and null for a number it
// does not know.
const char *signal_name(int signal) {
    const char *name = sigabbrev_np(signal);
    return name != nullptr ? name : "unknown";
}

}  // namespace

// k counts from 1 and n must not be zero: with n = 3, shard 2 takes indices 1, 4, 7.
bool in_shard(uint64_t index, uint64_t k, uint64_t n) {
    return index % n == k - 1;
}

// The remainder goes one run each to the first shards, matching in_shard: 10 runs over 3 shards
// give 4, 3 and 3.
uint64_t shard_runs(uint64_t total, uint64_t k, uint64_t n) {
    return total / n + (total % n >= k ? 1 : 0);
}

Json header_line(const Grid &grid, uint64_t k, uint64_t n) {
    return {{"alignmap", 1},
            {"shard", std::to_string(k) + "/" + std::to_string(n)},
            {"runs", shard_runs(grid.runs(), k, n)},
            {"grid", grid.identity()}};
}

Json run_line(const Grid &grid, const RunResult &result) {
    Json point, seed;
    int distance = 0;
    const Json scenario = grid.scenario_of(result.index, &point, &distance, &seed);

    const int status = result.wait_status;
    const char *outcome = "crashed";
    // The order matters: a run killed at the wall-time bound may already have reported a reason,
    // and one past the simulated bound leaves by _exit(124), which would otherwise pass for a
    // plain exit.
    if (result.wall_timeout) {
        outcome = "wall_timeout";
    } else if (result.reason == "sim_timeout") {
        outcome = "sim_timeout";
    } else if (result.reason == "stopped" && WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) {
        outcome = "stopped";
    } else if (WIFEXITED(status)) {
        outcome = "exited";
    }

    Json correct = nullptr, number = nullptr;
    int cycles = 0;
    for (const std::string &line : lines_of(result.out)) {
        if (line.rfind("count[", 0) == 0) ++cycles;
        if (line == "finished to correct") correct = "finished to correct";
        // A "finished" line wins over a "failed" one, whichever comes first.
        if (line == "failed to correct" && correct.is_null()) correct = "failed to correct";
        int read = 0;
        if (std::sscanf(line.c_str(), "number[0] = %d", &read) == 1) number = read;
    }

    Json line = {{"run", result.index}, {"point", point}, {"seed", seed}, {"outcome", outcome}};
    // A run may exit just as its wall time runs out; its status is then left null, in keeping with
    // the outcome.
    line["exit"] = WIFEXITED(status) && !result.wall_timeout ? Json(WEXITSTATUS(status)) : Json();
    line["signal"] = WIFSIGNALED(status) ? Json(signal_name(WTERMSIG(status))) : Json();
    line["correct"] = correct;
    line["cycles"] = cycles;
    // Without a reason the child reported no pose, so the position fields are null rather than
    // computed from defaults.
    if (!result.reason.empty()) {
        const botcore::sim::Wall wall =
            wall_named(scenario.value("/sign/wall"_json_pointer, std::string("north")));
        // From the robot's centre, as the library reports the rangers' readings (it adds
        // their 10 cm ahead of the centre), so what the distance typed asks for.
        const double ranged = botcore::sim::distance_to(wall, {result.x, result.y});
        // Wraps the difference into [-180, 180), given that it is not below -540: heading 350
        // against normal 0 gives 890, then 170, then -10.
        const double angle =
            std::fmod(result.heading - botcore::sim::wall_normal_deg(wall) + 540.0, 360.0) - 180.0;
        line["distance_cm"] = botcore::sim::rounded(ranged, 2);
        line["error_cm"] = botcore::sim::rounded(ranged - distance, 2);
        line["angle_deg"] = botcore::sim::rounded(angle, 2);
    } else {
        line["distance_cm"] = nullptr;
        line["error_cm"] = nullptr;
        line["angle_deg"] = nullptr;
    }
    line["number"] = number;
    line["sim_s"] = result.reason.empty() ? Json() : Json(botcore::sim::rounded(result.sim_s, 6));
    line["wall_s"] = botcore::sim::rounded(result.wall_s, 6);
    return line;
}

// *file is filled as the lines are read, so after a false return it may hold part of the contents.
bool read_result_file(const std::string &path, ResultFile *file, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot be read (" + std::strerror(errno) + ")";
        return false;
    }
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    file->path = path;
    file->lines.clear();
    size_t start = 0;
    uint64_t number = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) break;  // cut short by an interruption: not counted
        ++number;
        const std::string line = text.substr(start, end - start);
        // With exceptions off, bad JSON yields a discarded value, which fails the is_object tests
        // below.
        const Json parsed = Json::parse(line, nullptr, false);
        const std::string where = path + " line " + std::to_string(number);
        if (number == 1) {
            if (!parsed.is_object() || !parsed.contains("alignmap") || !parsed.contains("grid")) {
                *error = path + ": not the result of a sweep (its first line names no grid)";
                return false;
            }
            file->header = parsed;
        } else {
            if (!parsed.is_object() || !parsed.contains("run") ||
                !parsed["run"].is_number_unsigned()) {
                *error = where + ": not the line of a run";
                return false;
            }
            const uint64_t index = parsed["run"].get<uint64_t>();
            if (!file->lines.emplace(index, line).second) {
                *error = where + ": run " + std::to_string(index) + " a second time";
                return false;
            }
        }
        start = end + 1;
    }
    if (number == 0) {
        *error = path + ": empty, not the result of a sweep";
        return false;
    }
    // start now lies just past the last newline: for "AAA\nBB" it is 4.
    file->whole_bytes = start;
    return true;
}

bool write_sorted(const std::string &path, const Json &header,
                  const std::map<uint64_t, std::string> &lines, std::string *error) {
    const std::string temporary = path + ".sorting";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << header.dump() << '\n';
        for (const auto &entry : lines) out << entry.second << '\n';
        // Flushed before the test, so that an error in writing buffered data shows up while the
        // old file is still in place.
        out.flush();
        if (!out) {
            *error = temporary + ": cannot be written";
            unlink(temporary.c_str());
            return false;
        }
    }
    // The stream is closed by now, and rename swaps the file in one step: a reader finds the old
    // contents or the new, never a mixture.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = path + ": cannot be replaced (" + std::strerror(errno) + ")";
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace alignmap

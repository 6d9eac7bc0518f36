// The grid of a sweep: a base scenario, the keys it varies and their values, the distances typed
// at the prompt and the seeds. Every run of the grid has an index; a shard is every N-th of them.
#ifndef BOTCORE_ALIGNMAP_GRID_H
#define BOTCORE_ALIGNMAP_GRID_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace alignmap {

using Json = nlohmann::ordered_json;

// Without --yes a grid is refused beyond this many runs: a slip in a step (0.01 for 1) should
// not start a sweep of days.
constexpr double kMaxRunsUnasked = 1e7;

// One varied key and its values, in the order they are run.
struct Axis {
    std::string key;  // dotted scenario key ("robot.heading"), or "dist" for the distance typed
    std::vector<Json> values;
};

// A range as written, FROM:TO:STEP (or a comma-separated list), before it is expanded.
struct RangeText {
    std::string key;
    std::string text;
};

struct Grid {
    std::string program = "alignread";
    std::string base_name;   // the base scenario's file name, for titles
    Json base;               // the base scenario, as JSON
    std::vector<Axis> vary;  // scenario keys, in the order given; then the distance, then seeds
    Axis dist{"dist", {}};
    std::vector<Json> seeds;  // empty: the base scenario's own seed
    double max_sim_s = 300;   // a run past this much simulated time is ended as hung

    uint64_t runs() const;
    // The axes a run index walks over: the varied keys, then "dist", then "seed" (when seeds
    // are varied).
    std::vector<Axis> axes() const;
    // What identifies the grid in a result file: equal for every shard of the same sweep.
    Json identity() const;
    static bool from_identity(const Json &identity, Grid *grid, std::string *error);

    // The scenario of run `index` as JSON, its grid point (key to value, dist included) and the
    // distance to type.
    Json scenario_of(uint64_t index, Json *point, int *distance, Json *seed) const;
};

// Parses FROM:TO:STEP (whole numbers only when `integers`) or a list a,b,c of JSON values (bare
// words are strings) into *count values, expanded into *values unless values is nullptr. false
// with one line in *error for an empty, reversed or non-numeric range, or a step of 0 or less.
bool parse_range(const std::string &key, const std::string &text, bool integers, double *count,
                 std::vector<Json> *values, std::string *error);

// Sets the dotted `key` of `scenario` to `value`, making objects on the way.
void set_key(Json *scenario, const std::string &key, const Json &value);

// Checks that every value of every axis is one the scenario parser takes on the base scenario:
// false with the parser's own one line otherwise.
bool check_keys(const Grid &grid, std::string *error);

// Parses "K/N" (1 <= K <= N); false with one line in *error otherwise.
bool parse_shard(const std::string &text, uint64_t *k, uint64_t *n, std::string *error);

}  // namespace alignmap

#endif  // BOTCORE_ALIGNMAP_GRID_H

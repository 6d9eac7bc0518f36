/*
 * Turns the text of ranges and shards into values, and a Grid into the numbered runs of a sweep.
 * parse_range() makes the values of one axis, check_keys() tries them against the scenario parser,
 * and scenario_of() builds the scenario for a run's index. Grid::axes() fixes the order of the
 * axes, which runs() and scenario_of() share: changing it would give the same index to a different
 * run. identity() and from_identity() write and read the same JSON keys and must be changed
 * together.
 */
#include "grid.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "botcore/sim/scenario.h"

namespace alignmap {
namespace {

// A value of a range as the scenario takes it: a whole number as an integer (the parser wants
// integers for seeds and switch levels), any other rounded to 9 decimals, so that 0.1 steps
// give 0.3, not 0.30000000000000004.
Json range_value(double value) {
    // Below 9e15 a double holds each whole number exactly and the cast to int64_t fits.
    const double kept = std::round(value * 1e9) / 1e9;
    if (kept == std::floor(kept) && std::fabs(kept) < 9e15) {
        return Json(static_cast<int64_t>(kept));
    }
    return Json(kept);
}

// Accepts only text that strtod uses up entirely: "3x", "nan" and "inf" are refused, while "1e3"
// passes even as a whole number. *value may be overwritten when the result is false.
bool parse_number(const std::string &text, bool integers, double *value) {
    if (text.empty()) return false;
    const char *start = text.c_str();
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    *value = std::strtod(start, &end);
    if (end != start + text.size() || errno == ERANGE || !std::isfinite(*value)) return false;
    return !integers || *value == std::floor(*value);
}

// Keeps empty parts: "a,,b" gives three, and an empty text gives one empty part. The result is
// thus never empty, which set_key() needs for parts.back().
std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        // Without a further separator `at` is npos, and substr cuts the oversized length to what
        // is left.
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

}  // namespace

// With `values` null only the count is worked out, which avoids building a very long list. The
// count is a double because a tiny STEP can give more values than an integer type holds. On
// failure neither *count nor *values is changed.
bool parse_range(const std::string &key, const std::string &text, bool integers, double *count,
                 std::vector<Json> *values, std::string *error) {
    const std::string what = key + "=" + botcore::sim::printable_text(text);
    if (text.empty()) {
        *error = what + ": an empty range; give FROM:TO:STEP or a list a,b,c";
        return false;
    }
    // Any colon makes the text a range, so a list item cannot contain one.
    if (text.find(':') == std::string::npos) {
        // A list: each item JSON (a number, true, "text"), or a bare word taken as a string.
        std::vector<Json> items;
        for (const std::string &item : split(text, ',')) {
            if (item.empty()) {
                *error = what + ": an empty item in the list";
                return false;
            }
            double number = 0;
            // Tried before JSON, so "007", which JSON refuses, becomes 7.
            if (parse_number(item, false, &number)) {
                if (integers && number != std::floor(number)) {
                    *error = what + ": " + item + " is not a whole number";
                    return false;
                }
                items.push_back(range_value(number));
            } else if (integers) {
                *error = what + ": " + botcore::sim::printable_text(item) + " is not a number";
                return false;
            } else {
                // The false turns exceptions off: text that is not JSON comes back as discarded.
                // So true becomes a boolean, while night becomes the string "night".
                Json parsed = Json::parse(item, nullptr, false);
                items.push_back(parsed.is_discarded() ? Json(item) : parsed);
            }
        }
        *count = static_cast<double>(items.size());
        if (values != nullptr) *values = std::move(items);
        return true;
    }
    const std::vector<std::string> parts = split(text, ':');
    if (parts.size() != 3) {
        *error = what + ": expected FROM:TO:STEP";
        return false;
    }
    double from = 0, to = 0, step = 0;
    const char *names[] = {"FROM", "TO", "STEP"};
    double *targets[] = {&from, &to, &step};
    for (int i = 0; i < 3; ++i) {
        if (!parse_number(parts[i], integers, targets[i])) {
            *error = what + ": " + names[i] + " (" + botcore::sim::printable_text(parts[i]) +
                     ") is not " + (integers ? "a whole number" : "a number");
            return false;
        }
    }
    if (!(step > 0)) {
        *error = what + ": STEP must be greater than 0";
        return false;
    }
    // FROM equal to TO is allowed and gives a single value.
    if (from > to) {
        *error = what + ": reversed: FROM is greater than TO";
        return false;
    }
    // The last value may fall a rounding error short of TO: it still counts.
    const double steps = std::floor((to - from) / step + 1e-9);
    *count = steps + 1;
    if (values != nullptr) {
        values->clear();
        // Each value is computed from FROM, so rounding errors do not add up. For 0:0.3:0.1 the
        // quotient is 2.9999999999999996; the 1e-9 lifts it to 3 steps, giving the four values 0,
        // 0.1, 0.2 and 0.3.
        for (double i = 0; i <= steps; ++i) values->push_back(range_value(from + i * step));
    }
    return true;
}

// A dot in `key` goes one level down, and missing or null levels become objects: "a.b" set to 2 in
// {} gives {"a":{"b":2}}. With {"a":5} nothing changes.
void set_key(Json *scenario, const std::string &key, const Json &value) {
    Json *at = scenario;
    const std::vector<std::string> parts = split(key, '.');
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        // A value that is not an object is left for the parser to refuse, as it would in a file.
        if (!at->is_object()) return;
        at = &(*at)[parts[i]];
        if (at->is_null()) *at = Json::object();
    }
    if (at->is_object()) (*at)[parts.back()] = value;
}

bool check_keys(const Grid &grid, std::string *error) {
    botcore::sim::Scenario scenario;
    // The base goes first, so that its own errors are not blamed on a varied key.
    if (!botcore::sim::parse_scenario(grid.base.dump(), grid.base_name, &scenario, error)) {
        return false;
    }
    for (const Axis &axis : grid.vary) {
        if (axis.key == "log" || axis.key == "picture") {
            *error = axis.key + ": a sweep keeps no log or picture of its own; --keep-runs DIR " +
                     "keeps each run's, as the base scenario names them";
            return false;
        }
        for (const Json &value : axis.values) {
            // A fresh copy for each value, so values are tried one at a time on the base. The work
            // grows with the sum of the axis lengths, not their product; combinations are not
            // tried here.
            Json trial = grid.base;
            set_key(&trial, axis.key, value);
            if (!botcore::sim::parse_scenario(trial.dump(), grid.base_name, &scenario, error)) {
                *error += " (--vary " + axis.key + "=" + value.dump() + ")";
                return false;
            }
        }
    }
    for (const Json &seed : grid.seeds) {
        Json trial = grid.base;
        trial["seed"] = seed;
        if (!botcore::sim::parse_scenario(trial.dump(), grid.base_name, &scenario, error)) {
            *error += " (seed " + seed.dump() + ")";
            return false;
        }
    }
    return true;
}

uint64_t Grid::runs() const {
    uint64_t total = 1;
    for (const Axis &axis : axes()) total *= axis.values.size();
    return total;
}

// The last axis changes fastest in scenario_of(). The seed axis is left out when there are no
// seeds, since an empty axis would make runs() 0.
std::vector<Axis> Grid::axes() const {
    std::vector<Axis> all = vary;
    all.push_back(dist);
    if (!seeds.empty()) all.push_back(Axis{"seed", seeds});
    return all;
}

Json Grid::identity() const {
    Json axes_json = Json::array();
    for (const Axis &axis : vary) axes_json.push_back({{"key", axis.key}, {"values", axis.values}});
    return {{"program", program},    {"base_name", base_name}, {"base", base},
            {"vary", axes_json},     {"dist", dist.values},    {"seeds", seeds},
            {"max_sim_s", max_sim_s}};
}

bool Grid::from_identity(const Json &identity, Grid *grid, std::string *error) {
    try {
        // Filled apart from *grid, which therefore stays as it was when a key is missing or has
        // the wrong type.
        Grid read;
        read.program = identity.at("program").get<std::string>();
        read.base_name = identity.at("base_name").get<std::string>();
        read.base = identity.at("base");
        for (const Json &axis : identity.at("vary")) {
            read.vary.push_back(Axis{axis.at("key").get<std::string>(),
                                     axis.at("values").get<std::vector<Json>>()});
        }
        read.dist.values = identity.at("dist").get<std::vector<Json>>();
        read.seeds = identity.at("seeds").get<std::vector<Json>>();
        read.max_sim_s = identity.at("max_sim_s").get<double>();
        // scenario_of() takes the index modulo each axis length, so an empty axis would divide by
        // zero. Seeds may be empty, as axes() then drops them.
        if (read.dist.values.empty()) throw std::runtime_error("no distances");
        for (const Axis &axis : read.vary) {
            if (axis.values.empty()) throw std::runtime_error("an axis without values");
        }
        *grid = std::move(read);
        return true;
    } catch (const std::exception &e) {
        *error = std::string("not the grid of a sweep (") + e.what() + ")";
        return false;
    }
}

Json Grid::scenario_of(uint64_t index, Json *point, int *distance, Json *seed) const {
    const std::vector<Axis> all = axes();
    std::vector<size_t> at(all.size());
    // Reads the index as a number whose digits have the axis lengths as bases, last digit first.
    // With lengths 2, 3 and 2, index 7 gives 7 % 2 = 1, then 3 % 3 = 0, then 1 % 2 = 1, so `at` is
    // {1, 0, 1}. `index` must be below runs(); a larger one wraps round to an earlier run.
    for (size_t i = all.size(); i-- > 0;) {
        at[i] = static_cast<size_t>(index % all[i].values.size());
        index /= all[i].values.size();
    }
    Json scenario = base;
    *point = Json::object();
    for (size_t i = 0; i < vary.size(); ++i) {
        set_key(&scenario, vary[i].key, vary[i].values[at[i]]);
        (*point)[vary[i].key] = vary[i].values[at[i]];
    }
    // The distance follows the varied axes in axes(), hence this position. It is handed back
    // through *point and *distance and not written into the scenario.
    const Json &typed = dist.values[at[vary.size()]];
    (*point)["dist"] = typed;
    *distance = typed.get<int>();
    // Set after the varied keys, so the seed list wins over a varied "seed".
    if (!seeds.empty()) scenario["seed"] = seeds[at.back()];
    *seed = scenario.contains("seed") ? scenario["seed"] : Json(1);
    return scenario;
}

bool parse_shard(const std::string &text, uint64_t *k, uint64_t *n, std::string *error) {
    const size_t slash = text.find('/');
    double kd = 0, nd = 0;
    if (slash == std::string::npos || !parse_number(text.substr(0, slash), true, &kd) ||
        !parse_number(text.substr(slash + 1), true, &nd)) {
        *error = "--shard " + botcore::sim::printable_text(text) + ": expected K/N, whole numbers";
        return false;
    }
    // K counts from 1, so "3/3" is the last shard and "0/3" is refused. The upper limit keeps both
    // casts exact.
    if (nd < 1 || kd < 1 || kd > nd || nd > 1e9) {
        *error = "--shard " + text + ": K must be from 1 to N";
        return false;
    }
    *k = static_cast<uint64_t>(kd);
    *n = static_cast<uint64_t>(nd);
    return true;
}

}  // namespace alignmap

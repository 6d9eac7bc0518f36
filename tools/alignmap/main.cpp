// alignmap: where alignment works. Runs alignread on the simulated robot over a grid of starting
// poses, scenario settings, distances and seeds, writes one JSON line per run and draws a map.
//
//   alignmap --scenario scenarios/default.json --vary robot.heading=60:120:2
//       --vary robot.y=150:330:10 --dist 30:120:10 --seeds 5 -o sweep.jsonl --map sweep.png
//   alignmap merge -o all.jsonl --map all.png shard-*.jsonl
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "botcore/sim/scenario.h"
#include "grid.h"
#include "heatmap.h"
#include "results.h"
#include "runner.h"

namespace {

using alignmap::Axis;
using alignmap::Grid;
using alignmap::Json;

// A refusal of the input: one line, status 2, nothing written.
int refuse(const std::string &why) {
    std::fprintf(stderr, "alignmap: %s\n", why.c_str());
    return 2;
}

// The affinity mask counts the cores this process may run on, which taskset or a container can
// hold below the machine's number. sysconf is the fallback when the mask cannot be read, and max
// turns its -1 for failure into 1.
int cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
}

std::string file_name(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The slash itself is dropped: "grids/a.json" gives "grids", a bare name gives ".". A file in the
// root gives an empty string, which is still right once load_grid_file adds "/" after it.
std::string folder_of(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Reads the bytes as they are. An empty file is no failure: it gives an empty text and true.
bool read_text(const std::string &path, std::string *text, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot be read (" + std::strerror(errno) + ")";
        return false;
    }
    std::stringstream all;
    all << in.rdbuf();
    *text = all.str();
    return true;
}

// The base scenario from its file: refused with the scenario parser's own line when it cannot
// be used.
bool load_base(const std::string &path, Grid *grid, std::string *error) {
    // Parsed only to have the file checked; the grid keeps the raw JSON instead, because the
    // varied keys are set in that for each run.
    botcore::sim::Scenario scenario;
    if (!botcore::sim::load_scenario(path, &scenario, error)) return false;
    std::string text;
    if (!read_text(path, &text, error)) return false;
    // Json::parse throws on text that is not JSON, so this must stay behind the load_scenario
    // check.
    grid->base = Json::parse(text);
    grid->base_name = file_name(path);
    return true;
}

// The grid's ranges, counted first so that a huge grid is refused before it is expanded.
struct Ranges {
    std::vector<alignmap::RangeText> vary;
    std::string dist;
    // Already expanded by parse_seeds, unlike the ranges above, which are still text. Empty means
    // the base scenario's own seed.
    std::vector<Json> seeds;
};

// Goes over the ranges twice: first to check them and multiply their counts, then, once the total
// is accepted, to fill grid->vary and grid->dist. The grid is not touched before the total has
// passed.
bool expand(const Ranges &ranges, bool yes, Grid *grid, std::string *error) {
    // A double, so that the product of large counts grows past the limit instead of wrapping round
    // to a small whole number.
    double total = 1;
    std::set<std::string> seen;
    for (const alignmap::RangeText &range : ranges.vary) {
        // main leaves the key empty when an item has no '=', and hands over the whole item as the
        // text shown here.
        if (range.key.empty()) {
            *error = "--vary " + botcore::sim::printable_text(range.text) + ": expected KEY=RANGE";
            return false;
        }
        // Distances and seeds have axes of their own in the grid; taken as scenario keys too, they
        // would appear twice.
        if (range.key == "dist" || range.key == "seed") {
            *error = "--vary " + range.key + ": give it with --" + range.key +
                     (range.key == "seed" ? "s" : "");
            return false;
        }
        // Two axes with the same key would set the same scenario value one over the other; insert
        // tells whether the key is new.
        if (!seen.insert(range.key).second) {
            *error = "--vary " + range.key + " is given twice";
            return false;
        }
        double count = 0;
        // nullptr for the values: the range is checked and counted, but nothing is expanded yet.
        if (!alignmap::parse_range(range.key, range.text, false, &count, nullptr, error)) {
            return false;
        }
        total *= count;
    }
    double dist_count = 0;
    if (!alignmap::parse_range("--dist", ranges.dist, true, &dist_count, nullptr, error)) {
        return false;
    }
    // No seeds still means one run per point, hence at least 1. With 31 headings, 19 places, 10
    // distances and 5 seeds the total is 31 * 19 * 10 * 5 = 29450.
    total *= dist_count * std::max<double>(1, static_cast<double>(ranges.seeds.size()));
    if (total > alignmap::kMaxRunsUnasked && !yes) {
        char count[64];
        std::snprintf(count, sizeof count, "%.0f", total);
        *error = std::string("the grid makes ") + count +
                 " runs, more than 10000000: give --yes to run them all";
        return false;
    }
    // The results of parse_range can go unread here, since the same texts passed in the first
    // round. The axes keep the order in which the keys were given.
    for (const alignmap::RangeText &range : ranges.vary) {
        Axis axis{range.key, {}};
        double count = 0;
        alignmap::parse_range(range.key, range.text, false, &count, &axis.values, error);
        grid->vary.push_back(std::move(axis));
    }
    alignmap::parse_range("--dist", ranges.dist, true, &dist_count, &grid->dist.values, error);
    // The range is parsed as whole numbers, so get<int64_t> loses nothing; the distance is later
    // handed on as an int and has to fit one.
    for (const Json &value : grid->dist.values) {
        if (value.get<int64_t>() < INT32_MIN || value.get<int64_t>() > INT32_MAX) {
            *error = "--dist " + value.dump() + ": does not fit the distance alignread reads";
            return false;
        }
    }
    grid->seeds = ranges.seeds;
    return true;
}

// An empty text is accepted and leaves *seeds as it is, which later means the base scenario's own
// seed.
bool parse_seeds(const std::string &text, std::vector<Json> *seeds, std::string *error) {
    if (text.empty()) return true;
    double count = 0;
    std::vector<Json> values;
    // A colon or a comma marks a range or a list of seeds; a number alone is a count. So "5" gives
    // the seeds 1, 2, 3, 4, 5.
    if (text.find(':') != std::string::npos || text.find(',') != std::string::npos) {
        if (!alignmap::parse_range("--seeds", text, true, &count, &values, error)) return false;
        *seeds = values;
        return true;
    }
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like an error.
    errno = 0;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    // In order: no digits at all, something after the digits, too large for long long, below 1,
    // and above the largest unsigned 32-bit number.
    if (end == text.c_str() || *end != '\0' || errno == ERANGE || n < 1 || n > 4294967295LL) {
        *error = "--seeds " + botcore::sim::printable_text(text) +
                 ": a count from 1 (seeds 1 to N), or a range FROM:TO:STEP";
        return false;
    }
    for (long long seed = 1; seed <= n; ++seed) seeds->push_back(seed);
    return true;
}

// A grid file: {"scenario": PATH or {...}, "vary": {KEY: "FROM:TO:STEP" or [values]},
// "dist": "FROM:TO:STEP" or [values], "seeds": N or [values]}; paths from its own folder.
bool load_grid_file(const std::string &path, Ranges *ranges, Grid *grid, std::string *error) {
    // Fills the same Ranges and base scenario as the command line does, so that main goes on the
    // same way after either.
    std::string text;
    if (!read_text(path, &text, error)) return false;
    // With exceptions off, broken text gives a discarded value, which is not an object either: the
    // one test below catches both cases.
    const Json file = Json::parse(text, nullptr, false);
    if (!file.is_object()) {
        *error = path + ": not a JSON object";
        return false;
    }
    // An unknown key is refused, so that a misspelt one is not passed over and the sweep run
    // without it.
    for (auto it = file.begin(); it != file.end(); ++it) {
        if (it.key() != "scenario" && it.key() != "vary" && it.key() != "dist" &&
            it.key() != "seeds") {
            *error = path + ": " + botcore::sim::printable_text(it.key()) +
                     ": unknown key (scenario, vary, dist, seeds)";
            return false;
        }
    }
    // Brings every form to the text parse_range reads: a string as it is, [60, 90] as "60,90", a
    // single 60 as "60". dump() keeps the quotes of strings inside a list.
    auto range_text = [](const Json &value) {
        if (value.is_string()) return value.get<std::string>();
        if (value.is_array()) {
            std::string joined;
            for (const Json &item : value) joined += (joined.empty() ? "" : ",") + item.dump();
            return joined;
        }
        return value.dump();
    };
    const Json scenario = file.value("scenario", Json("{}"));
    if (scenario.is_string()) {
        std::string where = scenario.get<std::string>();
        // A relative path starts from the grid file's folder, not from the working directory:
        // "base.json" in "grids/a.json" is read from "grids/base.json".
        if (where.empty() || where[0] != '/') where = folder_of(path) + "/" + where;
        if (!load_base(where, grid, error)) return false;
    } else if (scenario.is_object()) {
        botcore::sim::Scenario parsed;
        // An inline scenario has no file of its own, so the grid file's name stands in for it,
        // both in the parser's messages and in the map's title.
        grid->base_name = file_name(path);
        if (!botcore::sim::parse_scenario(scenario.dump(), grid->base_name, &parsed, error)) {
            return false;
        }
        grid->base = scenario;
    } else {
        *error = path + ": scenario: a file's path or a scenario object";
        return false;
    }
    if (file.contains("vary")) {
        if (!file["vary"].is_object()) {
            *error = path + ": vary: an object of KEY: range";
            return false;
        }
        // Json is an ordered_json, so the keys come in the order of the file. That order becomes
        // the order of the axes, and with it the default x and y of the map.
        for (auto it = file["vary"].begin(); it != file["vary"].end(); ++it) {
            ranges->vary.push_back({it.key(), range_text(it.value())});
        }
    }
    // Empty when the file gives no distance; main refuses that for both ways of input.
    ranges->dist = file.contains("dist") ? range_text(file["dist"]) : "";
    if (file.contains("seeds")) {
        const Json &seeds = file["seeds"];
        if (!parse_seeds(seeds.is_number() ? seeds.dump() : range_text(seeds), &ranges->seeds,
                         error)) {
            return false;
        }
    }
    return true;
}

// The progress bar, on a terminal only: done and total, the rate and the time left.
class Progress {
  public:
    // `done` is the number of runs an earlier, interrupted sweep left in the file. first_ keeps
    // it, so that the rate counts only what this process does.
    Progress(uint64_t total, uint64_t done)
        : shown_(isatty(STDERR_FILENO) == 1), total_(total), done_(done), first_(done) {}

    void step() {
        ++done_;
        const auto now = std::chrono::steady_clock::now();
        // Redraws at most ten times a second, but always for the last run, so the bar ends full.
        if (!shown_ || (now - last_ < std::chrono::milliseconds(100) && done_ < total_)) return;
        last_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        // Resumed at 400 of 1000 and at 500 after 10 s, the rate is 100 / 10 = 10 runs a second
        // and the time left 500 / 10 = 50 s. Both divisions are guarded, since seconds and rate
        // can be 0.
        const double rate = seconds > 0 ? static_cast<double>(done_ - first_) / seconds : 0;
        const double left = rate > 0 ? static_cast<double>(total_ - done_) / rate : 0;
        constexpr int kWidth = 30;
        // Multiplied before it is divided, as whole-number division would otherwise give 0 until
        // the end: 30 * 500 / 1000 = 15 marks.
        const int filled = total_ > 0 ? static_cast<int>(kWidth * done_ / total_) : kWidth;
        const auto whole = static_cast<long>(left);
        // The carriage return writes over the last bar, and the escape at the end clears what a
        // longer one left behind. 90 s left reads 1:30.
        std::fprintf(stderr, "\r[%s%s] %llu/%llu %3d%%  %.0f runs/s  %ld:%02ld left\x1b[K",
                     std::string(static_cast<size_t>(filled), '#').c_str(),
                     std::string(static_cast<size_t>(kWidth - filled), '.').c_str(),
                     static_cast<unsigned long long>(done_),
                     static_cast<unsigned long long>(total_),
                     total_ > 0 ? static_cast<int>(100 * done_ / total_) : 100, rate, whole / 60,
                     whole % 60);
    }
    // The bar has no line end of its own; without this the next message would start on the bar's
    // line.
    void end() {
        if (shown_) std::fputc('\n', stderr);
    }

  private:
    bool shown_;
    uint64_t total_, done_, first_;
    // The clock starts when the object is made, so it has to be made just before the runs.
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_;
};

// The map is walked by index, so the parsed lines come in the order of the runs. Json::parse
// throws on a line that is not JSON.
std::vector<Json> parsed_lines(const std::map<uint64_t, std::string> &lines) {
    std::vector<Json> parsed;
    parsed.reserve(lines.size());
    for (const auto &entry : lines) parsed.push_back(Json::parse(entry.second));
    return parsed;
}

// The options are bound to the fields of *map, which must live until the command line is parsed.
// The sweep and merge each pass a MapOptions of their own.
void add_map_options(CLI::App *app, alignmap::MapOptions *map) {
    app->add_option("--map", map->path, "draw the heat map into this PNG");
    app->add_option("--map-x", map->x,
                    "the key along the map's x axis (default: the first varied)");
    app->add_option("--map-y", map->y, "the key along its y axis (default: the second varied)");
    app->add_option("--map-value", map->value,
                    "what each cell shows: success (share finished to correct), cycles, or "
                    "error (|distance - asked| in cm)");
}

// Everything is read and checked before the output is written. paths must not be empty, as
// files[0] sets the grid; the required "files" option sees to that. `map` is a copy because
// check_map fills in its keys.
int merge(const std::vector<std::string> &paths, const std::string &out, alignmap::MapOptions map) {
    std::string error;
    std::vector<alignmap::ResultFile> files(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        if (!alignmap::read_result_file(paths[i], &files[i], &error)) return refuse(error);
    }
    Grid grid;
    if (!Grid::from_identity(files[0].header["grid"], &grid, &error)) {
        return refuse(paths[0] + ": " + error);
    }
    std::map<uint64_t, std::string> lines;
    std::map<uint64_t, std::string> from;
    for (const alignmap::ResultFile &file : files) {
        // The grid alone is compared, not the whole header, since shards of one sweep differ in
        // their shard.
        if (file.header["grid"] != files[0].header["grid"]) {
            return refuse(file.path + " is a shard of another grid than " + files[0].path);
        }
        for (const auto &entry : file.lines) {
            if (entry.first >= grid.runs()) {
                return refuse(file.path + ": run " + std::to_string(entry.first) +
                              " is not in the grid");
            }
            // emplace does not replace an index that is already there, so a run found twice is
            // refused even when both lines are the same.
            if (!lines.emplace(entry).second) {
                return refuse("run " + std::to_string(entry.first) + " is in both " +
                              from[entry.first] + " and " + file.path);
            }
            // Remembers the file of each run, so that the message above can name both.
            from[entry.first] = file.path;
        }
    }
    // The indexes are distinct and all below grid.runs(), so an equal count proves that none is
    // missing.
    if (lines.size() != grid.runs()) {
        // The search ends because at least one index below grid.runs() is absent: with runs 0, 1
        // and 3 of 4 it stops at 2.
        uint64_t missing = 0;
        while (lines.count(missing) != 0) ++missing;
        return refuse("the shards hold " + std::to_string(lines.size()) + " of the grid's " +
                      std::to_string(grid.runs()) + " runs (run " + std::to_string(missing) +
                      " is missing): merge every shard, each complete (--resume finishes one)");
    }
    // Before the writing, so that a wrong map key leaves no merged file behind.
    if (!alignmap::check_map(grid, &map, &error)) return refuse(error);
    // Marked as shard 1 of 1, the same header a sweep run in one piece gets.
    if (!alignmap::write_sorted(out, alignmap::header_line(grid, 1, 1), lines, &error)) {
        return refuse(error);
    }
    if (!map.path.empty() && !alignmap::draw_map(grid, parsed_lines(lines), map, &error)) {
        return refuse(error);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{
        "alignmap: runs alignread on the simulated robot over a grid of scenario keys, "
        "distances and seeds; one JSON line per run, and a heat map of where alignment works"};
    std::string scenario_path, grid_path, dist_text, seeds_text, shard_text = "1/1", out, keep_dir;
    std::vector<std::string> vary;
    int jobs = cores();
    double max_sim_s = 300, max_wall_s = 30;
    bool resume = false, yes = false;
    alignmap::MapOptions map;
    app.add_option("--scenario", scenario_path, "the base scenario file");
    app.add_option("--grid", grid_path, "a JSON grid file in place of --scenario/--vary/...");
    // The items are gathered in the order given, which becomes the order of the grid's axes.
    app.add_option("--vary", vary, "KEY=FROM:TO:STEP or KEY=a,b,c: a scenario key and its values")
        ->take_all();
    app.add_option("--dist", dist_text, "FROM:TO:STEP (or a,b,c): the distances typed, in cm");
    app.add_option("--seeds", seeds_text, "N: seeds 1 to N for every point (or FROM:TO:STEP)");
    app.add_option("-j,--jobs", jobs, "runs at a time (default: every core this process may use)");
    app.add_option("--shard", shard_text, "K/N: run every N-th run of the grid from the K-th");
    app.add_option("-o,--out", out, "the result file, one JSON line per run");
    app.add_flag("--resume", resume, "carry on an interrupted sweep into its --out file");
    app.add_flag("--yes", yes, "run grids of more than 10000000 runs");
    app.add_option("--keep-runs", keep_dir,
                   "keep every run's folder (scenario.json, stdout.txt, stderr.txt, img/, and the "
                   "log and picture its scenario names) as DIR/run-INDEX");
    app.add_option("--max-sim-s", max_sim_s, "simulated seconds after which a run is hung (300)");
    app.add_option("--max-wall-s", max_wall_s, "wall seconds after which a run is hung (30)");
    add_map_options(&app, &map);

    CLI::App *merge_command =
        app.add_subcommand("merge", "join shards' result files into one result and map");
    std::vector<std::string> merge_files;
    std::string merge_out;
    alignmap::MapOptions merge_map;
    merge_command->add_option("files", merge_files, "the shards' result files")->required();
    merge_command->add_option("-o,--out", merge_out, "the merged result file")->required();
    add_map_options(merge_command, &merge_map);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // Asking for --help also arrives as a ParseError, with exit code 0; app.exit prints the
        // text for it.
        if (e.get_exit_code() == 0) return app.exit(e);
        std::string what = e.what();
        // A message of CLI11 may run over several lines, while refuse prints one.
        for (char &c : what) {
            if (c == '\n') c = ' ';
        }
        return refuse(what);
    }
    // Leaves before the sweep's own checks, so merge needs none of the sweep's options.
    if (merge_command->parsed()) return merge(merge_files, merge_out, merge_map);

    // ---- the grid, checked whole before anything is written --------------------------------
    std::string error;
    Grid grid;
    Ranges ranges;
    if (!grid_path.empty()) {
        if (!scenario_path.empty() || !vary.empty() || !dist_text.empty() || !seeds_text.empty()) {
            return refuse(
                "--grid holds the scenario, the keys, the distances and the seeds: "
                "give none of them beside it");
        }
        if (!load_grid_file(grid_path, &ranges, &grid, &error)) return refuse(error);
    } else {
        if (scenario_path.empty()) return refuse("no base scenario: give --scenario FILE");
        if (!load_base(scenario_path, &grid, &error)) return refuse(error);
        for (const std::string &item : vary) {
            // Split at the first '=', so the values may contain others. Without one, the empty key
            // makes expand refuse the item.
            const size_t equals = item.find('=');
            ranges.vary.push_back({equals == std::string::npos ? "" : item.substr(0, equals),
                                   equals == std::string::npos ? item : item.substr(equals + 1)});
        }
        ranges.dist = dist_text;
        if (!parse_seeds(seeds_text, &ranges.seeds, &error)) return refuse(error);
    }
    if (ranges.dist.empty()) return refuse("no distances: give --dist FROM:TO:STEP");
    // Written as a negated comparison so that NaN, which is not greater than 0, is refused as
    // well.
    if (!(max_sim_s > 0) || !(max_wall_s > 0)) {
        return refuse("--max-sim-s and --max-wall-s must be greater than 0");
    }
    grid.max_sim_s = max_sim_s;
    // expand comes before check_keys, which needs the values, and before the checks on the shard
    // and the map, which need the grid's size and axes.
    if (!expand(ranges, yes, &grid, &error)) return refuse(error);
    if (!alignmap::check_keys(grid, &error)) return refuse(error);
    uint64_t shard_k = 1, shard_n = 1;
    if (!alignmap::parse_shard(shard_text, &shard_k, &shard_n, &error)) return refuse(error);
    // More shards than runs would leave some of them empty: of 6 shards over 4 runs, the 5th and
    // 6th would have nothing to do.
    if (shard_n > grid.runs()) {
        return refuse("--shard " + shard_text + ": the grid has only " +
                      std::to_string(grid.runs()) + " runs");
    }
    if (jobs < 1) return refuse("--jobs must be at least 1");
    // Done before the sweep, so that a wrong map key is not found only after all the runs; it also
    // fills the x and y that draw_map relies on.
    if (!alignmap::check_map(grid, &map, &error)) return refuse(error);
    if (out.empty()) return refuse("no result file: give -o FILE");

    const Json header = alignmap::header_line(grid, shard_k, shard_n);
    std::map<uint64_t, std::string> done_lines;
    const bool exists = access(out.c_str(), F_OK) == 0;
    alignmap::ResultFile previous;
    if (exists && !resume) {
        return refuse(out + " exists: give --resume to carry on its sweep, or remove it");
    }
    if (exists) {
        if (!alignmap::read_result_file(out, &previous, &error)) return refuse(error);
        // Runs are known by index alone, and an index means the same run only in the same grid.
        // Another shard is refused too, as its runs would be mixed in.
        if (previous.header != header) {
            return refuse(out + " holds the runs of another grid or shard than this sweep's");
        }
    }

    // ---- the runs ------------------------------------------------------------------------------
    std::vector<uint64_t> todo;
    // Shard 2/3 of 8 runs takes the indexes 1, 4 and 7. When nothing is resumed, previous.lines is
    // empty and every index of the shard goes on the list.
    for (uint64_t index = shard_k - 1; index < grid.runs(); index += shard_n) {
        if (previous.lines.count(index) == 0) todo.push_back(index);
    }
    alignmap::RunnerOptions options;
    // No more jobs than runs to make; the inner max keeps this at 1 when a resumed sweep has
    // nothing left to do.
    options.jobs = static_cast<int>(
        std::min<uint64_t>(static_cast<uint64_t>(jobs), std::max<size_t>(todo.size(), 1)));
    options.max_wall_s = max_wall_s;
    options.keep_dir = keep_dir;
    options.keep_log = !keep_dir.empty();
    alignmap::Runner runner(grid, options);
    // Before the result file is opened, so that a failure here leaves no new file.
    if (!runner.prepare(&error)) return refuse(error);

    // O_EXCL makes the open fail if the file has appeared since the check above, instead of
    // writing into it. O_CLOEXEC keeps the descriptor out of the programs that are started.
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (exists ? 0 : O_EXCL), 0644);
    if (fd < 0) return refuse(out + ": cannot be written (" + std::strerror(errno) + ")");
    bool written = true;
    // The file is opened at offset 0 and without O_APPEND, so the lseek is needed: without it new
    // lines would go over the header.
    if (exists) {
        // A last line cut short by an interruption goes; the whole ones stay.
        written = ftruncate(fd, static_cast<off_t>(previous.whole_bytes)) == 0 &&
                  lseek(fd, 0, SEEK_END) >= 0;
    } else {
        written = alignmap::write_all(fd, header.dump() + "\n");
    }
    if (!written) {
        close(fd);
        return refuse(out + ": cannot be written (" + std::strerror(errno) + ")");
    }

    const uint64_t shard_total = alignmap::shard_runs(grid.runs(), shard_k, shard_n);
    // The second number is what was already in the file: with 1000 runs in the shard and 600 to
    // do, the bar starts at 400.
    Progress progress(shard_total, shard_total - todo.size());
    const auto start = std::chrono::steady_clock::now();
    const auto line_of = [&grid](const alignmap::RunResult &result) {
        return alignmap::run_line(grid, result).dump();
    };
    // A line is written whole before the next is taken: a sweep stopped at any moment leaves
    // whole lines only (the stopping signals are taken between lines, by the runner).
    const int stopped = runner.run(todo, line_of, [&](const std::string &line) {
        if (!alignmap::write_all(fd, line)) {
            std::fprintf(stderr, "alignmap: %s: cannot be written (%s)\n", out.c_str(),
                         std::strerror(errno));
            // Status 1, not the 2 of a refusal, as runs have been made by now. The lines already
            // written stay in the file for --resume.
            std::exit(1);
        }
        progress.step();
    });
    progress.end();
    close(fd);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The shell's convention for a signal: SIGINT, number 2, gives 130. The file is left as it is,
    // without the sorting below.
    if (stopped != 0) {
        std::fprintf(stderr,
                     "alignmap: stopped by %s: %s holds whole lines only; the same command with "
                     "--resume carries on\n",
                     sigabbrev_np(stopped), out.c_str());
        return 128 + stopped;
    }

    // Read back from the file, not kept from the run, since it may also hold lines of an earlier,
    // interrupted sweep; write_sorted then replaces it under the same header.
    alignmap::ResultFile complete;
    if (!alignmap::read_result_file(out, &complete, &error) ||
        !alignmap::write_sorted(out, header, complete.lines, &error)) {
        std::fprintf(stderr, "alignmap: %s\n", error.c_str());
        return 1;
    }
    const std::vector<Json> lines = parsed_lines(complete.lines);
    // Counts over the whole file, while the number of runs and the rate printed beside it are
    // those of this process alone.
    size_t finished = 0;
    for (const Json &line : lines) {
        if (line.value("correct", Json()) == "finished to correct") ++finished;
    }
    std::fprintf(stderr, "alignmap: %zu runs in %.2f s (%.0f runs/s), %zu finished to correct\n",
                 todo.size(), seconds, seconds > 0 ? static_cast<double>(todo.size()) / seconds : 0,
                 finished);
    // Drawn last: if it fails, the status is 1 but the result file is already complete.
    if (!map.path.empty()) {
        // The map of a shard is of its runs alone; merge draws the whole grid's.
        if (!alignmap::draw_map(grid, lines, map, &error)) {
            std::fprintf(stderr, "alignmap: %s\n", error.c_str());
            return 1;
        }
    }
    return 0;
}

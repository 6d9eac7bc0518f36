// The result file of a sweep: a first line naming the grid and the shard, then one JSON line per
// run. Lines are appended as runs end (an interrupted sweep leaves whole lines only) and put in
// run order once the shard is complete, so that a shard run twice, or shards merged, give the
// same file as one sweep (but for the wall times).
#ifndef BOTCORE_ALIGNMAP_RESULTS_H
#define BOTCORE_ALIGNMAP_RESULTS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "grid.h"
#include "runner.h"

namespace alignmap {

// The runs of shard K of N: every N-th run from the K-th.
bool in_shard(uint64_t index, uint64_t k, uint64_t n);
uint64_t shard_runs(uint64_t total, uint64_t k, uint64_t n);

Json header_line(const Grid &grid, uint64_t k, uint64_t n);

// The line of one run: its grid point, how it ended, what alignread said and where the robot
// ended up.
Json run_line(const Grid &grid, const RunResult &result);

struct ResultFile {
    std::string path;
    Json header;
    std::map<uint64_t, std::string> lines;  // by run index, without the newline
    uint64_t whole_bytes = 0;               // up to the end of the last whole line
};

// Reads a result file; a last line cut short (an interrupted sweep) is left out. false with
// one line in *error for a file that is not a sweep's result.
bool read_result_file(const std::string &path, ResultFile *file, std::string *error);

// Writes the header and `lines` in run order to `path`, through a file beside it renamed into
// place. false with one line in *error.
bool write_sorted(const std::string &path, const Json &header,
                  const std::map<uint64_t, std::string> &lines, std::string *error);

}  // namespace alignmap

#endif  // BOTCORE_ALIGNMAP_RESULTS_H

// The map of a sweep: a heat map over two of its keys, of the share of runs that finished to
// correct, the cycles they took or how far from the asked distance they ended, with the other
// keys and the seeds folded into each cell.
#ifndef BOTCORE_ALIGNMAP_HEATMAP_H
#define BOTCORE_ALIGNMAP_HEATMAP_H

#include <string>
#include <vector>

#include "grid.h"

namespace alignmap {

struct MapOptions {
    std::string path;  // the PNG; empty: no map
    std::string x, y;  // keys of the grid ("dist" and "seed" too); empty: the first two
    std::string value = "success";  // success, cycles or error
};

// Fills the keys left empty and checks the rest against the grid; false with one line.
bool check_map(const Grid &grid, MapOptions *options, std::string *error);

// Draws the map of `lines` (the runs' lines) into options.path; false with one line.
bool draw_map(const Grid &grid, const std::vector<Json> &lines, const MapOptions &options,
              std::string *error);

}  // namespace alignmap

#endif  // BOTCORE_ALIGNMAP_HEATMAP_H

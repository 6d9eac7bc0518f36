// Draws the picture of a simulated run from its event log (botcore/run_picture.h).
//
//   sim_picture LOG.jsonl PICTURE.png
//
// The simulator runs it at the end of a run whose scenario names a picture; it works as well on
// any log afterwards.
#include <cstdio>

#include "botcore/sim/run_picture.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fputs("usage: sim_picture LOG.jsonl PICTURE.png\n", stderr);
        return 2;
    }
    botcore::sim::RunPicture run;
    if (!botcore::sim::read_event_log(argv[1], &run)) {
        std::fprintf(stderr, "sim_picture: %s cannot be read\n", argv[1]);
        return 1;
    }
    if (!botcore::sim::write_run_picture(run, argv[2])) {
        std::fprintf(stderr, "sim_picture: %s cannot be written\n", argv[2]);
        return 1;
    }
    return 0;
}

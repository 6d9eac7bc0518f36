// Draws the picture of a simulated run from its event log (botcore/run_picture.h).
//
//   sim_picture LOG.jsonl PICTURE.png
//
// The simulator draws the same picture itself at the end of a run whose scenario names one (its
// picture module); this draws it from any log afterwards.
#include <sys/stat.h>

#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "botcore/sim/run_picture.h"

namespace {

// A path as one line shows it: control characters escaped.
std::string shown(const char *path) {
    std::string out;
    for (const char *c = path; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += *c;
        }
    }
    return out;
}

bool same_file(const char *a, const char *b) {
    struct stat first {
    }, second{};
    return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fputs("usage: sim_picture LOG.jsonl PICTURE.png\n", stderr);
        return 2;
    }
    const char *log = argv[1], *picture = argv[2];
    botcore::sim::RunPicture run;
    std::string why;
    if (!botcore::sim::read_event_log(log, &run, &why)) {
        std::fprintf(stderr, "sim_picture: %s cannot be read (%s)\n", shown(log).c_str(),
                     why.c_str());
        return 1;
    }
    if (same_file(log, picture)) {
        std::fprintf(stderr,
                     "sim_picture: %s cannot be written: it is the log itself; give the picture "
                     "another name\n",
                     shown(picture).c_str());
        return 1;
    }
    if (!cv::haveImageWriter(picture)) {
        std::fprintf(stderr,
                     "sim_picture: %s cannot be written: its name gives no image type (end it in "
                     ".png)\n",
                     shown(picture).c_str());
        return 1;
    }
    if (!botcore::sim::write_run_picture(run, picture)) {
        std::fprintf(stderr, "sim_picture: %s cannot be written\n", shown(picture).c_str());
        return 1;
    }
    return 0;
}

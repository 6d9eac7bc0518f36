// The picture of a run: the field from above with its walls and the sign, the robot's path, its
// pose at each measurement, the rangers' echoes as rays and where photographs were taken. Drawn
// from the simulator's event log by sim_picture, and from a record of a run by runlog.
#ifndef BOTCORE_RUN_PICTURE_H
#define BOTCORE_RUN_PICTURE_H

#include <string>
#include <vector>

#include "botcore/sim/field.h"

namespace cv {
class Mat;
}

namespace botcore::sim {

struct PictureRay {
    Point from, to;
    bool echo = false;
};

struct RunPicture {
    std::string sign_wall = "north";
    double sign_at = 200;
    double sign_width = 0;
    std::string digits;
    std::vector<Pose> path, measurements, snapshots;
    std::vector<PictureRay> rays;
};

// Reads the simulator's event log at `path`; false, with *why (if given) saying why, when it
// cannot be read: it is missing, not a regular file, or holds a line longer than 1 MiB.
bool read_event_log(const char *path, RunPicture *run, std::string *why = nullptr);

// Draws the picture into the PNG (or other image type OpenCV knows by the name) at `path`;
// false when it cannot be written.
bool write_run_picture(const RunPicture &run, const char *path);
// The same as a PNG whatever the name, without OpenCV's image codecs (png_image.h): what the
// simulator draws at the end of a run. A name ending in .png gives the same bytes both ways.
bool write_run_picture_png(const RunPicture &run, const char *path);
// The picture itself.
cv::Mat draw_run_picture(const RunPicture &run);

}  // namespace botcore::sim

#endif  // BOTCORE_RUN_PICTURE_H

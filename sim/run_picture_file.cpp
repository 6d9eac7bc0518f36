// The run picture into any image type OpenCV writes; apart from run_picture.cpp, so that what
// draws only PNGs (the simulator's picture module) links no image codecs.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "botcore/sim/run_picture.h"

namespace botcore::sim {

bool write_run_picture(const RunPicture &run, const char *path) {
    // A PNG the same way the simulator writes it, so that both give the same bytes.
    const std::string name = path;
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".png") == 0) {
        return write_run_picture_png(run, path);
    }
    try {
        return cv::imwrite(path, draw_run_picture(run));
    } catch (const cv::Exception &) {
        return false;  // a name without a known image type, for one
    }
}

}  // namespace botcore::sim

// A picture as PNG bytes, encoded here with zlib: the run picture is drawn in the simulated
// program itself at the end of its run, where OpenCV's image codecs may already be torn down.
#ifndef BOTCORE_SIM_PNG_IMAGE_H
#define BOTCORE_SIM_PNG_IMAGE_H

#include <string>

namespace cv {
class Mat;
}

namespace botcore::sim {

// `image` (8-bit, 3 channels in OpenCV's BGR order) as a whole PNG file: RGB, 8 bits a channel,
// no interlace. false for an image of another kind.
bool encode_png(const cv::Mat &image, std::string *png);

}  // namespace botcore::sim

#endif  // BOTCORE_SIM_PNG_IMAGE_H

// The simulated robot's camera: a ray cast from the robot's true pose onto the field's walls.
#include "botcore/sim/sim_camera.h"

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "botcore/sim/field.h"

namespace botcore::sim {
namespace {

// Grey levels of what the camera sees.
constexpr double kFloorGrey = 70;
constexpr double kWallGrey = 125;
constexpr double kAboveWallGrey = 165;
constexpr double kPaperGrey = 235;
constexpr double kInkGrey = 25;

// Each pixel is the mean of this many samples a side, so that the digits' edges are soft as
// through a real lens and a stroke does not flicker in and out between two poses.
constexpr int kSamples = 2;

// Where a horizontal ray from `from` along `angle_deg` meets the walls.
struct WallHit {
    Wall wall = Wall::north;
    double distance = 0;  // horizontal, cm
    double along = 0;     // the wall's coordinate at the hit
};

WallHit cast(Point from, double angle_deg) {
    const double dx = std::cos(radians(angle_deg));
    const double dy = std::sin(radians(angle_deg));
    WallHit best;
    best.distance = INFINITY;
    auto consider = [&](Wall wall, double t) {
        if (t <= 0 || t >= best.distance) return;
        best.wall = wall;
        best.distance = t;
        best.along = wall == Wall::north || wall == Wall::south ? from.x + t * dx : from.y + t * dy;
    };
    if (dy > 1e-12) consider(Wall::north, (kFieldCm - from.y) / dy);
    if (dy < -1e-12) consider(Wall::south, -from.y / dy);
    if (dx > 1e-12) consider(Wall::east, (kFieldCm - from.x) / dx);
    if (dx < -1e-12) consider(Wall::west, -from.x / dx);
    return best;
}

double grey_at(const SignColumn &column, double height) {
    if (height < 0) return kFloorGrey;
    if (height > kWallHeightCm) return kAboveWallGrey;
    switch (sign_surface_at(column, height)) {
        case Surface::paper:
            return kPaperGrey;
        case Surface::ink:
            return kInkGrey;
        case Surface::wall:
            break;
    }
    return kWallGrey;
}

// What grey_at gives where the sign is not: the floor, the wall, or above it.
double plain_grey_at(double height) {
    if (height < 0) return kFloorGrey;
    if (height > kWallHeightCm) return kAboveWallGrey;
    return kWallGrey;
}

}  // namespace

cv::Mat grey_levels_to_8bit(const cv::Mat &grey) {
    CV_Assert(grey.type() == CV_64FC1);
    cv::Mat pixels(grey.size(), CV_8UC1);
    for (int v = 0; v < grey.rows; ++v) {
        const double *in = grey.ptr<double>(v);
        uint8_t *out = pixels.ptr<uint8_t>(v);
        for (int u = 0; u < grey.cols; ++u) {
            const double level = in[u];
            if (!(level > 0)) {  // NaN too
                out[u] = 0;
                continue;
            }
            if (level >= 255) {
                out[u] = 255;
                continue;
            }
            // To the nearest integer, halves to the even one: IEEE rounding in its default
            // mode, the same on every processor (convertTo's conversion instruction is not).
            out[u] = static_cast<uint8_t>(std::nearbyint(level));
        }
    }
    return pixels;
}

cv::Mat render_camera_view(const Scenario &scenario, const Pose &pose, int width, int height,
                           uint32_t noise_seed) {
    // Focal length in pixels for the field of view across the frame.
    const double focal = (width / 2.0) / std::tan(radians(kCameraFovDeg / 2));
    const double cx = width / 2.0;
    const double cy = height / 2.0;
    const Point lens{pose.x, pose.y};
    cv::Mat grey(height, width, CV_64F, cv::Scalar(0));
    for (int u = 0; u < width; ++u) {
        for (int su = 0; su < kSamples; ++su) {
            const double left = cx - (u + (su + 0.5) / kSamples);
            const WallHit hit = cast(lens, pose.heading + std::atan2(left, focal) * 180.0 / kPi);
            // Height on the wall per pixel row above the centre.
            const double cm_per_pixel = hit.distance / std::sqrt(focal * focal + left * left);
            auto sample_height = [&](int v, int sv) {
                const double up = cy - (v + (sv + 0.5) / kSamples);
                return kCameraHeightCm + up * cm_per_pixel;
            };
            // Most rays miss the sign: their column is floor, wall and what is above it, with
            // the very grey levels the sign's test would give, in a loop without a call in it.
            const SignColumn on_wall = sign_column(scenario.sign, hit.wall, hit.along);
            if (!on_wall.on_card) {
                for (int v = 0; v < height; ++v) {
                    double sum = 0;
                    for (int sv = 0; sv < kSamples; ++sv)
                        sum += plain_grey_at(sample_height(v, sv));
                    grey.at<double>(v, u) += sum;
                }
            } else {
                for (int v = 0; v < height; ++v) {
                    double sum = 0;
                    for (int sv = 0; sv < kSamples; ++sv) {
                        sum += grey_at(on_wall, sample_height(v, sv));
                    }
                    grey.at<double>(v, u) += sum;
                }
            }
        }
    }
    grey /= kSamples * kSamples;
    if (scenario.camera.blur > 0) {
        cv::GaussianBlur(grey, grey, cv::Size(0, 0), scenario.camera.blur);
    }
    if (scenario.camera.noise > 0) {
        cv::Mat noise(height, width, CV_64F);
        cv::RNG random(noise_seed);
        random.fill(noise, cv::RNG::NORMAL, 0.0, scenario.camera.noise);
        grey += noise;
    }
    cv::Mat frame;
    cv::cvtColor(grey_levels_to_8bit(grey), frame, cv::COLOR_GRAY2BGR);
    return frame;
}

}  // namespace botcore::sim

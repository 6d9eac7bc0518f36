/*
 * Turns the event log of a run into a picture. read_event_log parses the file a line at a time and
 * hands each JSON object to add_event, which appends poses, rays and snapshots to a RunPicture.
 * draw then paints that record in layers onto an OpenCV image, and write_run_picture_png encodes
 * the image and writes it out. The RunPicture is what links the two halves, so the log must be
 * read before drawing; reading adds to whatever the record already holds.
 */
#include "botcore/sim/run_picture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "botcore/sim/png_image.h"

namespace botcore::sim {
namespace {

using nlohmann::json;

constexpr double kPixelsPerCm = 2;
constexpr int kMargin = 40;

// An event line is a few hundred bytes; a longer one is no event log's (a file of NULs).
constexpr size_t kMaxEventLineBytes = 1 << 20;

// OpenCV takes colours as blue, green, red: kPathColour (200, 90, 20) is a blue and kEndColour a
// red.
const cv::Scalar kBackground(235, 235, 235);
const cv::Scalar kFloor(255, 255, 255);
const cv::Scalar kWallColour(40, 40, 40);
const cv::Scalar kPathColour(200, 90, 20);
const cv::Scalar kPoseColour(160, 160, 160);
const cv::Scalar kEchoColour(40, 160, 40);
const cv::Scalar kNoEchoColour(40, 40, 220);
const cv::Scalar kSnapshotColour(180, 40, 180);
const cv::Scalar kEndColour(30, 30, 200);

// Field centimetres to pixels. The y axis is turned over because image rows count downwards: on a
// 400 cm field (0, 400) lands on pixel (40, 40) and (0, 0) on (40, 840).
cv::Point at(double x, double y) {
    return {static_cast<int>(std::lround(kMargin + x * kPixelsPerCm)),
            static_cast<int>(std::lround(kMargin + (kFieldCm - y) * kPixelsPerCm))};
}

// A circle for the body and a line from its centre to its rim for the heading. An angle of 0
// points along +x, a quarter turn along +y, which at() draws upwards.
void draw_robot(cv::Mat &image, const Pose &pose, const cv::Scalar &colour, int thickness) {
    const int radius = static_cast<int>(kBodyRadiusCm * kPixelsPerCm);
    cv::circle(image, at(pose.x, pose.y), radius, colour, thickness, cv::LINE_AA);
    const double h = radians(pose.heading);
    cv::line(image, at(pose.x, pose.y),
             at(pose.x + kBodyRadiusCm * std::cos(h), pose.y + kBodyRadiusCm * std::sin(h)), colour,
             thickness, cv::LINE_AA);
}

// A missing key counts as 0; a key of the wrong type throws, and read_event_log then drops the
// event.
Pose pose_of(const json &event) {
    return {event.value("x", 0.0), event.value("y", 0.0), event.value("heading", 0.0)};
}

cv::Mat draw(const RunPicture &run) {
    // For a 400 cm field this is 2 * 40 + 400 * 2 = 880 pixels; the 30 extra rows below hold the
    // legend.
    const int side = static_cast<int>(2 * kMargin + kFieldCm * kPixelsPerCm);
    cv::Mat image(side + 30, side, CV_8UC3, kBackground);
    cv::rectangle(image, at(0, kFieldCm), at(kFieldCm, 0), kFloor, cv::FILLED);
    cv::rectangle(image, at(0, kFieldCm), at(kFieldCm, 0), kWallColour, 4);

    // The sign: a white card on its wall, its digits beside it.
    const double half = run.sign_width / 2;
    const double f = kFieldCm;
    // These are the values for the north wall, replaced below for the other three. A wall name
    // that matches none of them is therefore drawn as north.
    cv::Point a = at(run.sign_at - half, f), b = at(run.sign_at + half, f);
    cv::Point label = at(run.sign_at, f) + cv::Point(-10, -12);
    if (run.sign_wall == "east") {
        // On the east and west walls sign_at runs along y, on the other two along x.
        a = at(f, run.sign_at - half);
        b = at(f, run.sign_at + half);
        label = at(f, run.sign_at) + cv::Point(8, 5);
    } else if (run.sign_wall == "south") {
        a = at(run.sign_at - half, 0);
        b = at(run.sign_at + half, 0);
        label = at(run.sign_at, 0) + cv::Point(-10, 26);
    } else if (run.sign_wall == "west") {
        a = at(0, run.sign_at - half);
        b = at(0, run.sign_at + half);
        label = at(0, run.sign_at) + cv::Point(-36, 5);
    }
    cv::line(image, a, b, cv::Scalar(0, 0, 0), 10);
    // The narrower white line leaves 2 pixels of the black one showing on either side, an outline
    // that sets the card off from the floor.
    cv::line(image, a, b, cv::Scalar(255, 255, 255), 6);
    cv::putText(image, run.digits, label, cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(0, 0, 0), 2,
                cv::LINE_AA);

    // Later layers cover earlier ones, so the pale measuring poses go first and the start and end
    // poses last.
    for (const Pose &p : run.measurements) draw_robot(image, p, kPoseColour, 1);
    for (const PictureRay &r : run.rays) {
        cv::line(image, at(r.from.x, r.from.y), at(r.to.x, r.to.y),
                 r.echo ? kEchoColour : kNoEchoColour, 1, cv::LINE_AA);
    }
    std::vector<cv::Point> trail;
    for (const Pose &p : run.path) trail.push_back(at(p.x, p.y));
    if (!trail.empty()) cv::polylines(image, trail, false, kPathColour, 2, cv::LINE_AA);
    for (const Pose &p : run.snapshots) {
        cv::drawMarker(image, at(p.x, p.y), kSnapshotColour, cv::MARKER_STAR, 16, 2);
    }
    // front() and back() need a path that is not empty. With a single pose both robots fall on the
    // same spot and the end colour covers the start's.
    if (!run.path.empty()) {
        draw_robot(image, run.path.front(), kPathColour, 2);
        draw_robot(image, run.path.back(), kEndColour, 2);
    }

    const int y = side + 12;
    const auto legend = [&](const char *text, int x, const cv::Scalar &colour) {
        cv::putText(image, text, {kMargin + x, y}, cv::FONT_HERSHEY_SIMPLEX, 0.45, colour, 1,
                    cv::LINE_AA);
    };
    legend("start, path", 0, kPathColour);
    legend("end", 100, kEndColour);
    legend("echo", 140, kEchoColour);
    legend("no echo", 190, kNoEchoColour);
    legend("snapshot", 260, kSnapshotColour);
    legend("400 x 400 cm, north up", 350, kWallColour);
    return image;
}

// Adds one event of the log to the picture; throws json::type_error for a field of the wrong
// type, before anything of the event is added.
void add_event(const json &event, RunPicture *run) {
    // An event of another kind matches no branch below and is ignored.
    const std::string kind = event.value("event", "");
    if (kind == "start") {
        const Pose start = pose_of(event);
        if (event.contains("sign") && event["sign"].is_object()) {
            const json &sign = event["sign"];
            // Each read may throw, so the sign goes through locals: a width of the wrong type
            // leaves the wall unchanged too, and no start pose is added.
            const std::string wall = sign.value("wall", "north"), digits = sign.value("digits", "");
            const double at = sign.value("at", 200.0), width = sign.value("width", 0.0);
            run->sign_wall = wall;
            run->sign_at = at;
            run->sign_width = width;
            run->digits = digits;
        }
        run->path.push_back(start);
    } else if (kind == "pose" || kind == "wall" || kind == "end") {
        run->path.push_back(pose_of(event));
    } else if (kind == "snapshot") {
        run->snapshots.push_back(pose_of(event));
    } else if (kind == "ranging") {
        const json pose = event.value("pose", json::array());
        const json from = event.value("from", json::array());
        const json to = event.value("to", json::array());
        // A missing key has become an empty array, so this one test drops both absent and wrongly
        // sized fields before they are indexed.
        if (pose.size() != 3 || from.size() != 2 || to.size() != 2) return;
        const Pose p{pose[0].get<double>(), pose[1].get<double>(), pose[2].get<double>()};
        const PictureRay ray{{from[0].get<double>(), from[1].get<double>()},
                             {to[0].get<double>(), to[1].get<double>()},
                             event.value("echo", false)};
        // Rays measured one after another from the same pose share one drawn robot. The -1 pose
        // lies off the field and makes the first measurement count as new. The conditional yields
        // a copy, so last does not dangle when push_back moves the vector.
        const Pose &last = run->measurements.empty() ? Pose{-1, -1, -1} : run->measurements.back();
        if (p.x != last.x || p.y != last.y || p.heading != last.heading) {
            run->measurements.push_back(p);
        }
        run->rays.push_back(ray);
    }
}

}  // namespace

// On false, run may already hold the events read before the failure; why may be null.
bool read_event_log(const char *path, RunPicture *run, std::string *why) {
    auto fail = [why](std::string reason) {
        if (why != nullptr) *why = std::move(reason);
        return false;
    };
    // Not blocking: a FIFO named as the log must not hold the open up; it is refused below.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(std::strerror(errno));
    struct stat info {};
    // Asked of the open descriptor, not of the path, so that the file checked is the one being
    // read.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        // A device (/dev/zero) would be read without end.
        return fail("not a regular file");
    }
    // From here on the stream owns fd, and fclose closes both; until then each failure must close
    // fd itself.
    FILE *in = fdopen(fd, "r");
    if (in == nullptr) {
        close(fd);
        return fail(std::strerror(errno));
    }
    std::string line;
    bool too_long = false;
    // The test on c comes after the line is handled, so a last line without a newline is still
    // parsed.
    for (int c = 0; c != EOF;) {
        line.clear();
        while ((c = std::getc(in)) != EOF && c != '\n') {
            // Tested before the byte is added: a line of exactly 1048576 bytes passes, one byte
            // more ends the reading.
            if (line.size() == kMaxEventLineBytes) {
                too_long = true;
                break;
            }
            line += static_cast<char>(c);
        }
        if (too_long) break;
        if (line.empty()) continue;
        // With exceptions turned off, bad JSON gives a discarded value, which is not an object and
        // is skipped below.
        const json event = json::parse(line, nullptr, false);
        if (!event.is_object()) continue;  // a line cut off when the program was killed
        try {
            add_event(event, run);
        } catch (const json::exception &) {
            // A field of the wrong type (a log edited by hand): the event is left out, as a cut
            // one is, and the rest of the run is still drawn.
        }
    }
    // getc returns EOF for an error as well as for the end; only ferror tells them apart, and it
    // must be asked before fclose.
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (too_long) return fail("a line longer than 1 MiB, which no event log has");
    if (failed) return fail("a read failed");
    return true;
}

cv::Mat draw_run_picture(const RunPicture &run) {
    return draw(run);
}

bool write_run_picture_png(const RunPicture &run, const char *path) {
    std::string png;
    // Encoding comes before the file is opened, because opening truncates: a failed encoding
    // leaves an existing picture as it was.
    if (!encode_png(draw(run), &png)) return false;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    // A failed open or write leaves the stream in a failed state, so this one test after the flush
    // reports them all.
    return static_cast<bool>(out.flush());
}

}  // namespace botcore::sim

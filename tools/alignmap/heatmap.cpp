/*
 * Settles which two keys of a grid a heat map spans, then paints the map as a picture. check_map
 * comes first: it fills the keys left empty and refuses the ones draw_map could not find among the
 * grid's axes. draw_map then sorts the result lines into one tally per pair of x and y values,
 * reduces each tally to one value and colours it. One function turns values into colours for both
 * the cells and the legend, so the two agree. The layout is worked out in pixels from the number
 * of values on each axis and the width of their labels.
 */
#include "heatmap.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace alignmap {
namespace {

const int kFont = cv::FONT_HERSHEY_SIMPLEX;
const cv::Scalar kInk(30, 30, 30);
const cv::Scalar kFaint(110, 110, 110);
// Lies off the red, yellow and green ramp, so a cell without a value is not taken for a bad one.
const cv::Scalar kNoData(200, 200, 200);

// A string goes out bare because dump() would put it in quotes; numbers and other JSON keep their
// dump() form.
std::string shown(const Json &value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

// A short summary of an axis's values: "30 to 120 (10 values)", or the values themselves.
std::string summary(const Axis &axis) {
    if (axis.values.size() == 1) return shown(axis.values[0]);
    if (axis.values.size() <= 4) {
        std::string text;
        for (const Json &value : axis.values) text += (text.empty() ? "" : ", ") + shown(value);
        return text;
    }
    return shown(axis.values.front()) + " to " + shown(axis.values.back()) + " (" +
           std::to_string(axis.values.size()) + " values)";
}

// Red (bad) through yellow to green (good), for `good` from 0 to 1; BGR.
cv::Scalar ramp(double good) {
    // Two straight blends that meet at yellow: 0.25 gives t = 0.5 between red and yellow, 0.75
    // gives t = 0.5 between yellow and green. Without the clamp a value past the scale's end would
    // blend beyond the end colours.
    good = std::clamp(good, 0.0, 1.0);
    const cv::Scalar red(60, 60, 215), yellow(80, 215, 240), green(90, 175, 40);
    const cv::Scalar &from = good < 0.5 ? red : yellow;
    const cv::Scalar &to = good < 0.5 ? yellow : green;
    const double t = good < 0.5 ? good * 2 : (good - 0.5) * 2;
    return from * (1 - t) + to * t;
}

// `at` is the left end of the words' baseline, as putText takes it, not their top left corner.
void text(cv::Mat &image, const std::string &words, cv::Point at, double scale,
          const cv::Scalar &colour = kInk, int thickness = 1) {
    cv::putText(image, words, at, kFont, scale, colour, thickness, cv::LINE_AA);
}

// The height is what stands above the baseline; the part below it, which getTextSize returns
// through `baseline`, is dropped.
cv::Size text_size(const std::string &words, double scale, int thickness = 1) {
    int baseline = 0;
    return cv::getTextSize(words, kFont, scale, thickness, &baseline);
}

// A value label of a cell or the legend.
std::string label(double value, const std::string &kind) {
    char buffer[32];
    // A success value is a share, shown as a whole per cent: 0.856 becomes "86%". The other kinds
    // keep one decimal.
    if (kind == "success") {
        std::snprintf(buffer, sizeof buffer, "%.0f%%", value * 100);
    } else if (kind == "cycles") {
        std::snprintf(buffer, sizeof buffer, "%.1f", value);
    } else {
        std::snprintf(buffer, sizeof buffer, "%.1f", value);
    }
    return buffer;
}

// An axis's name as the map shows it: the key, with its unit for the keys that have one.
std::string axis_name(const std::string &key) {
    static const std::map<std::string, std::string> units = {
        {"dist", "distance asked, cm"},
        {"robot.x", "cm from the west wall"},
        {"robot.y", "cm from the south wall"},
        {"robot.heading", "degrees, 90 faces north"},
        {"sign.at", "cm along its wall"},
        {"controller.reply_ms", "ms"},
        {"controller.drop_replies", "share lost"},
        {"rangers.noise_cm", "cm"},
        {"rangers.dropout", "share lost"},
        {"rangers.ranging_ms", "ms"},
        {"camera.noise", "grey levels"},
        {"camera.blur", "pixels"},
        {"stop_at", "s"},
    };
    // A key without an entry is shown as it is, so a scenario key that is new to the table needs
    // no change here.
    const auto unit = units.find(key);
    return unit == units.end() ? key : key + " (" + unit->second + ")";
}

}  // namespace

// Has to succeed before draw_map is called with the same options: it is what makes x and y two
// different keys of the grid.
bool check_map(const Grid &grid, MapOptions *options, std::string *error) {
    // With no path there is no map to draw, so x, y and value are left as they came, unchecked.
    if (options->path.empty()) return true;
    if (options->value != "success" && options->value != "cycles" && options->value != "error") {
        *error = "--map-value " + options->value + ": success, cycles or error";
        return false;
    }
    std::vector<std::string> keys;
    for (const Axis &axis : grid.axes()) keys.push_back(axis.key);
    // By default the first two keys that take more than one value.
    std::vector<std::string> wide;
    for (const Axis &axis : grid.axes()) {
        if (axis.values.size() > 1) wide.push_back(axis.key);
    }
    // x is filled before y, and a key that either already holds is passed over. With
    // robot.heading, robot.y and dist all varied, giving only --map-y robot.heading leaves robot.y
    // for x; giving only --map-x dist leaves robot.heading for y.
    for (std::string *key : {&options->x, &options->y}) {
        if (!key->empty()) continue;
        for (const std::string &candidate : wide) {
            if (candidate != options->x && candidate != options->y) {
                *key = candidate;
                break;
            }
        }
        if (key->empty()) {
            *error = "--map: the grid has fewer than two keys with more than one value to map";
            return false;
        }
    }
    // Looked up among all the keys, not just the wide ones: a key with a single value may be
    // mapped when it is named, and makes a map one cell wide or high.
    for (const std::string *key : {&options->x, &options->y}) {
        if (std::find(keys.begin(), keys.end(), *key) == keys.end()) {
            std::string known;
            for (const std::string &name : keys) known += (known.empty() ? "" : ", ") + name;
            *error = "--map-x/--map-y " + *key + ": not a key of the grid (" + known + ")";
            return false;
        }
    }
    // Only keys that were both given can be equal here, since the filling above never picks a key
    // that is already taken.
    if (options->x == options->y) {
        *error = "--map-x and --map-y are both " + options->x;
        return false;
    }
    return true;
}

bool draw_map(const Grid &grid, const std::vector<Json> &lines, const MapOptions &options,
              std::string *error) {
    const std::vector<Axis> axes = grid.axes();
    // Both pointers stay null unless the key is found, and they are used unchecked below, so
    // options must have passed check_map on this same grid.
    const Axis *x_axis = nullptr, *y_axis = nullptr;
    for (const Axis &axis : axes) {
        if (axis.key == options.x) x_axis = &axis;
        if (axis.key == options.y) y_axis = &axis;
    }
    const size_t nx = x_axis->values.size(), ny = y_axis->values.size();

    // Each cell: the runs at its two values, over every other key and seed.
    struct Cell {
        // runs counts every line that falls in the cell and is the divisor for success; counted is
        // the divisor for the means, as not every run adds to sum.
        int runs = 0;
        int finished = 0;
        double sum = 0;  // cycles, or |error| of the runs that finished
        int counted = 0;
    };
    std::vector<Cell> cells(nx * ny);
    // Finds a value's place by JSON equality, where 60 and 60.0 are equal. The axis's size stands
    // for "not found".
    auto position = [](const Axis &axis, const Json &value) -> size_t {
        for (size_t i = 0; i < axis.values.size(); ++i) {
            if (axis.values[i] == value) return i;
        }
        return axis.values.size();
    };
    // The seed lies at the top of a line, the other keys under "point". A missing value comes back
    // as null instead of throwing.
    auto value_of = [](const Json &line, const std::string &key) -> Json {
        if (key == "seed") return line.value("seed", Json());
        return line.contains("point") ? line["point"].value(key, Json()) : Json();
    };
    for (const Json &line : lines) {
        const size_t i = position(*x_axis, value_of(line, options.x));
        const size_t j = position(*y_axis, value_of(line, options.y));
        // A line whose value is on neither or only one of the axes belongs to no cell and is left
        // out of the tallies.
        if (i >= nx || j >= ny) continue;
        // Row by row, x fastest: with nx = 31 the cell at i = 2, j = 1 is number 33. The painting
        // loop below reads with the same formula.
        Cell &cell = cells[j * nx + i];
        ++cell.runs;
        const bool finished = line.value("correct", Json()) == "finished to correct";
        if (finished) ++cell.finished;
        // Runs that did not finish count here too, as long as they used a cycle. The line is
        // const, so operator[] cannot add a missing key: each line must carry "cycles".
        if (options.value == "cycles" && line["cycles"].get<int>() > 0) {
            cell.sum += line["cycles"].get<int>();
            ++cell.counted;
        }
        // Only finished runs enter the mean error. fabs keeps a run 2 cm short and one 2 cm long
        // from cancelling out to 0.
        if (options.value == "error" && finished && line["error_cm"].is_number()) {
            cell.sum += std::fabs(line["error_cm"].get<double>());
            ++cell.counted;
        }
    }
    // The colour scale: success 0 to 1; cycles 1 to 16 (the loop's bound); the error from 0 to
    // the largest seen (at least 1 cm).
    double low = 0, high = 1;
    std::string title_value, legend_title;
    if (options.value == "success") {
        title_value = "share of runs that finished to correct";
        legend_title = "finished";
    } else if (options.value == "cycles") {
        low = 1;
        high = 16;
        title_value = "mean cycles of alignment used (16 at most)";
        legend_title = "cycles";
    } else {
        high = 1;
        // The scale follows the cells' means, not single runs: a largest mean of 3.2 rounds up to
        // 4, and the legend then reads 0, 1, 2, 3, 4. As high never drops below 1, colour does not
        // divide by zero.
        for (const Cell &cell : cells) {
            if (cell.counted > 0) high = std::max(high, cell.sum / cell.counted);
        }
        high = std::ceil(high);
        title_value = "mean |distance - asked| of the runs that finished, cm";
        legend_title = "cm";
    }
    // Returns false for a cell with nothing to divide by, which is then painted grey and gets no
    // label.
    auto cell_value = [&](const Cell &cell, double *value) {
        if (options.value == "success") {
            if (cell.runs == 0) return false;
            *value = static_cast<double>(cell.finished) / cell.runs;
            return true;
        }
        if (cell.counted == 0) return false;
        *value = cell.sum / cell.counted;
        return true;
    };
    // Green is good: many finished, few cycles, a small error.
    auto colour = [&](double value) {
        // For cycles, 4 gives t = 3 / 15 = 0.2 and so a goodness of 0.8; for success, 0.8 is used
        // as it stands.
        const double t = (value - low) / (high - low);
        return ramp(options.value == "success" ? t : 1 - t);
    };

    // Layout: title above, y ticks to the left, x ticks below, the legend to the right.
    const int cell_w = std::clamp(720 / static_cast<int>(nx), 4, 64);
    const int cell_h = std::clamp(480 / static_cast<int>(ny), 4, 48);
    const int plot_w = cell_w * static_cast<int>(nx), plot_h = cell_h * static_cast<int>(ny);
    int tick_w = 0;
    for (const Json &value : y_axis->values) {
        tick_w = std::max(tick_w, text_size(shown(value), 0.42).width);
    }
    const int left = 40 + tick_w + 10, top = 78, right = 150, bottom = 104;
    // At least 760 wide, to leave room for the title lines over a narrow plot.
    const int width = std::max(left + plot_w + right, 760), height = top + plot_h + bottom;
    cv::Mat image(height, width, CV_8UC3, cv::Scalar(255, 255, 255));

    const std::string title = grid.program + " on " + grid.base_name + ": " + title_value;
    text(image, title, {16, 28}, 0.6, kInk, 1);
    // Comes from the grid's size, not from the lines tallied above.
    uint64_t per_cell = grid.runs() / (nx * ny);
    std::string folded;
    for (const Axis &axis : axes) {
        if (axis.key == options.x || axis.key == options.y) continue;
        folded += (folded.empty() ? "" : "; ") + axis.key + " " + summary(axis);
    }
    // The choice between the two makes a temporary, which the const reference keeps alive to the
    // end of the function.
    const Json &sign = grid.base.contains("sign") ? grid.base["sign"] : Json::object();
    const std::string sign_text = "the sign on the " + sign.value("wall", std::string("north")) +
                                  " wall at " + shown(sign.value("at", Json(200))) + " cm; ";
    const std::string subtitle = sign_text + "each cell: " + std::to_string(per_cell) + " run" +
                                 (per_cell == 1 ? "" : "s") +
                                 (folded.empty() ? "" : " over " + folded);
    text(image, subtitle, {16, 52}, 0.45, kFaint);

    // The cells.
    for (size_t j = 0; j < ny; ++j) {
        for (size_t i = 0; i < nx; ++i) {
            const Cell &cell = cells[j * nx + i];
            // y grows upwards, as on a plot.
            const cv::Rect box(left + static_cast<int>(i) * cell_w,
                               top + plot_h - static_cast<int>(j + 1) * cell_h, cell_w, cell_h);
            double value = 0;
            const bool known = cell_value(cell, &value);
            cv::rectangle(image, box, known ? colour(value) : kNoData, cv::FILLED);
            // Labels need 40 by 16 pixels, which holds up to 18 values across (720 / 18 = 40) and
            // 30 upwards (480 / 30 = 16).
            if (known && cell_w >= 40 && cell_h >= 16) {
                const std::string words = label(value, options.value);
                const cv::Size size = text_size(words, 0.36);
                text(image, words,
                     {box.x + (cell_w - size.width) / 2, box.y + (cell_h + size.height) / 2}, 0.36,
                     kInk);
            }
        }
    }
    cv::rectangle(image, cv::Rect(left, top, plot_w, plot_h), kInk, 1);

    // Ticks, as many as fit without overlapping.
    int widest = 1;
    for (const Json &value : x_axis->values) {
        widest = std::max(widest, text_size(shown(value), 0.42).width);
    }
    // Whole cells per label, with 8 pixels between labels: a widest label of 30 on cells of 23
    // gives 38 / 23 + 1 = 2, so labels start 46 pixels apart.
    const size_t x_every = std::max<size_t>(1, static_cast<size_t>((widest + 8) / cell_w + 1));
    for (size_t i = 0; i < nx; i += x_every) {
        const int cx = left + static_cast<int>(i) * cell_w + cell_w / 2;
        cv::line(image, {cx, top + plot_h}, {cx, top + plot_h + 5}, kInk);
        const std::string words = shown(x_axis->values[i]);
        const cv::Size size = text_size(words, 0.42);
        text(image, words, {cx - size.width / 2, top + plot_h + 22}, 0.42);
    }
    // The same for height, at 18 pixels a label: cells of 4 give 18 / 4 + 1 = 5, a label every 20
    // pixels.
    const size_t y_every = std::max<size_t>(1, static_cast<size_t>(18 / cell_h + 1));
    for (size_t j = 0; j < ny; j += y_every) {
        const int cy = top + plot_h - static_cast<int>(j) * cell_h - cell_h / 2;
        cv::line(image, {left - 5, cy}, {left, cy}, kInk);
        const std::string words = shown(y_axis->values[j]);
        const cv::Size size = text_size(words, 0.42);
        text(image, words, {left - 9 - size.width, cy + size.height / 2}, 0.42);
    }
    // Axis names: x below its ticks, y turned up along its ticks.
    const std::string x_label = axis_name(options.x), y_label = axis_name(options.y);
    const cv::Size x_name = text_size(x_label, 0.5);
    text(image, x_label, {left + (plot_w - x_name.width) / 2, top + plot_h + 48}, 0.5);
    const cv::Size y_name = text_size(y_label, 0.5);
    // The name is drawn level on a strip of its own and then turned, as putText draws only level
    // text here. After the turn its length is in rows and its height in cols.
    cv::Mat turned(y_name.height + 10, y_name.width + 4, CV_8UC3, cv::Scalar(255, 255, 255));
    text(turned, y_label, {2, y_name.height + 3}, 0.5);
    cv::rotate(turned, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
    const int y_at = std::max(top, top + (plot_h - turned.rows) / 2);
    // copyTo into a rectangle outside the picture would throw, so a name too long for the height
    // is left out.
    if (y_at + turned.rows <= height && 8 + turned.cols <= left) {
        turned.copyTo(image(cv::Rect(8, y_at, turned.cols, turned.rows)));
    }
    text(image, "grey: no runs to show; green is better", {16, height - 18}, 0.42, kFaint);

    // The legend: the colour scale with its ticks.
    const int bar_x = left + plot_w + 40, bar_w = 22;
    const int bar_top = top, bar_h = std::max(plot_h, 120);
    for (int row = 0; row < bar_h; ++row) {
        // The top row is high and the bottom row low. bar_h is at least 120, so the divisor is
        // never 0.
        const double value = high - (high - low) * row / (bar_h - 1);
        cv::line(image, {bar_x, bar_top + row}, {bar_x + bar_w, bar_top + row}, colour(value));
    }
    cv::rectangle(image, cv::Rect(bar_x, bar_top, bar_w, bar_h), kInk, 1);
    text(image, legend_title, {bar_x - 4, bar_top - 10}, 0.45);
    for (int k = 0; k <= 4; ++k) {
        const double value = low + (high - low) * k / 4;
        const int y = bar_top + bar_h - 1 - (bar_h - 1) * k / 4;
        cv::line(image, {bar_x + bar_w, y}, {bar_x + bar_w + 5, y}, kInk);
        text(image, label(value, options.value), {bar_x + bar_w + 8, y + 5}, 0.42);
    }
    // With a single y value the plot is 48 high and the picture 78 + 48 + 104 = 230; the bar of
    // 120 makes it 302.
    if (image.rows < bar_top + bar_h + bottom) {
        // The legend is taller than a short plot: never cut, the picture grows instead.
        cv::Mat taller(bar_top + bar_h + bottom, image.cols, CV_8UC3, cv::Scalar(255, 255, 255));
        image.copyTo(taller(cv::Rect(0, 0, image.cols, image.rows)));
        image = taller;
    }

    // imwrite can fail in two ways, by returning false or by throwing, as it does for a file
    // extension it has no encoder for. Both end as one line in *error.
    try {
        // Packed hard: a map is written once and kept (and committed) more often than not.
        if (!cv::imwrite(options.path, image, {cv::IMWRITE_PNG_COMPRESSION, 9})) {
            *error = "--map " + options.path + ": cannot be written";
            return false;
        }
    } catch (const cv::Exception &e) {
        *error = "--map " + options.path + ": cannot be written (" + e.what() + ")";
        return false;
    }
    return true;
}

}  // namespace alignmap

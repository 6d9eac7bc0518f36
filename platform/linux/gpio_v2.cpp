// The GPIO lines through libgpiod 2.x (Debian 13): a chip is opened by path only, and a line is
// requested from the chip with a settings object, giving a request that owns it.
#include <gpiod.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gpio_lines.h"

namespace botcore::linux_dev::gpio_lines {

// Finds a GPIO chip by path, device name or label, and gets, reads and releases single lines on
// it. A chip that is found is wrapped in a Chip, which request_line then uses to ask the kernel
// for one line. The resulting Line keeps the offset beside the request, because libgpiod 2.x reads
// a value by both. Objects needed only during a call sit in owning handles, so each early return
// frees them; Chip and Line are plain heap wrappers without a destructor.
struct Chip {
    gpiod_chip *chip;
};
struct Line {
    gpiod_line_request *request;
    unsigned offset;
};

namespace {

// The free function is a template argument, so the deleter carries no state; unique_ptr calls it
// only for a non-null pointer.
template <typename T, void (*Free)(T *)>
struct Freer {
    void operator()(T *object) const { Free(object); }
};
template <typename T, void (*Free)(T *)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;

using ChipHandle = Owned<gpiod_chip, gpiod_chip_close>;
using ChipInfo = Owned<gpiod_chip_info, gpiod_chip_info_free>;
using LineInfo = Owned<gpiod_line_info, gpiod_line_info_free>;
using LineSettings = Owned<gpiod_line_settings, gpiod_line_settings_free>;
using LineConfig = Owned<gpiod_line_config, gpiod_line_config_free>;
using RequestConfig = Owned<gpiod_request_config, gpiod_request_config_free>;

// Passes a failed open on as nullptr, so callers can wrap a result unchecked.
Chip *wrap(gpiod_chip *chip) {
    return chip != nullptr ? new Chip{chip} : nullptr;
}

gpiod_line_bias bias_of(Bias bias) {
    switch (bias) {
        case Bias::pull_up:
            return GPIOD_LINE_BIAS_PULL_UP;
        case Bias::pull_down:
            return GPIOD_LINE_BIAS_PULL_DOWN;
        case Bias::off:
            return GPIOD_LINE_BIAS_DISABLED;
        case Bias::as_is:
            break;
    }
    return GPIOD_LINE_BIAS_AS_IS;
}

// The chip devices under /dev in name order, so that a label shared by two chips always finds
// the same one.
std::vector<std::string> chip_paths() {
    std::vector<std::string> paths;
    std::error_code error;
    // With the error code, a /dev that cannot be opened gives an empty list, not an exception.
    for (const auto &entry : std::filesystem::directory_iterator("/dev", error)) {
        const std::string path = entry.path().string();
        if (entry.path().filename().string().rfind("gpiochip", 0) == 0 &&
            gpiod_is_gpiochip_device(path.c_str()))
            paths.push_back(path);
    }
    // The order is that of text: gpiochip10 comes before gpiochip2.
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace

// A name with a slash is tried as a path only. Otherwise "gpiochip4" is tried as /dev/gpiochip4,
// and a name that is no such device, such as "pinctrl-rp1", goes on to the label search.
Chip *open_chip(const char *name) {
    if (std::strchr(name, '/') != nullptr) return wrap(gpiod_chip_open(name));
    const std::string device = std::string("/dev/") + name;
    if (gpiod_is_gpiochip_device(device.c_str())) return wrap(gpiod_chip_open(device.c_str()));
    return open_chip_by_label(name);
}

Chip *open_chip_by_label(const char *label) {
    for (const std::string &path : chip_paths()) {
        // The handle closes a chip that does not match at the end of its turn; release() hands the
        // matching one over still open.
        ChipHandle chip(gpiod_chip_open(path.c_str()));
        if (chip == nullptr) continue;
        ChipInfo info(gpiod_chip_get_info(chip.get()));
        if (info != nullptr && std::strcmp(gpiod_chip_info_get_label(info.get()), label) == 0)
            return wrap(chip.release());
    }
    return nullptr;
}

Line *request_line(Chip *chip, unsigned offset, bool output, Bias bias, const char *consumer,
                   std::string *holder, bool *missing) {
    holder->clear();
    *missing = false;
    {
        // Offsets count from 0: on a chip of 54 lines, 53 is the last and 54 is missing. If the
        // info cannot be had, the request itself decides.
        ChipInfo info(gpiod_chip_get_info(chip->chip));
        *missing = info != nullptr && offset >= gpiod_chip_info_get_num_lines(info.get());
        if (*missing) return nullptr;
    }
    LineSettings settings(gpiod_line_settings_new());
    LineConfig line_config(gpiod_line_config_new());
    RequestConfig request_config(gpiod_request_config_new());
    if (settings == nullptr || line_config == nullptr || request_config == nullptr) return nullptr;
    // An output starts inactive, that is low: the default of the settings.
    if (gpiod_line_settings_set_direction(
            settings.get(), output ? GPIOD_LINE_DIRECTION_OUTPUT : GPIOD_LINE_DIRECTION_INPUT) !=
            0 ||
        gpiod_line_settings_set_bias(settings.get(), bias_of(bias)) != 0 ||
        gpiod_line_config_add_line_settings(line_config.get(), &offset, 1, settings.get()) != 0)
        return nullptr;
    gpiod_request_config_set_consumer(request_config.get(), consumer);
    gpiod_line_request *request =
        gpiod_chip_request_lines(chip->chip, request_config.get(), line_config.get());
    if (request != nullptr) return new Line{request, offset};
    // Asked only after the refusal, so the holder may have let go by then and the name stays
    // empty.
    LineInfo info(gpiod_chip_get_line_info(chip->chip, offset));
    if (info != nullptr && gpiod_line_info_is_used(info.get())) {
        const char *user = gpiod_line_info_get_consumer(info.get());
        // Copied, because the name belongs to the info object, which is freed on return.
        if (user != nullptr) *holder = user;
    }
    return nullptr;
}

// The kernel grants a line to one request at a time, so gpio.cpp calls this before it asks again
// with another mode or pull.
void release_line(Line *line) {
    gpiod_line_request_release(line->request);
    delete line;
}

int read_line(Line *line) {
    // An enum from 2.1 on, an int in 2.0: either way -1 is the error.
    const int level = static_cast<int>(gpiod_line_request_get_value(line->request, line->offset));
    return level < 0 ? -1 : level;
}

}  // namespace botcore::linux_dev::gpio_lines

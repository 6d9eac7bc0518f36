// The GPIO lines through libgpiod 1.5 and 1.6 (Debian 12): lines are objects of the chip,
// requested one at a time with flags. 1.5 is the first with bias flags.
#include <gpiod.h>

#include <cstring>

#include "gpio_lines.h"

namespace botcore::linux_dev::gpio_lines {

struct Chip {
    gpiod_chip *chip;
};
struct Line {
    gpiod_line *line;
};

namespace {

Chip *wrap(gpiod_chip *chip) {
    return chip != nullptr ? new Chip{chip} : nullptr;
}

int flags_of(Bias bias) {
    switch (bias) {
        case Bias::pull_up:
            return GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP;
        case Bias::pull_down:
            return GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_DOWN;
        case Bias::off:
            return GPIOD_LINE_REQUEST_FLAG_BIAS_DISABLE;
        case Bias::as_is:
            break;
    }
    return 0;
}

}  // namespace

Chip *open_chip(const char *name) {
    if (std::strchr(name, '/') != nullptr) return wrap(gpiod_chip_open(name));
    if (gpiod_chip *named = gpiod_chip_open_by_name(name)) return wrap(named);
    return open_chip_by_label(name);
}

Chip *open_chip_by_label(const char *label) {
    return wrap(gpiod_chip_open_by_label(label));
}

Line *request_line(Chip *chip, unsigned offset, bool output, Bias bias, const char *consumer,
                   std::string *holder, bool *missing) {
    holder->clear();
    *missing = offset >= gpiod_chip_num_lines(chip->chip);
    if (*missing) return nullptr;
    // The line object belongs to the chip and carries the line's state as of this call.
    gpiod_line *line = gpiod_chip_get_line(chip->chip, offset);
    if (line == nullptr) return nullptr;
    const int flags = flags_of(bias);
    const int result = output ? gpiod_line_request_output_flags(line, consumer, flags, 0)
                              : gpiod_line_request_input_flags(line, consumer, flags);
    if (result == 0) return new Line{line};
    if (gpiod_line_update(line) == 0 && gpiod_line_is_used(line)) {
        const char *user = gpiod_line_consumer(line);
        if (user != nullptr) *holder = user;
    }
    return nullptr;
}

void release_line(Line *line) {
    gpiod_line_release(line->line);
    delete line;
}

int read_line(Line *line) {
    const int level = gpiod_line_get_value(line->line);
    return level < 0 ? -1 : level;
}

}  // namespace botcore::linux_dev::gpio_lines

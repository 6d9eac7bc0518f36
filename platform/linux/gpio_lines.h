// The few things the GPIO layer needs from libgpiod, one source file per API: gpio_v1.cpp for
// libgpiod 1.5 and 1.6 (Debian 12), gpio_v2.cpp for 2.x (Debian 13). The build picks one from
// the version pkg-config reports; gpio.cpp keeps the pin state on top of either.
#ifndef BOTCORE_GPIO_LINES_H
#define BOTCORE_GPIO_LINES_H

#include <string>

namespace botcore::linux_dev::gpio_lines {

struct Chip;  // an open GPIO chip
struct Line;  // one requested line

enum class Bias { as_is, off, pull_down, pull_up };

// A chip by path (anything with a '/'), by device name under /dev (gpiochip4) or by label
// (pinctrl-rp1); nullptr when there is none.
Chip *open_chip(const char *name);
Chip *open_chip_by_label(const char *label);

// Requests line `offset` as an input or an output (driven low) with `bias`, under `consumer`.
// nullptr when it cannot be had; then `missing` says whether the chip has no such line, and
// `holder` is the consumer of whoever holds it, or empty (held without a name, or missing).
Line *request_line(Chip *chip, unsigned offset, bool output, Bias bias, const char *consumer,
                   std::string *holder, bool *missing);
void release_line(Line *line);

// 0 or 1, or -1 when the kernel refuses the read.
int read_line(Line *line);

}  // namespace botcore::linux_dev::gpio_lines

#endif  // BOTCORE_GPIO_LINES_H

// GPIO on the character device through libgpiod 1.6, which works on every Pi model (the
// register-mapping way differs from one processor to the next and needs /dev/mem).
//
// The line offsets of the chip that carries the processor's own pins are the Broadcom GPIO
// numbers, on the Pi 5's RP1 as well, so a pin number is used as the offset unchanged. The
// character device knows no pin mode or pull of its own: a line is requested with a direction
// and bias flags, and a change of either is a new request.
#include <gpiod.h>

#include <cstdlib>
#include <cstring>

#include "botcore/platform.h"
#include "linux_devices.h"

namespace botcore::linux_dev {
namespace {

constexpr const char *kConsumer = "botcore";

// Labels of the chips that carry the header pins: Pi 1 to 3 (and Pi 4 on older kernels), Pi 4 on
// newer kernels, Pi 5.
constexpr const char *kPinChipLabels[] = {"pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1"};

// More lines than any of those chips has (54 on the BCM283x and BCM2711).
constexpr int kMaxPins = 64;

struct Pin {
    gpiod_line *line = nullptr;  // held while requested
    int mode = -1;               // INPUT or OUTPUT; -1 until pinMode
    int pud = -1;                // PUD_OFF, PUD_DOWN or PUD_UP; -1 until pullUpDnControl
};

gpiod_chip *chip = nullptr;
Pin pins[kMaxPins];

bool valid_pin(int pin) {
    return pin >= 0 && pin < kMaxPins;
}

gpiod_chip *open_named_chip(const char *name) {
    // A path, a device name such as gpiochip0, or a label.
    if (std::strchr(name, '/') != nullptr) return gpiod_chip_open(name);
    if (gpiod_chip *named = gpiod_chip_open_by_name(name)) return named;
    return gpiod_chip_open_by_label(name);
}

gpiod_chip *open_pin_chip() {
    const char *named = std::getenv("BOTCORE_GPIO_CHIP");
    if (named != nullptr && *named != '\0') return open_named_chip(named);
    for (const char *label : kPinChipLabels) {
        if (gpiod_chip *found = gpiod_chip_open_by_label(label)) return found;
    }
    return nullptr;
}

int bias_flags(int pud) {
    switch (pud) {
        case PUD_UP:
            return GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP;
        case PUD_DOWN:
            return GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_DOWN;
        case PUD_OFF:
            return GPIOD_LINE_REQUEST_FLAG_BIAS_DISABLE;
        default:
            return 0;  // never set: the line keeps the bias it has
    }
}

void release(Pin &state) {
    if (state.line != nullptr) gpiod_line_release(state.line);
    state.line = nullptr;
}

// (Re-)requests the line with the pin's mode and pull. An input is the default: reading a pin
// that was never given a mode needs a request too. False when the line cannot be had (no such
// line, or the kernel holds it, as it holds BCM 7 and 8 while SPI is enabled).
bool request(int pin) {
    Pin &state = pins[pin];
    release(state);
    gpiod_line *line = gpiod_chip_get_line(chip, static_cast<unsigned>(pin));
    if (line == nullptr) return false;
    const int flags = bias_flags(state.pud);
    const int result = state.mode == OUTPUT
                           ? gpiod_line_request_output_flags(line, kConsumer, flags, 0)
                           : gpiod_line_request_input_flags(line, kConsumer, flags);
    if (result != 0) return false;
    state.line = line;
    return true;
}

}  // namespace

int gpio_setup() {
    if (chip != nullptr) return 0;
    chip = open_pin_chip();
    return chip != nullptr ? 0 : -1;
}

void gpio_pin_mode(int pin, int mode) {
    if (chip == nullptr || !valid_pin(pin) || (mode != INPUT && mode != OUTPUT)) return;
    pins[pin].mode = mode;
    request(pin);
}

void gpio_pull(int pin, int pud) {
    if (chip == nullptr || !valid_pin(pin) || (pud != PUD_OFF && pud != PUD_DOWN && pud != PUD_UP))
        return;
    pins[pin].pud = pud;
    // A line already requested takes the new bias now; one not yet requested takes it with its
    // mode or its first read.
    if (pins[pin].line != nullptr) request(pin);
}

int gpio_read(int pin) {
    if (chip == nullptr || !valid_pin(pin)) return -1;
    if (pins[pin].line == nullptr && !request(pin)) return -1;
    const int level = gpiod_line_get_value(pins[pin].line);
    return level < 0 ? -1 : level;
}

}  // namespace botcore::linux_dev

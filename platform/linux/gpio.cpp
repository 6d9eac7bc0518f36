// GPIO on the character device through libgpiod, which works on every Pi model (the
// register-mapping way differs from one processor to the next and needs /dev/mem).
//
// The line offsets of the chip that carries the processor's own pins are the Broadcom GPIO
// numbers, on the Pi 5's RP1 as well, so a pin number is used as the offset unchanged. The
// character device knows no pin mode or pull of its own: a line is requested with a direction
// and a bias, and a change of either is a new request.
#include <cstdlib>
#include <string>

#include "botcore/platform/platform.h"
#include "botcore/platform/robot_map.h"
#include "gpio_lines.h"
#include "linux_devices.h"

namespace botcore::linux_dev {
namespace {

using gpio_lines::Bias;

// The name `gpioinfo` shows for every line the program holds.
constexpr const char *kConsumer = "botcore";

// More lines than any of those chips has (54 on the BCM283x and BCM2711).
constexpr int kMaxPins = 64;

struct Pin {
    gpio_lines::Line *line = nullptr;  // held while requested
    int mode = -1;                     // INPUT or OUTPUT; -1 until pinMode
    int pud = -1;                      // PUD_OFF, PUD_DOWN or PUD_UP; -1 until pullUpDnControl
    bool refused = false;              // the last request failed
    bool missing = false;              // then: because the chip has no such line
    std::string holder;                // or who holds the line, if the kernel names it
};

gpio_lines::Chip *chip = nullptr;
Pin pins[kMaxPins];

bool valid_pin(int pin) {
    return pin >= 0 && pin < kMaxPins;
}

gpio_lines::Chip *open_pin_chip() {
    const char *named = std::getenv("BOTCORE_GPIO_CHIP");
    if (named != nullptr && *named != '\0') return gpio_lines::open_chip(named);
    for (const char *label : robot::kPinChipLabels) {
        if (gpio_lines::Chip *found = gpio_lines::open_chip_by_label(label)) return found;
    }
    return nullptr;
}

Bias bias_of(int pud) {
    switch (pud) {
        case PUD_UP:
            return Bias::pull_up;
        case PUD_DOWN:
            return Bias::pull_down;
        case PUD_OFF:
            return Bias::off;
        default:
            return Bias::as_is;  // never set: the line keeps the bias it has
    }
}

void release(Pin &state) {
    if (state.line != nullptr) gpio_lines::release_line(state.line);
    state.line = nullptr;
}

// (Re-)requests the line with the pin's mode and pull. An input is the default: reading a pin
// that was never given a mode needs a request too. False when the line cannot be had (no such
// line, or the kernel holds it, as it holds BCM 7 and 8 while SPI is enabled).
bool request(int pin) {
    Pin &state = pins[pin];
    release(state);
    state.holder.clear();
    state.line =
        gpio_lines::request_line(chip, static_cast<unsigned>(pin), state.mode == OUTPUT,
                                 bias_of(state.pud), kConsumer, &state.holder, &state.missing);
    state.refused = state.line == nullptr;
    return !state.refused;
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
    return gpio_lines::read_line(pins[pin].line);
}

int gpio_pin_status(int pin, std::string *holder) {
    holder->clear();
    if (!valid_pin(pin)) return -1;
    if (!pins[pin].refused) return 0;
    *holder = pins[pin].holder;
    return pins[pin].missing ? -2 : -1;
}

}  // namespace botcore::linux_dev

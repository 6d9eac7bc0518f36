// The three switches F, L and R on GPIO pins, Broadcom numbering.
//
// The module keeps no state: the pin set-up lives in the GPIO layer. With the pull-ups on, an
// open switch reads 1 and a closed one, pulling its line to ground, reads 0.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "botcore.h"
#include "botcore/platform/platform.h"
#include "botcore/platform/robot_map.h"

namespace {

using botcore::robot::kSwitches;

// The lines that could not be had, with who holds them, as one line for standard error; empty
// when every line is ours.
std::string refused_lines() {
    std::string lines;
    bool spi = false;
    bool missing = false;
    for (const botcore::robot::Switch &sw : kSwitches) {
        char holder[64];
        const int status = gpioPinStatus(sw.pin, holder, sizeof holder);
        if (status == 0) continue;
        // The kernel's name for the holder goes on a terminal: nothing but printable bytes.
        for (char *c = holder; *c != '\0'; ++c)
            if (!std::isprint(static_cast<unsigned char>(*c))) *c = '?';
        char part[128];
        if (status == -2) {
            std::snprintf(part, sizeof part, "BCM %d (switch %c) is not a line of the GPIO chip",
                          sw.pin, sw.name);
            missing = true;
        } else if (holder[0] != '\0') {
            std::snprintf(part, sizeof part, "BCM %d (switch %c) is held by \"%s\"", sw.pin,
                          sw.name, holder);
            // SPI's driver holds its chip selects under its own name ("spi0 CS0").
            spi = spi || std::strncmp(holder, "spi", 3) == 0;
        } else {
            std::snprintf(part, sizeof part, "BCM %d (switch %c) is held by a user without a name",
                          sw.pin, sw.name);
        }
        lines += lines.empty() ? "" : ", ";
        lines += part;
    }
    if (lines.empty()) return lines;
    if (spi)
        return "GPIO: " + lines +
               ": disable SPI (dtparam=spi=off) or move the switch to a free pin";
    if (missing)
        return "GPIO: " + lines +
               ": this is not the chip of the Pi's pins; name it in BOTCORE_GPIO_CHIP (gpiodetect "
               "lists the chips)";
    return "GPIO: " + lines + ": free the line or move the switch to a free pin";
}

}  // namespace

int io_open() {
    if (wiringPiSetupGpio() != 0) {
        puts("failed to open GPIO");
        return -1;
    }
    for (const auto &sw : kSwitches) pinMode(sw.pin, INPUT);
    for (const auto &sw : kSwitches) pullUpDnControl(sw.pin, botcore::robot::kSwitchPull);
    // A line the kernel lends to another driver (SPI0 takes BCM 7 and 8) cannot be requested:
    // its switch would read -1 for ever, so the set-up fails as a whole.
    const std::string refused = refused_lines();
    if (!refused.empty()) {
        fprintf(stderr, "%s\n", refused.c_str());
        puts("failed to open GPIO");
        return -1;
    }
    puts("GPIO opened");
    return 0;
}

void io_get_sw(int *f, int *l, int *r) {
    // Read one after the other, not at one instant.
    *f = digitalRead(botcore::robot::kSwitchF.pin);
    *l = digitalRead(botcore::robot::kSwitchL.pin);
    *r = digitalRead(botcore::robot::kSwitchR.pin);
    printf("F=%d  L=%d   R=%d \n", *f, *l, *r);
}

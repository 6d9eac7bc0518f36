// The three switches F, L and R on GPIO pins, Broadcom numbering.
//
// The module keeps no state: the pin set-up lives in the GPIO layer. With the pull-ups on, an
// open switch reads 1 and a closed one, pulling its line to ground, reads 0.
#include <cstdio>

#include "botcore.h"
#include "botcore/platform.h"

namespace {

constexpr int kPinF = 4;
constexpr int kPinL = 7;  // SPI0 CE1: SPI must be off for the line to be had
constexpr int kPinR = 8;  // SPI0 CE0
constexpr int kPins[] = {kPinF, kPinL, kPinR};

}  // namespace

int io_open() {
    if (wiringPiSetupGpio() != 0) {
        puts("failed to open GPIO");
        return -1;
    }
    for (int pin : kPins) pinMode(pin, INPUT);
    for (int pin : kPins) pullUpDnControl(pin, PUD_UP);
    puts("GPIO opened");
    return 0;
}

void io_get_sw(int *f, int *l, int *r) {
    // Read one after the other, not at one instant.
    *f = digitalRead(kPinF);
    *l = digitalRead(kPinL);
    *r = digitalRead(kPinR);
    printf("F=%d  L=%d   R=%d \n", *f, *l, *r);
}

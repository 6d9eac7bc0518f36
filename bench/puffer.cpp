// Switches the air on for three seconds.
#include <cstdio>

#include "botcore.h"
#include "botcore/platform/platform.h"

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    arduino_open();
    platform_sleep(3);  // the board resets when its port opens and needs its time to start
    puts("air on");
    request_set_air(1);
    platform_sleep(3);
    request_set_air(2);
    puts("air off");
    return 0;
}

// Switches the vacuum on for six seconds.
#include <cstdio>

#include "botcore.h"
#include "botcore/platform/platform.h"

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    arduino_open();
    platform_sleep(2);  // the board resets when its port opens and needs its time to start
    puts("vac on");
    request_set_vac(1);
    platform_sleep(6);
    request_set_vac(2);
    puts("vac off");
    return 0;
}

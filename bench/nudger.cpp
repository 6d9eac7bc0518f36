// Sends the ESP32 the value 1 and, three seconds later, the value 2.
#include <cstdio>

#include "botcore.h"
#include "botcore/platform/platform.h"

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    platform_sleep(1);
    wir(1);
    platform_sleep(3);
    wir(2);
    return 0;
}

// Sends the ESP32 the value 2 and stays alive for ten seconds.
#include <cstdio>

#include "botcore.h"
#include "botcore/platform/platform.h"

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    wir(2);
    platform_sleep(10);
    return 0;
}

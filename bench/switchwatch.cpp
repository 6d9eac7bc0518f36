// Shows the three switches about ten times a second until it is stopped.
#include <cstdio>

#include "botcore.h"
#include "botcore/platform/platform.h"

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (io_open() != 0) return -1;
    for (;;) {
        int f = 0, l = 0, r = 0;
        io_get_sw(&f, &l, &r);
        printf("switch_f = %d, switch_l = %d, switch_r = %d\n", f, l, r);
        platform_usleep(100000);  // a person's press lasts longer than that
    }
}

// Says which backend stands behind the platform calls of its process: "main" first, then
// "virtual clock" on the simulated robot (its clock starts at 0 and moves only by sleeps) or
// "wall clock" on the Linux backend.
//   backend_probe [unset | set=SCENARIO]   changes BOTCORE_SIM in main, before any platform call
#include <stdlib.h>

#include <cstdio>
#include <cstring>

#include "botcore/platform.h"

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    puts("main");
    if (argc > 1 && std::strcmp(argv[1], "unset") == 0) unsetenv("BOTCORE_SIM");
    if (argc > 1 && std::strncmp(argv[1], "set=", 4) == 0) setenv("BOTCORE_SIM", argv[1] + 4, 1);
    const uint64_t start = platform_now_us();
    platform_usleep(250000);
    const bool virtual_clock = start == 0 && platform_now_us() == 250000;
    puts(virtual_clock ? "virtual clock" : "wall clock");
    return 0;
}

// Says which backend stands behind the platform calls of its process: "main" first, then
// "virtual clock" on the simulated robot (its clock starts at 0 and moves only by sleeps) or
// "wall clock" on the Linux backend, then whether any OpenCV library got loaded (a program that
// uses no camera must load none, simulated or not).
//   backend_probe [unset | set=SCENARIO]   changes BOTCORE_SIM in main, before any platform call
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "botcore/platform/platform.h"

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    puts("main");
    if (argc > 1 && std::strcmp(argv[1], "unset") == 0) unsetenv("BOTCORE_SIM");
    if (argc > 1 && std::strncmp(argv[1], "set=", 4) == 0) setenv("BOTCORE_SIM", argv[1] + 4, 1);
    const uint64_t start = platform_now_us();
    platform_usleep(250000);
    const bool virtual_clock = start == 0 && platform_now_us() == 250000;
    puts(virtual_clock ? "virtual clock" : "wall clock");
    std::ifstream maps_file("/proc/self/maps");
    const std::string maps((std::istreambuf_iterator<char>(maps_file)),
                           std::istreambuf_iterator<char>());
    puts(maps.find("libopencv") != std::string::npos ? "opencv loaded" : "no opencv");
    return 0;
}

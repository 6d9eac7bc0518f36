// Library calls on the machine's devices, for the guest tests of scripts/test-kernel:
//
//   kernel_probe uss          opens both rangers and prints one reading of each
//   kernel_probe wir VALUE    sends VALUE to the ESP32 and prints wir's result
//   kernel_probe batt         opens the controller's line and prints a battery query's result
//   kernel_probe hold         opens the controller's line and holds it until it is killed
//   kernel_probe still DEVICE sets vivid's picture still: no text over it (its counters and
//                             time change from frame to frame)
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "botcore.h"

namespace {

// vivid's controls are its own, found by name.
int set_control(int fd, const char *name, int value) {
    v4l2_queryctrl query{};
    query.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    while (ioctl(fd, VIDIOC_QUERYCTRL, &query) == 0) {
        if (std::strcmp(reinterpret_cast<const char *>(query.name), name) == 0) {
            v4l2_control control{};
            control.id = query.id;
            control.value = value;
            return ioctl(fd, VIDIOC_S_CTRL, &control);
        }
        query.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 2 && std::strcmp(argv[1], "uss") == 0) {
        uss_open_l();
        uss_open_r();
        const int left = uss_get_l();
        const int right = uss_get_r();
        std::printf("left %d, right %d\n", left, right);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "wir") == 0) {
        std::printf("wir %d\n", wir(std::atoi(argv[2])));
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "batt") == 0) {
        if (arduino_open() != 0) return 1;
        double volts = 0;
        const int result = request_get_batt(&volts);
        std::printf("batt %d %.2f\n", result, result == 0 ? volts : 0.0);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "hold") == 0) {
        if (arduino_open() != 0) return 1;
        std::puts("holding");
        for (;;) pause();
    }
    if (argc == 3 && std::strcmp(argv[1], "still") == 0) {
        const int fd = open(argv[2], O_RDWR);
        if (fd < 0) return 1;
        const int result = set_control(fd, "OSD Text Mode", 2);  // 2: no text
        close(fd);
        return result == 0 ? 0 : 1;
    }
    std::fputs("usage: kernel_probe uss | wir VALUE | batt | hold | still DEVICE\n", stderr);
    return 2;
}

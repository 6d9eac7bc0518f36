#include <cerrno>
#include <ctime>

#include "linux_devices.h"

namespace botcore::linux_dev {

void sleep_us(uint64_t microseconds) {
    timespec left{static_cast<time_t>(microseconds / 1000000u),
                  static_cast<long>(microseconds % 1000000u) * 1000L};
    // A signal (a terminal resize, a debugger) must not cut a fixed wait short: the hardware
    // steps that follow rely on its full length.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

uint64_t now_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace botcore::linux_dev

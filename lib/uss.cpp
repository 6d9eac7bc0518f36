// The two ultrasonic range finders at the front, left and right, both looking forward.
//
// Each is a register-based sonar ranger (its registers in robot_map.h): writing the ranging
// command to the command register fires one ranging, the same register reads back an
// identification value, and two registers hold the last range, high byte first.
#include <cstdio>

#include "botcore.h"
#include "botcore/platform/platform.h"
#include "botcore/platform/robot_map.h"

namespace {

using namespace botcore::robot::ranger;
using botcore::robot::kLeftRangerAddress;
using botcore::robot::kRightRangerAddress;

// The ranger is deaf to the bus until its echo window has closed. An echo from the far end of the
// accepted window (6 m there and back at 343 m/s) is back after 35 ms; 50 ms leaves margin.
constexpr unsigned kRangingUs = 50000;

int fd_l = 0;
int fd_r = 0;

int open_ranger(int *handle, int address, const char *opened, const char *failed) {
    *handle = wiringPiI2CSetup(address);
    // A failed set-up leaves -1 as the handle; the probe through it fails and says so.
    if (wiringPiI2CReadReg8(*handle, kCommandRegister) != kIdentification) {
        puts(failed);
        return -1;
    }
    puts(opened);
    return 0;
}

int range(int handle) {
    wiringPiI2CWriteReg8(handle, kCommandRegister, kRangeInCm);
    platform_usleep(kRangingUs);
    const int low = wiringPiI2CReadReg8(handle, kRangeLowRegister);
    const int high = wiringPiI2CReadReg8(handle, kRangeHighRegister);
    // A failed read is no byte of the range: with it the figure would be made up (a failed low
    // byte under a high byte of 1 would read as 511).
    if (low < 0 || high < 0) return -1;
    const int raw = (high & 0xFF) * 256 + (low & 0xFF);
    if (raw < kValidMinCm || raw > kValidMaxCm) return -1;
    return raw + kReadingOffsetCm;
}

}  // namespace

int uss_open_l() {
    return open_ranger(&fd_l, kLeftRangerAddress, "USS_L opened", "failed to open USS_L");
}

int uss_open_r() {
    return open_ranger(&fd_r, kRightRangerAddress, "USS_R opened", "failed to open USS_R");
}

int uss_get_l() {
    return range(fd_l);
}

int uss_get_r() {
    return range(fd_r);
}

int get_dist_uss(int selector) {
    // One ranger at a time: the two would otherwise hear each other's pings.
    const int r = uss_get_r();
    const int l = uss_get_l();
    if (l == -1 || r == -1) return 10000;
    if (selector == 0) return l > r ? l : r;
    return l < r ? l : r;
}

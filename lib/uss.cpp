// The two ultrasonic range finders at the front, left and right, both looking forward.
//
// Each is a register-based sonar ranger: writing a command to register 0 fires one ranging,
// register 0 reads back an identification value, and registers 2 and 3 hold the last range, high
// byte first.
#include <cstdio>

#include "botcore.h"
#include "botcore/platform/platform.h"

namespace {

constexpr int kAddressLeft = 0x70;   // 112
constexpr int kAddressRight = 0x71;  // 113

constexpr int kRegCommand = 0;    // write: command; read: identification value
constexpr int kRegRangeHigh = 2;  // last range, bits 15..8
constexpr int kRegRangeLow = 3;   // last range, bits 7..0

constexpr int kCmdRangeCm = 0x51;   // one ranging, result in centimetres
constexpr int kIdentification = 6;  // what register 0 of a working ranger reads

// The ranger is deaf to the bus until its echo window has closed. An echo from the far end of the
// accepted window (6 m there and back at 343 m/s) is back after 35 ms; 50 ms leaves margin.
constexpr unsigned kRangingUs = 50000;

// The ranger's trustworthy window in cm: nearer, its own ringing hides the echo; farther, the
// echo is lost. Anything outside it (0 among them: no echo at all) is no reading.
constexpr int kRawMin = 16;
constexpr int kRawMax = 600;
// Every reading is reported this much longer than the ranger's own figure; the distances the
// rest of the robot asks for (alignment targets, digit sizes) are measured the same way.
constexpr int kReadingOffsetCm = 10;

int fd_l = 0;
int fd_r = 0;

int open_ranger(int *handle, int address, const char *opened, const char *failed) {
    *handle = wiringPiI2CSetup(address);
    // A failed set-up leaves -1 as the handle; the probe through it fails and says so.
    if (wiringPiI2CReadReg8(*handle, kRegCommand) != kIdentification) {
        puts(failed);
        return -1;
    }
    puts(opened);
    return 0;
}

int range(int handle) {
    wiringPiI2CWriteReg8(handle, kRegCommand, kCmdRangeCm);
    platform_usleep(kRangingUs);
    const int low = wiringPiI2CReadReg8(handle, kRegRangeLow);
    const int high = wiringPiI2CReadReg8(handle, kRegRangeHigh);
    // A failed read is no byte of the range: with it the figure would be made up (a failed low
    // byte under a high byte of 1 would read as 511).
    if (low < 0 || high < 0) return -1;
    const int raw = (high & 0xFF) * 256 + (low & 0xFF);
    if (raw < kRawMin || raw > kRawMax) return -1;
    return raw + kReadingOffsetCm;
}

}  // namespace

int uss_open_l() {
    return open_ranger(&fd_l, kAddressLeft, "USS_L opened", "failed to open USS_L");
}

int uss_open_r() {
    return open_ranger(&fd_r, kAddressRight, "USS_R opened", "failed to open USS_R");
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

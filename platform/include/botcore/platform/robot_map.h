// The robot's wiring as data: what sits at which I2C address, the rangers' registers, which
// switch is on which pin, the serial line to the drive controller, and the camera properties the
// modules set. Private to the library, its programs and the simulator: it is not installed.
//
// Every module, tool and the simulator take these facts from here. The simulator's models of the
// devices themselves (the drive controller's firmware, a ranger's register file) do not: they are
// written from the devices' side on purpose, so that a fault on the robot's side shows against
// them (controller_model.h, sim_devices.h).
#ifndef BOTCORE_PLATFORM_ROBOT_MAP_H
#define BOTCORE_PLATFORM_ROBOT_MAP_H

#include "botcore/platform/platform.h"

namespace botcore::robot {

// ---- the I2C bus: 7-bit addresses -------------------------------------------------------------

constexpr int kLeftRangerAddress = 0x70;   // 112
constexpr int kRightRangerAddress = 0x71;  // 113
// The ESP32 listens as a device; it takes plain bytes (SMBus send-byte), one signal each.
constexpr int kEsp32Address = 0x08;  // 8

// ---- a ranger's registers, as the robot uses them ---------------------------------------------

namespace ranger {

// Written: a command. Read: the identification value (the ranger's software revision).
constexpr int kCommandRegister = 0;
// Read only: the last ranging's result, in the unit its command asked for; high byte first.
constexpr int kRangeHighRegister = 2;  // bits 15..8
constexpr int kRangeLowRegister = 3;   // bits 7..0
// Command: one ranging, the result in centimetres.
constexpr int kRangeInCm = 0x51;
// What register 0 of a working ranger reads.
constexpr int kIdentification = 6;

// The trustworthy window of a result, in cm: nearer, the ranger's own ringing hides the echo;
// farther, the echo is lost. Anything outside it (0 among them: no echo at all) is no reading.
constexpr int kValidMinCm = 16;
constexpr int kValidMaxCm = 600;
// Every reading is reported this much longer than the ranger's own figure; the distances the
// rest of the robot asks for (alignment targets, digit sizes) are measured the same way.
constexpr int kReadingOffsetCm = 10;

}  // namespace ranger

// ---- the switches: GPIO, Broadcom numbering ---------------------------------------------------

struct Switch {
    char name;
    int pin;  // BCM
    // One of SPI0's chip selects: the kernel holds the line while SPI is enabled.
    bool spi0;
};
constexpr Switch kSwitchF{'F', 4, false};
constexpr Switch kSwitchL{'L', 7, true};  // SPI0 CE1
constexpr Switch kSwitchR{'R', 8, true};  // SPI0 CE0
// In the order they are set up, read and reported.
constexpr Switch kSwitches[] = {kSwitchF, kSwitchL, kSwitchR};
// Labels of the GPIO chips that carry the header pins, whose line offsets are the BCM numbers:
// Pi 1 to 3 (and Pi 4 on older kernels), Pi 4 on newer kernels, Pi 5.
constexpr const char *kPinChipLabels[] = {"pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1"};

constexpr bool is_switch_pin(int pin) {
    return pin == kSwitchF.pin || pin == kSwitchL.pin || pin == kSwitchR.pin;
}

// Each switch closes its line to ground; with the pull-up an open switch reads 1, a closed one 0.
constexpr int kSwitchPull = PUD_UP;

// ---- the serial line to the drive controller --------------------------------------------------

// The board's USB serial device (BOTCORE_SERIAL_DEVICE names another: a clone on /dev/ttyUSB0, a
// pseudo-terminal in tests), 8N1 at the rate its firmware speaks.
constexpr const char *kControllerDevice = "/dev/ttyACM0";
constexpr int kControllerBaud = 115200;
// The command and query codes are CMD_* of botcore.h. The controller has its reply to a query on
// the line well within this time (a 7-byte frame at 115200 baud takes about 0.6 ms); a query
// reads only what is waiting once it is over.
constexpr unsigned kReplyWaitUs = 50000;
// The battery query's reply is in hundredths of a volt.
constexpr double kBatteryStepsPerVolt = 100.0;

// ---- the camera -------------------------------------------------------------------------------

// The capture property numbers platform_camera_set takes for the frame size (OpenCV's).
constexpr int kFrameWidthProperty = 3;
constexpr int kFrameHeightProperty = 4;

}  // namespace botcore::robot

#endif  // BOTCORE_PLATFORM_ROBOT_MAP_H

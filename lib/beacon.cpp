// One-byte signals to the ESP32, which listens as a device on the I2C bus.
//
// Each call sets up its own connection and closes it after the write, so that calls in any
// number leave no descriptor behind.
#include <cstdio>

#include "botcore.h"
#include "botcore/platform/platform.h"
#include "botcore/platform/robot_map.h"

int wir(int value) {
    const int handle = wiringPiI2CSetup(botcore::robot::kEsp32Address);
    if (handle < 0) {
        puts("I2C initialization failed");
        return 1;
    }
    // A plain byte with no register in front (SMBus send-byte): the low eight bits of the value.
    const int written = wiringPiI2CWrite(handle, value & 0xFF);
    platform_i2c_close(handle);
    if (written < 0) {
        puts("Failed to write data");
        return 1;
    }
    printf("Sent value: %d\n", value);
    return 0;
}

// I2C on i2c-dev: each handle is its own open of the bus device, bound to one 7-bit address, and
// every transfer is an SMBus transfer through libi2c.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

extern "C" {
#include <i2c/smbus.h>  // declares its functions without C linkage of its own
}

#include "botcore/platform/platform.h"
#include "linux_devices.h"

namespace botcore::linux_dev {
namespace {

// The header bus of every Raspberry Pi since the second board revision.
constexpr const char *kDefaultBus = "/dev/i2c-1";

bool is_byte(int value) {
    return value >= 0 && value <= 0xFF;
}

// libi2c gives a negative errno on failure; callers of this layer see -1 only.
int plain_result(int result) {
    return result < 0 ? -1 : result;
}

}  // namespace

int i2c_setup(int address) {
    if (address < 0 || address > 0x7F) return -1;
    const int fd = open(platform_i2c_bus(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    // Fails with ENOTTY on anything that is not an i2c-dev node, and with EBUSY where a kernel
    // driver owns the address.
    if (ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void i2c_close(int fd) {
    if (fd >= 0) close(fd);
}

int i2c_read_reg8(int fd, int reg) {
    if (fd < 0 || !is_byte(reg)) return -1;
    return plain_result(i2c_smbus_read_byte_data(fd, static_cast<__u8>(reg)));
}

int i2c_write_reg8(int fd, int reg, int value) {
    if (fd < 0 || !is_byte(reg)) return -1;
    // Only the low byte goes on the bus, as with a register of 8 bits.
    return plain_result(
        i2c_smbus_write_byte_data(fd, static_cast<__u8>(reg), static_cast<__u8>(value & 0xFF)));
}

int i2c_write(int fd, int value) {
    if (fd < 0) return -1;
    return plain_result(i2c_smbus_write_byte(fd, static_cast<__u8>(value & 0xFF)));
}

int i2c_read(int fd) {
    if (fd < 0) return -1;
    return plain_result(i2c_smbus_read_byte(fd));
}

}  // namespace botcore::linux_dev

const char *platform_i2c_bus() {
    // Another bus (a Pi with the sensors on bus 0, or an I2C adapter on USB) is named here.
    return platform_setting("BOTCORE_I2C_DEVICE", botcore::linux_dev::kDefaultBus);
}

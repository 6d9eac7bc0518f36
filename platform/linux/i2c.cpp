// I2C on i2c-dev: not written yet, every call fails as a bus without devices would.
#include "linux_devices.h"

namespace botcore::linux_dev {

int i2c_setup(int) { return -1; }
void i2c_close(int) {}
int i2c_read_reg8(int, int) { return -1; }
int i2c_write_reg8(int, int, int) { return -1; }
int i2c_write(int, int) { return -1; }

}  // namespace botcore::linux_dev

// GPIO on the character device: not written yet, the set-up fails as on a machine without a chip.
#include "linux_devices.h"

namespace botcore::linux_dev {

int gpio_setup() { return -1; }
void gpio_pin_mode(int, int) {}
void gpio_pull(int, int) {}
int gpio_read(int) { return -1; }

}  // namespace botcore::linux_dev

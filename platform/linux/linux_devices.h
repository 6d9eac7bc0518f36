// The Linux side of each device family, one file each; LinuxBackend ties them together.
#ifndef BOTCORE_LINUX_DEVICES_H
#define BOTCORE_LINUX_DEVICES_H

#include <cstdint>
#include <string>

namespace botcore::linux_dev {

// serial.cpp: a tty in raw 8N1, opened exclusively.
int serial_open(const char *device, int baud);
void serial_close(int fd);
int serial_available(int fd);
int serial_getchar(int fd);
void serial_putchar(int fd, uint8_t byte);
int serial_status(int fd, std::string *why);

// i2c.cpp: i2c-dev.
int i2c_setup(int address);
void i2c_close(int fd);
int i2c_read_reg8(int fd, int reg);
int i2c_write_reg8(int fd, int reg, int value);
int i2c_write(int fd, int value);
int i2c_read(int fd);

// gpio.cpp: the GPIO character device.
int gpio_setup();
void gpio_pin_mode(int pin, int mode);
void gpio_pull(int pin, int pud);
int gpio_read(int pin);
int gpio_pin_status(int pin, std::string *holder);

// time.cpp: the monotonic clock and sleeps that survive signals.
void sleep_us(uint64_t microseconds);
uint64_t now_us();

}  // namespace botcore::linux_dev

#endif  // BOTCORE_LINUX_DEVICES_H

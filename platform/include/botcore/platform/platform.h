// The calls the modules make to reach hardware and time. Private to the library and its
// programs: it is not installed, so its short names (INPUT, LOW, HIGH, pinMode, ...) never reach
// the global namespace of a program that uses botcore.h.
//
// Device calls keep the names and meaning of the usual Raspberry Pi wiring library: they return
// -1 on failure (never -errno). Behind them stands one backend, chosen on the first call: the
// Linux devices, the simulated robot when BOTCORE_SIM names a scenario, or a fake that a test
// installs (see botcore/backend.h).
#ifndef BOTCORE_PLATFORM_H
#define BOTCORE_PLATFORM_H

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Serial line

// Opens `device` raw 8N1 at `baud`. A descriptor, or -1.
int serialOpen(const char *device, int baud);
void serialClose(int fd);
int serialDataAvail(int fd);  // bytes waiting, or -1
// The next byte, 0 to 255; waits up to 10 s when none is waiting. -1 on time-out or error.
int serialGetchar(int fd);
void serialPutchar(int fd, unsigned char byte);  // errors are not reported
// 0 while the line is there, -1 once it has gone (unplugged); then `why` (size bytes, always
// terminated) says how.
int serialLineStatus(int fd, char *why, size_t size);

// ---------------------------------------------------------------------------------------------
// I2C (SMBus transfers on one bus)

int wiringPiI2CSetup(int address);                     // a handle for the 7-bit address, or -1
int wiringPiI2CReadReg8(int fd, int reg);              // 0 to 255, or -1
int wiringPiI2CWriteReg8(int fd, int reg, int value);  // 0, or -1
int wiringPiI2CWrite(int fd, int value);               // one byte without a register; 0, or -1
int wiringPiI2CRead(int fd);                           // one byte without a register, or -1
void platform_i2c_close(int fd);                       // releases a handle of wiringPiI2CSetup

// ---------------------------------------------------------------------------------------------
// GPIO, Broadcom numbering

constexpr int INPUT = 0;
constexpr int OUTPUT = 1;
constexpr int PUD_OFF = 0;
constexpr int PUD_DOWN = 1;
constexpr int PUD_UP = 2;
constexpr int LOW = 0;
constexpr int HIGH = 1;

// Whether the devices behind these calls are this machine's own (false on a simulated or a
// replayed robot).
bool platform_machine_devices();
// The i2c-dev node the machine's I2C calls use: BOTCORE_I2C_DEVICE, else the Pi's header bus.
const char *platform_i2c_bus();

int wiringPiSetupGpio();  // 0, or -1 when no GPIO chip could be had
void pinMode(int pin, int mode);
void pullUpDnControl(int pin, int pud);
int digitalRead(int pin);  // 0 low, 1 high (-1 for a pin that cannot be read)
// Whether the pin's line could be had by the last pinMode or pullUpDnControl: 0 yes (or not yet
// asked for), -1 no: another user holds it, -2 no: the chip has no such line. On -1 `holder`
// receives that user's name ("" when none is known), cut to fit `size` bytes with its NUL;
// `holder` may be nullptr.
int gpioPinStatus(int pin, char *holder, size_t size);

// ---------------------------------------------------------------------------------------------
// Time: the one clock of the process (virtual under simulation)

void platform_sleep(unsigned seconds);
void platform_usleep(unsigned microseconds);
uint64_t platform_now_us();  // monotonic microseconds since an arbitrary start

// ---------------------------------------------------------------------------------------------
// Settings: robots that differ, and tests, name other devices in the environment. Each
// BOTCORE_* variable is read in one place, beside the default it replaces.

// The value of the variable `name`, or `fallback` when it is unset or empty.
const char *platform_setting(const char *name, const char *fallback);

#endif  // BOTCORE_PLATFORM_H

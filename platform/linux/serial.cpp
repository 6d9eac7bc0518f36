// The drive controller's USB serial line on termios.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "linux_devices.h"

namespace botcore::linux_dev {
namespace {

speed_t speed_constant(int baud) {
    switch (baud) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        default:
            return B0;
    }
}

}  // namespace

int serial_open(const char *device, int baud) {
    const speed_t speed = speed_constant(baud);
    if (device == nullptr || speed == B0) return -1;

    // O_NONBLOCK so that a line without carrier cannot hang the open itself.
    const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    termios tio{};
    if (!isatty(fd) || ioctl(fd, TIOCEXCL) != 0 || tcgetattr(fd, &tio) != 0) {
        close(fd);
        return -1;
    }
    cfmakeraw(&tio);  // 8 data bits, no parity, no echo, no translation of any byte
    tio.c_cflag &= ~(CSTOPB | CRTSCTS);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // A read returns at once with what is waiting, or waits up to 10 s (VTIME is in tenths of a
    // second) for one byte: the usual meaning of serialGetchar.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 100;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0 ||
        tcsetattr(fd, TCSANOW, &tio) != 0) {
        close(fd);
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void serial_close(int fd) {
    if (fd >= 0) close(fd);
}

int serial_available(int fd) {
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0) return -1;
    return waiting;
}

int serial_getchar(int fd) {
    unsigned char byte = 0;
    ssize_t got;
    do {
        got = read(fd, &byte, 1);
    } while (got < 0 && errno == EINTR);
    return got == 1 ? byte : -1;
}

void serial_putchar(int fd, uint8_t byte) {
    ssize_t put;
    do {
        put = write(fd, &byte, 1);
    } while (put < 0 && errno == EINTR);
}

}  // namespace botcore::linux_dev

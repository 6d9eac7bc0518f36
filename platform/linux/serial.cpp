// The drive controller's USB serial line on termios.
//
// The descriptor stays non-blocking for good: every wait on the line (a byte to read, room to
// write) is a poll with a bound, so no call can hang on a board that stopped talking or draining.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "linux_devices.h"

namespace botcore::linux_dev {
namespace {

// serialGetchar's usual wait for one byte.
constexpr int kReadWaitMs = 10000;

// How long one byte may wait for room on the line before it is dropped. A healthy board takes a
// byte in well under a millisecond (87 us on the wire at 115200 baud, and the USB endpoint
// drains faster), and the kernel buffers some kilobytes in front of it, so a write waits only
// once that buffer is full: the board has stopped draining. 100 ms is far beyond any healthy
// pause, yet a whole frame that cannot go out costs under a second, so the callers' own limits
// (the alignment's 10 s of silence) still fire.
constexpr int kWriteWaitMs = 100;

// The first failure of each line that says the line itself has gone, by descriptor: an adapter
// unplugged makes writes fail with EIO, its ioctls too, and reads see a hang-up (0 bytes). A
// descriptor in that state stays so: a device plugged in again is a new device, opened anew.
std::map<int, std::string> lost_lines;

void note_lost(int fd, const std::string &why) {
    lost_lines.emplace(fd, why);  // the first reason stays
}

bool line_gone_errno(int error) {
    return error == EIO || error == ENXIO || error == ENODEV || error == EPIPE;
}

// Waits up to `timeout_ms` for `events` on `fd`; a signal does not cut the wait short.
bool wait_for(int fd, short events, int timeout_ms) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int left = timeout_ms;;) {
        pollfd wanted{fd, events, 0};
        const int ready = poll(&wanted, 1, left);
        if (ready > 0) return (wanted.revents & (events | POLLERR | POLLHUP)) != 0;
        if (ready == 0 || errno != EINTR) return false;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long spent_ms =
            (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        if (spent_ms >= timeout_ms) return false;
        left = static_cast<int>(timeout_ms - spent_ms);
    }
}

// One program at a time talks to the board: two would interleave their frames. The lock is a
// POSIX record lock, which belongs to the process: a second open by the same program succeeds
// (opening again is allowed), another program is refused, and the kernel drops the lock when the
// program ends, however it ends. It also goes when the program closes any descriptor of the
// line, which is when the program is done with it. Unlike the terminal's exclusive mode it
// binds root as well, and it leaves nothing behind on the terminal for the next program.
bool lock_line(int fd, const char *device) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;  // start 0, length 0: the whole device
    if (fcntl(fd, F_SETLK, &whole) == 0) return true;
    struct flock holder {};
    holder.l_type = F_WRLCK;
    holder.l_whence = SEEK_SET;
    if ((errno == EACCES || errno == EAGAIN) && fcntl(fd, F_GETLK, &holder) == 0 &&
        holder.l_type != F_UNLCK)
        std::fprintf(stderr, "botcore: %s is in use by process %ld\n", device,
                     static_cast<long>(holder.l_pid));
    return false;
}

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
    // Locked before anything is set, so a line in use keeps its settings.
    if (!isatty(fd) || !lock_line(fd, device) || tcgetattr(fd, &tio) != 0) {
        close(fd);
        return -1;
    }
    cfmakeraw(&tio);  // 8 data bits, no parity, no echo, no translation of any byte
    tio.c_cflag &= ~(CSTOPB | CRTSCTS);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // A read returns at once with what is waiting; the waiting is done by poll.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0 ||
        tcsetattr(fd, TCSANOW, &tio) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void serial_close(int fd) {
    if (fd >= 0) close(fd);
    lost_lines.erase(fd);
}

int serial_available(int fd) {
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0) {
        if (line_gone_errno(errno)) note_lost(fd, std::strerror(errno));
        return -1;
    }
    return waiting;
}

// One byte, waiting up to 10 s for it: the usual meaning of serialGetchar.
int serial_getchar(int fd) {
    unsigned char byte = 0;
    for (bool waited = false;;) {
        const ssize_t got = read(fd, &byte, 1);
        if (got == 1) return byte;
        if (got < 0 && errno == EINTR) continue;
        // Non-blocking, a line without data says EAGAIN; 0 bytes is the hang-up of a line gone.
        if (got == 0) note_lost(fd, "the line hung up");
        if (got < 0 && line_gone_errno(errno)) note_lost(fd, std::strerror(errno));
        if (waited || (got < 0 && errno != EAGAIN) || !wait_for(fd, POLLIN, kReadWaitMs)) return -1;
        waited = true;
    }
}

// The byte goes out, or is dropped when the line has had no room for it within kWriteWaitMs.
void serial_putchar(int fd, uint8_t byte) {
    for (bool waited = false;;) {
        const ssize_t put = write(fd, &byte, 1);
        if (put == 1) return;
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && line_gone_errno(errno)) note_lost(fd, std::strerror(errno));
        if (waited || (put < 0 && errno != EAGAIN) || !wait_for(fd, POLLOUT, kWriteWaitMs)) return;
        waited = true;
    }
}

int serial_status(int fd, std::string *why) {
    why->clear();
    if (fd < 0) return 0;  // no line was opened: none can be lost
    const auto lost = lost_lines.find(fd);
    if (lost != lost_lines.end()) {
        *why = lost->second;
        return -1;
    }
    // A hang-up shows in poll before any read or write has failed.
    pollfd line{fd, 0, 0};
    if (poll(&line, 1, 0) == 1 && (line.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        note_lost(fd,
                  (line.revents & POLLNVAL) != 0 ? "not an open descriptor" : "the line hung up");
        *why = lost_lines[fd];
        return -1;
    }
    return 0;
}

}  // namespace botcore::linux_dev

// The record of a run: one JSON line per platform call, in call order, after one header line.
//
//   {"record":"botcore","format":1,"botcore":"0.1.0","program":"alignread","args":[],
//    "time":"2026-12-22T15:42:01Z","settings":{"BOTCORE_SIM":"default.json"}}
//   {"t":0,"call":"serialOpen","device":"/dev/ttyACM0","baud":115200,"result":3}
//   {"t":2000112,"call":"serialPutchar","fd":3,"byte":128}
//   {"t":3670000,"call":"platform_camera_read","handle":0,"result":1,"frame":"0001.png"}
//   ...
//   {"t":9120007,"signal":2}            the run was ended by a signal here
//   {"t":9120007,"end":true}            the program ended by itself
//   {"t":9120007,"unwritten":"No space left on device"}
//                                       the record could not be written on from here (the calls
//                                       from `t` on are lost); nothing follows it
//
// A string that is not UTF-8 (a serial device named in another encoding) is written with each of
// its bytes from 0x80 up as \u0080 to \u00ff, and the line says so with "latin1":true: the
// string's characters are then its bytes, and the replay gets the very bytes back.
//
// Each frame a camera delivered is stored losslessly as a PNG file in the folder beside the record
// named after it with ".frames" added (run.record.frames/0001.png), and named in its line.
// `t` is the clock of the backend recorded (microseconds since its first reading: wall time on
// the robot, virtual time in the simulator). Calls are named as the modules call them. The
// fields of each call are listed in kCalls, so that the recorder, the replay and the record
// reader agree on them.
#ifndef BOTCORE_RECORD_FORMAT_H
#define BOTCORE_RECORD_FORMAT_H

#include <signal.h>

#include <cstddef>
#include <cstring>

#include "botcore/platform/utf8.h"

namespace botcore::record {

// The signals whose default action ends a program (all but SIGKILL, which cannot be caught),
// besides the real-time ones: the recorder writes a line for each that ends a run, and a replay
// raises no other (a stop signal would stop the replaying program for good).
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,
                                  SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE,
                                  SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM,
                                  SIGPROF, SIGIO,   SIGPWR,    SIGSYS};

inline bool ends_a_program(int signal_number) {
    for (const int s : kEndingSignals) {
        if (s == signal_number) return true;
    }
    return signal_number >= SIGRTMIN && signal_number <= SIGRTMAX;
}

// Raised when the meaning of a line changes; a replay refuses records of another format.
constexpr int kFormat = 1;

enum class Call {
    serial_open,
    serial_close,
    serial_available,
    serial_getchar,
    serial_putchar,
    serial_status,
    i2c_setup,
    i2c_close,
    i2c_read,
    i2c_read_reg8,
    i2c_write_reg8,
    i2c_write,
    gpio_setup,
    gpio_pin_mode,
    gpio_pull,
    gpio_read,
    gpio_pin_status,
    sleep,
    clock,
    camera_open,
    camera_set,
    camera_read,
    camera_close,
    window_show,
    window_wait_key,
    count
};

// How an integer argument reads best in a message.
enum class Shown { decimal, hex, hidden };

struct Argument {
    const char *key = nullptr;
    Shown shown = Shown::decimal;
};

struct CallFormat {
    const char *name;
    // The string argument (the serial device, a window's title), written before the integer
    // ones; or nullptr.
    const char *text_key;
    Argument args[3];
    bool has_result;
    // The floating-point argument (a camera property's value), written after the integer ones;
    // or nullptr.
    const char *real_key = nullptr;
    // A frame delivered is stored beside the record, and the line names its file.
    bool has_frame = false;
    // Whether a replay holds the program's string argument against the record's. The serial
    // device is not: it is the machine's setting (BOTCORE_SERIAL_DEVICE), not the program's.
    bool text_compared = true;
    // A string the call gives back besides its result (who holds a GPIO line), written after
    // it; or nullptr. A call has this or a string argument, never both.
    const char *result_text_key = nullptr;
};

// The descriptor of the serial line is hidden in messages: there is one line, and its number
// says nothing to the reader. It is compared all the same.
constexpr CallFormat kCalls[] = {
    {"serialOpen", "device", {{"baud"}}, true, nullptr, false, false},
    {"serialClose", nullptr, {{"fd", Shown::hidden}}, false},
    {"serialDataAvail", nullptr, {{"fd", Shown::hidden}}, true},
    {"serialGetchar", nullptr, {{"fd", Shown::hidden}}, true},
    {"serialPutchar", nullptr, {{"fd", Shown::hidden}, {"byte", Shown::hex}}, false},
    {"serialLineStatus", nullptr, {{"fd", Shown::hidden}}, true, nullptr, false, true, "why"},
    {"wiringPiI2CSetup", nullptr, {{"address"}}, true},
    {"platform_i2c_close", nullptr, {{"fd"}}, false},
    {"wiringPiI2CRead", nullptr, {{"fd"}}, true},
    {"wiringPiI2CReadReg8", nullptr, {{"fd"}, {"reg", Shown::hex}}, true},
    {"wiringPiI2CWriteReg8", nullptr, {{"fd"}, {"reg", Shown::hex}, {"value", Shown::hex}}, true},
    {"wiringPiI2CWrite", nullptr, {{"fd"}, {"value", Shown::hex}}, true},
    {"wiringPiSetupGpio", nullptr, {}, true},
    {"pinMode", nullptr, {{"pin"}, {"mode"}}, false},
    {"pullUpDnControl", nullptr, {{"pin"}, {"pud"}}, false},
    {"digitalRead", nullptr, {{"pin"}}, true},
    {"gpioPinStatus", nullptr, {{"pin"}}, true, nullptr, false, true, "holder"},
    {"platform_usleep", nullptr, {{"us"}}, false},
    {"platform_now_us", nullptr, {}, true},
    {"platform_camera_open", nullptr, {{"index"}}, true},
    {"platform_camera_set", nullptr, {{"handle"}, {"property"}}, false, "value"},
    {"platform_camera_read", nullptr, {{"handle"}}, true, nullptr, true},
    {"platform_camera_close", nullptr, {{"handle"}}, false},
    {"platform_show", "title", {}, false},
    {"platform_wait_key", nullptr, {{"delay_ms"}}, true},
};
static_assert(sizeof kCalls / sizeof kCalls[0] == static_cast<size_t>(Call::count));

constexpr const CallFormat &format_of(Call call) {
    return kCalls[static_cast<size_t>(call)];
}

// The name of frame `number` (from 1) in the folder beside the record: 0001.png. Allocates
// nothing, so that a signal handler may call it; `out` has room for 24 characters.
inline void frame_file_name(long long number, char *out) {
    char digits[21];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0 && n < 20);
    while (n < 4) digits[n++] = '0';
    while (n > 0) *out++ = digits[--n];
    std::memcpy(out, ".png", 5);
}

inline bool is_utf8(const char *text, size_t size) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < size;) {
        const size_t n = utf8_sequence(p + i, size - i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

inline int argument_count(Call call) {
    int n = 0;
    while (n < 3 && format_of(call).args[n].key != nullptr) ++n;
    return n;
}

// The call of that name; Call::count when there is none.
inline Call call_named(const char *name) {
    for (size_t i = 0; i < static_cast<size_t>(Call::count); ++i) {
        if (std::strcmp(kCalls[i].name, name) == 0) return static_cast<Call>(i);
    }
    return Call::count;
}

}  // namespace botcore::record

#endif  // BOTCORE_RECORD_FORMAT_H

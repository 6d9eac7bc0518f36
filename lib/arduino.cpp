// The serial line to the drive controller and its 7-byte frames.
//
// A frame carries three 16-bit words as 48 bits cut into pieces of 7, 7, 7, 7, 7, 7 and 6 bits,
// one piece per byte in bits 6..0 (the last in bits 6..1). Only byte 0 has bit 7 set, so a
// receiver finds the start of a frame in a byte stream without any other framing.
#include <cstdio>

#include "botcore.h"
#include "botcore/lib/arduino_line.h"
#include "botcore/lib/frame_reader.h"
#include "botcore/platform/platform.h"
#include "botcore/platform/robot_map.h"

namespace {

using botcore::FrameReader;

int fd = -1;

// The frame being assembled. A frame is only handed out whole, so its bytes wait here for the
// rest of it.
FrameReader reader;

// The line has gone: said once, and nothing more is sent or read on it.
bool lost = false;

// Asks whether the open line is still there, after a write or a failed count.
void check_line() {
    if (lost || fd < 0) return;
    char why[128];
    if (serialLineStatus(fd, why, sizeof why) == 0) return;
    lost = true;
    // Standard error: what the programs print on standard output stays as it is.
    fprintf(stderr, "Arduino line lost: %s: %s\n", arduino_device(), why);
}

void drain_line() {
    reader.clear();
    if (lost) return;
    int waiting = 0;
    while ((waiting = serialDataAvail(fd)) > 0) serialGetchar(fd);
    if (waiting < 0) check_line();
}

}  // namespace

bool botcore::arduino_line_lost() {
    return lost;
}

const char *arduino_device() {
    return platform_setting("BOTCORE_SERIAL_DEVICE", botcore::robot::kControllerDevice);
}

int arduino_open() {
    fd = serialOpen(arduino_device(), botcore::robot::kControllerBaud);
    lost = false;
    if (fd < 0) {
        puts("failed to open Arduino");
        return -1;
    }
    drain_line();
    puts("Arduino opened");
    return 0;
}

void arduino_close() {
    serialClose(fd);
    // The number would otherwise name whatever file the process opens next.
    fd = -1;
    lost = false;
    reader.clear();
    puts("Arduino closed");
}

void arduino_clear() {
    drain_line();
}

int arduino_read(serial_data_t *frame) {
    // The start is hunted byte by byte (FrameReader). Bytes are only taken while enough are
    // waiting to finish the frame, so the call never blocks.
    if (lost) return -1;
    for (;;) {
        const int waiting = serialDataAvail(fd);
        if (waiting < 0) check_line();
        if (waiting < reader.needed()) return -1;
        const int byte = serialGetchar(fd);
        if (byte < 0) return -1;
        if (reader.add(static_cast<uint8_t>(byte), frame)) return 0;
    }
}

void arduino_write(serial_data_t frame) {
    if (lost) return;
    for (uint8_t byte : frame.data) serialPutchar(fd, byte);
    // A write that fails says nothing of itself: the line is asked once a frame.
    check_line();
}

middle_data_t arduino_encode2(command_data_t words) {
    middle_data_t payload{};
    for (int i = 0; i < 3; ++i) {
        const auto word = static_cast<uint16_t>(words.word[i]);
        payload.data[2 * i] = static_cast<uint8_t>(word >> 8);
        payload.data[2 * i + 1] = static_cast<uint8_t>(word & 0xFF);
    }
    return payload;
}

serial_data_t arduino_encode1(middle_data_t payload) {
    const uint8_t *m = payload.data;
    serial_data_t frame{};
    frame.data[0] = static_cast<uint8_t>(FrameReader::kStartMark | (m[0] >> 1));
    frame.data[1] = static_cast<uint8_t>(((m[0] & 0x01) << 6) | (m[1] >> 2));
    frame.data[2] = static_cast<uint8_t>(((m[1] & 0x03) << 5) | (m[2] >> 3));
    frame.data[3] = static_cast<uint8_t>(((m[2] & 0x07) << 4) | (m[3] >> 4));
    frame.data[4] = static_cast<uint8_t>(((m[3] & 0x0F) << 3) | (m[4] >> 5));
    frame.data[5] = static_cast<uint8_t>(((m[4] & 0x1F) << 2) | (m[5] >> 6));
    frame.data[6] = static_cast<uint8_t>((m[5] & 0x3F) << 1);
    return frame;
}

middle_data_t arduino_decode1(serial_data_t frame) {
    // Bit 7 of every byte and bit 0 of byte 6 carry nothing and are shifted out or masked off.
    const uint8_t *f = frame.data;
    middle_data_t payload{};
    payload.data[0] = static_cast<uint8_t>((f[0] << 1) | ((f[1] >> 6) & 0x01));
    payload.data[1] = static_cast<uint8_t>((f[1] << 2) | ((f[2] >> 5) & 0x03));
    payload.data[2] = static_cast<uint8_t>((f[2] << 3) | ((f[3] >> 4) & 0x07));
    payload.data[3] = static_cast<uint8_t>((f[3] << 4) | ((f[4] >> 3) & 0x0F));
    payload.data[4] = static_cast<uint8_t>((f[4] << 5) | ((f[5] >> 2) & 0x1F));
    payload.data[5] = static_cast<uint8_t>((f[5] << 6) | ((f[6] >> 1) & 0x3F));
    return payload;
}

command_data_t arduino_decode2(middle_data_t payload) {
    command_data_t words{};
    for (int i = 0; i < 3; ++i) {
        const auto word =
            static_cast<uint16_t>((payload.data[2 * i] << 8) | payload.data[2 * i + 1]);
        words.word[i] = static_cast<int16_t>(word);
    }
    return words;
}

void arduino_send(command_data_t words) {
    arduino_write(arduino_encode1(arduino_encode2(words)));
}

int arduino_receive(command_data_t *words) {
    serial_data_t frame;
    if (arduino_read(&frame) != 0) return -1;
    *words = arduino_decode2(arduino_decode1(frame));
    return 0;
}

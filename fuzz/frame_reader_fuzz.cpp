// The frame reader (arduino_read, arduino_receive) over arbitrary byte streams that arrive in
// arbitrary chunks between the calls, through the fake backend.
//
// Input: the three words of a closing frame (6 bytes, high byte first), then a script, one step
// per byte: the low two bits choose the step, the other six a length.
//   0  length + 1 bytes arrive on the line (taken from the input that follows)
//   1  arduino_read            2  arduino_receive            3  arduino_clear
// After the script the closing frame arrives in two chunks (cut where the first script byte
// says), with a receive between them, and is then received until nothing is left: the last
// reply read must be the closing frame's.
//
// Properties:
//   - no byte is taken off the line while none is waiting (on the robot that read would block);
//   - -1 leaves the caller's record exactly as it was, and comes only when no whole frame (a
//     start byte and six bytes without the start mark) is waiting;
//   - a frame handed out is the last seven bytes taken off the line, with the start mark in
//     byte 0 only, and a reply holds that frame's words;
//   - the closing frame, whatever came before it, is the last one read, with its words, and
//     leaves nothing waiting.
#include <cstring>
#include <deque>
#include <string>

#include "botcore.h"
#include "botcore/platform/fake_backend.h"
#include "fuzz_support.h"

namespace {

constexpr int kFrameSize = 7;

// The fake serial line, watched: which bytes were taken, and whether one was taken from an empty
// line.
class WatchedLine : public botcore::FakeBackend {
  public:
    int serial_getchar(int fd) override {
        if (serial_input.empty()) read_while_empty = true;
        const int byte = FakeBackend::serial_getchar(fd);
        if (byte >= 0) {
            last_taken[taken % kFrameSize] = static_cast<uint8_t>(byte);
            ++taken;
        }
        return byte;
    }

    // The last seven bytes taken, oldest first.
    serial_data_t last_seven() const {
        serial_data_t frame{};
        for (int i = 0; i < kFrameSize; ++i)
            frame.data[i] = last_taken[(taken + static_cast<size_t>(i)) % kFrameSize];
        return frame;
    }

    bool whole_frame_waiting() const {
        int run = 0;  // bytes of a frame begun, start byte included
        for (uint8_t byte : serial_input) {
            if (byte & 0x80) {
                run = 1;
            } else if (run > 0 && ++run == kFrameSize) {
                return true;
            }
        }
        return false;
    }

    void restart() {
        serial_input.clear();
        // The fake counts its calls in ints, which a long run would otherwise overflow.
        serial_open_calls = serial_available_calls = serial_getchar_calls = 0;
        read_while_empty = false;
        taken = 0;
    }

    bool read_while_empty = false;
    size_t taken = 0;

  private:
    uint8_t last_taken[kFrameSize] = {};
};

std::string hex(const uint8_t *bytes, int count) {
    std::string text;
    char two[4];
    for (int i = 0; i < count; ++i) {
        snprintf(two, sizeof two, "%02X ", bytes[i]);
        text += two;
    }
    return text;
}

void check_frame(const WatchedLine &line, const serial_data_t &frame) {
    const serial_data_t taken = line.last_seven();
    FUZZ_CHECK(line.taken >= kFrameSize && std::memcmp(frame.data, taken.data, kFrameSize) == 0,
               "frame " + hex(frame.data, kFrameSize) + "is not the last seven bytes taken, " +
                   hex(taken.data, kFrameSize));
    FUZZ_CHECK(frame.data[0] & 0x80, "frame without a start mark in byte 0");
    for (int i = 1; i < kFrameSize; ++i)
        FUZZ_CHECK(!(frame.data[i] & 0x80), "start mark inside a frame: " + hex(frame.data, 7));
}

void check_nothing_missed(const WatchedLine &line) {
    FUZZ_CHECK(!line.whole_frame_waiting(), "-1 with a whole frame waiting");
}

void step_read(const WatchedLine &line) {
    serial_data_t frame;
    std::memset(frame.data, 0xA5, sizeof frame.data);
    const int result = arduino_read(&frame);
    FUZZ_CHECK(result == 0 || result == -1, "arduino_read gave " + std::to_string(result));
    if (result == 0) {
        check_frame(line, frame);
        return;
    }
    for (uint8_t byte : frame.data) FUZZ_CHECK(byte == 0xA5, "arduino_read wrote on -1");
    check_nothing_missed(line);
}

// The reply's result; `words` gets what was read, or keeps what it held.
int step_receive(const WatchedLine &line, command_data_t *words) {
    const command_data_t before = *words;
    const int result = arduino_receive(words);
    FUZZ_CHECK(result == 0 || result == -1, "arduino_receive gave " + std::to_string(result));
    if (result == 0) {
        serial_data_t taken = line.last_seven();
        check_frame(line, taken);
        const command_data_t expected = arduino_decode2(arduino_decode1(taken));
        FUZZ_CHECK(std::memcmp(words, &expected, sizeof expected) == 0,
                   "reply words are not those of the frame " + hex(taken.data, kFrameSize));
        return 0;
    }
    FUZZ_CHECK(std::memcmp(words, &before, sizeof before) == 0, "arduino_receive wrote on -1");
    check_nothing_missed(line);
    return -1;
}

void arrive(WatchedLine &line, const serial_data_t &frame, int from, int to) {
    for (int i = from; i < to; ++i) line.serial_input.push_back(frame.data[i]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Bytes in(data, size);
    command_data_t closing;
    for (int16_t &word : closing.word) word = static_cast<int16_t>(in.u16());
    const int cut = size > 6 ? data[6] % (kFrameSize + 1) : 3;

    // One fake line for the whole run, emptied and reopened for each input: building a fresh
    // fake each time would cost more than the reading it serves.
    static WatchedLine line;
    line.restart();
    botcore::ScopedBackend use(line);
    FUZZ_CHECK(arduino_open() == 0, "the fake line did not open");

    // The caller's record, kept across the steps as a caller keeps it: a reply overwrites it, and
    // a -1 must leave whatever the last reply (or this start value) put there.
    command_data_t words{{0x1234, 0x5678, -0x1234}};
    while (!in.empty()) {
        const uint8_t step = in.byte();
        switch (step & 3) {
            case 0:
                for (int n = (step >> 2) + 1; n > 0 && !in.empty(); --n)
                    line.serial_input.push_back(in.byte());
                break;
            case 1:
                step_read(line);
                break;
            case 2:
                step_receive(line, &words);
                break;
            case 3:
                arduino_clear();
                FUZZ_CHECK(line.serial_input.empty(), "arduino_clear left bytes waiting");
                break;
        }
        FUZZ_CHECK(!line.read_while_empty, "a byte was taken while none was waiting");
    }

    const serial_data_t frame = arduino_encode1(arduino_encode2(closing));
    arrive(line, frame, 0, cut);
    int received = step_receive(line, &words) == 0 ? 1 : 0;
    arrive(line, frame, cut, kFrameSize);
    while (step_receive(line, &words) == 0) ++received;
    FUZZ_CHECK(received > 0, "the closing frame was not read");
    FUZZ_CHECK(std::memcmp(&words, &closing, sizeof closing) == 0,
               "the closing frame came back with other words");
    FUZZ_CHECK(line.serial_input.empty(), "bytes left waiting after the closing frame");
    FUZZ_CHECK(!line.read_while_empty, "a byte was taken while none was waiting");
    return 0;
}

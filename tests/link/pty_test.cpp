// The Linux serial backend on a real pseudo-terminal, and the air and vacuum programs run against
// the controller emulator.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "botcore.h"
#include "botcore/platform/platform.h"
#include "linux_backend.h"
#include "process.h"

namespace {

using testing_support::ControllerEmulator;
using testing_support::lines_of;
using testing_support::ProcessOptions;
using testing_support::program_path;
using testing_support::run_process;

// A pseudo-terminal whose slave side the backend opens by name; the test plays the board on the
// master side.
class Pty : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        path_ = ttyname(slave_);
        // The slave stays open here as well, as the emulator keeps it: a setting left behind on
        // the terminal by one open would then reach the next.
    }
    void TearDown() override {
        close(slave_);
        close(master_);
    }
    // The terminal hands the bytes on to the slave side's queue in the background, later on a
    // loaded machine: wait until they are all there, counted on the slave that the test keeps
    // (the backend reads the same queue).
    void board_sends(std::initializer_list<uint8_t> bytes) {
        std::vector<uint8_t> data(bytes);
        int before = 0, waiting = 0;
        ASSERT_EQ(ioctl(slave_, FIONREAD, &before), 0);
        ASSERT_EQ(write(master_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        tcdrain(master_);
        const int wanted = before + static_cast<int>(data.size());
        for (int tries = 0; tries < 1000; ++tries) {
            ASSERT_EQ(ioctl(slave_, FIONREAD, &waiting), 0);
            if (waiting >= wanted) break;
            usleep(10000);
        }
        ASSERT_GE(waiting, wanted) << "the bytes did not reach the slave side in 10 s";
    }
    int master_ = -1, slave_ = -1;
    std::string path_;
};

TEST_F(Pty, OpensRawAndCountsWaitingBytes) {
    const int fd = serialOpen(path_.c_str(), 115200);
    ASSERT_GE(fd, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));

    EXPECT_EQ(serialDataAvail(fd), 0);
    // Bytes a cooked terminal would change or swallow arrive as they are, in pieces.
    board_sends({0x80, 0x0D, 0x03});
    EXPECT_EQ(serialDataAvail(fd), 3);
    board_sends({0x11, 0x13, 0x7F, 0x0A});
    EXPECT_EQ(serialDataAvail(fd), 7);
    std::vector<int> got;
    for (int i = 0; i < 7; ++i) got.push_back(serialGetchar(fd));
    EXPECT_EQ(got, (std::vector<int>{0x80, 0x0D, 0x03, 0x11, 0x13, 0x7F, 0x0A}));
    EXPECT_EQ(serialDataAvail(fd), 0);

    serialPutchar(fd, 0x80);
    serialPutchar(fd, 0x0A);
    // Each byte is a write of its own, so they may reach the master side one at a time.
    uint8_t out[2] = {};
    size_t got_out = 0;
    for (int tries = 0; got_out < 2 && tries < 100; ++tries) {
        pollfd wanted{master_, POLLIN, 0};
        if (poll(&wanted, 1, 20) == 1) {
            const ssize_t n = read(master_, out + got_out, 2 - got_out);
            if (n > 0) got_out += static_cast<size_t>(n);
        }
    }
    ASSERT_EQ(got_out, 2u);
    EXPECT_EQ(out[0], 0x80);
    EXPECT_EQ(out[1], 0x0A);
    serialClose(fd);
    // Closed: the line can be had again.
    const int again = serialOpen(path_.c_str(), 115200);
    EXPECT_GE(again, 0);
    serialClose(again);
}

TEST_F(Pty, WriteToALineThatIsNotDrainedGivesUpAndDropsTheByte) {
    // Nobody reads the master side: once the kernel's buffer is full a write cannot go anywhere.
    // Bounded in a child, since a blocking write would never return.
    enum { kOk, kOpenFailed, kNeverFull, kSlowWrite, kWrongBytes, kNoneDropped, kStuckAfter };
    const int result = testing_support::in_child_process(
        [&] {
            const int fd = serialOpen(path_.c_str(), 115200);
            if (fd < 0) return static_cast<int>(kOpenFailed);
            using Clock = std::chrono::steady_clock;
            auto put = [&](size_t i) {
                const auto start = Clock::now();
                serialPutchar(fd, static_cast<unsigned char>(i % 128));
                return std::chrono::duration<double>(Clock::now() - start).count();
            };
            // Until one byte has waited (nearly) the whole deadline: the buffer is full.
            size_t sent = 0;
            while (put(sent) < 0.09) {
                if (++sent > (size_t{1} << 22)) return static_cast<int>(kNeverFull);
            }
            constexpr size_t kMore = 10;
            for (size_t i = 1; i <= kMore; ++i) {
                if (put(sent + i) > 1.0) return static_cast<int>(kSlowWrite);
            }
            // What reached the board is every byte up to the full buffer, in order; of the later
            // ones, some are gone. (The kernel may still free some room while the buffer fills,
            // so which ones is not fixed.)
            fcntl(master_, F_SETFL, O_NONBLOCK);
            std::vector<uint8_t> got;
            for (uint8_t chunk[4096];;) {
                const ssize_t n = read(master_, chunk, sizeof chunk);
                if (n > 0) {
                    got.insert(got.end(), chunk, chunk + n);
                } else {
                    pollfd wanted{master_, POLLIN, 0};
                    if (poll(&wanted, 1, 200) <= 0) break;
                }
            }
            if (got.size() < sent) return static_cast<int>(kWrongBytes);
            for (size_t i = 0; i < sent; ++i) {
                if (got[i] != i % 128) return static_cast<int>(kWrongBytes);
            }
            if (got.size() >= sent + 1 + kMore) return static_cast<int>(kNoneDropped);
            // Drained again, the line takes the next byte at once.
            serialPutchar(fd, 0x55);
            pollfd wanted{master_, POLLIN, 0};
            uint8_t next = 0;
            if (poll(&wanted, 1, 2000) != 1 || read(master_, &next, 1) != 1 || next != 0x55)
                return static_cast<int>(kStuckAfter);
            return static_cast<int>(kOk);
        },
        20);
    EXPECT_NE(result, -2) << "a write blocked on the full line";
    EXPECT_EQ(result, kOk) << "the step that failed, counted in the enum above";
}

// The line belongs to the program that opened it: the same program may open it again, another
// is refused while it is held, and it is free once the holder closed it or ended. Run as an
// ordinary user, since root passes through a terminal's exclusive flag.
TEST(SerialLock, HeldByTheOpeningProgramAlone) {
    enum {
        kOk,
        kNoPty,
        kFirstOpenFailed,
        kReopenFailed,
        kOtherProgramGotIt,
        kNotFreeAfterClose,
        kNotFreeAfterEnd,
        kNotFreeForNextProgram,
    };
    const int result = testing_support::in_child_process(
        [] {
            unsetenv("BOTCORE_SERIAL_DEVICE");
            int master = -1, slave = -1;
            // The slave stays open all along, as the emulator keeps it.
            if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return int{kNoPty};
            const std::string path = ttyname(slave);
            auto other_program_opens = [&](bool then_close) {
                return testing_support::in_child_process(
                           [&] {
                               const int fd = serialOpen(path.c_str(), 115200);
                               if (fd >= 0 && then_close) serialClose(fd);
                               return fd >= 0 ? 0 : 1;  // ends holding it when not closed
                           },
                           10) == 0;
            };
            const int first = serialOpen(path.c_str(), 115200);
            if (first < 0) return int{kFirstOpenFailed};
            const int second = serialOpen(path.c_str(), 115200);
            if (second < 0) return int{kReopenFailed};
            if (other_program_opens(true)) return int{kOtherProgramGotIt};
            serialClose(second);
            serialClose(first);
            if (!other_program_opens(false)) return int{kNotFreeAfterClose};
            // That program ended holding the line without closing it.
            const int again = serialOpen(path.c_str(), 115200);
            if (again < 0) return int{kNotFreeAfterEnd};
            serialClose(again);
            if (!other_program_opens(true)) return int{kNotFreeForNextProgram};
            return int{kOk};
        },
        60, true);
    EXPECT_EQ(result, kOk) << "the step that failed, counted in the enum above";
}

TEST_F(Pty, FrameArrivingInPiecesIsReadOnceWhole) {
    setenv("BOTCORE_SERIAL_DEVICE", path_.c_str(), 1);
    testing::internal::CaptureStdout();
    const int opened = arduino_open();
    arduino_close();
    ASSERT_EQ(arduino_open(), 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Arduino opened\nArduino closed\nArduino opened\n");
    ASSERT_EQ(opened, 0);
    command_data_t reply{{1, 1, 1}};
    board_sends({0x80, 0x00, 0x40});
    EXPECT_EQ(arduino_receive(&reply), -1);
    board_sends({0x00, 0x78, 0x00});
    EXPECT_EQ(arduino_receive(&reply), -1);
    EXPECT_EQ(reply.word[0], 1);
    board_sends({0x28});
    EXPECT_EQ(arduino_receive(&reply), 0);
    EXPECT_EQ(reply.word[0], 2);
    EXPECT_EQ(reply.word[1], 15);
    EXPECT_EQ(reply.word[2], 20);
    testing::internal::CaptureStdout();
    arduino_close();
    fflush(stdout);
    testing::internal::GetCapturedStdout();
    unsetenv("BOTCORE_SERIAL_DEVICE");
}

TEST(SerialOpen, RefusesWhatIsNotATerminal) {
    testing_support::TempDir dir;
    const std::string regular = dir.file("plain");
    FILE *file = fopen(regular.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fclose(file);
    for (const std::string &path :
         {std::string("/nonexistent/ttyACM9"), std::string("/dev/null"), regular, dir.path()}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(serialOpen(path.c_str(), 115200), -1);
    }
}

// The frames the emulator logged, in order, as their words.
std::vector<nlohmann::json> logged(const ControllerEmulator &emulator, const std::string &event) {
    std::vector<nlohmann::json> frames;
    for (const auto &line : emulator.log_lines()) {
        auto entry = nlohmann::json::parse(line);
        if (entry["event"] == event) frames.push_back(entry);
    }
    return frames;
}

// The same once at least `count` have been logged: the program may end before the emulator has
// taken its last bytes off the line.
std::vector<nlohmann::json> logged(const ControllerEmulator &emulator, const std::string &event,
                                   size_t count) {
    std::vector<nlohmann::json> frames;
    for (int tries = 0; tries < 100 && (frames = logged(emulator, event)).size() < count; ++tries)
        usleep(20000);
    return frames;
}

struct SwitchingProgram;
void PrintTo(const SwitchingProgram &p, std::ostream *os);

struct SwitchingProgram {
    const char *name;
    const char *on_line;
    const char *off_line;
    const char *on_bytes;
    const char *off_bytes;
    double pause_before_s;  // between opening and the first frame
    double on_for_s;
};

const SwitchingProgram kPrograms[] = {
    {"puffer", "air on", "air off", "80 01 00 00 00 00 00", "80 01 20 00 00 00 00", 3, 3},
    {"slurper", "vac on", "vac off", "80 01 40 00 00 00 00", "80 01 60 00 00 00 00", 2, 6},
};

void PrintTo(const SwitchingProgram &p, std::ostream *os) {
    *os << p.name;
}

class SwitchingPrograms : public testing::TestWithParam<SwitchingProgram> {};

TEST_P(SwitchingPrograms, WriteTwoFramesAtTheirPauses) {
    const SwitchingProgram &p = GetParam();
    ControllerEmulator emulator;
    ProcessOptions options;
    options.env["BOTCORE_SERIAL_DEVICE"] = emulator.device();
    options.args = {"ignored", "--arguments"};
    options.timeout_s = 30;
    const auto result = run_process(program_path(p.name), options);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(lines_of(result.out),
              (std::vector<std::string>{"Arduino opened", p.on_line, p.off_line}));
    const auto frames = logged(emulator, "command", 2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]["bytes"], p.on_bytes);
    EXPECT_EQ(frames[1]["bytes"], p.off_bytes);
    const double apart = frames[1]["t"].get<double>() - frames[0]["t"].get<double>();
    // Loose bounds: a loaded machine may start the program late, but the pauses are whole seconds.
    EXPECT_NEAR(apart, p.on_for_s, 0.5);
    EXPECT_GT(result.seconds, p.pause_before_s + p.on_for_s - 0.1);
    EXPECT_LT(result.seconds, p.pause_before_s + p.on_for_s + 2.0);
    // The pauses are sleeps, not busy waits: seconds of waiting cost next to no CPU.
    EXPECT_LT(result.cpu_seconds, 0.5);
}

TEST_P(SwitchingPrograms, WithoutAControllerStillRunThrough) {
    const SwitchingProgram &p = GetParam();
    ProcessOptions options;
    options.env["BOTCORE_SERIAL_DEVICE"] = "/nonexistent/ttyACM0";
    options.timeout_s = 30;
    const auto result = run_process(program_path(p.name), options);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(lines_of(result.out),
              (std::vector<std::string>{"failed to open Arduino", p.on_line, p.off_line}));
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Programs, SwitchingPrograms, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<SwitchingProgram> &info) {
                             return std::string(info.param.name);
                         });

TEST(EmulatorOptions, OutOfRangeValuesAreRefusedWithOneLineAndStatusTwo) {
    struct Case {
        const char *option;
        const char *value;
        bool accepted;
    };
    const Case cases[] = {
        {"--seed", "4294967295", true},
        {"--seed", "0", true},
        {"--seed", "4294967296", false},  // one past 32 bits would wrap to 0
        {"--seed", "18446744073709551616", false},
        {"--seed", "-1", false},
        {"--seed", "1.5", false},
        {"--seed", "1e3", false},
        {"--reply-ms", "10000", true},
        {"--reply-ms", "0.5", true},
        {"--reply-ms", "10001", false},
        {"--reply-ms", "1e300", false},  // as a poll timeout in ms it would overflow an int
        {"--reply-ms", "inf", false},
        {"--reply-ms", "nan", false},
        {"--reply-ms", "-1", false},
        {"--drop-replies", "1", true},
        {"--drop-replies", "1.01", false},
        {"--drop-replies", "nan", false},
        {"--drop-replies", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.value);
        ProcessOptions options;
        options.args = {c.option, c.value};
        options.timeout_s = 10;
        // An emulator that took its options names its terminal and runs until it is stopped:
        // stopped once that line is out, however long a loaded machine takes to print it. One
        // that refused them ends by itself, printing nothing on its standard output.
        options.stop_signal = SIGTERM;
        options.stop_after_lines = 1;
        const auto result = run_process(program_path("controller_emulator"), options);
        ASSERT_FALSE(result.timed_out);
        if (c.accepted) {
            EXPECT_EQ(result.out.rfind("/dev/pts/", 0), 0u) << result.out;
            EXPECT_EQ(result.term_signal, SIGTERM);
        } else {
            EXPECT_EQ(result.exit_status, 2);
            EXPECT_EQ(result.out, "") << "no terminal is offered";
            EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
            EXPECT_NE(result.err.find(c.option), std::string::npos) << result.err;
        }
    }
}

TEST(Emulator, AnswersQueriesQuicklyAndReportsMotionsUntilTheyEnd) {
    ControllerEmulator emulator;
    setenv("BOTCORE_SERIAL_DEVICE", emulator.device().c_str(), 1);
    testing::internal::CaptureStdout();
    ASSERT_EQ(arduino_open(), 0);
    double volts = 0;
    EXPECT_EQ(request_get_batt(&volts), 0);
    EXPECT_DOUBLE_EQ(volts, 8.45);
    // 15 cm at speed 15 runs for half a second on the emulator.
    request_set_runmode(RUN_STRAIGHT, 15, 15);
    run_state_t mode = RUN_STOP;
    int a = 0, b = 0;
    ASSERT_EQ(request_get_runmode(&mode, &a, &b), 0);
    EXPECT_EQ(mode, RUN_STRAIGHT);
    const uint64_t start = platform_now_us();
    while (mode != RUN_STOP && platform_now_us() - start < 5000000) {
        platform_usleep(1000);
        request_get_runmode(&mode, &a, &b);
    }
    EXPECT_EQ(mode, RUN_STOP);
    request_set_runmode(RUN_ROTATE, 5, -10);
    ASSERT_EQ(request_get_runmode(&mode, &a, &b), 0);
    EXPECT_EQ(mode, RUN_ROTATE);
    arduino_close();
    fflush(stdout);
    testing::internal::GetCapturedStdout();
    unsetenv("BOTCORE_SERIAL_DEVICE");

    const auto commands = logged(emulator, "command");
    ASSERT_GE(commands.size(), 4u);
    EXPECT_EQ(commands[0]["words"], nlohmann::json({12, 0, 0}));
    EXPECT_EQ(commands[1]["words"], nlohmann::json({2, 15, 15}));
    EXPECT_EQ(commands.back()["words"], nlohmann::json({10, 0, 0}));
    EXPECT_EQ(logged(emulator, "reply").size(), commands.size() - 2);
}

}  // namespace

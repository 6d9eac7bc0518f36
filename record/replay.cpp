// The replay: a backend that answers every platform call from a record, in place of the
// hardware, and stops the program at the first call that is not the record's next.
//
// The record is only read, line by line: once through before the program runs, so that a damaged
// record or a missing frame is refused before the program does anything, then again as the
// program makes its calls. A record of any length takes little memory.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "botcore/platform/shipped_files.h"
#include "botcore/record/frames_module.h"
#include "botcore/record/record_reader.h"
#include "botcore/record/recorder.h"

namespace botcore::record {
namespace {

// A divergence ends the program with this status; a record that cannot be used with 2.
constexpr int kDivergedStatus = 3;

bool env_flag(const char *value) {
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

class Replay final : public Backend {
  public:
    Replay(std::unique_ptr<RecordReader> record, bool real_time, Backend *machine,
           std::string frames_dir)
        : record_(std::move(record)),
          real_time_(real_time),
          machine_(machine),
          frames_dir_(std::move(frames_dir)) {}

    // ---- Backend -----------------------------------------------------------------------------
    int serial_open(const char *device, int baud) override {
        return result_of(Call::serial_open, {baud}, device != nullptr ? device : "");
    }
    void serial_close(int fd) override { take(Call::serial_close, {fd}); }
    int serial_available(int fd) override { return result_of(Call::serial_available, {fd}); }
    int serial_getchar(int fd) override { return result_of(Call::serial_getchar, {fd}); }
    void serial_putchar(int fd, uint8_t byte) override { take(Call::serial_putchar, {fd, byte}); }
    int serial_status(int fd, std::string *why) override {
        const Entry &entry = take(Call::serial_status, {fd});
        *why = entry.result_text;
        return static_cast<int>(entry.result);
    }

    int i2c_setup(int address) override { return result_of(Call::i2c_setup, {address}); }
    void i2c_close(int fd) override { take(Call::i2c_close, {fd}); }
    int i2c_read(int fd) override { return result_of(Call::i2c_read, {fd}); }
    int i2c_read_reg8(int fd, int reg) override {
        return result_of(Call::i2c_read_reg8, {fd, reg});
    }
    int i2c_write_reg8(int fd, int reg, int value) override {
        return result_of(Call::i2c_write_reg8, {fd, reg, value});
    }
    int i2c_write(int fd, int value) override { return result_of(Call::i2c_write, {fd, value}); }

    int gpio_setup() override { return result_of(Call::gpio_setup, {}); }
    void gpio_pin_mode(int pin, int mode) override { take(Call::gpio_pin_mode, {pin, mode}); }
    void gpio_pull(int pin, int pud) override { take(Call::gpio_pull, {pin, pud}); }
    int gpio_read(int pin) override { return result_of(Call::gpio_read, {pin}); }

    int gpio_pin_status(int pin, std::string *holder) override {
        const Entry &entry = take(Call::gpio_pin_status, {pin});
        *holder = entry.result_text;
        return static_cast<int>(entry.result);
    }

    void sleep_us(uint64_t microseconds) override {
        take(Call::sleep, {static_cast<long long>(microseconds)});
        if (!real_time_) return;
        timespec left{static_cast<time_t>(microseconds / 1000000u),
                      static_cast<long>(microseconds % 1000000u) * 1000L};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
    uint64_t now_us() override { return static_cast<uint64_t>(take(Call::clock, {}).result); }

    int camera_open(int index) override { return result_of(Call::camera_open, {index}); }
    void camera_set(int handle, int property, double value) override {
        take(Call::camera_set, {handle, property}, "", value);
    }
    bool camera_read(int handle, cv::Mat &frame) override {
        const Entry &entry = take(Call::camera_read, {handle});
        if (entry.result == 0 || entry.frame.empty()) return false;
        const std::string path = frames_dir_ + "/" + entry.frame;
        if (frames() == nullptr || !frames()->read(path.c_str(), frame)) {
            std::fflush(nullptr);
            std::fprintf(stderr, "replay: call %zu: the frame %s cannot be read\n", calls_,
                         path.c_str());
            _exit(2);
        }
        return true;
    }
    void camera_close(int handle) override { take(Call::camera_close, {handle}); }
    // The windows are the machine's: shown where it can show them, and a key waited for there
    // as on the robot; the program is given the key pressed on the robot.
    void window_show(const char *title, const cv::Mat &image) override {
        take(Call::window_show, {}, title != nullptr ? title : "");
        machine_->window_show(title, image);
    }
    int window_wait_key(int delay_ms) override {
        const Entry &entry = take(Call::window_wait_key, {delay_ms});
        if (!machine_->headless()) machine_->window_wait_key(delay_ms);
        return static_cast<int>(entry.result);
    }
    bool headless() override { return machine_->headless(); }

  private:
    // The frames module, loaded on the first frame: only a program that reads a camera carries
    // OpenCV's codecs.
    const FramesModule *frames() {
        if (!frames_tried_) {
            frames_tried_ = true;
            frames_module_ = load_module<FramesModule>(
                {kFramesModuleFile, kFramesModuleEntry, kFramesModuleVersion}, "replay");
        }
        return frames_module_;
    }

    int result_of(Call what, std::initializer_list<long long> args, const char *text = "") {
        return static_cast<int>(take(what, args, text).result);
    }

    // The record's next call, which must be `what` with these arguments.
    const Entry &take(Call what, std::initializer_list<long long> args, const char *text = "",
                      double real = 0) {
        ++calls_;
        // The run was ended by a signal before this call: it is raised here, and the program's
        // disposition of it takes its course as on the robot.
        while (peek() && next_.kind == Entry::signal) {
            have_next_ = false;
            raise(next_.signal_number);
        }
        Entry called;
        called.what = what;
        std::copy(args.begin(), args.end(), called.args);
        called.text = text;
        called.real = real;
        if (!peek()) diverge("the end of the record", called);
        const Entry &entry = next_;
        if (entry.kind != Entry::call) diverge(describe(entry), called);
        const CallFormat &format = format_of(what);
        bool same = entry.what == what;
        for (int i = 0; same && i < argument_count(what); ++i)
            same = entry.args[i] == called.args[i];
        if (same && format.text_key != nullptr && format.text_compared) same = entry.text == text;
        if (same && format.real_key != nullptr) same = entry.real == real;
        if (!same) diverge(describe(entry), called);
        taken_ = std::move(next_);
        have_next_ = false;
        return taken_;
    }

    // Whether the record has an entry after those taken: then it is next_.
    bool peek() {
        if (have_next_) return true;
        if (ended_) return false;
        std::string error;
        have_next_ = record_->next(&next_, &error);
        if (!have_next_) {
            ended_ = true;
            if (!error.empty()) {
                // It was whole when the run started: the file was changed since.
                std::fflush(nullptr);
                std::fprintf(stderr, "replay: %s (the record changed during the replay)\n",
                             error.c_str());
                _exit(2);
            }
        }
        return have_next_;
    }

    [[noreturn]] void diverge(const std::string &recorded, const Entry &called) {
        std::string program = describe(called);
        std::string expected = recorded;
        if (program == expected) {
            // Only a hidden argument differs (the serial line's descriptor): name them all.
            program = describe_all(called);
            expected = describe_all(next_);
        }
        // What the program printed so far is its transcript up to this call.
        std::fflush(nullptr);
        std::fprintf(stderr, "replay: call %zu: recorded %s, program called %s\n", calls_,
                     expected.c_str(), program.c_str());
        std::fflush(stderr);
        _exit(kDivergedStatus);
    }

    static std::string describe_all(const Entry &call) {
        std::string out = describe(call);
        out.pop_back();
        const CallFormat &format = format_of(call.what);
        for (int i = 0; i < argument_count(call.what); ++i) {
            if (format.args[i].shown != Shown::hidden) continue;
            out += std::string(out.back() == '(' ? "" : ", ") + format.args[i].key + " " +
                   std::to_string(call.args[i]);
        }
        return out + ")";
    }

    std::unique_ptr<RecordReader> record_;
    Entry next_;  // the record's next entry, when have_next_
    bool have_next_ = false;
    bool ended_ = false;  // no entry is left
    Entry taken_;         // the entry of the last call
    const bool real_time_;
    Backend *const machine_;  // not owned
    const std::string frames_dir_;
    bool frames_tried_ = false;
    const FramesModule *frames_module_ = nullptr;
    size_t calls_ = 0;  // calls made by the program, from 1
};

// Why the frame file at `path` cannot be replayed from; empty when it can. A frame is a regular
// file in the record's folder of frames: a symbolic link could lead anywhere, and a FIFO would
// hold the replay for ever.
std::string frame_unusable(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return "is missing";
        if (errno == ELOOP) return "is a symbolic link, and a record's frames are files of its own";
        return std::string("cannot be read (") + std::strerror(errno) + ")";
    }
    struct stat file {};
    const bool regular = fstat(fd, &file) == 0 && S_ISREG(file.st_mode);
    ::close(fd);
    return regular ? "" : "is not a regular file";
}

}  // namespace

Backend *make_replay(const char *path, Backend *machine) {
    const auto refuse = [](const std::string &why) {
        std::fprintf(stderr, "replay: %s\n", why.c_str());
        std::exit(2);
    };
    // Once through: the record whole, and every frame it names there before the program
    // starts, not found missing half-way through the run.
    std::string error;
    RecordReader check;
    if (!check.open(path, &error)) refuse(error);
    const std::string frames_dir = std::string(path) + ".frames";
    Entry entry;
    while (check.next(&entry, &error)) {
        if (entry.frame.empty()) continue;
        const std::string frame = frames_dir + "/" + entry.frame;
        const std::string why = frame_unusable(frame);
        if (!why.empty()) {
            refuse(std::string(path) + " line " + std::to_string(entry.line) + ": the frame " +
                   frame + " " + why);
        }
    }
    if (!error.empty()) refuse(error);

    auto record = std::make_unique<RecordReader>();
    if (!record->open(path, &error)) refuse(error);
    // Virtual time unless asked for: a setting at the replay, else the one in force when the
    // record was made.
    bool real_time = false;
    const char *asked = std::getenv("BOTCORE_REPLAY_REAL_TIME");
    if (asked != nullptr && *asked != '\0') {
        real_time = env_flag(asked);
    } else {
        // The header is only read: settings that are no object (a damaged record) say nothing.
        const nlohmann::json &header = record->header();
        const auto settings = header.find("settings");
        if (settings != header.end() && settings->is_object()) {
            const nlohmann::json recorded =
                settings->value("BOTCORE_REPLAY_REAL_TIME", nlohmann::json());
            real_time = recorded.is_string() && env_flag(recorded.get<std::string>().c_str());
        }
    }
    return new Replay(std::move(record), real_time, machine, frames_dir);
}

}  // namespace botcore::record

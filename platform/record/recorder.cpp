// The recorder: a backend that hands every call to the backend it wraps and writes the call, its
// arguments and its result into the record (record_format.h).
//
// The program's own thread only appends finished lines to a buffer in memory; a thread of the
// recorder's writes the buffer out every quarter of a second, so that recording costs the
// program next to nothing and a crash loses at most the last quarter second. The end of the
// program writes the rest, and so does a signal that ends it (Ctrl-C, SIGTERM) before the
// program's own disposition of that signal takes its course.
#include "recorder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "record_format.h"

extern char **environ;

namespace botcore::record {
namespace {

constexpr auto kFlushEvery = std::chrono::milliseconds(250);

// The signals that end a program run from a terminal or by a service manager.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kSignalCount = sizeof kEndingSignals / sizeof kEndingSignals[0];

bool write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Decimal digits of `value` at `out`, which has room for 21 characters; returns the end.
char *put_number(char *out, long long value) {
    return std::to_chars(out, out + 21, value).ptr;
}

// The program's name and arguments as it was started.
nlohmann::ordered_json command_line() {
    nlohmann::ordered_json args = nlohmann::ordered_json::array();
    std::string program;
    FILE *cmdline = std::fopen("/proc/self/cmdline", "rb");
    if (cmdline != nullptr) {
        std::string word;
        bool first = true;
        for (int c; (c = std::fgetc(cmdline)) != EOF;) {
            if (c != '\0') {
                word += static_cast<char>(c);
                continue;
            }
            if (first) {
                program = word.substr(word.find_last_of('/') + 1);
                first = false;
            } else {
                args.push_back(word);
            }
            word.clear();
        }
        std::fclose(cmdline);
    }
    return {{"program", program}, {"args", args}};
}

std::string utc_now() {
    const time_t now = time(nullptr);
    tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string header_line() {
    nlohmann::ordered_json header = {
        {"record", "botcore"}, {"format", kFormat}, {"botcore", BOTCORE_VERSION}};
    const nlohmann::ordered_json command = command_line();
    header["program"] = command["program"];
    header["args"] = command["args"];
    header["time"] = utc_now();
    nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    for (char **entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "BOTCORE_", 8) != 0) continue;
        const char *eq = std::strchr(*entry, '=');
        if (eq == nullptr) continue;
        settings[std::string(static_cast<const char *>(*entry), eq)] = eq + 1;
    }
    header["settings"] = settings;
    return header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

class Recorder;
// The recorder that a signal flushes. One per process: the process backend.
Recorder *signalled_recorder = nullptr;
struct sigaction previous_actions[kSignalCount];
bool handler_installed[kSignalCount] = {};

void on_ending_signal(int signal_number, siginfo_t *info, void *context);

class Recorder final : public Backend {
  public:
    Recorder(std::unique_ptr<Backend> inner, int fd)
        : inner_(std::move(inner)), fd_(fd), start_us_(inner_->now_us()) {
        line_.reserve(256);
        buffer_.reserve(1 << 16);
        buffer_ = header_line();
        start_flusher();
        signalled_recorder = this;
        install_signal_handlers();
    }

    ~Recorder() override {
        restore_signal_handlers();
        signalled_recorder = nullptr;
        {
            std::lock_guard<std::mutex> guard(wake_mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        flusher_.join();
        char end[64];
        char *p = std::strcpy(end, "{\"t\":") + 5;
        p = put_number(p, elapsed());
        p = std::strcpy(p, ",\"end\":true}\n") + 13;
        buffer_.append(end, static_cast<size_t>(p - end));
        write_all(fd_, buffer_.data(), buffer_.size());
        ::close(fd_);
    }

    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // ---- Backend -----------------------------------------------------------------------------
    int serial_open(const char *device, int baud) override {
        const int result = inner_->serial_open(device, baud);
        note(Call::serial_open, {baud}, result, device != nullptr ? device : "");
        return result;
    }
    void serial_close(int fd) override {
        inner_->serial_close(fd);
        note(Call::serial_close, {fd});
    }
    int serial_available(int fd) override {
        const int result = inner_->serial_available(fd);
        note(Call::serial_available, {fd}, result);
        return result;
    }
    int serial_getchar(int fd) override {
        const int result = inner_->serial_getchar(fd);
        note(Call::serial_getchar, {fd}, result);
        return result;
    }
    void serial_putchar(int fd, uint8_t byte) override {
        inner_->serial_putchar(fd, byte);
        note(Call::serial_putchar, {fd, byte});
    }

    int i2c_setup(int address) override {
        const int result = inner_->i2c_setup(address);
        note(Call::i2c_setup, {address}, result);
        return result;
    }
    void i2c_close(int fd) override {
        inner_->i2c_close(fd);
        note(Call::i2c_close, {fd});
    }
    int i2c_read(int fd) override {
        const int result = inner_->i2c_read(fd);
        note(Call::i2c_read, {fd}, result);
        return result;
    }
    int i2c_read_reg8(int fd, int reg) override {
        const int result = inner_->i2c_read_reg8(fd, reg);
        note(Call::i2c_read_reg8, {fd, reg}, result);
        return result;
    }
    int i2c_write_reg8(int fd, int reg, int value) override {
        const int result = inner_->i2c_write_reg8(fd, reg, value);
        note(Call::i2c_write_reg8, {fd, reg, value}, result);
        return result;
    }
    int i2c_write(int fd, int value) override {
        const int result = inner_->i2c_write(fd, value);
        note(Call::i2c_write, {fd, value}, result);
        return result;
    }

    int gpio_setup() override {
        const int result = inner_->gpio_setup();
        note(Call::gpio_setup, {}, result);
        return result;
    }
    void gpio_pin_mode(int pin, int mode) override {
        inner_->gpio_pin_mode(pin, mode);
        note(Call::gpio_pin_mode, {pin, mode});
    }
    void gpio_pull(int pin, int pud) override {
        inner_->gpio_pull(pin, pud);
        note(Call::gpio_pull, {pin, pud});
    }
    // Asked of the robot's lines, not recorded: a replay finds every line free.
    int gpio_pin_status(int pin, std::string *holder) override {
        return inner_->gpio_pin_status(pin, holder);
    }
    int gpio_read(int pin) override {
        const int result = inner_->gpio_read(pin);
        note(Call::gpio_read, {pin}, result);
        return result;
    }

    void sleep_us(uint64_t microseconds) override {
        inner_->sleep_us(microseconds);
        note(Call::sleep, {static_cast<long long>(microseconds)});
    }
    uint64_t now_us() override {
        const uint64_t result = inner_->now_us();
        note(Call::clock, {}, static_cast<long long>(result));
        return result;
    }

    // The camera and windows pass through unrecorded: a frame is a picture, not a result the
    // record could hold in a line, and a replay reads its camera and shows its windows through
    // the machine's own backend.
    int camera_open(int index) override { return inner_->camera_open(index); }
    void camera_set(int handle, int property, double value) override {
        inner_->camera_set(handle, property, value);
    }
    bool camera_read(int handle, cv::Mat &frame) override {
        return inner_->camera_read(handle, frame);
    }
    void camera_close(int handle) override { inner_->camera_close(handle); }
    void window_show(const char *title, const cv::Mat &image) override {
        inner_->window_show(title, image);
    }
    int window_wait_key(int delay_ms) override { return inner_->window_wait_key(delay_ms); }
    bool headless() override { return inner_->headless(); }
    bool machine_devices() const override { return inner_->machine_devices(); }

    // ---- signals -----------------------------------------------------------------------------
    // Writes out what the program's thread has recorded, then a line naming the signal. Runs in
    // a signal handler on the program's thread: it allocates nothing and takes no lock the
    // program's thread might hold.
    void flush_for_signal(int signal_number) {
        // Interrupted in the middle of appending a line, the buffer is not whole: its last
        // quarter second is lost, as in a crash.
        if (appending_) return;
        while (buffer_lock_.test_and_set(std::memory_order_acquire)) {
        }
        // Lines the writing thread took before the signal go first.
        for (int waited = 0; writing_.load() && waited < 5000; ++waited) {
            timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
        write_all(fd_, buffer_.data(), buffer_.size());
        buffer_.clear();
        char line[64];
        char *p = std::strcpy(line, "{\"t\":") + 5;
        p = put_number(p, elapsed());
        p = std::strcpy(p, ",\"signal\":") + 10;
        p = put_number(p, signal_number);
        p = std::strcpy(p, "}\n") + 2;
        write_all(fd_, line, static_cast<size_t>(p - line));
        buffer_lock_.clear(std::memory_order_release);
    }

  private:
    long long elapsed() { return static_cast<long long>(inner_->now_us() - start_us_); }

    void note(Call call, std::initializer_list<long long> args, long long result = 0,
              const char *text = nullptr) {
        const CallFormat &format = format_of(call);
        char number[24];
        line_.assign("{\"t\":");
        line_.append(number, put_number(number, elapsed()));
        line_.append(",\"call\":\"").append(format.name).append("\"");
        if (format.text_key != nullptr) {
            line_.append(",\"").append(format.text_key).append("\":");
            line_.append(nlohmann::json(text).dump(-1, ' ', false,
                                                   nlohmann::json::error_handler_t::replace));
        }
        const long long *arg = args.begin();
        for (int i = 0; i < 3 && format.args[i].key != nullptr && arg != args.end(); ++i, ++arg) {
            line_.append(",\"").append(format.args[i].key).append("\":");
            line_.append(number, put_number(number, *arg));
        }
        if (format.has_result) {
            line_.append(",\"result\":");
            line_.append(number, put_number(number, result));
        }
        line_.append("}\n");
        commit();
    }

    void commit() {
        appending_ = 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        while (buffer_lock_.test_and_set(std::memory_order_acquire)) {
        }
        buffer_.append(line_);
        buffer_lock_.clear(std::memory_order_release);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        appending_ = 0;
    }

    void start_flusher() {
        // The writing thread takes no signal: those that end the program are handled on the
        // program's thread, where the program itself would have seen them.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        flusher_ = std::thread([this] { flush_loop(); });
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }

    void flush_loop() {
        std::string out;
        out.reserve(1 << 16);
        std::unique_lock<std::mutex> lock(wake_mutex_);
        while (!stopping_) {
            wake_.wait_for(lock, kFlushEvery);
            out.clear();
            while (buffer_lock_.test_and_set(std::memory_order_acquire)) {
            }
            buffer_.swap(out);
            writing_ = true;
            buffer_lock_.clear(std::memory_order_release);
            write_all(fd_, out.data(), out.size());
            writing_ = false;
        }
    }

    void install_signal_handlers() {
        for (size_t i = 0; i < kSignalCount; ++i) {
            if (sigaction(kEndingSignals[i], nullptr, &previous_actions[i]) != 0) continue;
            // An ignored signal stays ignored: the program was started not to be ended by it.
            if (!(previous_actions[i].sa_flags & SA_SIGINFO) &&
                previous_actions[i].sa_handler == SIG_IGN)
                continue;
            struct sigaction action {};
            action.sa_sigaction = on_ending_signal;
            action.sa_flags = SA_SIGINFO | (previous_actions[i].sa_flags & SA_RESTART);
            sigfillset(&action.sa_mask);
            handler_installed[i] = sigaction(kEndingSignals[i], &action, nullptr) == 0;
        }
    }

    void restore_signal_handlers() {
        for (size_t i = 0; i < kSignalCount; ++i) {
            if (!handler_installed[i]) continue;
            struct sigaction current {};
            sigaction(kEndingSignals[i], nullptr, &current);
            // A handler the program installed since is its own business.
            if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_ending_signal) {
                sigaction(kEndingSignals[i], &previous_actions[i], nullptr);
            }
            handler_installed[i] = false;
        }
    }

    std::unique_ptr<Backend> inner_;
    const int fd_;
    const uint64_t start_us_;
    std::string line_;    // the line being made, on the program's thread
    std::string buffer_;  // finished lines not yet written, under buffer_lock_
    std::atomic_flag buffer_lock_ = ATOMIC_FLAG_INIT;
    std::atomic<bool> writing_{false};
    volatile sig_atomic_t appending_ = 0;
    std::thread flusher_;
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
};

void on_ending_signal(int signal_number, siginfo_t *info, void *context) {
    const int saved_errno = errno;
    size_t i = 0;
    while (i < kSignalCount && kEndingSignals[i] != signal_number) ++i;
    if (i == kSignalCount) return;
    if (signalled_recorder != nullptr) signalled_recorder->flush_for_signal(signal_number);
    const struct sigaction &previous = previous_actions[i];
    if (previous.sa_flags & SA_SIGINFO) {
        previous.sa_sigaction(signal_number, info, context);
    } else if (previous.sa_handler == SIG_DFL) {
        // The default disposition, restored and raised again: it takes effect as this handler
        // returns, and the program ends by the signal as it would have unrecorded.
        sigaction(signal_number, &previous, nullptr);
        handler_installed[i] = false;
        raise(signal_number);
    } else if (previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal_number);
    }
    errno = saved_errno;
}

}  // namespace

Backend *make_recorder(Backend *inner, const char *path) {
    std::unique_ptr<Backend> wrapped(inner);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "record: %s cannot be written: %s\n", path, std::strerror(errno));
        std::exit(2);
    }
    return new Recorder(std::move(wrapped), fd);
}

}  // namespace botcore::record

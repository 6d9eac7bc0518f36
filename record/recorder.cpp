// The recorder: a backend that hands every call to the backend it wraps and writes the call, its
// arguments and its result into the record (record_format.h).
//
// The program's thread only notes each call, in binary, in a buffer in memory; a thread of the
// recorder's turns the notes into lines and writes them out every quarter of a second. So
// recording costs the program next to nothing, even in the simulator where a call takes well
// under a microsecond, and a crash loses at most the last quarter second. The end of the
// program writes the rest, and so does a signal that ends it (Ctrl-C, SIGTERM) before the
// program's own disposition of that signal takes its course.
#include "botcore/record/recorder.h"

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
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "botcore/platform/shipped_files.h"
#include "botcore/record/frames_module.h"
#include "botcore/record/record_format.h"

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

// ---- the header ----------------------------------------------------------------------------

// The program's name and arguments as it was started.
void command_line(nlohmann::ordered_json *header) {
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
    (*header)["program"] = program;
    (*header)["args"] = args;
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
    command_line(&header);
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

// ---- lines ---------------------------------------------------------------------------------

// One call as the program's thread notes it.
struct Note {
    long long t;
    long long args[3];
    long long result;
    double real;      // the floating-point argument, for the calls that have one
    long long frame;  // the frame's number, for a frame read; 0 for none
    Call what;
};

// Writes lines into a fixed buffer: usable in a signal handler, where nothing may be allocated.
class LineWriter {
  public:
    static constexpr size_t kMaxText = 1024;
    static constexpr size_t kMaxLine = kMaxText * 6 + 512;

    void begin(long long t) {
        p_ = line_;
        put("{\"t\":");
        number(t);
    }
    void put(const char *text) {
        const size_t n = std::strlen(text);
        std::memcpy(p_, text, n);
        p_ += n;
    }
    void number(long long value) { p_ = std::to_chars(p_, p_ + 24, value).ptr; }
    void real(double value) {
        const auto written = std::to_chars(p_, p_ + 32, value);
        p_ = written.ptr;
    }
    void key(const char *name) {
        put(",\"");
        put(name);
        put("\":");
    }
    // A JSON string; a longer text keeps its first kMaxText bytes.
    void string(const char *text, size_t size) {
        static const char kHex[] = "0123456789abcdef";
        *p_++ = '"';
        for (size_t i = 0; i < size && i < kMaxText; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c == '"' || c == '\\') {
                *p_++ = '\\';
                *p_++ = static_cast<char>(c);
            } else if (c < 0x20) {
                put("\\u00");
                *p_++ = kHex[c >> 4];
                *p_++ = kHex[c & 15];
            } else {
                *p_++ = static_cast<char>(c);
            }
        }
        *p_++ = '"';
    }
    void end() { put("}\n"); }

    // `text` is the call's string argument, for the calls that have one.
    void note(const Note &note, const std::string *text) {
        const CallFormat &format = format_of(note.what);
        begin(note.t);
        put(",\"call\":\"");
        put(format.name);
        put("\"");
        if (format.text_key != nullptr) {
            key(format.text_key);
            if (text != nullptr) {
                string(text->data(), text->size());
            } else {
                string("", 0);
            }
        }
        for (int i = 0; i < 3 && format.args[i].key != nullptr; ++i) {
            key(format.args[i].key);
            number(note.args[i]);
        }
        if (format.real_key != nullptr) {
            key(format.real_key);
            real(note.real);
        }
        if (format.has_result) {
            key("result");
            number(note.result);
        }
        if (format.result_text_key != nullptr) {
            key(format.result_text_key);
            if (text != nullptr) {
                string(text->data(), text->size());
            } else {
                string("", 0);
            }
        }
        if (format.has_frame && note.frame > 0) {
            key("frame");
            char name[24];
            frame_file_name(note.frame, name);
            string(name, std::strlen(name));
        }
        end();
    }

    const char *data() const { return line_; }
    size_t size() const { return static_cast<size_t>(p_ - line_); }

  private:
    char line_[kMaxLine];
    char *p_ = line_;
};

// ---- the recorder --------------------------------------------------------------------------

class Recorder;
// The recorder that a signal flushes. One per process: the process backend.
Recorder *signalled_recorder = nullptr;
struct sigaction previous_actions[kSignalCount];
bool handler_installed[kSignalCount] = {};

void on_ending_signal(int signal_number, siginfo_t *info, void *context);

class Recorder final : public Backend {
  public:
    Recorder(std::unique_ptr<Backend> inner, int fd, std::string path)
        : inner_(std::move(inner)),
          fd_(fd),
          path_(std::move(path)),
          start_us_(inner_->now_us()),
          ring_(new Note[kRingSize]) {
        const std::string header = header_line();
        write_all(fd_, header.data(), header.size());
        start_writer();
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
        writer_.join();
        write_noted();
        line_.begin(elapsed());
        line_.put(",\"end\":true");
        line_.end();
        write_all(fd_, line_.data(), line_.size());
        ::close(fd_);
    }

    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // ---- Backend -----------------------------------------------------------------------------
    int serial_open(const char *device, int baud) override {
        const int result = inner_->serial_open(device, baud);
        note_text(Call::serial_open, {baud}, result, device != nullptr ? device : "");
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
    int gpio_read(int pin) override {
        const int result = inner_->gpio_read(pin);
        note(Call::gpio_read, {pin}, result);
        return result;
    }

    // Who holds a line is the robot's answer too: recorded, so that a replay names it again.
    int gpio_pin_status(int pin, std::string *holder) override {
        const int result = inner_->gpio_pin_status(pin, holder);
        note_text(Call::gpio_pin_status, {pin}, result, holder->c_str());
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

    int camera_open(int index) override {
        const int result = inner_->camera_open(index);
        note(Call::camera_open, {index}, result);
        return result;
    }
    void camera_set(int handle, int property, double value) override {
        inner_->camera_set(handle, property, value);
        Note n{elapsed(), {handle, property}, 0, value, 0, Call::camera_set};
        commit(n);
    }
    bool camera_read(int handle, cv::Mat &frame) override {
        const bool delivered = inner_->camera_read(handle, frame);
        long long number = 0;
        if (delivered) {
            number = ++frames_;
            store_frame(frame, number);
        }
        Note n{elapsed(), {handle}, delivered ? 1 : 0, 0, number, Call::camera_read};
        commit(n);
        return delivered;
    }
    void camera_close(int handle) override {
        inner_->camera_close(handle);
        note(Call::camera_close, {handle});
    }
    void window_show(const char *title, const cv::Mat &image) override {
        inner_->window_show(title, image);
        note_text(Call::window_show, {}, 0, title != nullptr ? title : "");
    }
    int window_wait_key(int delay_ms) override {
        const int result = inner_->window_wait_key(delay_ms);
        note(Call::window_wait_key, {delay_ms}, result);
        return result;
    }
    // Whether windows are shown is the machine's, not the run's: a replay shows them where it
    // can, whatever the robot did.
    bool headless() override { return inner_->headless(); }
    bool machine_devices() const override { return inner_->machine_devices(); }

    // ---- signals -----------------------------------------------------------------------------
    // Writes out what the program's thread has noted, then a line naming the signal. Runs in a
    // signal handler on the program's thread: it allocates nothing and takes no lock the
    // program's thread might hold.
    void flush_for_signal(int signal_number) {
        // Interrupted while noting a string argument, the texts are not whole: the last quarter
        // second is lost, as in a crash.
        if (noting_text_) return;
        // The writing thread finishes the lines it took first; it takes no more after.
        int idle = kIdle;
        for (int waited = 0; !state_.compare_exchange_strong(idle, kSignalWriting); ++waited) {
            if (waited == 5000) return;
            idle = kIdle;
            timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
        write_noted(true);
        line_.begin(elapsed());
        line_.put(",\"signal\":");
        line_.number(signal_number);
        line_.end();
        write_all(fd_, line_.data(), line_.size());
        state_ = kIdle;
    }

  private:
    // Frame `number` into the folder beside the record, by the frames module, loaded here on
    // the first frame: only a program that reads a camera carries OpenCV's codecs.
    void store_frame(const cv::Mat &frame, long long number) {
        if (!frames_tried_) {
            frames_tried_ = true;
            frames_module_ = load_module<FramesModule>(
                {kFramesModuleFile, kFramesModuleEntry, kFramesModuleVersion}, "record",
                ": no frame is stored");
            if (frames_module_ != nullptr && mkdir(frames_dir_.c_str(), 0755) != 0 &&
                errno != EEXIST) {
                std::fprintf(stderr, "record: %s cannot be made: %s\n", frames_dir_.c_str(),
                             std::strerror(errno));
            }
        }
        char name[24];
        frame_file_name(number, name);
        const std::string path = frames_dir_ + "/" + name;
        const bool stored = frames_module_ != nullptr && frames_module_->write(frame, path.c_str());
        if (!stored && !frame_failure_said_) {
            // Said once; the replay names each frame missing.
            frame_failure_said_ = true;
            std::fprintf(stderr, "record: %s cannot be written\n", path.c_str());
        }
    }

    // Notes in flight between the program's thread and the writing thread: a ring that the one
    // fills and the other empties, with no lock between them.
    static constexpr size_t kRingSize = 1 << 15;
    // The writing thread is woken each time this many notes were added.
    static constexpr size_t kWakeEvery = 1 << 11;
    static constexpr size_t kChunk = 1 << 16;
    // Who writes to the record: neither, the writing thread, or a signal handler.
    static constexpr int kIdle = 0, kThreadWriting = 1, kSignalWriting = 2;

    long long elapsed() { return static_cast<long long>(inner_->now_us() - start_us_); }

    void note(Call what, std::initializer_list<long long> args, long long result = 0) {
        Note n{elapsed(), {}, result, 0, 0, what};
        std::copy(args.begin(), args.end(), n.args);
        commit(n);
    }
    void note_text(Call what, std::initializer_list<long long> args, long long result,
                   const char *text) {
        Note n{elapsed(), {}, result, 0, 0, what};
        std::copy(args.begin(), args.end(), n.args);
        noting_text_ = 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        {
            std::lock_guard<std::mutex> guard(texts_mutex_);
            texts_.emplace_back(text);
        }
        std::atomic_signal_fence(std::memory_order_seq_cst);
        noting_text_ = 0;
        commit(n);
    }

    void commit(const Note &n) {
        const size_t head = head_.load(std::memory_order_relaxed);
        if (head - tail_.load(std::memory_order_acquire) >= kRingSize) wait_for_room(head);
        ring_[head & (kRingSize - 1)] = n;
        head_.store(head + 1, std::memory_order_release);
        // A program that makes calls faster than lines are written (the simulator's do) has
        // them written alongside, so that the end of the run finds little left to write.
        if ((head + 1) % kWakeEvery == 0) wake_.notify_one();
    }

    void wait_for_room(size_t head) {
        while (head - tail_.load(std::memory_order_acquire) >= kRingSize) {
            wake_.notify_one();
            timespec pause{0, 100000};
            nanosleep(&pause, nullptr);
        }
    }

    // Writes every note made so far, in chunks, freeing their room as it goes. Called only by
    // whoever holds state_, or by the program's thread once the writing thread has ended. A
    // signal handler (`in_handler`) frees nothing: the texts it used are dropped next time.
    void write_noted(bool in_handler = false) {
        const size_t head = head_.load(std::memory_order_acquire);
        size_t tail = tail_.load(std::memory_order_relaxed);
        size_t used = 0;
        while (tail != head) {
            const Note &n = ring_[tail & (kRingSize - 1)];
            const std::string *text = nullptr;
            if (format_of(n.what).text_key != nullptr ||
                format_of(n.what).result_text_key != nullptr) {
                std::lock_guard<std::mutex> guard(texts_mutex_);
                if (texts_used_ < texts_.size()) text = &texts_[texts_used_++];
            }
            line_.note(n, text);
            if (used + line_.size() > kChunk) {
                write_all(fd_, chunk_, used);
                used = 0;
                tail_.store(tail, std::memory_order_release);
            }
            std::memcpy(chunk_ + used, line_.data(), line_.size());
            used += line_.size();
            ++tail;
        }
        write_all(fd_, chunk_, used);
        tail_.store(tail, std::memory_order_release);
        if (in_handler) return;
        std::lock_guard<std::mutex> guard(texts_mutex_);
        texts_.erase(texts_.begin(), texts_.begin() + static_cast<std::ptrdiff_t>(texts_used_));
        texts_used_ = 0;
    }

    void start_writer() {
        // The writing thread takes no signal: those that end the program are handled on the
        // program's thread, where the program itself would have seen them.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        writer_ = std::thread([this] { write_loop(); });
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }

    void write_loop() {
        std::unique_lock<std::mutex> lock(wake_mutex_);
        while (!stopping_) {
            wake_.wait_for(lock, kFlushEvery);
            int idle = kIdle;
            if (!state_.compare_exchange_strong(idle, kThreadWriting)) continue;
            write_noted();
            state_ = kIdle;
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
    const std::string path_;
    const std::string frames_dir_ = path_ + ".frames";
    const uint64_t start_us_;
    long long frames_ = 0;  // frames delivered so far
    bool frames_tried_ = false;
    const FramesModule *frames_module_ = nullptr;
    bool frame_failure_said_ = false;
    std::unique_ptr<Note[]> ring_;
    std::atomic<size_t> head_{0};  // the next note's place, moved by the program's thread
    std::atomic<size_t> tail_{0};  // the first note not yet written
    // The string arguments of the notes in the ring that have one, in their order.
    std::deque<std::string> texts_;
    size_t texts_used_ = 0;  // those at the front already written
    std::mutex texts_mutex_;
    volatile sig_atomic_t noting_text_ = 0;
    std::atomic<int> state_{kIdle};
    // Used by whoever holds state_.
    LineWriter line_;
    char chunk_[kChunk];
    std::thread writer_;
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
    return new Recorder(std::move(wrapped), fd, path);
}

}  // namespace botcore::record

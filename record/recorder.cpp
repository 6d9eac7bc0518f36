// The recorder: a backend that hands every call to the backend it wraps and writes the call, its
// arguments and its result into the record (record_format.h).
//
// The program's thread only notes each call, in binary, in a buffer in memory; a thread of the
// recorder's turns the notes into lines and writes them out every quarter of a second, and as
// soon as kFlushCalls calls wait. So recording costs the program next to nothing, even in the
// simulator where a call takes well under a microsecond, and a kill that leaves no chance to
// write (SIGKILL) loses at most the last quarter second and at most about kFlushCalls calls.
// The end of the program writes the rest, and so does every signal that ends it (Ctrl-C,
// SIGTERM, SIGPIPE, a crash's SIGSEGV or SIGABRT) before the signal's own disposition takes its
// course.
//
// A record that cannot be written (a full disk, a file size limit) does not stop the run: it is
// said once on standard error, the record is cut back to its last whole line, and a last line
// saying why is written when there is room for it.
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
// Calls noted that wake the writing thread before the quarter second is up: the most a kill
// loses of a program that makes calls faster than that (the simulator makes one a microsecond),
// at the cost of one wake-up per this many calls.
constexpr size_t kFlushCalls = 128;

// Writes `size` bytes; the count written, short of `size` only on a failure (errno says which).
size_t write_all(int fd, const char *data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return done;
        }
        if (n == 0) {
            errno = ENOSPC;
            return done;
        }
        done += static_cast<size_t>(n);
    }
    return done;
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
    uint32_t text_size = 0;  // of its string in the ring of texts, for the calls that have one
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
    // A JSON string; a longer text keeps its first kMaxText bytes (whole characters of a UTF-8
    // one). A text that is not UTF-8 is written as latin1 (record_format.h): each byte from 0x80
    // up as \u0080 to \u00ff. true when it was.
    bool string(const char *text, size_t size) {
        static const char kHex[] = "0123456789abcdef";
        const bool latin1 = !is_utf8(text, size);
        if (size > kMaxText) {
            size = kMaxText;
            // Not in the middle of a character: back to the start of the one cut.
            while (!latin1 && size > 0 && (static_cast<unsigned char>(text[size]) & 0xc0) == 0x80)
                --size;
        }
        *p_++ = '"';
        for (size_t i = 0; i < size; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c == '"' || c == '\\') {
                *p_++ = '\\';
                *p_++ = static_cast<char>(c);
            } else if (c < 0x20 || (latin1 && c >= 0x80)) {
                put("\\u00");
                *p_++ = kHex[c >> 4];
                *p_++ = kHex[c & 15];
            } else {
                *p_++ = static_cast<char>(c);
            }
        }
        *p_++ = '"';
        return latin1;
    }
    void end() { put("}\n"); }

    // `text` is the call's string argument, for the calls that have one.
    void note(const Note &note, const char *text, size_t text_size) {
        const CallFormat &format = format_of(note.what);
        begin(note.t);
        put(",\"call\":\"");
        put(format.name);
        put("\"");
        if (format.text_key != nullptr) {
            key(format.text_key);
            if (string(text, text_size)) put(",\"latin1\":true");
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
            if (string(text, text_size)) put(",\"latin1\":true");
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
struct sigaction previous_actions[_NSIG];
bool handler_installed[_NSIG] = {};

void on_ending_signal(int signal_number, siginfo_t *info, void *context);

// The signals the recorder writes a line for: those that end a program (record_format.h).
template <typename F>
void for_each_ending_signal(F f) {
    for (const int s : kEndingSignals) f(s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) f(s);
}

class Recorder final : public Backend {
  public:
    Recorder(std::unique_ptr<Backend> inner, int fd, std::string path)
        : inner_(std::move(inner)),
          fd_(fd),
          path_(std::move(path)),
          start_us_(inner_->now_us()),
          ring_(new Note[kRingSize]),
          texts_(new char[kTextRingSize]) {
        const std::string header = header_line();
        const size_t written = write_all(fd_, header.data(), header.size());
        if (written != header.size()) {
            failed(errno, written, 0);
        } else {
            whole_ = static_cast<off_t>(header.size());
        }
        start_writer();
        signalled_recorder = this;
        install_signal_handlers();
    }

    ~Recorder() override {
        restore_signal_handlers();
        signalled_recorder = nullptr;
        // The writing thread writes the rest and the end line: it takes no signal, so a file
        // size limit or a closed FIFO fails its writes without ending the program.
        end_t_ = elapsed();
        {
            std::lock_guard<std::mutex> guard(wake_mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        writer_.join();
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
    int serial_status(int fd, std::string *why) override {
        const int result = inner_->serial_status(fd, why);
        note_text(Call::serial_status, {fd}, result, why->c_str());
        return result;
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
    // signal handler, on whichever thread took the signal (the writing thread takes none): it
    // allocates nothing, takes no lock, and writes with write(2) alone.
    void flush_for_signal(int signal_number) {
        // The writing thread finishes the lines it took first; it takes no more after. It is
        // not held up by the program's thread, so the wait is short; bounded all the same.
        int idle = kIdle;
        for (int waited = 0; !state_.compare_exchange_strong(idle, kSignalWriting); ++waited) {
            if (waited == 5000) return;
            idle = kIdle;
            timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
        write_noted();
        if (!failed_) {
            line_.begin(elapsed_for_signal());
            line_.put(",\"signal\":");
            line_.number(signal_number);
            line_.end();
            put_out(line_.data(), line_.size(), 0, nullptr);
        }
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
            struct stat folder {};
            if (frames_module_ != nullptr && mkdir(frames_dir_.c_str(), 0755) != 0 &&
                errno != EEXIST) {
                std::fprintf(stderr, "record: %s cannot be made (%s): no frame is stored\n",
                             frames_dir_.c_str(), std::strerror(errno));
                frames_module_ = nullptr;
            } else if (frames_module_ != nullptr && stat(frames_dir_.c_str(), &folder) == 0 &&
                       !S_ISDIR(folder.st_mode)) {
                std::fprintf(stderr, "record: %s is there and is no folder: no frame is stored\n",
                             frames_dir_.c_str());
                frames_module_ = nullptr;
            }
            frame_failure_said_ = frames_module_ == nullptr;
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
    // The string arguments of the notes in the ring, in their order, in a ring of bytes of its
    // own: a text is at most LineWriter::kMaxText bytes long as it is written.
    static constexpr size_t kTextRingSize = 1 << 16;
    static constexpr size_t kMaxText = LineWriter::kMaxText + 1;
    static constexpr size_t kChunk = 1 << 16;
    // A chunk holds at most this many lines (a line is over 16 bytes long).
    static constexpr size_t kChunkLines = kChunk / 16;
    // Who writes to the record: neither, the writing thread, or a signal handler.
    static constexpr int kIdle = 0, kThreadWriting = 1, kSignalWriting = 2;

    long long elapsed() { return static_cast<long long>(inner_->now_us() - start_us_); }
    // The time of a signal's line: the time of the last call noted. The backend's clock is not
    // read in a handler (the simulator's is not made for that).
    long long elapsed_for_signal() const { return last_t_.load(std::memory_order_relaxed); }

    void note(Call what, std::initializer_list<long long> args, long long result = 0) {
        Note n{elapsed(), {}, result, 0, 0, what};
        std::copy(args.begin(), args.end(), n.args);
        commit(n);
    }
    void note_text(Call what, std::initializer_list<long long> args, long long result,
                   const char *text) {
        Note n{elapsed(), {}, result, 0, 0, what};
        std::copy(args.begin(), args.end(), n.args);
        // Kept whole up to one byte beyond what is written, so that a cut is seen as one.
        const size_t size = std::min(std::strlen(text), kMaxText);
        n.text_size = static_cast<uint32_t>(size);
        const size_t head = text_head_.load(std::memory_order_relaxed);
        while (head + size - text_tail_.load(std::memory_order_acquire) > kTextRingSize) {
            wake_writer();
            timespec pause{0, 100000};
            nanosleep(&pause, nullptr);
        }
        for (size_t i = 0; i < size; ++i) texts_[(head + i) & (kTextRingSize - 1)] = text[i];
        text_head_.store(head + size, std::memory_order_release);
        commit(n);
    }

    void commit(const Note &n) {
        const size_t head = head_.load(std::memory_order_relaxed);
        if (head - tail_.load(std::memory_order_acquire) >= kRingSize) wait_for_room(head);
        ring_[head & (kRingSize - 1)] = n;
        last_t_.store(n.t, std::memory_order_relaxed);
        head_.store(head + 1, std::memory_order_release);
        if ((head + 1) % kFlushCalls == 0) wake_writer();
    }

    void wake_writer() {
        // Taken and let go, so that the wake-up cannot fall between the writing thread's look
        // at the ring and its wait.
        { std::lock_guard<std::mutex> guard(wake_mutex_); }
        wake_.notify_one();
    }

    void wait_for_room(size_t head) {
        while (head - tail_.load(std::memory_order_acquire) >= kRingSize) {
            wake_writer();
            timespec pause{0, 100000};
            nanosleep(&pause, nullptr);
        }
    }

    // Writes every note made so far, in chunks, freeing their room as it goes. Called only by
    // whoever holds state_; allocates nothing and takes no lock, for a signal handler.
    void write_noted() {
        const size_t head = head_.load(std::memory_order_acquire);
        size_t tail = tail_.load(std::memory_order_relaxed);
        size_t text_tail = text_tail_.load(std::memory_order_relaxed);
        size_t used = 0, lines = 0;
        char text[kMaxText];
        while (tail != head) {
            const Note &n = ring_[tail & (kRingSize - 1)];
            if (!failed_) {
                for (size_t i = 0; i < n.text_size; ++i)
                    text[i] = texts_[(text_tail + i) & (kTextRingSize - 1)];
                line_.note(n, text, n.text_size);
                if (used + line_.size() > kChunk || lines == kChunkLines) {
                    put_out(chunk_, used, lines, line_t_);
                    used = lines = 0;
                }
                std::memcpy(chunk_ + used, line_.data(), line_.size());
                used += line_.size();
                line_end_[lines] = used;
                line_t_[lines++] = n.t;
            }
            // The note is in the chunk now: its room is free.
            text_tail += n.text_size;
            ++tail;
            text_tail_.store(text_tail, std::memory_order_release);
            tail_.store(tail, std::memory_order_release);
        }
        put_out(chunk_, used, lines, line_t_);
    }

    // Writes a chunk of `lines` whole lines (ending at line_end_, of the times `times`); on a
    // failure, cuts the record back and ends it (failed). Nothing is written after a failure:
    // a record with calls missing in the middle would replay wrong.
    void put_out(const char *data, size_t size, size_t lines, const long long *times) {
        if (failed_ || size == 0) return;
        const size_t written = write_all(fd_, data, size);
        if (written == size) {
            whole_ += static_cast<off_t>(size);
            return;
        }
        const int error = errno;
        // The lines written whole before the failure, leaving room for the line that says so
        // in what was written (the file size limit lets no more be written).
        size_t kept = 0, kept_bytes = 0;
        if (times != nullptr) {
            while (kept < lines && line_end_[kept] + kUnwrittenRoom <= written)
                kept_bytes = line_end_[kept++];
        }
        failed(error, written, kept_bytes, kept < lines && times != nullptr ? times[kept] : -1);
    }

    // The line that ends a record cut by a failure is at most this long.
    static constexpr size_t kUnwrittenRoom = 160;

    // The record could not be written on (errno `error`): `written` bytes of the last write
    // went out, of which the first `kept` end in a whole line. `t` is the time of the first call
    // lost (-1: the time of the last call noted). Said once on standard error with write(2),
    // since it may run in a signal handler.
    void failed(int error, size_t written, size_t kept, long long t = -1) {
        failed_ = true;
        const char *why = strerrordesc_np(error);
        if (why == nullptr) why = "unknown error";
        const char *parts[] = {"record: ", path_.c_str(), " cannot be written (", why,
                               "): the run goes on, and the record ends there\n"};
        char message[LineWriter::kMaxLine];
        size_t size = 0;
        for (const char *part : parts) {
            const size_t n = std::min(std::strlen(part), sizeof message - 1 - size);
            std::memcpy(message + size, part, n);
            size += n;
        }
        if (message[size - 1] != '\n') message[size++] = '\n';
        write_all(2, message, size);
        if (whole_ == 0) {
            // Not even the header went out whole: the record is left empty.
            if (written > 0 && ftruncate(fd_, 0) != 0) errno = error;
            return;
        }
        // Back to the last whole line, and a last line that says why, when there is room for
        // it: then a reader knows the record was cut by its writing, not by a crash.
        const off_t end = whole_ + static_cast<off_t>(kept);
        if (ftruncate(fd_, end) != 0 || lseek(fd_, end, SEEK_SET) != end) return;
        line_.begin(t >= 0 ? t : last_t_.load(std::memory_order_relaxed));
        line_.put(",\"unwritten\":");
        line_.string(why, std::strlen(why));
        line_.end();
        write_all(fd_, line_.data(), line_.size());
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
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(wake_mutex_);
                wake_.wait_for(lock, kFlushEvery, [this] {
                    return stopping_ || head_.load(std::memory_order_acquire) -
                                                tail_.load(std::memory_order_relaxed) >=
                                            kFlushCalls;
                });
                if (stopping_) break;
            }
            int idle = kIdle;
            if (!state_.compare_exchange_strong(idle, kThreadWriting)) continue;
            write_noted();
            state_ = kIdle;
        }
        // The end of the program: the rest, and the end line. A handler that is still writing
        // (a signal taken by another of the program's threads) finishes first.
        int idle = kIdle;
        while (!state_.compare_exchange_strong(idle, kThreadWriting)) {
            idle = kIdle;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        write_noted();
        if (!failed_) {
            line_.begin(end_t_);
            line_.put(",\"end\":true");
            line_.end();
            put_out(line_.data(), line_.size(), 0, nullptr);
        }
        state_ = kIdle;
    }

    void install_signal_handlers() {
        for_each_ending_signal([](int s) {
            if (sigaction(s, nullptr, &previous_actions[s]) != 0) return;
            // An ignored signal stays ignored: the program was started not to be ended by it.
            if (!(previous_actions[s].sa_flags & SA_SIGINFO) &&
                previous_actions[s].sa_handler == SIG_IGN)
                return;
            struct sigaction action {};
            action.sa_sigaction = on_ending_signal;
            action.sa_flags = SA_SIGINFO | (previous_actions[s].sa_flags & SA_RESTART);
            sigfillset(&action.sa_mask);
            handler_installed[s] = sigaction(s, &action, nullptr) == 0;
        });
    }

    void restore_signal_handlers() {
        for_each_ending_signal([](int s) {
            if (!handler_installed[s]) return;
            struct sigaction current {};
            sigaction(s, nullptr, &current);
            // A handler the program installed since is its own business.
            if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_ending_signal) {
                sigaction(s, &previous_actions[s], nullptr);
            }
            handler_installed[s] = false;
        });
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
    std::unique_ptr<char[]> texts_;
    std::atomic<size_t> text_head_{0};  // as head_ and tail_, in bytes
    std::atomic<size_t> text_tail_{0};
    std::atomic<long long> last_t_{0};  // the time of the last call noted
    std::atomic<int> state_{kIdle};
    // Used by whoever holds state_.
    LineWriter line_;
    char chunk_[kChunk];
    size_t line_end_[kChunkLines];  // where each line of the chunk ends in it
    long long line_t_[kChunkLines];
    off_t whole_ = 0;      // the bytes of the record written whole, up to a line's end
    bool failed_ = false;  // the record could not be written on
    long long end_t_ = 0;  // the time of the end line, for the writing thread
    std::thread writer_;
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
};

void on_ending_signal(int signal_number, siginfo_t *info, void *context) {
    const int saved_errno = errno;
    if (signal_number <= 0 || signal_number >= _NSIG || !handler_installed[signal_number]) return;
    if (signalled_recorder != nullptr) signalled_recorder->flush_for_signal(signal_number);
    const struct sigaction &previous = previous_actions[signal_number];
    if (previous.sa_flags & SA_SIGINFO) {
        previous.sa_sigaction(signal_number, info, context);
    } else if (previous.sa_handler == SIG_DFL) {
        // The default disposition, restored and raised again: it takes effect as this handler
        // returns, and the program ends by the signal as it would have unrecorded. (A crash's
        // SIGSEGV comes again from the instruction that faulted, to the same end.)
        sigaction(signal_number, &previous, nullptr);
        handler_installed[signal_number] = false;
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

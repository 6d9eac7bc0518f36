// What the fuzz harnesses share: a failed property ends the run loudly, input bytes are taken
// off in order, and standard output or error can be captured without a pipe that could fill.
#ifndef BOTCORE_FUZZ_SUPPORT_H
#define BOTCORE_FUZZ_SUPPORT_H

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace fuzz {

// Where a failed property is said: standard error, also while a harness captures it.
inline int &report_fd() {
    static int fd = 2;
    return fd;
}

// A property that does not hold: said on standard error, then abort(), which both libFuzzer and
// the corpus driver report as a crash with the input that caused it.
[[noreturn]] inline void property_failed(const char *file, int line, const std::string &what) {
    fflush(stderr);
    dprintf(report_fd(), "%s:%d: property failed: %s\n", file, line, what.c_str());
    abort();
}

#define FUZZ_CHECK(condition, what)                                            \
    do {                                                                       \
        if (!(condition)) ::fuzz::property_failed(__FILE__, __LINE__, (what)); \
    } while (0)

// The input taken off byte by byte; past its end every byte reads as 0.
class Bytes {
  public:
    Bytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    size_t left() const { return empty() ? 0 : size_ - pos_; }
    uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
    uint16_t u16() {
        const uint16_t high = byte();
        return static_cast<uint16_t>((high << 8) | byte());
    }
    std::string rest() {
        std::string text(reinterpret_cast<const char *>(data_) + pos_, left());
        pos_ = size_;
        return text;
    }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// Everything written to standard output or error (descriptor 1 or 2) between begin() and end(),
// kept in an in-memory file: no pipe to fill, no file left behind.
class Capture {
  public:
    explicit Capture(int fd) : fd_(fd), stream_(fd == 1 ? stdout : stderr) {
        file_ = memfd_create(fd == 1 ? "fuzz-stdout" : "fuzz-stderr", 0);
        saved_ = dup(fd_);
        if (file_ < 0 || saved_ < 0) {
            perror("fuzz: cannot capture output");
            abort();
        }
        if (fd_ == 2) report_fd() = saved_;
    }
    void begin() {
        fflush(stream_);
        if (ftruncate(file_, 0) != 0 || lseek(file_, 0, SEEK_SET) != 0 || dup2(file_, fd_) < 0)
            abort();
    }
    std::string end() {
        fflush(stream_);
        if (dup2(saved_, fd_) < 0) abort();
        const off_t length = lseek(file_, 0, SEEK_CUR);
        std::string text(static_cast<size_t>(length), '\0');
        if (length > 0 && pread(file_, &text[0], text.size(), 0) != length) abort();
        return text;
    }

  private:
    int fd_;
    FILE *stream_;
    int file_ = -1;
    int saved_ = -1;
};

// Drops what the code under test prints on standard output, where a harness does not read it:
// at fuzzing speed it would only slow the run and bury the fuzzer's own report.
inline void silence_stdout() {
    fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0) abort();
    close(null);
}

// The text with control characters shown as \xNN, for messages about it.
inline std::string shown(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The code point of the UTF-8 sequence at text[i], and its length in *length; -1 for a byte that
// starts no valid sequence (a stray continuation, an overlong form, a surrogate, beyond U+10FFFF).
inline long code_point(const std::string &text, size_t i, size_t *length) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    *length = 1;
    if (lead < 0x80) return lead;
    const size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (n == 0 || n > 4 || i + n > text.size()) return -1;
    long code = lead & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return -1;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    const long smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return -1;
    *length = n;
    return code;
}

// One line that a terminal shows as it is: UTF-8 without control characters, C1 included
// (U+0080 to U+009F, CSI among them, which terminals obey).
inline bool one_printable_line(const std::string &text) {
    for (size_t i = 0, length = 1; i < text.size(); i += length) {
        const long code = code_point(text, i, &length);
        if (code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F)) return false;
    }
    return true;
}

}  // namespace fuzz

#endif  // BOTCORE_FUZZ_SUPPORT_H

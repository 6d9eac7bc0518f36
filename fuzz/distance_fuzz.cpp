// The distance line that digitread and alignread read from standard input (read_distance).
//
// Properties, with the line up to its newline, and as the C string functions see it up to a NUL
// inside it:
//   - a line that starts with a number that fits an int (blanks first, then an optional sign and
//     digits) is read as that number, which is also what sscanf's "%d" reads from it, and nothing
//     is said on standard error;
//   - every other line, a line longer than 255 characters whatever it starts with, and the end
//     of input, are refused with false, one line on standard error, and the caller's distance
//     untouched.
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "distance_input.h"
#include "fuzz_support.h"

namespace {

fuzz::Capture *err = nullptr;

// The first line of the input.
struct Line {
    bool present;
    bool fits;         // at most 255 characters before its newline
    std::string text;  // up to the first NUL, as the C string functions see it
};

Line first_line(const uint8_t *data, size_t size) {
    if (size == 0) return {false, false, ""};
    size_t end = 0;
    while (end < size && data[end] != '\n') ++end;
    std::string line(reinterpret_cast<const char *>(data), end);
    return {true, end <= 255, line.substr(0, line.find('\0'))};
}

// The number at the start of the line: false when there is none or it does not fit an int.
bool number_at_start(const std::string &line, int *value) {
    size_t i = 0;
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    bool negative = false;
    if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
    if (i >= line.size() || !std::isdigit(static_cast<unsigned char>(line[i]))) return false;
    long long magnitude = 0;
    for (; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        magnitude = magnitude * 10 + (line[i] - '0');
        if (magnitude > 1LL + INT_MAX) return false;
    }
    const long long number = negative ? -magnitude : magnitude;
    if (number < INT_MIN || number > INT_MAX) return false;
    *value = static_cast<int>(number);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static fuzz::Capture capture(2);
    err = &capture;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    FILE *in = size > 0 ? fmemopen(bytes.data(), bytes.size(), "r") : fopen("/dev/null", "r");
    FUZZ_CHECK(in != nullptr, "cannot open the input as a stream");
    int distance = 0x5A5A5A5A;
    err->begin();
    const bool read = read_distance(in, &distance);
    const std::string said = err->end();
    fclose(in);

    const Line line = first_line(data, size);
    int expected = 0;
    const bool fits = line.present && line.fits && number_at_start(line.text, &expected);
    if (fits) {
        int scanned = 0;
        FUZZ_CHECK(sscanf(line.text.c_str(), "%d", &scanned) == 1 && scanned == expected,
                   "%d reads another number from " + fuzz::shown(line.text));
        FUZZ_CHECK(read, "a line starting with " + std::to_string(expected) + " was refused");
        FUZZ_CHECK(distance == expected,
                   "read " + std::to_string(distance) + " from " + fuzz::shown(line.text));
        FUZZ_CHECK(said.empty(), "a distance read said " + fuzz::shown(said));
    } else {
        FUZZ_CHECK(!read, "a line without a number that fits an int was read as " +
                              std::to_string(distance) + ": " + fuzz::shown(line.text));
        FUZZ_CHECK(distance == 0x5A5A5A5A, "a refusal changed the distance");
        FUZZ_CHECK(!said.empty() && said.find('\n') == said.size() - 1,
                   "a refusal did not say one line: " + fuzz::shown(said));
    }
    return 0;
}

// Reading the distance to the sign that the number reading programs prompt for.
#ifndef BOTCORE_BENCH_DISTANCE_INPUT_H
#define BOTCORE_BENCH_DISTANCE_INPUT_H

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Reads one line of at most 255 characters and takes the distance in cm from its start: leading
// blanks, an optional sign and the digits; anything after them, a unit for instance, is ignored.
// true with *distance set; false, after one line on standard error, at end of input, when the
// input cannot be read (a directory), for a line that does not start with a number or holds a
// number that does not fit an int, and for a line longer than 255 characters: such a line does
// not fit the 256 bytes the line is read into, and is refused whole rather than read as its
// first 255 characters, its rest (up to kDistanceLineDrain bytes of it, so that an input without
// end is not read for ever) read and dropped up to its newline.
constexpr long kDistanceLineDrain = 1 << 20;

inline bool read_distance(FILE *in, int *distance) {
    char line[256];
    size_t kept = 0;
    bool ended = false;  // by its newline
    int c = 0;
    while (kept < sizeof line - 1 && (c = getc(in)) != EOF) {
        if (c == '\n') {
            ended = true;
            break;
        }
        line[kept++] = static_cast<char>(c);
    }
    if (kept == 0 && !ended) {
        if (ferror(in)) {
            fprintf(stderr, "no distance read: standard input cannot be read (%s)\n",
                    std::strerror(errno));
        } else {
            fputs("no distance read: end of input\n", stderr);
        }
        return false;
    }
    line[kept] = '\0';
    if (!ended && kept == sizeof line - 1 && (c = getc(in)) != EOF && c != '\n') {
        for (long drained = 0; drained < kDistanceLineDrain && (c = getc(in)) != EOF && c != '\n';
             ++drained) {
        }
        fputs("no distance read: the line is longer than 255 characters\n", stderr);
        return false;
    }
    char *end = nullptr;
    errno = 0;
    const long value = strtol(line, &end, 10);
    if (end == line) {
        fputs("no distance read: the line holds no number\n", stderr);
        return false;
    }
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        fputs("no distance read: the number does not fit an int\n", stderr);
        return false;
    }
    *distance = static_cast<int>(value);
    return true;
}

#endif  // BOTCORE_BENCH_DISTANCE_INPUT_H

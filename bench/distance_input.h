// Reading the distance to the sign that the number reading programs prompt for.
#ifndef BOTCORE_BENCH_DISTANCE_INPUT_H
#define BOTCORE_BENCH_DISTANCE_INPUT_H

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

// Reads one line (at most 255 characters of it) and takes the distance in cm from its start:
// leading blanks, an optional sign and the digits; anything after them, a unit for instance, is
// ignored. true with *distance set; false, after one line on standard error, at end of input, for
// a line that does not start with a number, or for a number that does not fit an int.
inline bool read_distance(FILE *in, int *distance) {
    char line[256];
    if (fgets(line, sizeof line, in) == nullptr) {
        fputs("no distance read: end of input\n", stderr);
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

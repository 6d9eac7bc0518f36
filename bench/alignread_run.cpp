// Squares the robot to the wall at a typed distance, then reads the number on the sign there and
// prints its first digit.
#include "alignread_run.h"

#include <cstdio>

#include "botcore.h"
#include "distance_input.h"

int alignread_run() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The first device that fails ends the run before the next one is touched; each open call
    // has said which it was.
    if (arduino_open() != 0) return -1;
    if (uss_open_l() != 0) return -1;
    if (uss_open_r() != 0) return -1;
    puts("dist? [cm]");
    int distance = 0;
    if (!read_distance(stdin, &distance)) return 2;
    // The sign is read also when the robot could not be squared: a reading askew may still do.
    if (direction_correct(distance) == 0) {
        puts("finished to correct");
    } else {
        puts("failed to correct");
    }
    number_detect(distance);
    int number = -1;
    number_get(&number);
    printf("number[%d] = %d\n", 0, number);
    arduino_close();
    return 0;
}

// Reads the number on the sign in front of the robot at a typed distance and prints its first
// digit. The robot is expected to stand in front of the sign already.
#include <cstdio>

#include "botcore.h"
#include "distance_input.h"

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    puts("dist? [cm]");
    int distance = 0;
    if (!read_distance(stdin, &distance)) return 2;
    number_detect(distance);
    int number = -1;
    number_get(&number);
    printf("number[%d] = %d\n", 0, number);
    return 0;
}

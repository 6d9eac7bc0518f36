// Squares the robot to the wall at a typed distance, then reads the number on the sign there and
// prints its first digit.
#include "alignread_run.h"

int main() {
    return alignread_run();
}

// Reports the number given as its argument with server_info_number and prints the result, so
// that tests run each upload as a process of its own, with its own environment and a time limit.
#include <cstdio>
#include <cstdlib>

#include "botcore.h"

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 2) {
        fprintf(stderr, "usage: report_upload NUMBER\n");
        return 2;
    }
    printf("result %d\n", server_info_number(std::atoi(argv[1])));
    return 0;
}

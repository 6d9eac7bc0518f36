// Encodes a frame and prints it: enough to need the header and the library.
#include <cstdio>

#include "botcore.h"

int main() {
    const serial_data_t frame = arduino_encode1(arduino_encode2(command_data_t{{2, 15, 20}}));
    for (unsigned char byte : frame.data) std::printf("%02X ", byte);
    std::printf("\n");
    return 0;
}

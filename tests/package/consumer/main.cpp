// Encodes a frame and prints it: enough to need the header and the library. The names another
// Pi library defines as macros must not clash with anything botcore.h brings along.
#include <cstdio>

#define INPUT 0
#define LOW 0
#define HIGH 1
#define PUD_UP 2
#define pinMode(pin, mode) ((void)(pin), (void)(mode))

#include "botcore.h"

int main() {
    const serial_data_t frame = arduino_encode1(arduino_encode2(command_data_t{{2, 15, 20}}));
    for (unsigned char byte : frame.data) std::printf("%02X ", byte);
    std::printf("\n");
    return 0;
}

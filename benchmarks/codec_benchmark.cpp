// Encoding and decoding controller frames.
#include <benchmark/benchmark.h>

#include "botcore.h"

namespace {

void BM_Encode(benchmark::State &state) {
    command_data_t words{{2, 15, -20}};
    for (auto _ : state) {
        // arduino_encode2 runs first and arduino_encode1 takes its result; BM_Decode goes through
        // stage 1 before stage 2.
        serial_data_t frame = arduino_encode1(arduino_encode2(words));
        benchmark::DoNotOptimize(frame);
        ++words.word[2];
    }
}
BENCHMARK(BM_Encode);

void BM_Decode(benchmark::State &state) {
    serial_data_t frame{{0x80, 0x00, 0x40, 0x00, 0x7F, 0x7F, 0x58}};
    for (auto _ : state) {
        command_data_t words = arduino_decode2(arduino_decode1(frame));
        benchmark::DoNotOptimize(words);
        // The mask keeps the byte within 0 to 127: 0x7F + 1 = 0x80 becomes 0, then it counts up
        // again.
        frame.data[5] = static_cast<uint8_t>((frame.data[5] + 1) & 0x7F);
    }
}
BENCHMARK(BM_Decode);

}  // namespace

BENCHMARK_MAIN();

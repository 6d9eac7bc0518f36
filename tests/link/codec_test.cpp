// The frame codec: known frames, round trips, and what decoding ignores.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <random>

#include "botcore.h"
#include "botcore/sim/controller_model.h"

namespace {

// One row pairs three signed words with the exact seven bytes that carry them on the line, so
// either direction of the codec can be checked against fixed data.
struct KnownFrame {
    int16_t w0, w1, w2;
    std::array<uint8_t, 7> frame;
};

// The 48 payload bits are sent top bit first, seven to a byte, and one clear bit fills the 49th
// place. For 10 (0x000A) the first seven bits are 0, the next seven give 0x02, and the remaining
// bits 10 lead the third byte as 0x40. In the rows with -20 (0xFFEC), its low six bits 101100 plus
// the filler make 0x58.
const KnownFrame kKnownFrames[] = {
    {0, 0, 0, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {1, 0, 0, {0x80, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00}},
    {10, 0, 0, {0x80, 0x02, 0x40, 0x00, 0x00, 0x00, 0x00}},
    {11, 0, 0, {0x80, 0x02, 0x60, 0x00, 0x00, 0x00, 0x00}},
    {12, 0, 0, {0x80, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {2, 15, 20, {0x80, 0x00, 0x40, 0x00, 0x78, 0x00, 0x28}},
    {2, 15, -20, {0x80, 0x00, 0x40, 0x00, 0x7F, 0x7F, 0x58}},
    {3, 5, 10, {0x80, 0x00, 0x60, 0x00, 0x28, 0x00, 0x14}},
    {3, 5, -10, {0x80, 0x00, 0x60, 0x00, 0x2F, 0x7F, 0x6C}},
    {2, 300, 0, {0x80, 0x00, 0x40, 0x12, 0x60, 0x00, 0x00}},
    {-1, -1, -1, {0xFF, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7E}},
};

command_data_t words(int16_t w0, int16_t w1, int16_t w2) {
    command_data_t record{};
    record.word[0] = w0;
    record.word[1] = w1;
    record.word[2] = w2;
    return record;
}

serial_data_t frame_of(const std::array<uint8_t, 7> &bytes) {
    serial_data_t frame{};
    std::copy(bytes.begin(), bytes.end(), frame.data);
    return frame;
}

// Undoes the two encoding steps in reverse order: the frame is unpacked to the six-byte payload
// first, then the payload to words.
command_data_t decode(serial_data_t frame) {
    return arduino_decode2(arduino_decode1(frame));
}

void expect_words(const command_data_t &got, int16_t w0, int16_t w1, int16_t w2) {
    EXPECT_EQ(got.word[0], w0);
    EXPECT_EQ(got.word[1], w1);
    EXPECT_EQ(got.word[2], w2);
}

TEST(Codec, KnownFramesEncodeAndDecode) {
    for (const auto &known : kKnownFrames) {
        // A failure inside expect_words is reported at the helper's own lines, so the trace is
        // what tells which row was being checked.
        SCOPED_TRACE(testing::Message() << known.w0 << ", " << known.w1 << ", " << known.w2);
        const serial_data_t frame =
            arduino_encode1(arduino_encode2(words(known.w0, known.w1, known.w2)));
        EXPECT_EQ(std::vector<uint8_t>(frame.data, frame.data + 7),
                  std::vector<uint8_t>(known.frame.begin(), known.frame.end()));
        // Decodes the table's bytes, not the frame just encoded, so matching mistakes in encoder
        // and decoder cannot cancel out.
        expect_words(decode(frame_of(known.frame)), known.w0, known.w1, known.w2);
    }
}

TEST(Codec, PayloadIsBigEndianWords) {
    // Checks the middle step alone. The negative word shows two's complement order: -2 is 0xFFFE,
    // sent as 0xFF then 0xFE.
    const middle_data_t payload = arduino_encode2(words(0x1234, -2, 0x7F00));
    const uint8_t expected[6] = {0x12, 0x34, 0xFF, 0xFE, 0x7F, 0x00};
    EXPECT_TRUE(std::equal(expected, expected + 6, payload.data));
}

TEST(Codec, RoundTripsExtremeAndRandomWords) {
    // Covers zero, sign changes, byte carries and both limits; 0x5555 and -0x5556 (0xAAAA) are
    // alternating bits and their complement. Twelve values in three places give 1728 cases.
    const int16_t extremes[] = {0, 1, -1, 2, -2, 255, 256, -256, 0x7FFF, -0x8000, 0x5555, -0x5556};
    std::vector<command_data_t> cases;
    for (int16_t a : extremes)
        for (int16_t b : extremes)
            for (int16_t c : extremes) cases.push_back(words(a, b, c));
    // The fixed seed makes a failing case come back when the same build is run again.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> any_word(-0x8000, 0x7FFF);
    for (int i = 0; i < 20000; ++i)
        cases.push_back(words(static_cast<int16_t>(any_word(random)),
                              static_cast<int16_t>(any_word(random)),
                              static_cast<int16_t>(any_word(random))));
    for (const auto &sent : cases) {
        const serial_data_t frame = arduino_encode1(arduino_encode2(sent));
        // Well-formed: the start mark on byte 0 only, and the last bit always clear.
        ASSERT_EQ(frame.data[0] & 0x80, 0x80);
        for (int i = 1; i < 7; ++i) ASSERT_EQ(frame.data[i] & 0x80, 0) << "byte " << i;
        ASSERT_EQ(frame.data[6] & 0x01, 0);
        const command_data_t back = decode(frame);
        ASSERT_EQ(std::vector<int16_t>(back.word, back.word + 3),
                  std::vector<int16_t>(sent.word, sent.word + 3));
        // Encoding the decoded frame gives the frame back.
        const serial_data_t again = arduino_encode1(arduino_decode1(frame));
        ASSERT_TRUE(std::equal(frame.data, frame.data + 7, again.data));
    }
}

TEST(Codec, DecodingIgnoresTopBitsAndTheLastBit) {
    // This is the known frame for 10, 0, 0. Byte 0 is left out of the loops below because its top
    // bit is the start mark.
    const serial_data_t clean = frame_of({0x80, 0x02, 0x40, 0x00, 0x00, 0x00, 0x00});
    for (int byte = 1; byte < 7; ++byte) {
        serial_data_t marked = clean;
        marked.data[byte] |= 0x80;
        expect_words(decode(marked), 10, 0, 0);
    }
    serial_data_t padded = clean;
    padded.data[6] |= 0x01;
    expect_words(decode(padded), 10, 0, 0);
    // Sets all the ignored bits together, in case they only disturb the result in combination.
    serial_data_t all = clean;
    for (int byte = 1; byte < 7; ++byte) all.data[byte] |= 0x80;
    all.data[6] |= 0x01;
    expect_words(decode(all), 10, 0, 0);
}

// The controller's side decodes with its own code: both must agree on every frame.
TEST(Codec, AgreesWithTheControllersCodec) {
    std::mt19937 random(99);
    std::uniform_int_distribution<int> any_word(-0x8000, 0x7FFF);
    for (int i = 0; i < 5000; ++i) {
        const botcore::sim::Words sent = {static_cast<int16_t>(any_word(random)),
                                          static_cast<int16_t>(any_word(random)),
                                          static_cast<int16_t>(any_word(random))};
        const serial_data_t ours =
            arduino_encode1(arduino_encode2(words(sent[0], sent[1], sent[2])));
        // Encoders are compared byte for byte first; then the controller's decoder is given our
        // bytes and must return the original words.
        const botcore::sim::Frame theirs = botcore::sim::encode_frame(sent);
        ASSERT_TRUE(std::equal(theirs.begin(), theirs.end(), ours.data));
        botcore::sim::Frame as_array;
        std::copy(ours.data, ours.data + 7, as_array.begin());
        ASSERT_EQ(botcore::sim::decode_frame(as_array), sent);
    }
}

}  // namespace

// ---- the codec allocates nothing ------------------------------------------------------------

namespace {
// Counts calls to both replaced forms of operator new across the whole test program, GoogleTest's
// own included, so only a difference between two readings means anything.
size_t allocations = 0;
}  // namespace

void *operator new(size_t size) {
    ++allocations;
    // malloc(0) may return null, which would be mistaken for exhausted memory, so an empty request
    // asks for one byte.
    if (void *memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
// GoogleTest 1.15 allocates with the nothrow form; freed by the delete below, it must come from
// malloc too.
void *operator new(size_t size, const std::nothrow_t &) noexcept {
    ++allocations;
    // Null is returned on failure, as callers of the nothrow form expect, instead of throwing.
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void *memory) noexcept {
    std::free(memory);
}
// The sized form must be replaced too, since the compiler may call it for memory that came from
// malloc above.
void operator delete(void *memory, size_t) noexcept {
    std::free(memory);
}

namespace {

TEST(Codec, AllocatesNothing) {
    const size_t before = allocations;
    command_data_t words{{2, 15, -20}};
    for (int i = 0; i < 1000; ++i) {
        words = arduino_decode2(arduino_decode1(arduino_encode1(arduino_encode2(words))));
        // Changing a word after each trip gives every round a different frame and feeds the result
        // forward: 15 plus 1000 steps must end at 1015.
        ++words.word[1];
    }
    EXPECT_EQ(allocations, before);
    EXPECT_EQ(words.word[1], 1015);
}

}  // namespace

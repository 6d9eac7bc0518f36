// The serial link against the scripted fake: opening, draining, hunting for frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "botcore.h"
#include "botcore/platform/fake_backend.h"

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kFrameA = {0x80, 0x02, 0x40, 0x00, 0x00, 0x00, 0x00};  // 10, 0, 0
const Bytes kFrameB = {0x80, 0x00, 0x40, 0x00, 0x78, 0x00, 0x28};  // 2, 15, 20

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

class SerialLink : public testing::Test {
  protected:
    void SetUp() override {
        testing::internal::CaptureStdout();
        ASSERT_EQ(arduino_open(), 0);
        fflush(stdout);
        opened_output_ = testing::internal::GetCapturedStdout();
    }
    void TearDown() override { arduino_clear(); }

    void put(const Bytes &bytes) {
        fake_.serial_input.insert(fake_.serial_input.end(), bytes.begin(), bytes.end());
    }
    Bytes waiting() const { return Bytes(fake_.serial_input.begin(), fake_.serial_input.end()); }
    // One read: the frame's bytes, or empty when the call found none.
    Bytes read_one() {
        serial_data_t frame{};
        if (arduino_read(&frame) != 0) return {};
        return Bytes(frame.data, frame.data + 7);
    }

    botcore::FakeBackend fake_;
    botcore::ScopedBackend use_{fake_};
    std::string opened_output_;
};

TEST_F(SerialLink, OpensTheControllersLineAndSaysSo) {
    EXPECT_EQ(fake_.serial_device, "/dev/ttyACM0");
    EXPECT_EQ(fake_.serial_baud, 115200);
    EXPECT_EQ(opened_output_, "Arduino opened\n");
}

TEST(SerialLinkOpen, DrainsWhatIsWaitingBeforeSayingItIsOpen) {
    botcore::FakeBackend fake;
    botcore::ScopedBackend use(fake);
    fake.serial_input = {0x01, 0x80, 0x7F, 0x22, 0x33};
    testing::internal::CaptureStdout();
    EXPECT_EQ(arduino_open(), 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Arduino opened\n");
    EXPECT_TRUE(fake.serial_input.empty());
}

TEST(SerialLinkOpen, FailureIsOneLineAndLeavesTheLineClosed) {
    botcore::FakeBackend fake;
    botcore::ScopedBackend use(fake);
    fake.serial_present = false;
    testing::internal::CaptureStdout();
    EXPECT_EQ(arduino_open(), -1);
    arduino_send(command_data_t{{4, 0, 0}});
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed to open Arduino\n");
    EXPECT_TRUE(fake.serial_written.empty());
}

TEST_F(SerialLink, CloseForgetsTheDescriptor) {
    testing::internal::CaptureStdout();
    arduino_close();
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Arduino closed\n");
    EXPECT_EQ(fake_.serial_close_calls, 1);
    // A closed descriptor's number may belong to another file by now: nothing may go to it.
    request_set_air(1);
    EXPECT_TRUE(fake_.serial_written.empty());
}

TEST_F(SerialLink, WritesTheFrameByteByByte) {
    arduino_send(command_data_t{{2, 15, 20}});
    EXPECT_EQ(fake_.serial_written, kFrameB);
}

// What one arduino_read makes of the bytes waiting.
struct ReadCase {
    const char *name;
    Bytes waiting;
    Bytes frame;  // empty: the call returns -1
    Bytes left;   // bytes still waiting afterwards
};

void PrintTo(const ReadCase &c, std::ostream *os) {
    *os << c.name;
}

class FrameHunting : public SerialLink, public testing::WithParamInterface<ReadCase> {};

TEST_P(FrameHunting, ReadsWholeFramesOnly) {
    const ReadCase &c = GetParam();
    put(c.waiting);
    EXPECT_EQ(read_one(), c.frame);
    EXPECT_EQ(waiting(), c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameHunting,
    testing::Values(
        ReadCase{"Nothing", {}, {}, {}},
        ReadCase{"SixOfSevenWaitNothingRead",
                 Bytes(kFrameA.begin(), kFrameA.end() - 1),
                 {},
                 Bytes(kFrameA.begin(), kFrameA.end() - 1)},
        ReadCase{"ExactlyOneFrame", kFrameA, kFrameA, {}},
        ReadCase{"JunkBeforeAFrameIsDropped", cat({{0x01, 0x02, 0x03}, kFrameA}), kFrameA, {}},
        ReadCase{"JunkThenTooShortAFrameWaits",
                 cat({{0x01, 0x02, 0x03}, Bytes(kFrameA.begin(), kFrameA.end() - 1)}),
                 {},
                 Bytes(kFrameA.begin(), kFrameA.end() - 1)},
        ReadCase{"OnlyTheFirstOfTwoFrames", cat({kFrameA, kFrameB}), kFrameA, kFrameB},
        // A start mark in the middle: the broken frame is dropped, the new one read whole.
        ReadCase{"BrokenFrameGivesWayToTheNext", cat({{0x80, 0x11, 0x22}, kFrameB}), kFrameB, {}},
        ReadCase{"StartMarkAsLastDataByte",
                 cat({Bytes(kFrameA.begin(), kFrameA.end() - 1), kFrameB}),
                 kFrameB,
                 {}},
        ReadCase{"RepeatedStartMarks", cat({{0x80, 0x80, 0x80}, kFrameA}), kFrameA, {}}),
    [](const testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

TEST_F(SerialLink, NewFrameAfterABreakIsKeptUntilItIsWhole) {
    // Broken frame, then a start byte and only part of its frame: nothing yet, nothing lost.
    put({0x80, 0x11, 0x22, 0x33, 0x80, 0x02, 0x40});
    EXPECT_EQ(read_one(), Bytes{});
    put({0x00, 0x00, 0x00});
    EXPECT_EQ(read_one(), Bytes{});
    put({0x00});
    EXPECT_EQ(read_one(), kFrameA);
    EXPECT_EQ(read_one(), Bytes{});
}

TEST_F(SerialLink, ClearDropsAFrameBegunAndEverythingWaiting) {
    put({0x80, 0x02, 0x40, 0x80, 0x00});
    EXPECT_EQ(read_one(), Bytes{});
    arduino_clear();
    EXPECT_TRUE(fake_.serial_input.empty());
    // The rest of the cleared frame must not complete anything.
    put({0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(read_one(), Bytes{});
    put(kFrameB);
    EXPECT_EQ(read_one(), kFrameB);
}

TEST_F(SerialLink, ReceiveDecodesOrLeavesTheRecordAlone) {
    command_data_t record{{111, 222, 333}};
    put(Bytes(kFrameB.begin(), kFrameB.end() - 2));
    EXPECT_EQ(arduino_receive(&record), -1);
    EXPECT_EQ(record.word[0], 111);
    EXPECT_EQ(record.word[1], 222);
    EXPECT_EQ(record.word[2], 333);
    put({0x00, 0x28});
    EXPECT_EQ(arduino_receive(&record), 0);
    EXPECT_EQ(record.word[0], 2);
    EXPECT_EQ(record.word[1], 15);
    EXPECT_EQ(record.word[2], 20);
}

TEST_F(SerialLink, BytesWithoutTheStartMarkNeverMakeAFrame) {
    put(Bytes(50, 0x7F));
    EXPECT_EQ(read_one(), Bytes{});
    EXPECT_LT(fake_.serial_input.size(), 7u);
}

// Random streams: every frame handed out is one that was sent whole, in order.
TEST_F(SerialLink, BrokenStreamsNeverYieldAFrameThatWasNotSent) {
    std::mt19937 random(7);
    std::vector<Bytes> sent;
    Bytes stream;
    bool previous_cut = false;
    for (int i = 0; i < 2000; ++i) {
        command_data_t words{{static_cast<int16_t>(random()), static_cast<int16_t>(random()),
                              static_cast<int16_t>(random())}};
        const serial_data_t frame = arduino_encode1(arduino_encode2(words));
        Bytes bytes(frame.data, frame.data + 7);
        // Junk after a frame cut short would pass for its missing bytes: with no checksum on
        // the line nothing can tell, so the junk here only follows whole frames.
        const unsigned kind = random() % 4;
        if (kind == 0) {
            bytes.resize(1 + random() % 6);
        } else if (kind == 1 && !previous_cut) {
            bytes.insert(bytes.begin(), static_cast<uint8_t>(random() & 0x7F));
            sent.push_back(Bytes(frame.data, frame.data + 7));
        } else {
            sent.push_back(bytes);
        }
        previous_cut = kind == 0;
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    std::vector<Bytes> got;
    size_t fed = 0;
    while (fed < stream.size()) {
        const size_t chunk = std::min<size_t>(1 + random() % 10, stream.size() - fed);
        put(Bytes(stream.begin() + fed, stream.begin() + fed + chunk));
        fed += chunk;
        for (Bytes frame; !(frame = read_one()).empty();) got.push_back(frame);
    }
    // Every whole frame arrives, none is invented.
    EXPECT_EQ(got, sent);
}

}  // namespace

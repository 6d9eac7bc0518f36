// The request layer: the frames each request writes, the replies it reads, its fixed wait.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "botcore.h"
#include "botcore/platform/fake_backend.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Packs three words with the library's own encoder: 48 bits, highest first, seven to a byte, and
// only the first byte has its top bit set. 2, 15, 20 gives 80 00 40 00 78 00 28, where 40 holds
// the low two bits of 2, 78 is 15 shifted left by three and 28 is 20 shifted left by one.
Bytes frame_bytes(int16_t w0, int16_t w1, int16_t w2) {
    const serial_data_t frame = arduino_encode1(arduino_encode2(command_data_t{{w0, w1, w2}}));
    return Bytes(frame.data, frame.data + 7);
}

class Requests : public testing::Test {
  protected:
    void SetUp() override {
        testing::internal::CaptureStdout();
        arduino_open();
        fflush(stdout);
        testing::internal::GetCapturedStdout();
    }
    // The link keeps its state outside the fixture, so a frame half read in one test could
    // otherwise be completed by the next test's bytes.
    void TearDown() override { arduino_clear(); }

    // The controller answers the next query frame with `reply` after `delay_us`.
    void answer_with(Bytes reply, uint64_t delay_us = 2000) {
        fake_.on_serial_write = [this, reply, delay_us](botcore::FakeBackend &fake) {
            // Acts only when the written total reaches a multiple of seven, a whole frame, so a
            // frame sent byte by byte gets one reply. The hook stays set for later frames until
            // another answer_with replaces it.
            if (fake.serial_written.size() % 7 != 0) return;
            // The event holds its own copy of the reply because it runs after this hook has
            // returned. The default 2000 us falls well inside the 50000 us a query waits.
            fake.at(fake.clock.now_us() + delay_us, [&fake, reply] {
                fake.serial_input.insert(fake.serial_input.end(), reply.begin(), reply.end());
            });
        };
    }

    botcore::FakeBackend fake_;
    botcore::ScopedBackend use_{fake_};
};

// Literal bytes in a case pin the wire format itself; a frame from frame_bytes goes through the
// library's encoder and so checks the three words only.
struct WrittenCase {
    const char *call;
    std::function<void()> request;
    Bytes frame;
};

TEST_F(Requests, CommandsWriteTheirFrameAndNothingElse) {
    // The first word is the command code, spread over the second and third bytes: 01 20 is 1 * 4 +
    // 1 = 5. Air sends 4 for 1 and 5 for the other values tried, vac 6 and 7, run mode 1 for stop,
    // 2 for straight and 3 for rotate. Mode 5 goes out as stop with its arguments kept.
    const WrittenCase cases[] = {
        {"air 1", [] { request_set_air(1); }, {0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"air 2", [] { request_set_air(2); }, {0x80, 0x01, 0x20, 0x00, 0x00, 0x00, 0x00}},
        {"air 0", [] { request_set_air(0); }, {0x80, 0x01, 0x20, 0x00, 0x00, 0x00, 0x00}},
        {"air -1", [] { request_set_air(-1); }, {0x80, 0x01, 0x20, 0x00, 0x00, 0x00, 0x00}},
        {"vac 1", [] { request_set_vac(1); }, {0x80, 0x01, 0x40, 0x00, 0x00, 0x00, 0x00}},
        {"vac 2", [] { request_set_vac(2); }, {0x80, 0x01, 0x60, 0x00, 0x00, 0x00, 0x00}},
        {"vac 0", [] { request_set_vac(0); }, {0x80, 0x01, 0x60, 0x00, 0x00, 0x00, 0x00}},
        {"straight 15 20",
         [] { request_set_runmode(RUN_STRAIGHT, 15, 20); },
         {0x80, 0x00, 0x40, 0x00, 0x78, 0x00, 0x28}},
        {"straight 15 -50",
         [] { request_set_runmode(RUN_STRAIGHT, 15, -50); },
         {0x80, 0x00, 0x40, 0x00, 0x7F, 0x7F, 0x1C}},
        {"rotate 5 -5",
         [] { request_set_runmode(RUN_ROTATE, 5, -5); },
         {0x80, 0x00, 0x60, 0x00, 0x2F, 0x7F, 0x76}},
        {"stop 1 2", [] { request_set_runmode(RUN_STOP, 1, 2); }, frame_bytes(1, 1, 2)},
        {"mode 5 1 2",
         [] { request_set_runmode(static_cast<run_state_t>(5), 1, 2); },
         {0x80, 0x00, 0x20, 0x00, 0x08, 0x00, 0x04}},
        // Beyond 16 bits an argument keeps its low 16 bits: 70000 is 4464, -40000 is 25536.
        {"straight 15 70000", [] { request_set_runmode(RUN_STRAIGHT, 15, 70000); },
         frame_bytes(2, 15, 4464)},
        {"straight 15 -40000", [] { request_set_runmode(RUN_STRAIGHT, 15, -40000); },
         frame_bytes(2, 15, 25536)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        fake_.serial_written.clear();
        fake_.serial_input = {0x80, 0x00};  // a command neither clears nor reads
        // The count of reads runs on from case to case, so each case compares with its own start.
        const int reads_before = fake_.serial_getchar_calls;
        c.request();
        EXPECT_EQ(fake_.serial_written, c.frame);
        EXPECT_EQ(fake_.serial_getchar_calls, reads_before);
        EXPECT_EQ(fake_.serial_input.size(), 2u);
        EXPECT_TRUE(fake_.sleeps.empty());
    }
}

TEST_F(Requests, QueriesClearSendWaitFiftyMillisecondsAndRead) {
    // Left in place, this frame would be read first and give 3 / 100 = 0.03 V instead of 8.45.
    const Bytes stale = frame_bytes(3, 0, 0);  // waiting before the query: not its reply
    fake_.serial_input.assign(stale.begin(), stale.end());
    answer_with(frame_bytes(845, 0, 0));
    double volts = 0;
    ASSERT_EQ(request_get_batt(&volts), 0);
    EXPECT_DOUBLE_EQ(volts, 8.45);
    EXPECT_EQ(fake_.serial_written, frame_bytes(12, 0, 0));
    // One sleep of the full length: a reply that is in after 2 ms does not shorten the wait.
    EXPECT_EQ(fake_.sleeps, std::vector<uint64_t>{50000});
}

TEST_F(Requests, QueryFramesCarryTheirCodes) {
    run_state_t mode;
    int a, b;
    double volts;
    request_get_runmode(&mode, &a, &b);
    request_get_dist(&a, &b);
    request_get_batt(&volts);
    // Codes 10, 11 and 12 in a row: 02 40 is 2 * 4 + 2, 02 60 is 2 * 4 + 3, 03 00 is 3 * 4.
    Bytes expected = {0x80, 0x02, 0x40, 0x00, 0x00, 0x00, 0x00};
    for (uint8_t byte :
         Bytes{0x80, 0x02, 0x60, 0x00, 0x00, 0x00, 0x00, 0x80, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00})
        expected.push_back(byte);
    EXPECT_EQ(fake_.serial_written, expected);
}

TEST_F(Requests, RunModeReplies) {
    const struct {
        int16_t code;
        // Only 2 and 3 have a mode of their own here; 1 and the other codes tried, -1 among them,
        // read as RUN_STOP.
        run_state_t mode;
    } cases[] = {{2, RUN_STRAIGHT}, {3, RUN_ROTATE}, {1, RUN_STOP},
                 {0, RUN_STOP},     {4, RUN_STOP},   {-1, RUN_STOP}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        answer_with(frame_bytes(c.code, -7, 300));
        run_state_t mode = static_cast<run_state_t>(99);
        int word1 = 0, word2 = 0;
        ASSERT_EQ(request_get_runmode(&mode, &word1, &word2), 0);
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(word1, -7);
        EXPECT_EQ(word2, 300);
    }
}

TEST_F(Requests, DistanceAndBatteryReplies) {
    answer_with(frame_bytes(-7, 300, 9));
    int first = 0, second = 0;
    ASSERT_EQ(request_get_dist(&first, &second), 0);
    EXPECT_EQ(first, -7);
    EXPECT_EQ(second, 300);

    for (const auto &[centivolts, volts] :
         {std::pair<int16_t, double>{845, 8.45}, {-5, -0.05}, {0, 0.0}}) {
        answer_with(frame_bytes(centivolts, 0, 0));
        // 99 is no expected result, so the 0.0 case passes only if zero was really written.
        double got = 99;
        ASSERT_EQ(request_get_batt(&got), 0);
        EXPECT_DOUBLE_EQ(got, volts);
    }
}

TEST_F(Requests, NoReplyLeavesEveryOutputAlone) {
    run_state_t mode = RUN_ROTATE;
    int a = 41, b = 42;
    double volts = 4.2;
    EXPECT_EQ(request_get_runmode(&mode, &a, &b), -1);
    EXPECT_EQ(request_get_dist(&a, &b), -1);
    EXPECT_EQ(request_get_batt(&volts), -1);
    EXPECT_EQ(mode, RUN_ROTATE);
    EXPECT_EQ(a, 41);
    EXPECT_EQ(b, 42);
    EXPECT_DOUBLE_EQ(volts, 4.2);
    EXPECT_EQ(fake_.sleeps, (std::vector<uint64_t>{50000, 50000, 50000}));
}

TEST_F(Requests, ALateReplyFailsTheQueryAndIsDroppedByTheNext) {
    answer_with(frame_bytes(3, 0, 0), 60000);  // after the 50 ms wait
    run_state_t mode = RUN_STOP;
    int a = 0, b = 0;
    EXPECT_EQ(request_get_runmode(&mode, &a, &b), -1);
    EXPECT_EQ(mode, RUN_STOP);
    fake_.sleeps.clear();
    // The failed query ended 50 ms after its start; 20 ms more pass the 60 ms mark, so the reply
    // now waits unread.
    fake_.sleep_us(20000);  // the late reply arrives meanwhile
    ASSERT_EQ(fake_.serial_input.size(), 7u);
    answer_with(frame_bytes(2, 0, 0));
    // The late code is 3 and the new one 2: RUN_ROTATE here would mean that the query had not
    // cleared the line before sending.
    ASSERT_EQ(request_get_runmode(&mode, &a, &b), 0);
    EXPECT_EQ(mode, RUN_STRAIGHT);  // the new reply, not the late one
}

}  // namespace

// The board unplugged mid-run: the first frame that finds the line gone says so once on
// standard error; commands after it are dropped without another word, and queries fail at once
// instead of waiting for a reply that cannot come. Standard output is as ever.
TEST_F(Requests, ALineThatGoesIsSaidOnceAndQueriesOnItFailAtOnce) {
    answer_with(frame_bytes(845, 0, 0));
    double volts = 0;
    ASSERT_EQ(request_get_batt(&volts), 0);
    // Drops the 50 ms wait of the query above, so that the empty list checked below speaks for the
    // calls on the lost line.
    fake_.sleeps.clear();
    fake_.serial_lost = "Input/output error";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    request_set_air(1);
    request_set_air(2);
    // The first query left 8.45 here; a different value shows whether the failed one writes.
    volts = 1.5;
    const int result = request_get_batt(&volts);
    run_state_t mode = RUN_STRAIGHT;
    int a = 7, b = 7;
    const int runmode = request_get_runmode(&mode, &a, &b);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "Arduino line lost: /dev/ttyACM0: Input/output error\n");
    EXPECT_EQ(out, "");
    EXPECT_EQ(result, -1);
    EXPECT_DOUBLE_EQ(volts, 1.5);
    EXPECT_EQ(runmode, -1);
    EXPECT_EQ(mode, RUN_STRAIGHT);
    EXPECT_TRUE(fake_.sleeps.empty());
    // A line opened again is a new line.
    fake_.serial_lost.clear();
    testing::internal::CaptureStdout();
    arduino_open();
    testing::internal::GetCapturedStdout();
    answer_with(frame_bytes(845, 0, 0));
    EXPECT_EQ(request_get_batt(&volts), 0);
}

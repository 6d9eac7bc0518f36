/*
 * Simulates the controller's end of a serial line: bytes go in with a time in microseconds, and
 * timed reply bytes come out. Each completed seven-byte frame is decoded to three words and acted
 * on at once, which changes the motion or a switch, or queues a reply. No clock runs here: whether
 * a motion is under way or a reply byte has arrived is worked out from the time the caller passes.
 * Those times must not go backwards, since queued bytes are taken in order and a stop shortens the
 * stored motion.
 */
#include "botcore/sim/controller_model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace botcore::sim {
namespace {

// 10 bits a byte on the wire: in kControllerBaud-ths of a microsecond, 10 x 1,000,000.
constexpr uint64_t kTicksPerUs = kControllerBaud;
// Counting in these ticks makes a byte's duration a whole number at any baud rate, so no rounding
// error builds up from byte to byte.
constexpr uint64_t kByteTicks = 10 * 1000000;

uint64_t ceil_div(uint64_t a, uint64_t b) {
    return a / b + (a % b != 0 ? 1 : 0);
}

}  // namespace

// Words {1, 0, 0} put a single bit at position 33 after the pad, which is bit 5 of the third byte:
// 80 00 20 00 00 00 00 in hex.
Frame encode_frame(const Words &words) {
    // The 48 payload bits, followed by one pad bit, as seven 7-bit groups, most significant first.
    uint64_t bits = 0;
    // Without the unsigned cast a negative word would be sign-extended and overwrite the words
    // before it.
    for (int16_t word : words) bits = (bits << 16) | static_cast<uint16_t>(word);
    bits <<= 1;
    Frame frame{};
    for (int i = 6; i >= 0; --i, bits >>= 7) frame[i] = static_cast<uint8_t>(bits & 0x7F);
    frame[0] |= 0x80;
    return frame;
}

Words decode_frame(const Frame &frame) {
    uint64_t bits = 0;
    for (uint8_t byte : frame) bits = (bits << 7) | (byte & 0x7F);
    bits >>= 1;  // the pad bit
    Words words{};
    for (int i = 2; i >= 0; --i, bits >>= 16) words[i] = static_cast<int16_t>(bits & 0xFFFF);
    return words;
}

ControllerModel::ControllerModel(ControllerSettings settings)
    : settings_(settings), random_(settings.seed) {}

void ControllerModel::receive(uint8_t byte, uint64_t t_us) {
    // A start mark always begins a new frame, so a frame broken off on the line costs only
    // itself.
    if (byte & 0x80) {
        rx_[0] = byte;
        rx_len_ = 1;
        return;
    }
    // Bytes outside a frame are dropped until a start mark arrives.
    if (rx_len_ == 0) return;
    rx_[rx_len_++] = byte;
    if (rx_len_ < 7) return;
    rx_len_ = 0;
    const Words words = decode_frame(rx_);
    if (on_frame_in) on_frame_in(words, rx_, t_us);
    act(words, t_us);
}

void ControllerModel::act(const Words &words, uint64_t t_us) {
    switch (words[0]) {
        case kStop:
            end_motion(t_us);
            break;
        case kStraight:
        case kRotate: {
            Motion next;
            next.kind = words[0] == kStraight ? Motion::STRAIGHT : Motion::ROTATE;
            next.speed = words[1];
            next.value = words[2];
            next.start_us = t_us;
            // A speed of 0 or less still moves, at the slowest speed, so every motion ends.
            const int speed = next.speed > 0 ? next.speed : 1;
            const int rate =
                speed * (next.kind == Motion::STRAIGHT ? settings_.cm_per_s_per_speed
                                                       : settings_.deg_per_s_per_speed);
            const uint64_t length = static_cast<uint64_t>(std::abs(next.value));
            // A length of 50 at a rate of 20 a second ends 2,500,000 us after the start. A length
            // of 0 ends as it starts, so it never counts as moving.
            next.end_us = t_us + ceil_div(length * 1000000u, static_cast<uint64_t>(rate));
            next.duration_s = static_cast<double>(length) / rate;
            motion_ = next;
            if (on_motion) on_motion(motion_);
            break;
        }
        case kAirOn:
            air_ = true;
            break;
        case kAirOff:
            air_ = false;
            break;
        case kVacOn:
            vacuum_ = true;
            break;
        case kVacOff:
            vacuum_ = false;
            break;
        case kGetRunmode:
            reply({runmode_code(t_us), 0, 0}, t_us);
            break;
        case kGetDist:
            reply({settings_.distances[0], settings_.distances[1], 0}, t_us);
            break;
        case kGetBatt:
            reply({settings_.battery_centivolts, 0, 0}, t_us);
            break;
        default:
            if (on_unknown) on_unknown(words, t_us);
            break;
    }
}

// A dropped reply takes no time on the line and does not delay the next one.
void ControllerModel::reply(const Words &words, uint64_t t_us) {
    if (settings_.drop_replies > 0 &&
        std::uniform_real_distribution<double>(0.0, 1.0)(random_) < settings_.drop_replies) {
        if (on_reply_dropped) on_reply_dropped(words[0], t_us);
        return;
    }
    if (on_reply) on_reply(words, t_us);
    const Frame frame = encode_frame(words);
    // A reply waits for the one before it to leave the line.
    uint64_t ticks = std::max((t_us + settings_.reply_delay_us) * kTicksPerUs, line_free_ticks_);
    for (uint8_t byte : frame) {
        ticks += kByteTicks;
        // Only the stored time is rounded up, never the running total: at 9600 baud, bytes
        // starting from 0 would arrive at 1042, 2084 and 3125 us.
        tx_.emplace_back(ceil_div(ticks, kTicksPerUs), byte);
    }
    line_free_ticks_ = ticks;
}

int16_t ControllerModel::runmode_code(uint64_t t_us) const {
    if (!moving(t_us)) return kStop;
    return motion_.kind == Motion::STRAIGHT ? kStraight : kRotate;
}

bool ControllerModel::moving(uint64_t t_us) const {
    return motion_.kind != Motion::NONE && t_us >= motion_.start_us && t_us < motion_.end_us;
}

void ControllerModel::end_motion(uint64_t t_us) {
    // The end is exclusive, so the motion is over at t_us itself; duration_s keeps the planned
    // length.
    if (moving(t_us)) motion_.end_us = t_us;
}

int ControllerModel::available(uint64_t t_us) const {
    int count = 0;
    for (const auto &[at, byte] : tx_) {
        // Arrival times in the queue never decrease, so the first later byte ends the count.
        if (at > t_us) break;
        ++count;
    }
    return count;
}

int ControllerModel::take(uint64_t t_us) {
    if (tx_.empty() || tx_.front().first > t_us) return -1;
    const int byte = tx_.front().second;
    tx_.pop_front();
    return byte;
}

uint64_t ControllerModel::next_output_us() const {
    return tx_.empty() ? kNever : tx_.front().first;
}

}  // namespace botcore::sim

#include "botcore/controller_model.h"

#include <cmath>
#include <limits>

namespace botcore::sim {
namespace {

// Codes as the controller knows them.
enum : int16_t {
    kStop = 1,
    kStraight = 2,
    kRotate = 3,
    kAirOn = 4,
    kAirOff = 5,
    kVacOn = 6,
    kVacOff = 7,
    kGetRunmode = 10,
    kGetDist = 11,
    kGetBatt = 12,
};

// 115200 baud, 10 bits a byte on the wire.
constexpr double kByteTimeS = 10.0 / 115200.0;

}  // namespace

Frame encode_frame(const Words &words) {
    // The 48 payload bits, followed by one pad bit, as seven 7-bit groups, most significant first.
    uint64_t bits = 0;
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

void ControllerModel::receive(uint8_t byte, double t) {
    // A start mark always begins a new frame, so a frame broken off on the line costs only
    // itself.
    if (byte & 0x80) {
        rx_[0] = byte;
        rx_len_ = 1;
        return;
    }
    if (rx_len_ == 0) return;
    rx_[rx_len_++] = byte;
    if (rx_len_ < 7) return;
    rx_len_ = 0;
    const Words words = decode_frame(rx_);
    if (on_frame_in) on_frame_in(words, rx_, t);
    act(words, t);
}

void ControllerModel::act(const Words &words, double t) {
    switch (words[0]) {
        case kStop:
            end_motion(t);
            break;
        case kStraight:
        case kRotate: {
            Motion next;
            next.kind = words[0] == kStraight ? Motion::STRAIGHT : Motion::ROTATE;
            next.speed = words[1];
            next.value = words[2];
            next.start_s = t;
            // A speed of 0 or less still moves, at the slowest speed, so every motion ends.
            const double speed = next.speed > 0 ? next.speed : 1;
            const double rate = next.kind == Motion::STRAIGHT
                                    ? settings_.cm_per_s_per_speed * speed
                                    : settings_.deg_per_s_per_speed * speed;
            next.duration_s = std::abs(next.value) / rate;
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
            reply({runmode_code(t), 0, 0}, t);
            break;
        case kGetDist:
            reply({settings_.distances[0], settings_.distances[1], 0}, t);
            break;
        case kGetBatt:
            reply({settings_.battery_centivolts, 0, 0}, t);
            break;
        default:
            if (on_unknown) on_unknown(words, t);
            break;
    }
}

void ControllerModel::reply(const Words &words, double t) {
    if (settings_.drop_replies > 0 &&
        std::uniform_real_distribution<double>(0.0, 1.0)(random_) < settings_.drop_replies) {
        if (on_reply_dropped) on_reply_dropped(words[0], t);
        return;
    }
    if (on_reply) on_reply(words, t);
    const Frame frame = encode_frame(words);
    double at = t + settings_.reply_delay_s;
    if (!tx_.empty() && tx_.back().first > at) at = tx_.back().first;
    for (uint8_t byte : frame) {
        at += kByteTimeS;
        tx_.emplace_back(at, byte);
    }
}

int16_t ControllerModel::runmode_code(double t) const {
    if (!moving(t)) return kStop;
    return motion_.kind == Motion::STRAIGHT ? kStraight : kRotate;
}

bool ControllerModel::moving(double t) const {
    return motion_.kind != Motion::NONE && t < motion_.start_s + motion_.duration_s;
}

void ControllerModel::end_motion(double t) {
    if (moving(t)) motion_.duration_s = t - motion_.start_s;
}

int ControllerModel::available(double t) const {
    int count = 0;
    for (const auto &[at, byte] : tx_) {
        if (at > t) break;
        ++count;
    }
    return count;
}

int ControllerModel::take(double t) {
    if (tx_.empty() || tx_.front().first > t) return -1;
    const int byte = tx_.front().second;
    tx_.pop_front();
    return byte;
}

double ControllerModel::next_output_time() const {
    return tx_.empty() ? std::numeric_limits<double>::infinity() : tx_.front().first;
}

}  // namespace botcore::sim

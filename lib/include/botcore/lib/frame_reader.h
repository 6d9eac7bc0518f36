// The reassembly of the drive controller's 7-byte frames from the bytes of the line, beside the
// codec of the arduino module (botcore.h). The module reads its line with it, and the tools that
// read the same line or a record of it (botcheck, runlog) take their frames the same way. Private
// to the library and its programs: not installed.
#ifndef BOTCORE_LIB_FRAME_READER_H
#define BOTCORE_LIB_FRAME_READER_H

#include <cstdint>

#include "botcore.h"

namespace botcore {

class FrameReader {
  public:
    static constexpr int kFrameSize = 7;
    // Set in byte 0 of a frame only, so a frame's start is found in a byte stream without any
    // other framing.
    static constexpr uint8_t kStartMark = 0x80;

    // Takes the next byte off the line; true when it finished a frame, which is then in *frame
    // (untouched otherwise). A start mark always begins a new frame: one in progress was broken
    // off on the line, and its bytes are dropped. A byte before any start mark belongs to no
    // frame.
    bool add(uint8_t byte, serial_data_t *frame) {
        if (byte & kStartMark) {
            partial_.data[0] = byte;
            size_ = 1;
            return false;
        }
        if (size_ == 0) return false;
        partial_.data[size_++] = byte;
        if (size_ < kFrameSize) return false;
        size_ = 0;
        *frame = partial_;
        return true;
    }

    // The bytes that must still arrive to finish a frame: all seven when none is begun.
    int needed() const { return kFrameSize - size_; }

    // Drops a frame begun and not finished.
    void clear() { size_ = 0; }

  private:
    serial_data_t partial_{};
    int size_ = 0;
};

}  // namespace botcore

#endif  // BOTCORE_LIB_FRAME_READER_H

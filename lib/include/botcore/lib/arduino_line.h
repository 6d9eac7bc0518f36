// The state of the drive controller's line, for the request layer beside the arduino module.
// Private to the library: not installed.
#ifndef BOTCORE_LIB_ARDUINO_LINE_H
#define BOTCORE_LIB_ARDUINO_LINE_H

namespace botcore {

// True once the open line has gone (the board unplugged), as the last frame written or the last
// count of waiting bytes found; said once on standard error then. False for a line never opened
// or closed again.
bool arduino_line_lost();

}  // namespace botcore

#endif  // BOTCORE_LIB_ARDUINO_LINE_H

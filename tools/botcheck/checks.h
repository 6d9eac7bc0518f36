// The parts of the robot that botcheck looks at, each a sequence of checks in which a failure
// skips what depends on it.
#ifndef BOTCORE_BOTCHECK_CHECKS_H
#define BOTCORE_BOTCHECK_CHECKS_H

#include <functional>
#include <string>
#include <vector>

#include "report.h"

namespace botcheck {

// Hands each outcome on as it is known, so that a slow check shows what came before it.
using Sink = std::function<void(const Outcome &)>;

struct Part {
    const char *name;
    void (*run)(const Sink &say);
};

// In the order they run: the drive controller, the I2C bus with the rangers and the ESP32, the
// switches, the camera, the windows, the working folder, the base station.
const std::vector<Part> &parts();

}  // namespace botcheck

#endif  // BOTCORE_BOTCHECK_CHECKS_H

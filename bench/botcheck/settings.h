// The settings botcheck reports on, as the library and the platform layer resolve them.
#ifndef BOTCORE_BOTCHECK_SETTINGS_H
#define BOTCORE_BOTCHECK_SETTINGS_H

#include <string>

namespace botcheck {

// DISPLAY, else WAYLAND_DISPLAY; empty when neither is set.
std::string display_name();

struct BaseStation {
    std::string account;
    std::string host;
    bool valid = false;
    std::string problem;  // why not, when not valid
};
BaseStation base_station_settings();

// Whether the program runs on a simulated or replayed robot, whose devices have no files here.
bool simulated();

}  // namespace botcheck

#endif  // BOTCORE_BOTCHECK_SETTINGS_H

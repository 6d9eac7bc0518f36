// The settings botcheck reports on, as the library and the platform layer resolve them.
#ifndef BOTCORE_BOTCHECK_SETTINGS_H
#define BOTCORE_BOTCHECK_SETTINGS_H

#include <string>

namespace botcheck {

// DISPLAY, else WAYLAND_DISPLAY; empty when neither is set.
std::string display_name();

// The station the report goes to, as the report upload takes it from its settings.
struct BaseStation {
    bool valid = false;
    std::string destination;  // ACCOUNT@HOST
    std::string problem;      // why the settings are refused
};
BaseStation base_station_settings();

// Whether the program runs on a simulated or replayed robot, whose devices have no files here.
bool simulated();

}  // namespace botcheck

#endif  // BOTCORE_BOTCHECK_SETTINGS_H

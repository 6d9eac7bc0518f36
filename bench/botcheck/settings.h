// The settings botcheck reports on: the same ones, with the same defaults, as the programs use.
#ifndef BOTCORE_BOTCHECK_SETTINGS_H
#define BOTCORE_BOTCHECK_SETTINGS_H

#include <string>

namespace botcheck {

struct Setting {
    std::string value;              // the setting, else the default
    bool from_environment = false;  // set, rather than the default
};

Setting serial_device_setting();
Setting i2c_device_setting();

struct Display {
    std::string name;  // DISPLAY, else WAYLAND_DISPLAY; empty when neither is set
    bool headless_asked = false;
};
Display display_setting();

struct BaseStation {
    std::string account;
    std::string host;
    bool valid = false;
    std::string problem;  // why not, when not valid
};
BaseStation base_station_settings();

// Whether the program runs on the simulated robot, where the devices have no files.
bool simulated();

}  // namespace botcheck

#endif  // BOTCORE_BOTCHECK_SETTINGS_H

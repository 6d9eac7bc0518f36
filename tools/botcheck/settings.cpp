/*
 * Turns settings resolved by the library and the platform layer into the values botcheck reports.
 */
#include "settings.h"

#include <cstdlib>

#include "botcore.h"
#include "botcore/platform/platform.h"

namespace botcheck {

std::string display_name() {
    const char *display = platform_setting("DISPLAY", nullptr);
    if (display == nullptr) display = platform_setting("WAYLAND_DISPLAY", "");
    return display;
}

BaseStation base_station_settings() {
    BaseStation base;
    char destination[512];
    // The buffer holds the destination on 0 and the reason for refusal otherwise.
    base.valid = server_destination(destination, sizeof destination) == 0;
    (base.valid ? base.destination : base.problem) = destination;
    return base;
}

bool simulated() {
    return !platform_machine_devices();
}

}  // namespace botcheck

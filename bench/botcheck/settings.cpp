/*
 * Looks each setting up through the platform layer when asked and keeps nothing between calls.
 */
#include "settings.h"

#include <cstdlib>

#include "botcore/platform.h"

namespace botcheck {

std::string display_name() {
    const char *display = platform_setting("DISPLAY", nullptr);
    // The empty fallback stands in for null, from which the returned std::string must not be
    // built.
    if (display == nullptr) display = platform_setting("WAYLAND_DISPLAY", "");
    return display;
}

BaseStation base_station_settings() {
    BaseStation base;
    base.account = platform_setting("BOTCORE_BASE_ACCOUNT", "robot");
    base.host = platform_setting("BOTCORE_BASE_HOST", "basestation");
    base.valid = true;
    return base;
}

bool simulated() {
    return !platform_machine_devices();
}

}  // namespace botcheck

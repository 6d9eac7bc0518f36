#include "settings.h"

#include <cstdlib>
#include <cstring>

namespace botcheck {
namespace {

std::string environment(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

Setting setting(const char *name, const char *fallback) {
    const std::string value = environment(name);
    if (value.empty()) return {fallback, false};
    return {value, true};
}

}  // namespace

Setting serial_device_setting() {
    return setting("BOTCORE_SERIAL_DEVICE", "/dev/ttyACM0");
}

Setting i2c_device_setting() {
    return setting("BOTCORE_I2C_DEVICE", "/dev/i2c-1");
}

Display display_setting() {
    Display display;
    display.name = environment("DISPLAY");
    if (display.name.empty()) display.name = environment("WAYLAND_DISPLAY");
    const std::string headless = environment("BOTCORE_HEADLESS");
    display.headless_asked = !headless.empty() && headless != "0";
    return display;
}

BaseStation base_station_settings() {
    BaseStation base;
    base.account = setting("BOTCORE_BASE_ACCOUNT", "robot").value;
    base.host = setting("BOTCORE_BASE_HOST", "basestation").value;
    base.valid = true;
    return base;
}

bool simulated() {
    return !environment("BOTCORE_SIM").empty();
}

}  // namespace botcheck

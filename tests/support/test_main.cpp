// The main of every test program. It starts from none of the BOTCORE_* settings of the machine
// it runs on: a test names the settings it means, so that what a user exported (a scenario, a
// real serial device or GPIO chip) neither changes what a test sees nor reaches the robot's
// devices. The programs a test starts inherit the cleaned environment. BOTCORE_EMULATOR stays:
// CTest sets it in a cross build, for the test's own starts of our programs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

extern char **environ;

int main(int argc, char **argv) {
    std::vector<std::string> settings;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const char *eq = std::strchr(*entry, '=');
        if (std::strncmp(*entry, "BOTCORE_", 8) == 0 && eq != nullptr)
            settings.emplace_back(static_cast<const char *>(*entry), eq);
    }
    for (const std::string &name : settings) {
        if (name != "BOTCORE_EMULATOR") unsetenv(name.c_str());
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

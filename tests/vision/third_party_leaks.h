// The sanitizer settings for programs that load OpenCV's camera and window side: the leak
// checker overlooks what those libraries keep (third_party_leaks.supp). Without the sanitizers
// the settings are not read.
#ifndef BOTCORE_TESTS_THIRD_PARTY_LEAKS_H
#define BOTCORE_TESTS_THIRD_PARTY_LEAKS_H

#include <cstdlib>
#include <map>
#include <string>

inline std::map<std::string, std::string> third_party_leak_settings() {
    auto joined = [](const char *name, const std::string &more) {
        const char *now = std::getenv(name);
        return now != nullptr && *now != '\0' ? std::string(now) + ":" + more : more;
    };
    // Full stacks at each allocation, so that the library that made it is on the stack.
    return {{"ASAN_OPTIONS", joined("ASAN_OPTIONS", "fast_unwind_on_malloc=0")},
            {"LSAN_OPTIONS",
             joined("LSAN_OPTIONS", "suppressions=" BOTCORE_SOURCE_DIR
                                    "/tests/vision/third_party_leaks.supp:print_suppressions=0")}};
}

#endif  // BOTCORE_TESTS_THIRD_PARTY_LEAKS_H

// Programs that use no vision module must not load OpenCV: Debian's build drags in hundreds of
// shared libraries (GDAL, GStreamer, Qt) that cost start-up time, far more on a Pi. And no robot
// program, nor the installed library, carries the simulator or the JSON library its scenarios
// need: the simulator is a module loaded only when a run asks for it.
//
// What a program loads is read from the dynamic sections (readelf -d) of the program and of the
// libraries it needs, in turn, as the loader would find them in the library folders; ldd would
// run the program's own loader, which a cross build's program cannot have on this machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <deque>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

// The libraries named as needed (DT_NEEDED) in an ELF file's dynamic section.
std::vector<std::string> needed_libraries(const std::string &file) {
    testing_support::ProcessOptions options;
    options.args = {"-d", "-W", file};
    const auto result = testing_support::run_process(BOTCORE_READELF, options);
    EXPECT_EQ(result.exit_status, 0) << BOTCORE_READELF << " -d " << file << ": " << result.err;
    std::vector<std::string> names;
    const std::string marker = "Shared library: [";
    for (const auto &line : testing_support::lines_of(result.out)) {
        if (line.find("(NEEDED)") == std::string::npos) continue;
        const size_t start = line.find(marker);
        const size_t end = line.rfind(']');
        if (start != std::string::npos && end != std::string::npos && end > start) {
            names.push_back(line.substr(start + marker.size(), end - start - marker.size()));
        }
    }
    return names;
}

// Every library that loading `program` brings in, by name. A needed library that is in none of
// the library folders is a failure: the program would not start.
std::set<std::string> loaded_libraries(const std::string &program) {
    std::vector<std::string> folders;
    std::istringstream list(BOTCORE_LIBRARY_DIRS);
    for (std::string folder; std::getline(list, folder, ':');) folders.push_back(folder);

    std::set<std::string> loaded;
    std::deque<std::string> files{program};
    while (!files.empty()) {
        const std::string file = files.front();
        files.pop_front();
        for (const auto &name : needed_libraries(file)) {
            if (!loaded.insert(name).second) continue;
            std::string found;
            for (const auto &folder : folders) {
                if (access((folder + "/" + name).c_str(), R_OK) == 0) {
                    found = folder + "/" + name;
                    break;
                }
            }
            EXPECT_FALSE(found.empty())
                << file << " needs " << name << ", found in none of " << BOTCORE_LIBRARY_DIRS;
            if (!found.empty()) files.push_back(found);
        }
    }
    return loaded;
}

class NoVisionProgram : public testing::TestWithParam<const char *> {};

TEST_P(NoVisionProgram, LoadsNoOpenCvLibrary) {
    const auto loaded = loaded_libraries(testing_support::program_path(GetParam()));
    EXPECT_EQ(loaded.count("libc.so.6"), 1u);
    for (const auto &name : loaded) EXPECT_EQ(name.find("opencv"), std::string::npos) << name;
}

INSTANTIATE_TEST_SUITE_P(Programs, NoVisionProgram,
                         testing::Values("puffer", "slurper", "nudger", "settler", "switchwatch"));

class NoSimulator : public testing::TestWithParam<std::string> {};

TEST_P(NoSimulator, HoldsNoSimulatorAndNoJsonSymbol) {
    testing_support::ProcessOptions options;
    options.args = {"--demangle", GetParam()};
    const auto result = testing_support::run_process(BOTCORE_NM, options);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_NE(result.out.find("platform_usleep"), std::string::npos);
    for (const char *part : {"botcore::sim::", "nlohmann", "Simulation", "Scenario"}) {
        EXPECT_EQ(result.out.find(part), std::string::npos) << part;
    }
}

INSTANTIATE_TEST_SUITE_P(Binaries, NoSimulator,
                         testing::Values(testing_support::program_path("puffer"),
                                         testing_support::program_path("slurper"),
                                         testing_support::program_path("nudger"),
                                         testing_support::program_path("settler"),
                                         testing_support::program_path("switchwatch"),
                                         std::string(BOTCORE_LIBRARY)),
                         [](const testing::TestParamInfo<std::string> &info) {
                             const std::string &path = info.param;
                             std::string name = path.substr(path.find_last_of('/') + 1);
                             for (char &c : name) {
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

// The reading itself: the module that shows a screen's windows loads OpenCV's, and through them
// what OpenCV needs in turn (its core the LAPACK that Debian installs as an alternative).
TEST(LoadedLibraries, OfTheWindowModuleIncludeOpenCvAndWhatItNeeds) {
    const auto loaded = loaded_libraries(BOTCORE_HIGHGUI_MODULE);
    auto has = [&](const std::string &prefix) {
        for (const auto &name : loaded) {
            if (name.compare(0, prefix.size(), prefix) == 0) return true;
        }
        return false;
    };
    EXPECT_TRUE(has("libopencv_highgui.so."));
    EXPECT_TRUE(has("libopencv_core.so."));
    EXPECT_TRUE(has("liblapack.so.3"));
}

}  // namespace

// The run picture as a module (libbotcore_sim_picture.so), loaded by the simulator when a run
// that asks for a picture ends: it draws it in the program's own process from the finished log,
// with OpenCV's core and drawing only, so that a program that uses no camera loads OpenCV at
// that moment and not before.
#ifndef BOTCORE_SIM_PICTURE_MODULE_H
#define BOTCORE_SIM_PICTURE_MODULE_H

#include <string>

namespace botcore::sim {

constexpr int kSimPictureModuleVersion = 1;
constexpr const char *kSimPictureModuleFile = "libbotcore_sim_picture.so";
constexpr const char *kSimPictureModuleEntry = "botcore_sim_picture_module";

struct SimPictureModule {
    int version;
    // The picture of the event log at `log_path`, as a PNG at `picture_path`; false, with why
    // in *why, when the log cannot be read or the picture written.
    bool (*draw)(const char *log_path, const char *picture_path, std::string *why);
};

}  // namespace botcore::sim

extern "C" const botcore::sim::SimPictureModule *botcore_sim_picture_module();

#endif  // BOTCORE_SIM_PICTURE_MODULE_H

// The run picture as a module: read_event_log and the PNG writer of run_picture.h.
#include "botcore/sim/picture_module.h"

#include "botcore/sim/run_picture.h"

namespace {

// Reading comes first, since the drawing needs the filled run. On a false return *why holds the
// reason as text, the reader's own in parentheses when reading failed.
bool draw(const char *log_path, const char *picture_path, std::string *why) {
    botcore::sim::RunPicture run;
    std::string unread;
    if (!botcore::sim::read_event_log(log_path, &run, &unread)) {
        *why = "the log cannot be read (" + unread + ")";
        return false;
    }
    if (!botcore::sim::write_run_picture_png(run, picture_path)) {
        *why = "it cannot be written";
        return false;
    }
    return true;
}

const botcore::sim::SimPictureModule module = {botcore::sim::kSimPictureModuleVersion, draw};

}  // namespace

// C linkage keeps the name unmangled, so that the function can be looked up by it.
extern "C" __attribute__((visibility("default"))) const botcore::sim::SimPictureModule *
botcore_sim_picture_module() {
    return &module;
}

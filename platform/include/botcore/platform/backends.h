// The backends the platform layer itself offers, for its own use and for tests that mean one.
#ifndef BOTCORE_BACKENDS_H
#define BOTCORE_BACKENDS_H

#include <memory>

#include "botcore/platform/backend.h"

namespace botcore {

// The Linux devices of the robot. Its camera and windows are made on their first use by the
// maker the vision calls attach (attach_linux_camera_windows); with none attached it has no
// camera and is headless.
std::unique_ptr<Backend> make_linux_backend();

// The camera and windows of the Linux backend touch OpenCV's images, so they live in the vision
// platform library; its calls hand their maker over on first use. A program that uses no vision
// module thus links no OpenCV at all.
using CameraWindowsMaker = std::unique_ptr<CameraWindows> (*)();
void attach_linux_camera_windows(CameraWindowsMaker maker);

// `inner` wrapped in a recorder writing every device call into the record at `record_path`. A
// record that cannot be written, or a record module that cannot be loaded, is refused with one
// line on standard error and exit status 2 (record_hook.cpp).
std::unique_ptr<Backend> make_recorder(std::unique_ptr<Backend> inner, const char *record_path);

// The run recorded at `record_path`, played back in place of the hardware; the camera and windows
// are those of `machine` (not owned), which outlives it. A record that cannot be used is refused
// with one line on standard error and exit status 2, before any device call.
std::unique_ptr<Backend> make_replay_backend(const char *record_path, Backend *machine);

}  // namespace botcore

#endif  // BOTCORE_BACKENDS_H

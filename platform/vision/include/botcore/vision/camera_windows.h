// The Linux backend's camera and windows (camera_windows.cpp, in the vision platform library).
#ifndef BOTCORE_LINUX_CAMERA_WINDOWS_H
#define BOTCORE_LINUX_CAMERA_WINDOWS_H

#include <memory>

#include "botcore/platform/backend.h"

namespace botcore {

std::unique_ptr<CameraWindows> make_linux_camera_windows();

}  // namespace botcore

#endif  // BOTCORE_LINUX_CAMERA_WINDOWS_H

// The camera and window calls of the platform layer.
//
// Frames come from, in this order of choice: a picture on disk (BOTCORE_CAMERA_IMAGE), the
// simulated robot's camera (BOTCORE_SIM), or a real camera through OpenCV's video capture.
// Video capture and windows live in a module loaded on first use (highgui_module.h), so that a
// replayed or headless run never loads Qt, GStreamer or FFmpeg.
#include "botcore/vision.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "botcore/sim_camera.h"
#include "highgui_module.h"

namespace {

constexpr const char *kModuleFile = "libbotcore_highgui.so";

bool env_set(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// ---- the camera-and-window module ---------------------------------------------------------

std::vector<std::string> module_candidates() {
    std::vector<std::string> paths;
    // Beside the program, then in the library directory next to its own (bin/../lib: an
    // installed tree, also one moved elsewhere, and the build tree), then where it was
    // installed, then where it was built.
    char exe[4096];
    ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len > 0) {
        std::string dir(exe, static_cast<size_t>(len));
        dir.erase(dir.find_last_of('/') + 1);
        paths.push_back(dir + kModuleFile);
        paths.push_back(dir + BOTCORE_HIGHGUI_LIBDIR_FROM_BINDIR "/" + kModuleFile);
    }
    paths.push_back(std::string(BOTCORE_HIGHGUI_INSTALL_DIR) + "/" + kModuleFile);
    paths.push_back(BOTCORE_HIGHGUI_BUILD_PATH);
    return paths;
}

const HighguiModule *load_module(std::string &why_not) {
    why_not =
        "not found beside the program, in " BOTCORE_HIGHGUI_INSTALL_DIR " or in the build tree";
    for (const std::string &path : module_candidates()) {
        if (access(path.c_str(), F_OK) != 0) continue;
        // Never closed: OpenCV's window thread and Qt stay in use until the process ends.
        void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char *error = dlerror();
            why_not = error != nullptr ? error : path + ": cannot be loaded";
            continue;
        }
        using Entry = const HighguiModule *(*)();
        auto entry = reinterpret_cast<Entry>(dlsym(handle, kHighguiModuleEntry));
        const HighguiModule *module = entry != nullptr ? entry() : nullptr;
        if (module == nullptr || module->version != kHighguiModuleVersion) {
            why_not = path + ": not a camera and window module of this version";
            continue;
        }
        return module;
    }
    return nullptr;
}

// The module, loaded on the first call; nullptr (said once on standard error) when it cannot be.
const HighguiModule *highgui() {
    static const HighguiModule *module = [] {
        std::string why_not;
        const HighguiModule *loaded = load_module(why_not);
        if (loaded == nullptr) {
            fprintf(stderr,
                    "botcore: cannot load %s (%s): no real camera opens and no window is shown\n",
                    kModuleFile, why_not.c_str());
        }
        return loaded;
    }();
    return module;
}

// ---- headless mode -------------------------------------------------------------------------

// Decided once, before the first window call: Debian's OpenCV shows windows through Qt, which
// aborts the whole process when it finds no display to connect to.
bool decide_headless() {
    const char *asked = std::getenv("BOTCORE_HEADLESS");
    if (asked != nullptr && *asked != '\0' && std::strcmp(asked, "0") != 0) return true;
    if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) {
        fputs("botcore: neither DISPLAY nor WAYLAND_DISPLAY is set: running headless\n", stderr);
        return true;
    }
    return highgui() == nullptr;
}

bool headless() {
    static const bool decided = decide_headless();
    return decided;
}

// ---- camera sources ------------------------------------------------------------------------

// Delivers one picture read from disk as every frame, so that a photo taken on the robot can be
// replayed and tests can feed the pipeline a known picture.
class ImageCamera : public botcore::CameraSource {
  public:
    explicit ImageCamera(cv::Mat picture) : picture_(std::move(picture)) {}
    // A picture has the size it has; a requested frame size is not applied.
    void set(int, double) override {}
    bool read(cv::Mat &frame) override {
        // A copy, so that a caller drawing on its frame does not alter the next one.
        picture_.copyTo(frame);
        return true;
    }

  private:
    cv::Mat picture_;
};

// A camera on the robot, through the module's video capture.
class VideoCamera : public botcore::CameraSource {
  public:
    VideoCamera(const HighguiModule *module, void *capture) : module_(module), capture_(capture) {}
    ~VideoCamera() override { module_->camera_close(capture_); }
    VideoCamera(const VideoCamera &) = delete;
    VideoCamera &operator=(const VideoCamera &) = delete;
    void set(int property, double value) override {
        module_->camera_set(capture_, property, value);
    }
    bool read(cv::Mat &frame) override { return module_->camera_read(capture_, &frame); }

  private:
    const HighguiModule *module_;
    void *capture_;
};

std::unique_ptr<botcore::CameraSource> open_source(int index) {
    const char *image_path = std::getenv("BOTCORE_CAMERA_IMAGE");
    if (image_path != nullptr && *image_path != '\0') {
        cv::Mat picture;
        try {
            picture = cv::imread(image_path, cv::IMREAD_COLOR);
        } catch (const std::exception &) {
            // A file the decoder refuses by raising (a header claiming more pixels than the
            // library allows, for one) is a picture that cannot be read, like any other.
            picture.release();
        }
        if (picture.empty()) return nullptr;
        return std::make_unique<ImageCamera>(std::move(picture));
    }
    if (env_set("BOTCORE_SIM")) return botcore::sim::open_sim_camera(index);
    const HighguiModule *module = highgui();
    if (module == nullptr) return nullptr;
    void *capture = module->camera_open(index);
    if (capture == nullptr) return nullptr;
    return std::make_unique<VideoCamera>(module, capture);
}

// Open cameras by handle; a closed handle's slot is given to the next camera opened.
std::vector<std::unique_ptr<botcore::CameraSource>> cameras;

botcore::CameraSource *camera(int handle) {
    if (handle < 0 || static_cast<size_t>(handle) >= cameras.size()) return nullptr;
    return cameras[static_cast<size_t>(handle)].get();
}

}  // namespace

int platform_camera_open(int index) {
    std::unique_ptr<botcore::CameraSource> source = open_source(index);
    if (source == nullptr) return -1;
    for (size_t slot = 0; slot < cameras.size(); ++slot) {
        if (cameras[slot] == nullptr) {
            cameras[slot] = std::move(source);
            return static_cast<int>(slot);
        }
    }
    cameras.push_back(std::move(source));
    return static_cast<int>(cameras.size() - 1);
}

void platform_camera_set(int handle, int property, double value) {
    if (botcore::CameraSource *source = camera(handle)) source->set(property, value);
}

bool platform_camera_read(int handle, cv::Mat &frame) {
    botcore::CameraSource *source = camera(handle);
    if (source != nullptr && source->read(frame) && !frame.empty()) return true;
    frame.release();
    return false;
}

void platform_camera_close(int handle) {
    if (camera(handle) != nullptr) cameras[static_cast<size_t>(handle)].reset();
}

void platform_show(const char *title, const cv::Mat &image) {
    if (headless()) return;
    highgui()->show(title, &image);
}

int platform_wait_key(int delay_ms) {
    if (headless()) return -1;
    // OpenCV waits without a limit for 0; a negative delay means the same here.
    return highgui()->wait_key(delay_ms > 0 ? delay_ms : 0);
}

bool platform_headless() {
    return headless();
}

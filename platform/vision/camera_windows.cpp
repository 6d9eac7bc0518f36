// The Linux backend's camera and windows. Part of the vision platform library, which alone links
// OpenCV; the vision calls attach it to the Linux backend on first use.
//
// Frames come from a picture on disk when BOTCORE_CAMERA_IMAGE names one, else from a real
// camera, the one BOTCORE_CAMERA names (OpenCV's video capture or a GStreamer pipeline). Cameras
// and windows live in a module loaded on first use (highgui_module.h), so that a replayed or
// headless run never loads Qt, GStreamer or FFmpeg.
#include "botcore/vision/camera_windows.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "botcore/platform/backends.h"
#include "botcore/platform/platform.h"
#include "botcore/platform/shipped_files.h"
#include "botcore/vision/highgui_module.h"
#include "botcore/vision/web_windows.h"

namespace botcore {
namespace {

constexpr const char *kHighguiModuleFile = "libbotcore_highgui.so";

// The module, loaded on the first call; nullptr (said once on standard error) when it cannot be.
const HighguiModule *highgui() {
    static const HighguiModule *module =
        load_module<HighguiModule>({kHighguiModuleFile, kHighguiModuleEntry, kHighguiModuleVersion},
                                   "botcore", ": no real camera opens and no window is shown");
    return module;
}

// An open camera behind a handle: the interface of camera_source::Camera on this side of the
// module boundary, so that a picture on disk serves as one too.
class Camera {
  public:
    virtual ~Camera() = default;
    virtual void set(int property, double value) = 0;
    virtual bool read(cv::Mat &frame) = 0;
};

// Delivers one picture read from disk as every frame, so that a photo taken on the robot can be
// replayed and tests can feed the pipeline a known picture.
class ImageCamera : public Camera {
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
class VideoCamera : public Camera {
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

std::unique_ptr<Camera> open_camera(int index) {
    // Read at every open, so a program (or a test) may name another picture between two.
    const char *image_path = platform_setting("BOTCORE_CAMERA_IMAGE", nullptr);
    if (image_path != nullptr) {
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
    const HighguiModule *module = highgui();
    if (module == nullptr) return nullptr;
    void *capture = module->camera_open(index);
    if (capture == nullptr) return nullptr;
    return std::make_unique<VideoCamera>(module, capture);
}

// The web page's server, started from its module (web_windows.h); false, said in one line on
// standard error, when the module cannot be loaded or the address cannot be bound: the program
// then goes on without windows, as it does where no window can be shown.
struct WebWindows {
    const WebWindowsModule *module;
    void *server;
};

bool start_web_windows(const WebAddress &address, WebWindows *web) {
    const auto *module = load_module<WebWindowsModule>(
        {kWebWindowsModuleFile, kWebWindowsModuleEntry, kWebWindowsModuleVersion}, "botcore",
        ": no window is shown");
    if (module == nullptr) return false;
    std::string url;
    std::string error;
    void *server = module->start(address, &url, &error);
    if (server == nullptr) {
        std::fprintf(stderr, "botcore: %s: no window is shown\n", error.c_str());
        return false;
    }
    std::fprintf(stderr, "botcore: the windows are shown in the page at %s\n", url.c_str());
    *web = WebWindows{module, server};
    return true;
}

// Decided before the first window call: Debian's OpenCV shows windows through Qt, which aborts
// the whole process when it finds no display to connect to. The web page needs no display.
bool decide_headless(WebWindows *web) {
    const char *asked = platform_setting("BOTCORE_HEADLESS", "0");
    if (std::strcmp(asked, "0") != 0) return true;
    WebAddress address;
    std::string error;
    switch (parse_windows_setting(platform_setting("BOTCORE_WINDOWS", nullptr), &address, &error)) {
        case WindowsKind::invalid:
            std::fprintf(stderr, "botcore: %s: no window is shown\n", error.c_str());
            return true;
        case WindowsKind::web:
            return !start_web_windows(address, web);
        case WindowsKind::screen:
            break;
    }
    if (platform_setting("DISPLAY", nullptr) == nullptr &&
        platform_setting("WAYLAND_DISPLAY", nullptr) == nullptr) {
        std::fputs("botcore: neither DISPLAY nor WAYLAND_DISPLAY is set: running headless\n",
                   stderr);
        return true;
    }
    return highgui() == nullptr;
}

class LinuxCameraWindows final : public CameraWindows {
  public:
    int camera_open(int index) override {
        std::unique_ptr<Camera> source = open_camera(index);
        if (source == nullptr) return -1;
        // A closed handle's slot is given to the next camera opened.
        for (size_t slot = 0; slot < cameras_.size(); ++slot) {
            if (cameras_[slot] == nullptr) {
                cameras_[slot] = std::move(source);
                return static_cast<int>(slot);
            }
        }
        cameras_.push_back(std::move(source));
        return static_cast<int>(cameras_.size() - 1);
    }
    void camera_set(int handle, int property, double value) override {
        if (Camera *source = camera(handle)) source->set(property, value);
    }
    bool camera_read(int handle, cv::Mat &frame) override {
        Camera *source = camera(handle);
        return source != nullptr && source->read(frame);
    }
    void camera_close(int handle) override {
        if (camera(handle) != nullptr) cameras_[static_cast<size_t>(handle)].reset();
    }

    void window_show(const char *title, const cv::Mat &image) override {
        if (headless()) return;
        if (web_.server != nullptr) {
            web_.module->show(web_.server, title, image);
        } else {
            highgui()->show(title, &image);
        }
    }
    int window_wait_key(int delay_ms) override {
        if (headless()) return -1;
        if (web_.server != nullptr) return web_.module->wait_key(web_.server, delay_ms);
        // OpenCV waits without a limit for 0; a negative delay means the same here.
        return highgui()->wait_key(delay_ms > 0 ? delay_ms : 0);
    }
    bool headless() override {
        if (headless_ < 0) headless_ = decide_headless(&web_) ? 1 : 0;
        return headless_ == 1;
    }

  private:
    Camera *camera(int handle) {
        if (handle < 0 || static_cast<size_t>(handle) >= cameras_.size()) return nullptr;
        return cameras_[static_cast<size_t>(handle)].get();
    }

    std::vector<std::unique_ptr<Camera>> cameras_;
    int headless_ = -1;  // -1 until decided
    WebWindows web_{nullptr, nullptr};  // the page's server when BOTCORE_WINDOWS says web
};

}  // namespace

std::unique_ptr<CameraWindows> make_linux_camera_windows() {
    return std::make_unique<LinuxCameraWindows>();
}

}  // namespace botcore

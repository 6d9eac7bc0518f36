// Cameras on GStreamer pipelines, read through the pipeline's appsink.
//
// GStreamer is driven directly rather than through OpenCV's GStreamer capture: that capture
// (OpenCV 4.6, Debian 12) waits without limit for a pipeline to start and for each frame, so a
// camera that never delivers would hang the program, and it says only "Internal data stream
// error" for an element that does not exist.
#include "botcore/vision/pipeline_camera.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <thread>
#include <utility>
#include <vector>

namespace camera_source {
namespace {

// A pull waits this long before it looks at the pipeline's bus again, so that an error in the
// pipeline ends the read at once rather than after the whole wait.
constexpr GstClockTime kPullSlice = 20 * GST_MSECOND;

// A pipeline comes to a stop in a few milliseconds, a camera of the libcamera stack in a few
// hundred; one that takes longer is stuck in an element (a streaming thread asleep, a read that
// never returns) and is left to stop by itself.
constexpr double kStopWaitSeconds = 2.0;

// A change of a pipeline's state, made on a thread of its own: an element can block in it for as
// long as it likes (filesrc opening a FIFO that no one writes to, a streaming thread asleep in
// identity or in a read that never returns, which the change to NULL waits for), and the caller
// waits only as long as it chooses. The thread holds a reference of the pipeline of its own, so
// that a pipeline given up on lives until its change has returned.
class StateChange {
  public:
    StateChange(GstElement *pipeline, GstState state) : job_(std::make_shared<Job>()) {
        auto *held = static_cast<GstElement *>(gst_object_ref(pipeline));
        std::thread([job = job_, held, state] {
            const GstStateChangeReturn result = gst_element_set_state(held, state);
            gst_object_unref(held);
            const std::lock_guard<std::mutex> lock(job->mutex);
            job->result = result;
            job->done = true;
            job->changed.notify_all();
        }).detach();
    }

    // Whether the change has returned within `seconds` (0: whether it has now); its result then.
    bool returned(double seconds, GstStateChangeReturn *result) const {
        std::unique_lock<std::mutex> lock(job_->mutex);
        const bool done = job_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                                 [this] { return job_->done; });
        if (done && result != nullptr) *result = job_->result;
        return done;
    }

  private:
    struct Job {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        GstStateChangeReturn result = GST_STATE_CHANGE_FAILURE;
    };
    std::shared_ptr<Job> job_;
};

// GStreamer's elements report what they cannot take (a PNG that declares 65000 x 65000 pixels)
// as assertion failures of their libraries, GStreamer-CRITICAL lines that tell a user nothing;
// the read fails all the same, and says why in one line of ours. GST_DEBUG set by the user shows
// them again, with the rest of GStreamer's log.
void drop_gstreamer_message(const gchar *domain, GLogLevelFlags level, const gchar *message,
                            gpointer) {
    if (domain != nullptr && std::strncmp(domain, "GStreamer", 9) == 0) return;
    g_log_default_handler(domain, level, message, nullptr);
}

bool gstreamer_started() {
    static const bool started = [] {
        if (std::getenv("GST_DEBUG") == nullptr)
            g_log_set_default_handler(drop_gstreamer_message, nullptr);
        // libcamera, under its GStreamer plugin, logs its start and every camera it probes on
        // standard error, in colour, and on a system without DMA heaps (Debian 13 off a Pi) an
        // error for each camera manager it starts, though it goes on without them. What a
        // program cannot do is said in our own line; only libcamera's fatal messages stay. Set
        // before the plugin loads it.
        setenv("LIBCAMERA_LOG_LEVELS", "*:FATAL", 0);
        GError *error = nullptr;
        if (gst_init_check(nullptr, nullptr, &error)) return true;
        fprintf(stderr, "botcore: GStreamer does not start: %s\n",
                error != nullptr ? error->message : "no reason given");
        g_clear_error(&error);
        return false;
    }();
    return started;
}

// The Debian package that holds an element the tests and the pipelines built here use.
const char *package_of(const std::string &element) {
    static const std::pair<const char *, const char *> known[] = {
        {"videoconvert", "gstreamer1.0-plugins-base"},
        {"videoscale", "gstreamer1.0-plugins-base"},
        {"appsink", "gstreamer1.0-plugins-base"},
        {"videotestsrc", "gstreamer1.0-plugins-base"},
        {"capsfilter", "libgstreamer1.0-0"},
        {"pngdec", "gstreamer1.0-plugins-good"},
        {"jpegdec", "gstreamer1.0-plugins-good"},
        {"imagefreeze", "gstreamer1.0-plugins-good"},
        {"v4l2src", "gstreamer1.0-plugins-good"},
        {"libcamerasrc", "gstreamer1.0-libcamera"},
    };
    for (const auto &[name, package] : known) {
        if (element == name) return package;
    }
    return nullptr;
}

// GStreamer's parse error, with the package to install when an element is missing.
std::string parse_fault(const GError *error) {
    std::string fault = error->message;
    if (g_error_matches(error, GST_PARSE_ERROR, GST_PARSE_ERROR_NO_SUCH_ELEMENT)) {
        // The message reads: no element "NAME"
        const size_t open = fault.find('"'), close = fault.rfind('"');
        if (open != std::string::npos && close > open) {
            if (const char *package = package_of(fault.substr(open + 1, close - open - 1))) {
                fault += std::string(" (install ") + package + ")";
            }
        }
    }
    return fault;
}

// The appsinks anywhere in `bin`, each with a reference of its own.
std::vector<GstElement *> appsinks_in(GstBin *bin) {
    std::vector<GstElement *> sinks;
    GstIterator *elements = gst_bin_iterate_recurse(bin);
    GValue item = G_VALUE_INIT;
    bool more = true;
    while (more) {
        switch (gst_iterator_next(elements, &item)) {
            case GST_ITERATOR_OK: {
                auto *element = GST_ELEMENT(g_value_get_object(&item));
                if (GST_IS_APP_SINK(element)) sinks.push_back(GST_ELEMENT(gst_object_ref(element)));
                g_value_reset(&item);
                break;
            }
            case GST_ITERATOR_RESYNC:
                for (GstElement *sink : sinks) gst_object_unref(sink);
                sinks.clear();
                gst_iterator_resync(elements);
                break;
            default:
                more = false;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
    return sinks;
}

class PipelineCamera : public Camera {
  public:
    PipelineCamera(PipelineText describe, bool fit_to_request)
        : describe_(std::move(describe)), fit_to_request_(fit_to_request) {}
    ~PipelineCamera() override { tear_down(); }
    PipelineCamera(const PipelineCamera &) = delete;
    PipelineCamera &operator=(const PipelineCamera &) = delete;

    // Builds the pipeline for the size requested so far; true when it parses and has its sink.
    bool build() {
        const std::string text = describe_(width_, height_);
        if (pipeline_ != nullptr && text == built_text_) return true;
        tear_down();
        GError *error = nullptr;
        GstElement *parsed =
            gst_parse_launch_full(text.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
        if (parsed == nullptr || error != nullptr) {
            complain("the camera pipeline does not parse: " +
                     (error != nullptr ? parse_fault(error) : std::string("no pipeline")));
            g_clear_error(&error);
            if (parsed != nullptr) gst_object_unref(parsed);
            return false;
        }
        // A lone element comes back as itself, not in a pipeline.
        if (GST_IS_PIPELINE(parsed)) {
            pipeline_ = parsed;
        } else {
            pipeline_ = gst_pipeline_new(nullptr);
            gst_bin_add(GST_BIN(pipeline_), parsed);
        }
        std::vector<GstElement *> sinks = appsinks_in(GST_BIN(pipeline_));
        if (sinks.size() != 1) {
            for (GstElement *sink : sinks) gst_object_unref(sink);
            complain(sinks.empty() ? "the camera pipeline has no appsink: end it in appsink"
                                   : "the camera pipeline has more than one appsink");
            tear_down();
            return false;
        }
        sink_ = sinks.front();
        if (fit_to_request_ && !put_fitting_before_sink()) {
            tear_down();
            return false;
        }
        built_text_ = text;
        return true;
    }

    void set(int property, double value) override {
        if (property != kFrameWidth && property != kFrameHeight) return;
        const int size = value >= 1 && value < 1e6 ? static_cast<int>(value + 0.5) : 0;
        int &field = property == kFrameWidth ? width_ : height_;
        if (size == field) return;
        field = size;
        // The caps of a playing pipeline are fixed: the next read starts it at the new size.
        stop();
    }

    bool read(cv::Mat &frame) override {
        // The wait for the first frame includes the pipeline's start.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(kFrameWaitSeconds);
        if (!playing_ && !start()) return false;
        GstBus *bus = gst_element_get_bus(pipeline_);
        bool delivered = false;
        for (;;) {
            // While the start has not returned there is nothing to pull; its wait is the slice.
            const Start start = starting_ != nullptr ? start_state() : Start::returned;
            if (start == Start::failed) break;
            if (start == Start::returned) {
                if (GstSample *sample =
                        gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), kPullSlice)) {
                    delivered = to_frame(sample, frame);
                    gst_sample_unref(sample);
                    if (delivered) last_complaint_.clear();
                    break;
                }
                if (GstMessage *message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
                    complain("the camera pipeline stopped: " + error_text(message));
                    gst_message_unref(message);
                    // Started afresh by the next read.
                    stop();
                    break;
                }
                if (gst_app_sink_is_eos(GST_APP_SINK(sink_))) {
                    complain("the camera pipeline has ended: it delivers no more frames");
                    break;
                }
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                char text[80];
                snprintf(text, sizeof text,
                         start == Start::pending ? "the camera pipeline did not start within %.0f s"
                                                 : "the camera delivered no frame within %.0f s",
                         kFrameWaitSeconds);
                complain(text);
                break;
            }
        }
        gst_object_unref(bus);
        return delivered;
    }

  private:
    // Converter and scaler between the appsink and what feeds it, so that the sink's caps (BGR,
    // the size asked for) can be met by whatever the user's pipeline delivers.
    bool put_fitting_before_sink() {
        GstElement *convert = gst_element_factory_make("videoconvert", nullptr);
        GstElement *scale = gst_element_factory_make("videoscale", nullptr);
        if (convert == nullptr || scale == nullptr) {
            if (convert != nullptr) gst_object_unref(convert);
            if (scale != nullptr) gst_object_unref(scale);
            complain(
                "GStreamer has no videoconvert or videoscale element (install "
                "gstreamer1.0-plugins-base)");
            return false;
        }
        GstPad *sink_pad = gst_element_get_static_pad(sink_, "sink");
        GstPad *feed = gst_pad_get_peer(sink_pad);
        bool linked = false;
        // An element whose pads appear only once it runs (decodebin) links to the appsink late,
        // too late to put anything in between.
        const char *fault =
            "the camera pipeline's appsink is fed by no element yet (decodebin and the like "
            "link it only when playing): put videoconvert before the appsink";
        if (feed != nullptr) {
            fault = "the camera pipeline feeds its appsink no raw video: decode before the appsink";
            GstObject *parent = gst_element_get_parent(sink_);
            gst_bin_add_many(GST_BIN(parent), convert, scale, nullptr);
            gst_object_unref(parent);
            gst_pad_unlink(feed, sink_pad);
            GstPad *convert_pad = gst_element_get_static_pad(convert, "sink");
            linked = gst_pad_link(feed, convert_pad) == GST_PAD_LINK_OK &&
                     gst_element_link_many(convert, scale, sink_, nullptr);
            gst_object_unref(convert_pad);
            gst_object_unref(feed);
        } else {
            gst_object_unref(convert);
            gst_object_unref(scale);
        }
        gst_object_unref(sink_pad);
        if (!linked) complain(fault);
        return linked;
    }

    bool start() {
        if (!build()) return false;
        GstCaps *caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGR", nullptr);
        if (width_ > 0) gst_caps_set_simple(caps, "width", G_TYPE_INT, width_, nullptr);
        if (height_ > 0) gst_caps_set_simple(caps, "height", G_TYPE_INT, height_, nullptr);
        gst_app_sink_set_caps(GST_APP_SINK(sink_), caps);
        gst_caps_unref(caps);
        playing_ = true;
        starting_ = std::make_unique<StateChange>(pipeline_, GST_STATE_PLAYING);
        return start_state() != Start::failed;
    }

    // A pipeline that starts at all returns from its start at once (the rest of the way to
    // playing is asynchronous), unless an element blocks in it.
    enum class Start { returned, pending, failed };

    // Waits a pull's slice for the start to return. A start that failed is said, and the
    // pipeline stopped.
    Start start_state() {
        GstStateChangeReturn result = GST_STATE_CHANGE_FAILURE;
        if (!starting_->returned(kPullSlice / 1e9, &result)) return Start::pending;
        starting_.reset();
        if (result != GST_STATE_CHANGE_FAILURE) return Start::returned;
        GstBus *bus = gst_element_get_bus(pipeline_);
        GstMessage *message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        complain("the camera pipeline does not start: " +
                 (message != nullptr ? error_text(message) : std::string("no reason given")));
        if (message != nullptr) gst_message_unref(message);
        gst_object_unref(bus);
        stop();
        return Start::failed;
    }

    // Stops the pipeline, waiting at most kStopWaitSeconds. One that does not stop in time, or
    // has not even returned from its start, is let go: its own threads finish the change, and
    // the next start builds a fresh pipeline.
    void stop() {
        if (!playing_) return;
        playing_ = false;
        const bool start_pending = starting_ != nullptr && !starting_->returned(0, nullptr);
        starting_.reset();
        const StateChange stopping(pipeline_, GST_STATE_NULL);
        if (start_pending || !stopping.returned(kStopWaitSeconds, nullptr)) {
            release();
            return;
        }
        // What the stopped run left on the bus is no news for the next one.
        GstBus *bus = gst_element_get_bus(pipeline_);
        while (GstMessage *message = gst_bus_pop(bus)) gst_message_unref(message);
        gst_object_unref(bus);
    }

    void tear_down() {
        stop();
        release();
    }

    void release() {
        if (sink_ != nullptr) gst_object_unref(sink_);
        if (pipeline_ != nullptr) gst_object_unref(pipeline_);
        sink_ = pipeline_ = nullptr;
        built_text_.clear();
    }

    static std::string error_text(GstMessage *message) {
        GError *error = nullptr;
        gchar *debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        std::string text = GST_OBJECT_NAME(GST_MESSAGE_SRC(message));
        text += ": ";
        text += error != nullptr ? error->message : "error";
        // The debug text's last line names what was at fault (a file, a device, a format).
        if (debug != nullptr) {
            std::string detail = debug;
            const size_t end = detail.find_last_not_of(" \n");
            const size_t start = detail.find_last_of('\n', end);
            detail = detail.substr(start == std::string::npos ? 0 : start + 1,
                                   end == std::string::npos ? 0 : end - start);
            if (!detail.empty() && detail.find("): ") == std::string::npos) {
                text += " (" + detail + ")";
            }
        }
        g_clear_error(&error);
        g_free(debug);
        return text;
    }

    static bool to_frame(GstSample *sample, cv::Mat &frame) {
        GstVideoInfo info;
        GstCaps *caps = gst_sample_get_caps(sample);
        GstBuffer *buffer = gst_sample_get_buffer(sample);
        if (caps == nullptr || buffer == nullptr || !gst_video_info_from_caps(&info, caps) ||
            GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_BGR) {
            return false;
        }
        GstVideoFrame mapped;
        if (!gst_video_frame_map(&mapped, &info, buffer, GST_MAP_READ)) return false;
        // The buffer belongs to the pipeline: the frame gets a copy, rows padded or not.
        cv::Mat(GST_VIDEO_FRAME_HEIGHT(&mapped), GST_VIDEO_FRAME_WIDTH(&mapped), CV_8UC3,
                GST_VIDEO_FRAME_PLANE_DATA(&mapped, 0),
                static_cast<size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&mapped, 0)))
            .copyTo(frame);
        gst_video_frame_unmap(&mapped);
        return true;
    }

    // One line for each fault, not one for every read that meets it again.
    void complain(const std::string &fault) {
        if (fault == last_complaint_) return;
        last_complaint_ = fault;
        fprintf(stderr, "botcore: %s\n", fault.c_str());
    }

    PipelineText describe_;
    bool fit_to_request_;
    int width_ = 0;
    int height_ = 0;
    GstElement *pipeline_ = nullptr;
    GstElement *sink_ = nullptr;
    std::string built_text_;
    bool playing_ = false;
    std::unique_ptr<StateChange> starting_;  // the start, until it has returned
    std::string last_complaint_;
};

}  // namespace

std::unique_ptr<Camera> open_pipeline_camera(PipelineText describe, bool fit_to_request) {
    if (!gstreamer_started()) return nullptr;
    auto camera = std::make_unique<PipelineCamera>(std::move(describe), fit_to_request);
    if (!camera->build()) return nullptr;
    return camera;
}

bool libcamera_camera_name(int index, std::string &name) {
    if (!gstreamer_started()) return false;
    GstElementFactory *factory = gst_element_factory_find("libcamerasrc");
    GstDeviceProvider *provider =
        factory != nullptr ? gst_device_provider_factory_get_by_name("libcameraprovider") : nullptr;
    if (factory != nullptr) gst_object_unref(factory);
    if (provider == nullptr) {
        fputs(
            "botcore: BOTCORE_CAMERA=libcamera needs GStreamer's libcamera plugin: install "
            "gstreamer1.0-libcamera (Raspberry Pi OS: its own gstreamer1.0-libcamera)\n",
            stderr);
        return false;
    }
    GList *devices = gst_device_provider_get_devices(provider);
    const guint count = g_list_length(devices);
    GstDevice *device =
        index >= 0 ? static_cast<GstDevice *>(g_list_nth_data(devices, static_cast<guint>(index)))
                   : nullptr;
    bool found = false;
    if (device != nullptr) {
        // The element the plugin makes for the device carries the camera's name.
        if (GstElement *source = gst_device_create_element(device, nullptr)) {
            gchar *camera_name = nullptr;
            g_object_get(source, "camera-name", &camera_name, nullptr);
            if (camera_name != nullptr) {
                name = camera_name;
                found = true;
            }
            g_free(camera_name);
            gst_object_unref(source);
        }
    }
    if (!found) {
        fprintf(stderr,
                "botcore: no libcamera camera at index %d: libcamera lists %u (check the camera "
                "with rpicam-hello --list-cameras)\n",
                index, count);
    }
    g_list_free_full(devices, gst_object_unref);
    gst_object_unref(provider);
    return found;
}

}  // namespace camera_source

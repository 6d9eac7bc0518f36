// The camera sources behind BOTCORE_CAMERA, on real GStreamer pipelines (no camera needed).
#include "botcore/vision/camera_source.h"

#include <glob.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "botcore/vision/pipeline_camera.h"
#include "process.h"
#include "third_party_leaks.h"

namespace {

using camera_source::CameraSetting;
using camera_source::kFrameHeight;
using camera_source::kFrameWidth;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::run_process;
using testing_support::TempDir;
using Kind = CameraSetting::Kind;
using Clock = std::chrono::steady_clock;

// The text gets the "gst:" prefix and goes through parse_camera_setting, so these tests take the
// same way as a value of BOTCORE_CAMERA. A pipeline that cannot serve gives nullptr, which callers
// must check before they read.
std::unique_ptr<camera_source::Camera> open_pipeline(const std::string &pipeline) {
    return camera_source::open_camera(
        camera_source::parse_camera_setting(("gst:" + pipeline).c_str()), 0);
}

// A steady clock, so that a change of the machine's time during a test cannot bend the measured
// waits.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- the setting -----------------------------------------------------------------------------

struct SettingCase {
    // Becomes part of the test's name through the generator below, so it must be unique and made
    // of letters and digits.
    const char *name;
    // nullptr stands for a variable that is not set, as opposed to an empty one.
    const char *value;
    Kind kind;
    const char *text;  // the pipeline or path; for a refused value, a part of the complaint
};

// GoogleTest finds this by argument-dependent lookup; without it a failure would print the bytes
// of the struct, pointers included.
void PrintTo(const SettingCase &c, std::ostream *os) {
    *os << c.name;
}

class CameraSettingValue : public testing::TestWithParam<SettingCase> {};

// The field text has two meanings: for an accepted kind it is what follows from the value (a
// pipeline, a path or nothing), for Kind::Invalid it is the complaint. The first is compared
// whole, the second searched for a fragment.
TEST_P(CameraSettingValue, NamesItsSourceOrSaysWhyNot) {
    const SettingCase &c = GetParam();
    const CameraSetting setting = camera_source::parse_camera_setting(c.value);
    EXPECT_EQ(setting.kind, c.kind);
    if (c.kind == Kind::Invalid) {
        EXPECT_NE(setting.text.find(c.text), std::string::npos) << setting.text;
        // One line that says what would be accepted.
        EXPECT_NE(setting.text.find("gst:PIPELINE"), std::string::npos) << setting.text;
        // The complaint has to fit on one line of standard error, so it may not bring a newline of
        // its own.
        EXPECT_EQ(setting.text.find('\n'), std::string::npos);
    } else {
        // An exact match, so the kinds without a parameter must leave the text empty, and
        // "gst:videotestsrc ! appsink" must lose just its first four characters.
        EXPECT_EQ(setting.text, c.text);
    }
}

// The blank that ends fragments such as "=v4l2:1 " pins the end of the quoted value: a complaint
// that named only "v4l2" would not match. The last two cases show that blanks and tabs alone after
// "gst:" count as no pipeline.
INSTANTIATE_TEST_SUITE_P(
    Values, CameraSettingValue,
    testing::Values(SettingCase{"Unset", nullptr, Kind::OpenCvIndex, ""},
                    SettingCase{"Empty", "", Kind::OpenCvIndex, ""},
                    SettingCase{"V4l2", "v4l2", Kind::OpenCvIndex, ""},
                    SettingCase{"Libcamera", "libcamera", Kind::Libcamera, ""},
                    SettingCase{"Pipeline", "gst:videotestsrc ! appsink", Kind::Pipeline,
                                "videotestsrc ! appsink"},
                    SettingCase{"Device", "/dev/video2", Kind::Device, "/dev/video2"},
                    SettingCase{"UnknownWord", "usb", Kind::Invalid, "BOTCORE_CAMERA=usb "},
                    SettingCase{"WrongCase", "LibCamera", Kind::Invalid, "=LibCamera "},
                    SettingCase{"IndexAfterV4l2", "v4l2:1", Kind::Invalid, "=v4l2:1 "},
                    SettingCase{"RelativeDevice", "video2", Kind::Invalid, "=video2 "},
                    SettingCase{"EmptyPipeline", "gst:", Kind::Invalid, "names no pipeline"},
                    SettingCase{"BlankPipeline", "gst: \t", Kind::Invalid, "names no pipeline"}),
    [](const testing::TestParamInfo<SettingCase> &info) { return std::string(info.param.name); });

// ---- the libcamera pipeline ------------------------------------------------------------------

TEST(LibcameraPipeline, AsksTheNamedCameraForTheSizeAndScalesWhatItCannotGive) {
    // The capsfilter lists two choices in order of preference: the size asked for, then raw video
    // of any size. A camera that lacks 320 x 240 can thus still be linked, and videoscale brings
    // its frames to the size in the last caps. With 0 x 0 both the capsfilter and that size are
    // left out. The appsink keeps one buffer and drops the older one, so a slow reader gets a
    // recent frame.
    EXPECT_EQ(camera_source::libcamera_pipeline("/base/soc/i2c0mux/i2c@1/imx219@10", 320, 240),
              "libcamerasrc camera-name=\"/base/soc/i2c0mux/i2c@1/imx219@10\""
              " ! capsfilter caps=\"video/x-raw,width=320,height=240;video/x-raw\""
              " ! videoconvert ! videoscale ! video/x-raw,format=BGR,width=320,height=240"
              " ! appsink max-buffers=1 drop=true");
    // No size asked for: the camera's own.
    EXPECT_EQ(
        camera_source::libcamera_pipeline("/base/axi/pcie@120000/rp1/i2c@80000/imx708@1a", 0, 0),
        "libcamerasrc camera-name=\"/base/axi/pcie@120000/rp1/i2c@80000/imx708@1a\""
        " ! videoconvert ! videoscale ! video/x-raw,format=BGR"
        " ! appsink max-buffers=1 drop=true");
}

// GStreamer's libcamera plugin, when installed; the probe loads it in a process of its own.
bool libcamera_plugin_installed() {
    // GStreamer must be initialised before the lookup. This form reports a failure where gst_init
    // would end the whole test program.
    if (!gst_init_check(nullptr, nullptr, nullptr)) return false;
    // Looks the element up in the registry and creates none.
    GstElementFactory *factory = gst_element_factory_find("libcamerasrc");
    if (factory == nullptr) return false;
    // The lookup hands over a reference, which would otherwise show as a leak.
    gst_object_unref(factory);
    return true;
}

// Runs camera_probe with its mode and its argument. If it is killed at the timeout, exit_status
// stays -1, so the callers' comparison with 0 also catches a probe that hangs.
ProcessResult run_probe(const std::vector<std::string> &args) {
    ProcessOptions options;
    options.args = args;
    options.env = third_party_leak_settings();
    // Appended and not assigned, to keep the options that third_party_leak_settings may have put
    // there.
    options.env["ASAN_OPTIONS"] += ":detect_leaks=0";
    options.timeout_s = 30;
    return run_process(std::string(BOTCORE_TEST_DIR) + "/camera_probe", options);
}

TEST(LibcameraPipeline, ParsesWithTheCameraNameIntact) {
    if (!libcamera_plugin_installed()) GTEST_SKIP() << "GStreamer's libcamera plugin is missing";
    // A USB camera's name as libcamera gives it holds backslashes; a quote must survive too.
    for (const std::string name : {"/base/soc/i2c0mux/i2c@1/imx219@10",
                                   "\\_SB_.PCI0.XHC_.RHUB.HS07-7:1.0-5986:2113", "odd\"name"}) {
        SCOPED_TRACE(name);
        const ProcessResult result = run_probe({"parse", name});
        EXPECT_EQ(result.exit_status, 0) << result.err;
        // The probe reads the property back from the parsed element, so this checks the whole
        // round: the name is quoted into the pipeline text, and GStreamer's parser undoes the
        // quoting. odd"name has to come back with its quote and without an added backslash.
        EXPECT_EQ(result.out, "camera-name " + name + "\n");
    }
}

TEST(LibcameraCamera, NoCameraAtTheIndexIsOneLineAndNoCamera) {
    if (!libcamera_plugin_installed()) GTEST_SKIP() << "GStreamer's libcamera plugin is missing";
    // libcamera looks for cameras among the media devices; where there are any, it would touch
    // the machine's own.
    glob_t found;
    // glob gives 0 only when something matches; no match is a nonzero result and here the wanted
    // one.
    const bool media_devices = glob("/dev/media*", 0, nullptr, &found) == 0;
    globfree(&found);
    if (media_devices) GTEST_SKIP() << "this machine has media devices";
    // Index 3 shows that the message repeats the index asked for and not a fixed 0.
    for (int index : {0, 3}) {
        const ProcessResult result = run_probe({"open", std::to_string(index)});
        EXPECT_EQ(result.exit_status, 0) << result.err;
        // The 0 means that no camera was opened, not the index: it is the same for index 3. The
        // probe still exits with 0, as a refused open is an answer and not a failure of the probe.
        EXPECT_EQ(result.out, "open 0\n");
        EXPECT_NE(result.err.find("botcore: no libcamera camera at index " + std::to_string(index) +
                                  ": libcamera lists 0"),
                  std::string::npos)
            << result.err;
    }
}

// ---- pipelines -------------------------------------------------------------------------------

// A picture whose left half is one colour and right half another, so that a swap of the
// channels, a mirrored frame or a frame of the wrong picture shows.
class PipelineCamera : public testing::Test {
  protected:
    void SetUp() override {
        // cv::Mat takes rows before columns, so this is 64 wide and 48 high. It is filled with the
        // right colour first, and the left 32 columns are painted over.
        picture_ = cv::Mat(48, 64, CV_8UC3, kRight);
        picture_(cv::Rect(0, 0, 32, 48)).setTo(kLeft);
        // PNG loses nothing, which lets the tests compare colours exactly.
        ASSERT_TRUE(cv::imwrite(dir_.file("picture.png"), picture_));
    }

    // Gives one frame and then ends. Tests that read more than once add imagefreeze, which repeats
    // the picture.
    std::string picture_source() const {
        return "filesrc location=" + dir_.file("picture.png") + " ! pngdec";
    }

    // Samples the middle row at a quarter and three quarters of the width, away from the edge
    // between the halves, where scaling blends the colours. At 320 x 240 that is columns 80 and
    // 240 of row 120, at 33 x 17 columns 8 and 24 of row 8.
    static void expect_halves(const cv::Mat &frame) {
        // Guards the at<cv::Vec3b> calls below, which need three 8-bit channels. A failure leaves
        // this helper only, and the calling test goes on.
        ASSERT_EQ(frame.type(), CV_8UC3);
        const auto left = frame.at<cv::Vec3b>(frame.rows / 2, frame.cols / 4);
        const auto right = frame.at<cv::Vec3b>(frame.rows / 2, frame.cols * 3 / 4);
        // The same numbers as kLeft and kRight, which a static function cannot reach; change them
        // together.
        EXPECT_EQ(left, cv::Vec3b(200, 30, 10));
        EXPECT_EQ(right, cv::Vec3b(20, 220, 250));
    }

    // In OpenCV's order of blue, green, red. Blue and red differ in both colours, so swapped
    // channels would give 10, 30, 200 here and fail.
    const cv::Scalar kLeft{200, 30, 10};
    const cv::Scalar kRight{20, 220, 250};
    TempDir dir_;
    cv::Mat picture_;
};

TEST_F(PipelineCamera, FramesComeAtTheSizeAskedForAsBgr) {
    struct Case {
        std::string pipeline;
        int width, height;
    };
    // The sizes cover scaling up, no scaling and an odd size. At 33 x 17 a BGR row has 99 bytes,
    // which GStreamer pads to 100 by default, so a copy that took the rows as packed would come
    // out skewed.
    const Case cases[] = {
        {"videotestsrc ! appsink", 320, 240},
        {"videotestsrc ! appsink", 160, 120},
        {"videotestsrc is-live=true ! video/x-raw,format=I420 ! appsink", 640, 360},
        // A still picture of 64 x 48, neither converted nor scaled by the pipeline given.
        {picture_source() + " ! imagefreeze ! appsink", 320, 240},
        {picture_source() + " ! imagefreeze ! appsink", 64, 48},
        {picture_source() + " ! imagefreeze ! videoconvert ! appsink max-buffers=1 drop=true", 33,
         17},
        // Linked only once playing, ahead of the converter that feeds the appsink.
        {picture_source() + " ! imagefreeze ! decodebin ! videoconvert ! appsink", 320, 240},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pipeline + " at " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        auto camera = open_pipeline(c.pipeline);
        ASSERT_NE(camera, nullptr);
        camera->set(kFrameWidth, c.width);
        camera->set(kFrameHeight, c.height);
        // The second read shows that the stream goes on; its frame is a new object, so the first
        // picture cannot pass for it.
        for (int read = 0; read < 2; ++read) {
            cv::Mat frame;
            ASSERT_TRUE(camera->read(frame));
            EXPECT_EQ(frame.size(), cv::Size(c.width, c.height));
            EXPECT_EQ(frame.type(), CV_8UC3);
            // Only the pipelines that decode the PNG carry the two colours; videotestsrc draws a
            // pattern of its own.
            if (c.pipeline.find("png") != std::string::npos) expect_halves(frame);
        }
    }
}

TEST_F(PipelineCamera, WithoutASizeTheSourceKeepsItsOwn) {
    auto camera = open_pipeline(picture_source() + " ! imagefreeze ! appsink");
    ASSERT_NE(camera, nullptr);
    cv::Mat frame;
    ASSERT_TRUE(camera->read(frame));
    // NORM_INF is the largest difference of any channel of any pixel, so 0 means the picture came
    // through unchanged. cv::norm also refuses matrices of different size or type.
    EXPECT_EQ(cv::norm(frame, picture_, cv::NORM_INF), 0);
}

TEST_F(PipelineCamera, ASizeChangedAfterReadingTakesEffectAtTheNextRead) {
    auto camera = open_pipeline(picture_source() + " ! imagefreeze ! appsink");
    ASSERT_NE(camera, nullptr);
    camera->set(kFrameWidth, 320);
    camera->set(kFrameHeight, 240);
    cv::Mat frame;
    // One step down, one step up, and the same size again, as setting a size already in force must
    // not disturb the stream.
    for (const cv::Size size : {cv::Size(160, 120), cv::Size(640, 480), cv::Size(640, 480)}) {
        // Makes sure frames of the old size are flowing before the change; in the first round they
        // are 320 x 240.
        ASSERT_TRUE(camera->read(frame));
        camera->set(kFrameWidth, size.width);
        camera->set(kFrameHeight, size.height);
        // The first read after the change must already have the new size, so a frame left over
        // from before may not be handed out.
        ASSERT_TRUE(camera->read(frame));
        EXPECT_EQ(frame.size(), size);
        expect_halves(frame);
    }
}

TEST_F(PipelineCamera, APipelineThatNeverDeliversFailsTheReadWithinTheBound) {
    // Not live: it never finishes starting. Live: it starts and sends nothing.
    for (const char *pipeline : {"videotestsrc ! valve drop=true ! appsink",
                                 "videotestsrc is-live=true ! valve drop=true ! appsink"}) {
        SCOPED_TRACE(pipeline);
        auto camera = open_pipeline(pipeline);
        ASSERT_NE(camera, nullptr);
        camera->set(kFrameWidth, 320);
        camera->set(kFrameHeight, 240);
        // Capturing starts after the ASSERT_NE and ends before the checks: an assertion that left
        // the test in between would leave standard error redirected.
        testing::internal::CaptureStderr();
        const auto start = Clock::now();
        cv::Mat frame;
        const bool delivered = camera->read(frame);
        const double waited = seconds_since(start);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(delivered);
        // A failed read must not leave a picture that a caller could take for a new one.
        EXPECT_TRUE(frame.empty());
        EXPECT_LT(waited, camera_source::kFrameWaitSeconds + 5);
        EXPECT_EQ(err, "botcore: the camera delivered no frame within 3 s\n");
    }
}

TEST_F(PipelineCamera, AFaultWhilePlayingEndsTheReadAtOnceAndIsSaidOnce) {
    // Opening succeeds although the file is absent, because filesrc opens it only when the
    // pipeline starts. The fault therefore shows at the first read.
    auto camera = open_pipeline("filesrc location=" + dir_.file("absent.png") +
                                " ! pngdec ! imagefreeze ! appsink");
    ASSERT_NE(camera, nullptr);
    testing::internal::CaptureStderr();
    const auto start = Clock::now();
    cv::Mat frame;
    EXPECT_FALSE(camera->read(frame));
    // The second read must fail too, but without repeating the message.
    EXPECT_FALSE(camera->read(frame));
    const double waited = seconds_since(start);
    const std::string err = testing::internal::GetCapturedStderr();
    // The bound holds for both reads together and is that of a single frame wait, so neither may
    // sit out its time once the fault is known.
    EXPECT_LT(waited, camera_source::kFrameWaitSeconds);
    EXPECT_EQ(testing_support::lines_of(err).size(), 1u) << err;
    EXPECT_NE(err.find(dir_.file("absent.png")), std::string::npos) << err;
}

TEST_F(PipelineCamera, APipelineThatEndsFailsTheReadsAfterItsLastFrame) {
    // Without imagefreeze the PNG gives a single frame, followed at once by the end of the stream.
    // That frame must still be delivered before the end is reported.
    auto camera = open_pipeline(picture_source() + " ! appsink");
    ASSERT_NE(camera, nullptr);
    cv::Mat frame;
    ASSERT_TRUE(camera->read(frame));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(camera->read(frame));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "botcore: the camera pipeline has ended: it delivers no more frames\n");
}

TEST(PipelineFault, APipelineThatCannotServeIsOneLineAndNoCamera) {
    struct Case {
        const char *pipeline;
        const char *said;
    };
    // These are refused on opening, before any read. The tee feeds two appsinks, leaving open
    // which one to read. decodebin has no output pad until it has seen data, so its appsink is
    // still unlinked; the same element ahead of videoconvert is served in the size test above.
    // jpegenc hands on compressed pictures, not raw video.
    const Case cases[] = {
        {"videotestsrc ! nosuchelement ! appsink",
         "botcore: the camera pipeline does not parse: no element \"nosuchelement\"\n"},
        {"videotestsrc ! ! appsink", "botcore: the camera pipeline does not parse: syntax error\n"},
        {"videotestsrc ! fakesink",
         "botcore: the camera pipeline has no appsink: end it in appsink\n"},
        {"videotestsrc ! tee name=t ! queue ! appsink t. ! queue ! appsink",
         "botcore: the camera pipeline has more than one appsink\n"},
        {"videotestsrc ! decodebin ! appsink",
         "botcore: the camera pipeline's appsink is fed by no element yet (decodebin and the like "
         "link it only when playing): put videoconvert before the appsink\n"},
        {"videotestsrc ! jpegenc ! appsink",
         "botcore: the camera pipeline feeds its appsink no raw video: decode before the "
         "appsink\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pipeline);
        testing::internal::CaptureStderr();
        auto camera = open_pipeline(c.pipeline);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(camera, nullptr);
        // Compared whole, so a line that GStreamer itself wrote to standard error would fail the
        // case as well.
        EXPECT_EQ(err, c.said);
    }
}

TEST(DeviceCamera, AnAbsentDeviceDoesNotOpen) {
    TempDir dir;
    // The directory is new and empty, so the path cannot exist on any machine. It has to be a full
    // path: a bare "video9" would be refused as a setting before any device was tried.
    auto camera = camera_source::open_camera(
        camera_source::parse_camera_setting(dir.file("video9").c_str()), 0);
    EXPECT_EQ(camera, nullptr);
}

}  // namespace

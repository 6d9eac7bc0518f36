// The web windows in a real browser (Debian's Chromium, headless): digitread on a photo shows
// every stage in the page and moves on at each key pressed there; liveview on a GStreamer
// source streams into the page; on an address other than a loopback one the page works with
// its token and nothing works without it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "botcore/vision/camera_source.h"
#include "browser_driver.h"
#include "files.h"
#include "process.h"
#include "sign_board.h"
#include "third_party_leaks.h"
#include "x_display.h"

namespace {

using nlohmann::json;
using testing_support::lines_of;
using testing_support::program_path;
using testing_support::read_file;
using testing_support::TempDir;
using x_display::Child;
using x_display::wait_until;

// Where the screenshots stay after the test: ctest's own folder, which the ordinary user's run
// may write too.
std::string output_file(const std::string &name) {
    const std::string dir = BOTCORE_BINARY_DIR "/Testing/web";
    std::filesystem::create_directories(dir);
    return dir + "/" + name;
}

// A white sign with a 7 and a 0 in black (as in the Xvfb test), with a colour gradient in the
// paper, so that the page's pixels are not just black and white: candidates at 30 cm.
cv::Mat photo() {
    cv::Mat sign(240, 320, CV_8UC3);
    for (int y = 0; y < sign.rows; ++y) {
        for (int x = 0; x < sign.cols; ++x) {
            sign.at<cv::Vec3b>(y, x) =
                cv::Vec3b(static_cast<uchar>(200 + x % 56), static_cast<uchar>(220 + y % 36),
                          static_cast<uchar>(235 + (x + y) % 21));
        }
    }
    return sign_board::seven_and_zero(sign);
}

// The RGBA bytes the driver wrote, as BGR (every alpha must be 255: a shown image is opaque).
cv::Mat bgr_of(const std::string &rgba_file, int width, int height) {
    const std::string bytes = read_file(rgba_file);
    if (bytes.size() != static_cast<size_t>(width) * height * 4) return {};
    cv::Mat rgba(height, width, CV_8UC4, const_cast<char *>(bytes.data()));
    std::vector<cv::Mat> planes;
    cv::split(rgba, planes);
    if (cv::countNonZero(planes[3] != 255) != 0) return {};
    cv::Mat bgr;
    cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
    return bgr;
}

// Pixels that differ between two images of the same size; -1 when the sizes differ.
int differing_pixels(const cv::Mat &a, const cv::Mat &b) {
    if (a.size() != b.size() || a.type() != b.type()) return -1;
    cv::Mat difference;
    cv::absdiff(a, b, difference);
    return cv::countNonZero(difference.reshape(1) != 0);
}

class WebWindows : public testing::Test {
  protected:
    void SetUp() override {
        const std::string missing = browser_driver::missing();
        ASSERT_EQ(missing, "") << " missing: scripts/setup installs them";
    }

    // Starts `program` with `settings` in the test's folder; its URL is in url_.
    void start(const std::string &program, const std::vector<std::string> &settings,
               const std::string &input) {
        std::ofstream(dir_.file("input")) << input;
        std::vector<std::string> env = {"HOME=" + dir_.path(), "PATH=/usr/bin:/bin"};
        env.insert(env.end(), settings.begin(), settings.end());
        for (const auto &[name, value] : third_party_leak_settings()) {
            env.push_back(name + "=" + value);
        }
        for (const char *name : {"UBSAN_OPTIONS", "GST_PLUGIN_SYSTEM_PATH_1_0"}) {
            if (const char *value = std::getenv(name))
                env.push_back(name + std::string("=") + value);
        }
        program_ = std::make_unique<Child>(testing_support::command_for(program_path(program)), env,
                                           dir_.file("input"), dir_.file("out"), dir_.file("err"),
                                           dir_.path());
        const std::regex said("botcore: the windows are shown in the page at (http://\\S+)");
        std::smatch match;
        int status = 0;
        wait_until(
            [&] {
                const std::string err = read_file(dir_.file("err"));
                if (std::regex_search(err, match, said)) {
                    url_ = match[1];
                    return true;
                }
                return program_->ended(status);
            },
            30);
        ASSERT_FALSE(url_.empty()) << "no URL; stderr: " << read_file(dir_.file("err"));
    }

    bool printed(const std::string &line) {
        const auto lines = lines_of(read_file(dir_.file("out")));
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    json run(const json &command, double timeout_s = 60) {
        json answer = browser_.run(command, timeout_s);
        EXPECT_TRUE(answer.value("ok", false)) << command.dump() << ": " << answer.dump();
        return answer;
    }

    TempDir dir_;
    std::unique_ptr<Child> program_;
    std::string url_;
    browser_driver::Browser browser_;
};

TEST_F(WebWindows, DigitreadShowsEachStageInThePageAndMovesOnAtEachKeyPressedThere) {
    std::filesystem::create_directory(dir_.file("img"));
    ASSERT_TRUE(cv::imwrite(dir_.file("photo.png"), photo()));
    ASSERT_NO_FATAL_FAILURE(
        start("digitread",
              {"BOTCORE_WINDOWS=web:127.0.0.1:0", "BOTCORE_CAMERA_IMAGE=" + dir_.file("photo.png")},
              "30\n"));
    ASSERT_EQ(run({{"do", "open"}, {"url", url_}}).value("status", 0), 200);

    struct Stage {
        const char *title;
        const char *printed_by_then;
        // How the operator answers: a key on the page's keyboard, or the Next button.
        const char *key;
    };
    const Stage stages[] = {
        {"Input image", "width_min = 80, width_max = 180, height_min = 142, height_max = 319",
         "Space"},
        {"GRAY", nullptr, "a"},
        {"Gussian Filterd", nullptr, nullptr},
        {"BINARY", nullptr, "Enter"},
        {"LB Rectangle", "cntr[ 3] : x0 = 194, y0 =  34, width =  72, height = 172", "Escape"},
        {"BINR_ROI", nullptr, nullptr},
        {"LB Rectangle", "label[ 0] (cntr[ 1]) : number =  7", "Space"},
        {"BINR_ROI", nullptr, "x"},
    };
    std::map<std::string, int> seq;
    int status = -1;
    for (const Stage &stage : stages) {
        SCOPED_TRACE(stage.title);
        const json frame = run({{"do", "wait_frame"},
                                {"page", 0},
                                {"name", stage.title},
                                {"above", seq[stage.title]},
                                {"timeout_ms", 30000}});
        ASSERT_TRUE(frame.value("ok", false)) << "stderr: " << read_file(dir_.file("err"));
        seq[stage.title] = frame.value("seq", 0);
        if (stage.printed_by_then != nullptr) {
            ASSERT_TRUE(wait_until([&] { return printed(stage.printed_by_then); }, 10));
        }
        // Without the key the pipeline stays where it is, and the page says it waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_FALSE(program_->ended(status)) << "ended before its key, status " << status;
        EXPECT_FALSE(printed("number[0] = 7"));
        EXPECT_TRUE(run({{"do", "status"}, {"page", 0}}).value("waiting", false));

        if (std::string(stage.title) == "Input image") {
            // The page's image is the program's, pixel for pixel: the photo as the pipeline
            // read it back from its JPEG (img/img_input.jpg).
            const json shown = run({{"do", "pixels"},
                                    {"page", 0},
                                    {"name", stage.title},
                                    {"file", dir_.file("input.rgba")}});
            const cv::Mat page =
                bgr_of(dir_.file("input.rgba"), shown.value("width", 0), shown.value("height", 0));
            const cv::Mat program = cv::imread(dir_.file("img/img_input.jpg"), cv::IMREAD_COLOR);
            ASSERT_FALSE(page.empty());
            EXPECT_EQ(differing_pixels(page, program), 0);
            // And that is the photo, but for the JPEG's small losses.
            cv::Mat difference;
            cv::absdiff(page, photo(), difference);
            EXPECT_LT(cv::mean(difference)[0], 4.0);
            run({{"do", "screenshot"},
                 {"page", 0},
                 {"file", output_file("digitread-input-image.png")}});
        }
        if (stage.key != nullptr) {
            run({{"do", "press"}, {"page", 0}, {"key", stage.key}});
        } else {
            run({{"do", "click_next"}, {"page", 0}});
        }
    }

    ASSERT_TRUE(wait_until([&] { return program_->ended(status); }, 30))
        << "still waiting after 8 keys; stdout:\n"
        << read_file(dir_.file("out"));
    EXPECT_EQ(status, 0) << read_file(dir_.file("err"));
    const auto lines = lines_of(read_file(dir_.file("out")));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "detected 4 contours, 2 labels, 2 numbers");
    EXPECT_EQ(lines.back(), "number[0] = 7");

    // Every window by its name, in the order the program opened them, each with its last image.
    const json windows = run({{"do", "windows"}, {"page", 0}})["windows"];
    std::vector<std::string> names;
    for (const auto &window : windows) {
        names.push_back(window.value("name", ""));
        EXPECT_GT(window.value("width", 0), 0) << window.dump();
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Input image", "GRAY", "Gussian Filterd", "BINARY",
                                               "LB Rectangle", "BINR_ROI"}));
    run({{"do", "screenshot"}, {"page", 0}, {"file", output_file("digitread-all-stages.png")}});
    // The page says the program has gone once it has.
    EXPECT_TRUE(wait_until(
        [&] {
            return run({{"do", "status"}, {"page", 0}}).value("status", "").find("Not connected") ==
                   0;
        },
        10));
}

TEST_F(WebWindows, LiveviewOnAGStreamerSourceStreamsIntoThePage) {
    const std::string source = "videotestsrc pattern=colors ! appsink";
    ASSERT_NO_FATAL_FAILURE(start(
        "liveview", {"BOTCORE_WINDOWS=web:127.0.0.1:0", "BOTCORE_CAMERA=gst:" + source}, "0\n"));
    ASSERT_EQ(run({{"do", "open"}, {"url", url_}}).value("status", 0), 200);
    const int first =
        run({{"do", "wait_frame"}, {"page", 0}, {"name", "win"}, {"timeout_ms", 30000}})
            .value("seq", 0);
    // liveview shows a frame every 100 ms or so: the page follows, without reloading.
    const int later = run({{"do", "wait_frame"},
                           {"page", 0},
                           {"name", "win"},
                           {"above", first + 5},
                           {"timeout_ms", 10000}})
                          .value("seq", 0);
    EXPECT_GT(later, first + 5);
    // A key pressed in the page is taken by liveview's wait and ignored: it goes on showing.
    run({{"do", "press"}, {"page", 0}, {"key", "q"}});
    run({{"do", "wait_frame"}, {"page", 0}, {"name", "win"}, {"above", later + 3}});
    int status = 0;
    EXPECT_FALSE(program_->ended(status)) << "ended with " << status;

    // The picture is the camera's, at the size liveview asks for, pixel for pixel: the same
    // source read here gives the same frame.
    const json shown =
        run({{"do", "pixels"}, {"page", 0}, {"name", "win"}, {"file", dir_.file("win.rgba")}});
    const cv::Mat page =
        bgr_of(dir_.file("win.rgba"), shown.value("width", 0), shown.value("height", 0));
    ASSERT_EQ(setenv("BOTCORE_CAMERA", ("gst:" + source).c_str(), 1), 0);
    auto camera = camera_source::open_camera(0);
    ASSERT_NE(camera, nullptr);
    camera->set(camera_source::kFrameWidth, 640.0);
    camera->set(camera_source::kFrameHeight, 480.0);
    cv::Mat frame;
    ASSERT_TRUE(camera->read(frame));
    EXPECT_EQ(page.size(), cv::Size(640, 480));
    EXPECT_EQ(differing_pixels(page, frame), 0);
    run({{"do", "screenshot"}, {"page", 0}, {"file", output_file("liveview.png")}});
}

TEST_F(WebWindows, OnAnAddressBeyondLoopbackThePageNeedsItsToken) {
    std::filesystem::create_directory(dir_.file("img"));
    ASSERT_TRUE(cv::imwrite(dir_.file("photo.png"), photo()));
    // 127.0.0.2 is on the loopback device, but it is not the default address: the server
    // takes it as it would take the robot's network address.
    ASSERT_NO_FATAL_FAILURE(
        start("digitread",
              {"BOTCORE_WINDOWS=web:127.0.0.2:0", "BOTCORE_CAMERA_IMAGE=" + dir_.file("photo.png")},
              "30\n"));
    const std::regex with_token("http://127\\.0\\.0\\.2:([0-9]+)/\\?token=([0-9a-f]{32})");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(url_, match, with_token)) << url_;
    const int port = std::stoi(match[1]);
    const std::string token = match[2];
    // The URL was said once.
    const std::string err = read_file(dir_.file("err"));
    EXPECT_EQ(err.find(token), err.rfind(token)) << err;

    httplib::Client client("127.0.0.2", port);
    for (const char *path : {"/", "/page.js", "/page.css", "/events", "/frame?w=0", "/nothing"}) {
        SCOPED_TRACE(path);
        auto plain = client.Get(path);
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->status, 403);
        EXPECT_EQ(plain->get_header_value("Cache-Control"), "no-store");
        const std::string wrong = std::string(path) +
                                  (std::string(path).find('?') == std::string::npos ? "?" : "&") +
                                  "token=" + std::string(32, '0');
        auto guessed = client.Get(wrong.c_str());
        ASSERT_TRUE(guessed);
        EXPECT_EQ(guessed->status, 403);
    }
    auto key = client.Post("/key", "32", "text/plain");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->status, 403);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(printed("number[0] = 7"));

    // The browser without the token is refused; with it, the page shows the windows and its
    // keys reach the program.
    const std::string address = "http://127.0.0.2:" + std::to_string(port) + "/";
    EXPECT_EQ(run({{"do", "open"}, {"url", address}}).value("status", 0), 403);
    ASSERT_EQ(run({{"do", "open"}, {"url", address + "?token=" + token}}).value("status", 0), 200);
    run({{"do", "wait_frame"}, {"page", 1}, {"name", "Input image"}, {"timeout_ms", 30000}});
    run({{"do", "press"}, {"page", 1}, {"key", "Space"}});
    EXPECT_TRUE(run({{"do", "wait_frame"}, {"page", 1}, {"name", "GRAY"}, {"timeout_ms", 30000}})
                    .value("ok", false));
}

}  // namespace

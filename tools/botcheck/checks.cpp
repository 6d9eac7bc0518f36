#include "checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <string>

#include "botcore.h"
#include "botcore/lib/frame_reader.h"
#include "botcore/platform/platform.h"
#include "botcore/platform/robot_map.h"
#include "botcore/platform/vision.h"
#include "host.h"
#include "settings.h"

namespace botcheck {
namespace {

namespace robot = botcore::robot;
namespace ranger = botcore::robot::ranger;

std::string joined(const std::vector<std::string> &items) {
    std::string text;
    for (const std::string &item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// "4, 7 and 8".
std::string listed(const std::vector<std::string> &items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        text += i == 0 ? "" : i + 1 == items.size() ? " and " : ", ";
        text += items[i];
    }
    return text;
}

std::string format(const char *pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// A device file of the robot: there, and open to this user. Nothing is opened.
bool device_file_usable(const Sink &say, const std::string &path, const std::string &what,
                        const std::string &when_missing, const std::string &missing_remedy) {
    const Access access = device_access(path);
    if (!access.exists) {
        say(fail(what + ": no " + path, when_missing, missing_remedy));
        return false;
    }
    if (!access.allowed) {
        if (!access.group.empty()) {
            say(fail(what + ": " + path + ": " + access.why + " (group " + access.group + ")",
                     "this user is not in the group " + access.group,
                     "sudo usermod -aG " + access.group + " $USER, then log in again"));
        } else {
            say(fail(what + ": " + path + ": " + access.why, "only its owner may open it",
                     "run as that user, or give it a group"));
        }
        return false;
    }
    say(ok(what + ": " + path + ", readable and writable"));
    return true;
}

// ---- the drive controller ------------------------------------------------------------------

// The names a drive controller's USB serial line gets: the board's own (ACM), and that of the
// clones with a USB serial converter.
const std::vector<std::string> kUsualSerialDevices = {"/dev/ttyACM0", "/dev/ttyACM1",
                                                      "/dev/ttyUSB0", "/dev/ttyUSB1"};

bool choose_serial_device(const Sink &say, const std::string &device) {
    if (access(device.c_str(), F_OK) == 0) return true;
    std::vector<std::string> usual;
    for (const std::string &name : kUsualSerialDevices) {
        if (name != device) usual.push_back(name);
    }
    std::vector<std::string> others = existing(usual);
    if (others.empty()) {
        say(fail("device: no " + device + ", nor any of " + joined(usual),
                 "the board is not plugged in, not powered, or its cable carries power only",
                 "plug the drive controller in; `dmesg | tail` shows the name it gets"));
    } else {
        say(fail("device: no " + device + ", but " + joined(others) + " is there",
                 "a clone board with a USB serial converter, which gets another name",
                 "set BOTCORE_SERIAL_DEVICE=" + others.front()));
    }
    return false;
}

// botcheck listens this long for each reply, well past the library's wait, so that a reply that
// misses the wait is still seen, and timed.
constexpr uint64_t kListenUs = 200000;
// A reply this late comes too near the library's 50 ms wait: let the Pi or the board be busy for
// a moment and it misses the wait; the query then fails, and the late reply is taken for the
// answer of the next query if it lands in that one's wait.
constexpr uint64_t kLateReplyUs = 40000;
// The queries timed after the first reply.
constexpr int kTimedQueries = 5;

struct Reply {
    bool answered = false;
    double volts = 0;
    uint64_t after_us = 0;  // from the query's last byte written to the reply's last byte read
};

// Asks the battery voltage as the library's query does (a clear of what waits, then the query's
// frame), without its messages; then looks every millisecond, for up to kListenUs, for the first
// whole frame.
Reply ask_battery(int fd) {
    while (serialDataAvail(fd) > 0) serialGetchar(fd);
    command_data_t query{};
    query.word[0] = CMD_GET_BATT;
    const serial_data_t frame = arduino_encode1(arduino_encode2(query));
    for (uint8_t byte : frame.data) serialPutchar(fd, byte);
    const uint64_t sent_us = platform_now_us();
    botcore::FrameReader reader;
    serial_data_t reply{};
    Reply result;
    for (;;) {
        while (serialDataAvail(fd) > 0) {
            const int byte = serialGetchar(fd);
            if (byte < 0) break;
            if (reader.add(static_cast<uint8_t>(byte), &reply)) {
                result.answered = true;
                result.volts =
                    arduino_decode2(arduino_decode1(reply)).word[0] / robot::kBatteryStepsPerVolt;
                result.after_us = platform_now_us() - sent_us;
                return result;
            }
        }
        if (platform_now_us() - sent_us >= kListenUs) return result;
        platform_usleep(1000);
    }
}

std::string in_ms(uint64_t microseconds) {
    return std::to_string((microseconds + 500) / 1000) + " ms";
}

void check_serial(const Sink &say) {
    const std::string device = arduino_device();
    std::vector<std::string> holders;
    if (!simulated()) {
        if (!choose_serial_device(say, device))
            return say(skipped("no device: nothing more tried"));
        if (!device_file_usable(say, device, "access", "", "")) {
            return say(skipped("not opened: no access"));
        }
        if (process_running("ModemManager")) {
            say(warn("ModemManager runs",
                     "it probes a new /dev/ttyACM* for seconds and may swallow or inject bytes",
                     "a udev rule with ENV{ID_MM_DEVICE_IGNORE}=\"1\" for the board, or "
                     "sudo systemctl disable --now ModemManager"));
        } else {
            say(ok("ModemManager does not run"));
        }
        holders = processes_holding(device);
    }
    const int fd = serialOpen(device.c_str(), robot::kControllerBaud);
    const std::string baud = std::to_string(robot::kControllerBaud);
    if (fd < 0) {
        if (simulated()) {
            say(fail("open: the drive controller's line does not open",
                     "the scenario has no drive controller",
                     "set controller.present in the scenario"));
        } else if (!holders.empty()) {
            say(fail("open: " + device + " is held by " + joined(holders),
                     "another program talks to the board (a bench program, a terminal)",
                     "end that program"));
        } else {
            say(fail("open: " + device + " does not open as a serial line at " + baud + " baud",
                     "not a serial device", "check BOTCORE_SERIAL_DEVICE"));
        }
        return say(skipped("battery query not tried: the line did not open"));
    }
    // Open in other processes without the lock the programs take: a terminal program, for one,
    // would take the replies meant for us.
    if (!holders.empty()) {
        say(warn("open: " + device + " is also open in " + joined(holders),
                 "a program that may read or write the same line", "end it if it is not yours"));
    }
    // Opening the port resets the board (DTR), which then needs about 2 s before it answers;
    // a few queries after that allow for a slow start.
    platform_sleep(2);
    Reply first;
    char gone[128] = "";
    for (int attempt = 0; attempt < 5 && !first.answered; ++attempt) {
        first = ask_battery(fd);
        // A line that has gone (the board unplugged, its USB reset) gives no reply to any
        // query: that is the finding, not a board that does not answer.
        if (!first.answered && serialLineStatus(fd, gone, sizeof gone) != 0) break;
        if (!first.answered) platform_usleep(200000);
    }
    // Then a few more, timed: the library waits a fixed 50 ms for every reply.
    uint64_t latest_us = first.after_us;
    int lost = 0;
    for (int query = 1; first.answered && query < kTimedQueries; ++query) {
        const Reply reply = ask_battery(fd);
        if (!reply.answered) ++lost;
        if (reply.answered && reply.after_us > latest_us) latest_us = reply.after_us;
    }
    serialClose(fd);
    if (!first.answered && gone[0] != '\0') {
        return say(fail(
            "answer: " + device + " went away while waiting for the battery reply (" + gone + ")",
            "the board was unplugged, or its USB connection dropped",
            "plug the board in again and check the cable; `dmesg | tail` says why"));
    }
    if (!first.answered) {
        return say(fail(
            "answer: no reply to the battery query on " + device,
            "the board runs another program, or not at " + baud + " baud, or is still starting",
            "flash the drive controller's firmware; check the USB cable"));
    }
    // A reply in time is what the answer line already says: the line of a late one is added.
    say(ok("answer: battery " + format("%.2f V", first.volts)));
    const std::string timed = " over " + std::to_string(kTimedQueries - lost) + " replies";
    const std::string wait = in_ms(robot::kReplyWaitUs);
    if (latest_us >= kLateReplyUs) {
        say(fail("reply time: up to " + in_ms(latest_us) + timed + ", near or past the " + wait +
                     " a query waits",
                 "the controller's firmware answers late: a query whose reply misses its wait "
                 "fails, and the reply is then taken for the answer of the next query (a "
                 "battery of 0.00 V, a distance of the query before)",
                 "make the firmware answer each query within " + wait +
                     ", at once, before any other work"));
    }
    if (lost > 0) {
        say(warn("replies: " + std::to_string(lost) + " of " + std::to_string(kTimedQueries - 1) +
                     " later queries had no reply within " + in_ms(kListenUs),
                 "replies lost on the line, or a controller too busy to answer",
                 "check the USB cable and the firmware: a query is never asked again, so each "
                 "lost reply is a failed query"));
    }
}

// ---- I2C: the rangers and the ESP32 -------------------------------------------------------

void check_ranger(const Sink &say, int address, const char *side) {
    const std::string name = std::string(side) + " ranger at " + std::to_string(address);
    const int fd = wiringPiI2CSetup(address);
    const int revision = fd < 0 ? -1 : wiringPiI2CReadReg8(fd, ranger::kCommandRegister);
    if (revision < 0) {
        if (fd >= 0) platform_i2c_close(fd);
        return say(fail(name + ": no answer",
                        simulated() ? "the scenario has no such ranger"
                                    : "not wired, not powered, or set to another address",
                        "`i2cdetect -y 1` lists the addresses that answer"));
    }
    if (revision != ranger::kIdentification) {
        platform_i2c_close(fd);
        return say(fail(name + ": answers with revision " + std::to_string(revision) + ", not " +
                            std::to_string(ranger::kIdentification),
                        "another kind of device sits on that address",
                        "move that device, or give the ranger its address"));
    }
    wiringPiI2CWriteReg8(fd, ranger::kCommandRegister, ranger::kRangeInCm);
    // A ranging takes up to 65 ms (the sound's way to 11 m and back); until then the ranger
    // does not answer.
    platform_usleep(70000);
    const int high = wiringPiI2CReadReg8(fd, ranger::kRangeHighRegister);
    const int low = wiringPiI2CReadReg8(fd, ranger::kRangeLowRegister);
    platform_i2c_close(fd);
    const int raw = high < 0 || low < 0 ? -1 : high * 256 + low;
    // The library's window of valid readings, and the offset it adds to every reading.
    if (raw < ranger::kValidMinCm || raw > ranger::kValidMaxCm) {
        return say(warn(name + ": answers, but heard no echo (raw " + std::to_string(raw) + ")",
                        "nothing within 6 m ahead, or a surface that swallows the sound",
                        "point the robot at a wall and run the check again"));
    }
    say(ok(name + ": " + std::to_string(raw + ranger::kReadingOffsetCm) + " cm"));
}

void check_i2c(const Sink &say) {
    if (!simulated()) {
        const std::string bus = platform_i2c_bus();
        if (!device_file_usable(say, bus, "bus", "I2C is not enabled in the firmware settings",
                                "add dtparam=i2c_arm=on to /boot/firmware/config.txt "
                                "(or raspi-config, Interface Options, I2C) and reboot")) {
            return say(skipped("rangers and ESP32 not tried: no bus"));
        }
    }
    check_ranger(say, robot::kLeftRangerAddress, "left");
    check_ranger(say, robot::kRightRangerAddress, "right");
    // A receive-byte transfer: the ESP32 acknowledges its address and sends a byte back, and
    // nothing is written to it that it could take for a signal.
    const int fd = wiringPiI2CSetup(robot::kEsp32Address);
    const int answer = fd < 0 ? -1 : wiringPiI2CRead(fd);
    if (fd >= 0) platform_i2c_close(fd);
    const std::string esp32 = "ESP32 at " + std::to_string(robot::kEsp32Address);
    if (answer < 0) {
        return say(fail(esp32 + ": no answer",
                        simulated() ? "the scenario has no ESP32"
                                    : "not wired, not powered, or its firmware listens elsewhere",
                        "`i2cdetect -y 1` lists the addresses that answer"));
    }
    say(ok(esp32 + ": acknowledges"));
}

// ---- the switches --------------------------------------------------------------------------

void check_switches(const Sink &say) {
    if (wiringPiSetupGpio() != 0) {
        std::string cause = "the scenario has no GPIO";
        std::string remedy = "set gpio.present in the scenario";
        if (!simulated()) {
            const std::vector<std::string> chips = gpio_chips();
            cause = chips.empty() ? "no GPIO character device at all"
                                  : "no chip of the Pi's pins among " + joined(chips);
            remedy = "name the chip in BOTCORE_GPIO_CHIP (`gpiodetect` lists them)";
            for (const std::string &chip : chips) {
                const Access access = device_access(chip);
                if (access.exists && !access.allowed && !access.group.empty()) {
                    cause = "this user may not open " + chip;
                    remedy = "sudo usermod -aG " + access.group + " $USER, then log in again";
                    break;
                }
            }
        }
        say(fail("chip: the GPIO set-up failed", cause, remedy));
        return say(skipped("lines and levels not read: no chip"));
    }
    std::string levels;
    bool all_had = true;
    std::vector<std::string> pins;
    std::vector<std::string> spi_pins;
    for (const robot::Switch &sw : robot::kSwitches) {
        pins.push_back(std::to_string(sw.pin));
        if (sw.spi0) spi_pins.push_back(std::to_string(sw.pin));
    }
    // Every line asked for first: a chip without the switches' lines is not the Pi's, and is
    // no chip "set up" for them.
    std::vector<std::string> missing;
    for (const robot::Switch &sw : robot::kSwitches) {
        pinMode(sw.pin, INPUT);
        pullUpDnControl(sw.pin, robot::kSwitchPull);
        if (gpioPinStatus(sw.pin, nullptr, 0) == -2) missing.push_back(std::to_string(sw.pin));
    }
    if (!missing.empty()) {
        say(fail("chip: the GPIO chip found has no line " + listed(missing),
                 "it is not the chip of the Pi's header pins (BOTCORE_GPIO_CHIP names another)",
                 "name the Pi's chip in BOTCORE_GPIO_CHIP (`gpiodetect` lists them)"));
        return say(skipped("lines and levels not read: not the Pi's chip"));
    }
    say(ok("chip: set up"));
    for (const robot::Switch &sw : robot::kSwitches) {
        char holder[64] = "";
        if (gpioPinStatus(sw.pin, holder, sizeof holder) == 0) continue;
        all_had = false;
        const std::string line =
            "line: BCM " + std::to_string(sw.pin) + " (switch " + std::string(1, sw.name) + ")";
        // SPI's driver holds its chip selects under its own name ("spi0 CS0"); a line held by
        // anyone else, or by no name at all, is not SPI's doing.
        const bool spi = sw.spi0 && std::string(holder).compare(0, 3, "spi") == 0;
        say(fail(line + (*holder != '\0' ? " is held by \"" + std::string(holder) + "\""
                                         : " is held by a user without a name"),
                 spi ? "SPI is enabled: its driver holds BCM " + listed(spi_pins)
                     : "another driver or program holds it",
                 spi ? "dtparam=spi=off in /boot/firmware/config.txt and reboot, or move the "
                       "switch to a free pin"
                     : "free the line (`gpioinfo` names its user), or move the switch"));
    }
    if (!all_had) return say(skipped("levels not read: a line cannot be had"));
    for (const robot::Switch &sw : robot::kSwitches) {
        levels += std::string(levels.empty() ? "" : " ") + sw.name + "=" +
                  std::to_string(digitalRead(sw.pin));
    }
    say(ok("lines: " + listed(pins) + " are free"));
    say(ok("levels: " + levels + " (1 is open, 0 closed)"));
}

// ---- the camera ----------------------------------------------------------------------------

void check_camera(const Sink &say) {
    const int camera = platform_camera_open(0);
    if (camera < 0) {
        std::string cause = "the scenario has no camera";
        std::string remedy = "set camera.present in the scenario";
        if (!simulated()) {
            const bool libcamera_stack =
                !existing({"/usr/bin/rpicam-hello", "/usr/bin/libcamera-hello"}).empty();
            if (libcamera_stack) {
                cause =
                    "the libcamera stack is in use: a Pi camera module is not reachable "
                    "through V4L2";
                remedy =
                    "set BOTCORE_CAMERA=libcamera (needs gstreamer1.0-libcamera), or use a "
                    "USB camera";
            } else if (dev_entries("video").empty()) {
                cause = "no camera device (/dev/video*)";
                remedy = "plug in a USB camera, or enable the camera module";
            } else {
                cause = "the device is busy, or this user may not open it";
                remedy = "end other camera programs; sudo usermod -aG video $USER";
            }
        }
        return say(fail("camera 0 does not open", cause, remedy));
    }
    // The size the number reading asks for.
    platform_camera_set(camera, robot::kFrameWidthProperty, 320);
    platform_camera_set(camera, robot::kFrameHeightProperty, 240);
    cv::Mat frame;
    const bool delivered = platform_camera_read(camera, frame);
    platform_camera_close(camera);
    if (!delivered) {
        return say(fail("camera 0 opens but delivers no frame",
                        "a camera of the libcamera stack opened through V4L2, or a slow start",
                        "set BOTCORE_CAMERA=libcamera for a Pi camera module"));
    }
    const double brightness = cv::mean(frame)[0];
    const std::string size = std::to_string(frame.cols) + "x" + std::to_string(frame.rows);
    if (frame.cols != 320 || frame.rows != 240) {
        // A webcam without that mode gives its nearest (320x180 of a 16:9 one): the digit
        // sizes the number reading looks for at a distance would be wrong.
        return say(warn("camera 0: " + size + " frame, not the 320x240 asked, mean brightness " +
                            format("%.0f", brightness),
                        "the camera has no 320x240 mode and gives its nearest",
                        "the number reading's digit sizes are for 320x240 frames: use a camera "
                        "that has that mode"));
    }
    say(ok("camera 0: " + size + " frame, mean brightness " + format("%.0f", brightness)));
}

// ---- windows and the working folder --------------------------------------------------------

void check_windows(const Sink &say) {
    const std::string display = display_name();
    const std::string windows = platform_setting("BOTCORE_WINDOWS", "");
    if (!platform_headless()) {
        // The page's server is started by the check itself: its URL is on standard error.
        if (windows.compare(0, 3, "web") == 0) {
            return say(ok("web page (BOTCORE_WINDOWS=" + windows +
                          "): windows are shown there, at the URL on standard error"));
        }
        return say(ok("display " + display + ": windows are shown"));
    }
    // Headless is no fault: it is what BOTCORE_HEADLESS asks for, or all there is without a
    // display (or without the window module, which the platform layer says on standard error).
    say(ok(std::string("headless") +
           (display.empty() ? " (no DISPLAY or WAYLAND_DISPLAY)" : ", display " + display) +
           ": no window is shown and key waits return at once"));
}

void check_workdir(const Sink &say) {
    struct stat info {};
    if (stat("img", &info) != 0 || !S_ISDIR(info.st_mode)) {
        return say(fail("no img/ folder in the working directory",
                        "the number reading writes its pictures to img/", "mkdir img"));
    }
    const std::string probe = "img/.botcheck-" + std::to_string(getpid());
    FILE *file = std::fopen(probe.c_str(), "w");
    if (file == nullptr) {
        return say(
            fail("img/ is not writable", "it belongs to another user", "sudo chown $USER img"));
    }
    std::fclose(file);
    std::remove(probe.c_str());
    say(ok("img/ exists and is writable"));
}

// ---- the base station ----------------------------------------------------------------------

void check_base(const Sink &say) {
    if (simulated()) return say(skipped("the simulated robot has no base station"));
    const BaseStation base = base_station_settings();
    if (!base.valid) {
        say(fail("settings: " + base.problem, "a typing error in the setting",
                 "letters, digits, '.', '_' and '-' only, not starting with '-'"));
        return say(skipped("not reached: the settings are refused"));
    }
    const std::string &destination = base.destination;
    const std::string host = destination.substr(destination.find('@') + 1);
    say(ok("settings: " + destination));
    // Batch mode: no password or host-key prompt can stop the check; the same questions would
    // stop the report's scp.
    const Run run = run_bounded({"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "-o",
                                 "StrictHostKeyChecking=yes", destination, "test", "-d", "info"},
                                8);
    if (!run.started) {
        return say(fail("reach: ssh cannot be started", "the ssh client is not installed",
                        "sudo apt install openssh-client"));
    }
    if (run.exit_status == 0) return say(ok("reach: " + destination + " accepts, ~/info exists"));
    if (run.exit_status == 1) {
        return say(fail("reach: " + destination + " accepts, but has no ~/info",
                        "the folder the report goes to was never made",
                        "ssh " + destination + " mkdir info"));
    }
    const std::string &err = run.err;
    auto says = [&err](const char *text) { return err.find(text) != std::string::npos; };
    if (run.timed_out) {
        return say(fail("reach: no answer from " + host + " within 8 s",
                        "the station is off or another network is between", "check the network"));
    }
    if (says("Host key verification failed") || says("host key")) {
        return say(fail("reach: the station's host key is not known or has changed",
                        "its key was never accepted on this robot",
                        "ssh " + destination + " once by hand and accept its key"));
    }
    if (says("Permission denied")) {
        return say(fail("reach: " + destination + " refuses this robot's key",
                        "no key of this user is in the station's authorized keys",
                        "ssh-keygen, then ssh-copy-id " + destination));
    }
    if (says("Could not resolve")) {
        return say(fail("reach: the name " + host + " does not resolve",
                        "no hosts entry or mDNS name for the station",
                        "set BOTCORE_BASE_HOST to its address, or add it to /etc/hosts"));
    }
    std::string first_line = err.substr(0, err.find('\n'));
    say(fail("reach: ssh to " + destination + " failed: " + first_line,
             "the station is unreachable or refuses connections", "check that its sshd runs"));
}

}  // namespace

const std::vector<Part> &parts() {
    static const std::vector<Part> all = {
        {"serial", check_serial}, {"i2c", check_i2c},         {"switches", check_switches},
        {"camera", check_camera}, {"windows", check_windows}, {"workdir", check_workdir},
        {"base", check_base},
    };
    return all;
}

}  // namespace botcheck

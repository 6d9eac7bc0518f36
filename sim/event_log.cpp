#include "botcore/sim/event_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "botcore/platform/shipped_files.h"
#include "botcore/platform/utf8.h"
#include "botcore/sim/picture_module.h"

namespace botcore::sim {
namespace {

constexpr auto kFlushEvery = std::chrono::milliseconds(100);

// A field's value as JSON. A string that is not UTF-8 (a serial device named in another
// encoding), which the JSON library refuses to write, is written with each byte that is not part
// of a UTF-8 character as \u0080 to \u00ff: the log stays JSON, and the bytes can be told.
std::string json_value(const nlohmann::ordered_json &value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::type_error &) {
        if (!value.is_string()) {
            return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
    }
    static const char kHex[] = "0123456789abcdef";
    const std::string &text = value.get_ref<const std::string &>();
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_sequence(bytes + i, text.size() - i);
        if (n == 0) {
            out += "\\u00";
            out += kHex[bytes[i] >> 4];
            out += kHex[bytes[i] & 15];
            ++i;
        } else {
            // Whole characters, escaped as the library escapes them.
            const std::string part = nlohmann::ordered_json(text.substr(i, n)).dump();
            out.append(part, 1, part.size() - 2);
            i += n;
        }
    }
    return "\"" + out + "\"";
}

}  // namespace

double rounded(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

EventLog::EventLog(const std::string &log_path, const std::string &picture_path, std::string *error)
    : log_path_(log_path),
      picture_path_(picture_path),
      last_flush_(std::chrono::steady_clock::now()) {
    if (log_path_.empty()) return;
    log_ = std::fopen(log_path_.c_str(), "w");
    if (log_ == nullptr && error != nullptr) {
        *error = "log: " + printable_text(log_path_) + " cannot be written (" +
                 std::strerror(errno) + ")";
    }
}

EventLog::~EventLog() {
    finish();
}

void EventLog::log(uint64_t t_us, const char *event, const nlohmann::ordered_json &fields) {
    if (log_ == nullptr) return;
    std::string line;
    char head[96];
    std::snprintf(head, sizeof head, "{\"t\":%.6f,\"event\":\"%s\"",
                  static_cast<double>(t_us) / 1e6, event);
    line = head;
    if (fields.is_object()) {
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            line += ",\"" + it.key() + "\":" + json_value(it.value());
        }
    }
    line += "}\n";
    if (!write_failed_ && std::fwrite(line.data(), 1, line.size(), log_) != line.size())
        write_failed(errno);
    unflushed_ = true;
}

void EventLog::write_failed(int error) {
    if (write_failed_) return;
    write_failed_ = true;
    // Said once; the run goes on, as it would without a log.
    std::fprintf(stderr, "sim: log: %s cannot be written (%s)%s\n",
                 printable_text(log_path_).c_str(), std::strerror(error),
                 picture_path_.empty() ? "" : ": no run picture is drawn");
}

void EventLog::log_pose(uint64_t t_us, const char *event, const Pose &pose) {
    if (log_ == nullptr) return;
    log(t_us, event,
        {{"x", rounded(pose.x, 2)},
         {"y", rounded(pose.y, 2)},
         {"heading", rounded(pose.heading, 2)}});
}

void EventLog::flush_now_and_then() {
    // Called at every sleep: the clock is read only while there is something to flush.
    if (log_ == nullptr || !unflushed_) return;
    const auto wall_now = std::chrono::steady_clock::now();
    if (wall_now - last_flush_ >= kFlushEvery) {
        if (!write_failed_ && std::fflush(log_) != 0) write_failed(errno);
        last_flush_ = wall_now;
        unflushed_ = false;
    }
}

void EventLog::finish() {
    if (finished_) return;
    finished_ = true;
    if (log_ == nullptr) return;
    if (std::fclose(log_) != 0 && !write_failed_) write_failed(errno);
    log_ = nullptr;
    if (!picture_path_.empty() && !write_failed_) draw_picture();
}

void EventLog::draw_picture() {
    // Drawn here, in the program's own process, from the finished log: the picture module needs
    // only OpenCV's core and drawing (no image codecs), which stay usable while the program's
    // exit reaches here.
    struct stat info {};
    if (stat(log_path_.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        std::fprintf(stderr, "sim: no run picture: the log %s is not a regular file to draw from\n",
                     printable_text(log_path_).c_str());
        return;
    }
    static const SimPictureModule *module = load_module<SimPictureModule>(
        {kSimPictureModuleFile, kSimPictureModuleEntry, kSimPictureModuleVersion}, "sim",
        ": no run picture");
    if (module == nullptr) return;
    std::string why;
    if (!module->draw(log_path_.c_str(), picture_path_.c_str(), &why)) {
        std::fprintf(stderr, "sim: no run picture: %s: %s\n", printable_text(picture_path_).c_str(),
                     why.c_str());
    }
}

}  // namespace botcore::sim

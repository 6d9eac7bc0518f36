// Records of runs (BOTCORE_REPLAY) on arbitrary bytes: the reader, then the replay.
//
// Properties:
//   - nothing is thrown out of the reader or out of making the replay;
//   - a record refused is refused with one line that names the file, in UTF-8 without control
//     characters (a call name or a format quoted verbatim could break the line or drive the
//     terminal);
//   - a record accepted is replayed call by call: a program that makes exactly the calls
//     recorded, up to the first signal or the end, gets every recorded result back. Calls no
//     program could make (an argument beyond its type) end the drive, since the replay rightly
//     stops the program there.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <exception>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

#include "botcore/platform/backend.h"
#include "botcore/platform/fake_backend.h"
#include "botcore/platform/record_module.h"
#include "botcore/record/record_reader.h"
#include "fuzz_support.h"

namespace {

using botcore::record::Call;
using botcore::record::Entry;

int record_fd = -1;
std::string record_file;
const botcore::record::RecordModule *module = nullptr;

bool fits_int(long long value) {
    return value >= INT_MIN && value <= INT_MAX;
}

// Makes the entry's call on the replay. false when no program could make it.
bool call(botcore::Backend &replay, const Entry &entry) {
    const long long *a = entry.args;
    const int n = botcore::record::argument_count(entry.what);
    for (int i = 0; i < n; ++i) {
        if (!fits_int(a[i])) return false;
    }
    const int x = static_cast<int>(a[0]), y = static_cast<int>(a[1]), z = static_cast<int>(a[2]);
    const int recorded = static_cast<int>(entry.result);
    auto expect = [&](long long got) {
        FUZZ_CHECK(got == recorded, "the replay gave " + std::to_string(got) + " for " +
                                        botcore::record::describe(entry) + ", recorded " +
                                        std::to_string(entry.result));
        return true;
    };
    switch (entry.what) {
        case Call::serial_open:
            return entry.text.find('\0') == std::string::npos &&
                   expect(replay.serial_open(entry.text.c_str(), x));
        case Call::serial_close:
            replay.serial_close(x);
            return true;
        case Call::serial_available:
            return expect(replay.serial_available(x));
        case Call::serial_getchar:
            return expect(replay.serial_getchar(x));
        case Call::serial_putchar:
            if (a[1] < 0 || a[1] > 255) return false;
            replay.serial_putchar(x, static_cast<uint8_t>(y));
            return true;
        case Call::serial_status: {
            std::string why;
            expect(replay.serial_status(x, &why));
            FUZZ_CHECK(why == entry.result_text, "the replay gave another reason for a lost line");
            return true;
        }
        case Call::i2c_setup:
            return expect(replay.i2c_setup(x));
        case Call::i2c_close:
            replay.i2c_close(x);
            return true;
        case Call::i2c_read:
            return expect(replay.i2c_read(x));
        case Call::i2c_read_reg8:
            return expect(replay.i2c_read_reg8(x, y));
        case Call::i2c_write_reg8:
            return expect(replay.i2c_write_reg8(x, y, z));
        case Call::i2c_write:
            return expect(replay.i2c_write(x, y));
        case Call::gpio_setup:
            return expect(replay.gpio_setup());
        case Call::gpio_pin_mode:
            replay.gpio_pin_mode(x, y);
            return true;
        case Call::gpio_pull:
            replay.gpio_pull(x, y);
            return true;
        case Call::gpio_read:
            return expect(replay.gpio_read(x));
        case Call::sleep:
            if (a[0] < 0) return false;
            replay.sleep_us(static_cast<uint64_t>(a[0]));
            return true;
        case Call::gpio_pin_status: {
            std::string holder;
            expect(replay.gpio_pin_status(x, &holder));
            FUZZ_CHECK(holder == entry.result_text, "the replay named another holder");
            return true;
        }
        case Call::camera_open:
            return expect(replay.camera_open(x));
        case Call::camera_set:
            replay.camera_set(x, y, entry.real);
            return true;
        case Call::camera_read: {
            // A record that names frames is refused when they are missing, before any call;
            // one that delivered none replays reads that deliver none.
            if (!entry.frame.empty()) return false;
            cv::Mat frame;
            return expect(replay.camera_read(x, frame) ? 1 : 0);
        }
        case Call::camera_close:
            replay.camera_close(x);
            return true;
        case Call::window_show:
            if (entry.text.find('\0') != std::string::npos) return false;
            replay.window_show(entry.text.c_str(), cv::Mat());
            return true;
        case Call::window_wait_key:
            return expect(replay.window_wait_key(x));
        case Call::clock: {
            const uint64_t now = replay.now_us();
            FUZZ_CHECK(now == static_cast<uint64_t>(entry.result),
                       "the replay's clock is not "
                       "the recorded one");
            return true;
        }
        case Call::count:
            break;
    }
    FUZZ_CHECK(false, "an accepted record holds an entry of no known call");
}

// Whether the record's header asks its replay to sleep in real time: a drive then stops before
// its first sleep, which could last for hours.
bool asks_real_time(const nlohmann::json &header) {
    const auto settings = header.find("settings");
    if (settings == header.end() || !settings->is_object()) return false;
    const auto asked = settings->find("BOTCORE_REPLAY_REAL_TIME");
    return asked != settings->end() && asked->is_string() && *asked != "" && *asked != "0";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    record_fd = memfd_create("record.jsonl", 0);
    FUZZ_CHECK(record_fd >= 0, "cannot make the record file");
    record_file = "/proc/self/fd/" + std::to_string(record_fd);
    void *handle = dlopen(BOTCORE_RECORD_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    FUZZ_CHECK(handle != nullptr, std::string("cannot load the record module: ") + dlerror());
    using EntryPoint = const botcore::record::RecordModule *(*)();
    auto entry_point = reinterpret_cast<EntryPoint>(dlsym(handle, botcore::record::kModuleEntry));
    FUZZ_CHECK(entry_point != nullptr && entry_point()->version == botcore::record::kModuleVersion,
               "the record module is not of this version");
    module = entry_point();
    // The record's own settings decide between virtual and real time (see asks_real_time).
    unsetenv("BOTCORE_REPLAY_REAL_TIME");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FUZZ_CHECK(ftruncate(record_fd, 0) == 0 &&
                   pwrite(record_fd, data, size, 0) == static_cast<ssize_t>(size),
               "cannot write the record file");
    botcore::record::Record record;
    std::string error;
    bool accepted = false;
    try {
        accepted = botcore::record::read_record(record_file, &record, &error);
    } catch (const std::exception &e) {
        FUZZ_CHECK(false, std::string("the record reader threw: ") + e.what());
    }
    if (!accepted) {
        FUZZ_CHECK(error.compare(0, record_file.size(), record_file) == 0,
                   "refusal does not name the record: " + fuzz::shown(error));
        FUZZ_CHECK(fuzz::one_printable_line(error),
                   "control character or stray byte in refusal: " + fuzz::shown(error));
        return 0;
    }

    // A record naming frames ends the program when their files are missing (one line, status
    // 2), as it must: not a drive for this harness, which has no frames beside its record.
    for (const Entry &entry : record.entries) {
        if (!entry.frame.empty()) return 0;
    }
    std::unique_ptr<botcore::Backend> replay;
    try {
        // The camera and windows a replay passes through; no call of this harness reaches them.
        static botcore::FakeBackend machine;
        replay.reset(module->make_replay(record_file.c_str(), &machine));
    } catch (const std::exception &e) {
        FUZZ_CHECK(false, std::string("making the replay threw: ") + e.what());
    }
    const bool real_time = asks_real_time(record.header);
    for (const Entry &entry : record.entries) {
        if (entry.kind != Entry::call || (real_time && entry.what == Call::sleep)) break;
        if (!call(*replay, entry)) break;
    }
    return 0;
}

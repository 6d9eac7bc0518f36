// The scenario parser on arbitrary bytes.
//
// Properties:
//   - nothing is thrown out of the parser;
//   - a refusal is one line that names the scenario, in UTF-8 without control characters (a
//     key quoted verbatim could otherwise break the line, end it early or drive the terminal);
//   - a scenario given a key twice is refused (which of the two values counts is nowhere said);
//   - an accepted scenario holds every value inside its documented range: the robot clear of the
//     walls, fractions from 0 to 1, times and deviations finite and not negative, switch pins
//     4, 7 or 8 with levels 0 or 1 in time order, at most 8 digits, a picture only with a log;
//   - reading the same bytes from a file gives the same verdict and the same message.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "botcore/sim/scenario.h"
#include "fuzz_support.h"

namespace {

using botcore::sim::Scenario;

// Finds a key given twice in one object, anywhere in a JSON text.
class DuplicateKeys : public nlohmann::json_sax<nlohmann::json> {
  public:
    bool found = false;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t &) override { return true; }
    bool string(string_t &) override { return true; }
    bool binary(binary_t &) override { return true; }
    bool start_object(std::size_t) override {
        keys_.emplace_back();
        return true;
    }
    bool key(string_t &name) override {
        if (!keys_.back().insert(name).second) found = true;
        return !found;
    }
    bool end_object() override {
        keys_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string &,
                     const nlohmann::detail::exception &) override {
        return false;
    }

  private:
    std::vector<std::set<std::string>> keys_;
};

bool has_duplicate_key(const std::string &text) {
    DuplicateKeys finder;
    nlohmann::json::sax_parse(text, &finder);
    return finder.found;
}

void check_refusal(const std::string &name, const std::string &error) {
    FUZZ_CHECK(
        error.compare(0, name.size() + 2, name + ": ") == 0 && error.size() > name.size() + 2,
        "refusal does not name the scenario: " + fuzz::shown(error));
    FUZZ_CHECK(fuzz::one_printable_line(error),
               "control character or stray byte in refusal: " + fuzz::shown(error));
}

bool within(double value, double low, double high) {
    return std::isfinite(value) && value >= low && value <= high;
}

void check_ranges(const Scenario &s) {
    const double clear_low = botcore::sim::kBodyRadiusCm;
    const double clear_high = botcore::sim::kFieldCm - botcore::sim::kBodyRadiusCm;
    FUZZ_CHECK(within(s.robot.x, clear_low, clear_high), "robot.x outside the field");
    FUZZ_CHECK(within(s.robot.y, clear_low, clear_high), "robot.y outside the field");
    FUZZ_CHECK(std::isfinite(s.robot.heading), "robot.heading not finite");
    FUZZ_CHECK(within(s.sign.at, 0, botcore::sim::kFieldCm), "sign.at off the wall");
    FUZZ_CHECK(s.sign.digits.size() <= 8, "more than 8 digits");
    for (char c : s.sign.digits) FUZZ_CHECK(c >= '0' && c <= '9', "sign.digits not digits");
    const double huge = HUGE_VAL;
    FUZZ_CHECK(within(s.controller.reply_ms, 0, huge), "controller.reply_ms");
    FUZZ_CHECK(within(s.controller.drop_replies, 0, 1), "controller.drop_replies not a fraction");
    FUZZ_CHECK(within(s.rangers.ranging_ms, 0, huge), "rangers.ranging_ms");
    FUZZ_CHECK(within(s.rangers.noise_cm, 0, huge), "rangers.noise_cm");
    FUZZ_CHECK(within(s.rangers.dropout, 0, 1), "rangers.dropout not a fraction");
    FUZZ_CHECK(within(s.camera.noise, 0, huge), "camera.noise");
    FUZZ_CHECK(within(s.camera.blur, 0, huge), "camera.blur");
    for (int level : {s.gpio.F, s.gpio.L, s.gpio.R})
        FUZZ_CHECK(level == 0 || level == 1, "a switch level other than 0 or 1");
    double last_at = 0;
    for (const botcore::sim::SwitchChange &change : s.gpio.changes) {
        FUZZ_CHECK(within(change.at_s, last_at, huge), "gpio.changes not in time order");
        last_at = change.at_s;
        FUZZ_CHECK(change.pin == 4 || change.pin == 7 || change.pin == 8, "not a switch pin");
        FUZZ_CHECK(change.level == 0 || change.level == 1, "a change to a level not 0 or 1");
    }
    FUZZ_CHECK(within(s.time_scale, 0, huge), "time_scale");
    FUZZ_CHECK(within(s.stop_at, 0, huge), "stop_at");
    FUZZ_CHECK(s.picture.empty() || !s.log.empty(), "a picture without a log");
}

// The scenario file: an in-memory file named through /proc, so that a run costs no disk write.
int scenario_fd = -1;
std::string scenario_file;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    scenario_fd = memfd_create("scenario.json", 0);
    FUZZ_CHECK(scenario_fd >= 0, "cannot make the scenario file");
    scenario_file = "/proc/self/fd/" + std::to_string(scenario_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    Scenario parsed;
    std::string error;
    bool accepted = false;
    try {
        accepted = botcore::sim::parse_scenario(text, "fuzz.json", &parsed, &error);
    } catch (const std::exception &e) {
        FUZZ_CHECK(false, std::string("the parser threw: ") + e.what());
    } catch (...) {
        FUZZ_CHECK(false, "the parser threw something that is not a std::exception");
    }
    if (accepted) {
        check_ranges(parsed);
        FUZZ_CHECK(!has_duplicate_key(text), "a scenario with a key given twice was accepted");
    } else {
        check_refusal("fuzz.json", error);
    }

    FUZZ_CHECK(ftruncate(scenario_fd, 0) == 0 &&
                   pwrite(scenario_fd, data, size, 0) == static_cast<ssize_t>(size),
               "cannot write the scenario file");
    Scenario loaded;
    std::string load_error;
    bool load_accepted = false;
    try {
        load_accepted = botcore::sim::load_scenario(scenario_file, &loaded, &load_error);
    } catch (const std::exception &e) {
        FUZZ_CHECK(false, std::string("loading threw: ") + e.what());
    }
    FUZZ_CHECK(load_accepted == accepted, "the file and the text got different verdicts");
    if (!accepted) {
        const std::string tail = error.substr(std::string("fuzz.json").size());
        FUZZ_CHECK(load_error == scenario_file + tail,
                   "the file was refused for another reason: " + fuzz::shown(load_error));
    }
    return 0;
}

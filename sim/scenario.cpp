/*
 * Reads a scenario from JSON and refuses what it does not know. load_scenario reads the file up to
 * a size limit and passes the text to parse_scenario, which parses it with a check for repeated
 * keys and lets read_scenario take the values out through Section objects. A fault in a value is
 * thrown as a Refusal and becomes an error text of file name, dotted key and reason. Values gather
 * in a local Scenario, which is copied to the caller only when everything has passed, so a refused
 * file changes nothing there. Keys that are absent keep their defaults.
 */
#include "botcore/sim/scenario.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <vector>

#include "botcore/platform/robot_map.h"
#include "botcore/platform/utf8.h"

namespace botcore::sim {
namespace {

using nlohmann::json;

// A scenario is a few hundred bytes; reading stops well beyond any real one, so that a device
// that never ends (/dev/zero) or a huge file is refused instead of filling the memory.
constexpr size_t kMaxScenarioBytes = size_t{1} << 20;

// A refusal: the key at fault and what is wrong with its value.
struct Refusal {
    // Empty when the fault lies in the document as a whole; the message then says "the scenario"
    // in its place.
    std::string key;
    std::string why;
};

// One JSON object of the scenario, with the dotted name of where it sits.
class Section {
  public:
    // Only a reference to the object is kept, so the parsed document must outlive the Section. The
    // prefix is empty for the top level.
    Section(const json &object, std::string prefix) : object_(object), prefix_(std::move(prefix)) {}

    // Every key the object holds must be one of `known`.
    void only(std::initializer_list<const char *> known) const {
        // Without this check a misspelled key would be passed over and its default used without a
        // word.
        for (auto it = object_.begin(); it != object_.end(); ++it) {
            bool found = false;
            for (const char *name : known) found = found || it.key() == name;
            if (!found) throw Refusal{key(it.key()), "unknown key"};
        }
    }

    // An absent key leaves *value alone, which is how defaults survive; the other readers below do
    // the same. Both bounds are allowed values, and a refusal is thrown before *value is touched.
    void number(const char *name, double *value, double low, double high) const {
        const json *item = find(name);
        if (item == nullptr) return;
        if (!item->is_number()) throw Refusal{key(name), "must be a number"};
        const double read = item->get<double>();
        // Written as a negation so that a NaN, for which both comparisons are false, would be
        // refused too.
        if (!(read >= low && read <= high)) throw Refusal{key(name), range(low, high)};
        *value = read;
    }

    // The number must be written as an integer: 1.0 is a floating-point value to the parser and is
    // refused.
    void integer(const char *name, int *value, int low, int high) const {
        const json *item = find(name);
        if (item == nullptr) return;
        if (!item->is_number_integer()) throw Refusal{key(name), "must be a whole number"};
        // Read in 64 bits and checked before it is narrowed: 4294967297 is refused, where a direct
        // cast to a 32-bit int would make it 1.
        const int64_t read = item->get<int64_t>();
        if (read < low || read > high) throw Refusal{key(name), range(low, high)};
        *value = static_cast<int>(read);
    }

    void boolean(const char *name, bool *value) const {
        const json *item = find(name);
        if (item == nullptr) return;
        // Nothing is converted: 1 or "true" in quotes is refused.
        if (!item->is_boolean()) throw Refusal{key(name), "must be true or false"};
        *value = item->get<bool>();
    }

    void text(const char *name, std::string *value) const {
        const json *item = find(name);
        if (item == nullptr) return;
        if (!item->is_string()) throw Refusal{key(name), "must be a string"};
        *value = item->get<std::string>();
    }

    // The object under `name`, or nullptr when the key is not there.
    const json *object(const char *name) const {
        // A key that is present with the value null is not absent: it is refused as not being an
        // object.
        const json *item = find(name);
        if (item != nullptr && !item->is_object()) throw Refusal{key(name), "must be an object"};
        return item;
    }

    // As object(), for an array. The pointer leads into the parsed document and is valid as long
    // as that is.
    const json *array(const char *name) const {
        const json *item = find(name);
        if (item != nullptr && !item->is_array()) throw Refusal{key(name), "must be an array"};
        return item;
    }

    // The name used in refusals: "at" in the section "gpio.changes[0]" becomes
    // "gpio.changes[0].at".
    std::string key(const std::string &name) const {
        return prefix_.empty() ? name : prefix_ + "." + name;
    }

  private:
    const json *find(const char *name) const {
        auto it = object_.find(name);
        return it == object_.end() ? nullptr : &*it;
    }

    static std::string range(double low, double high) {
        std::ostringstream text;
        // Twelve digits, because the default of six would show the seed's upper bound 4294967295
        // as 4.29497e+09.
        text << std::setprecision(12) << "must lie between " << low << " and " << high;
        return text.str();
    }

    const json &object_;
    std::string prefix_;
};

// The pin under "pin" of `section`, which must be a switch's.
void read_switch_pin(const Section &section, int *pin) {
    // When the key is absent, *pin keeps what the caller put there, and that value is what the
    // switch test below judges.
    section.integer("pin", pin, 0, 27);
    if (botcore::robot::is_switch_pin(*pin)) return;
    std::string pins;
    const auto &switches = botcore::robot::kSwitches;
    const size_t count = sizeof switches / sizeof switches[0];
    for (size_t i = 0; i < count; ++i) {
        // Builds the list for the message: pins 4, 7 and 8 come out as "4, 7 or 8".
        pins += i == 0 ? "" : i + 1 == count ? " or " : ", ";
        pins += std::to_string(switches[i].pin);
    }
    throw Refusal{section.key("pin"), "must be a switch pin: " + pins};
}

// The reverse of wall_name, searched through it so that the names are written in one place. The
// match is exact: "North" is refused.
Wall wall_from(const std::string &name, const std::string &key) {
    for (Wall wall : {Wall::north, Wall::east, Wall::south, Wall::west}) {
        if (name == wall_name(wall)) return wall;
    }
    throw Refusal{key, "must be north, east, south or west"};
}

// Fills *s section by section and throws at the first fault, which leaves *s half filled;
// parse_scenario therefore passes a local one. Sections and keys that are absent leave the values
// already in *s.
void read_scenario(const json &root, Scenario *s) {
    if (!root.is_object()) throw Refusal{"", "must hold one JSON object"};
    const Section top(root, "");
    top.only({"robot", "sign", "controller", "rangers", "camera", "esp32", "gpio", "seed",
              "time_scale", "stop_at", "log", "picture"});

    // The body must stand clear of the walls to begin with.
    const double low = kBodyRadiusCm;
    // The range applies to the centre of the body, hence one body radius off either end of the
    // field.
    const double high = kFieldCm - kBodyRadiusCm;
    if (const json *robot = top.object("robot")) {
        const Section r(*robot, "robot");
        r.only({"x", "y", "heading"});
        r.number("x", &s->robot.x, low, high);
        r.number("y", &s->robot.y, low, high);
        // Up to ten full turns either way are accepted, and the value is stored as given, not
        // reduced to one turn.
        r.number("heading", &s->robot.heading, -3600, 3600);
    }
    if (const json *sign = top.object("sign")) {
        const Section r(*sign, "sign");
        r.only({"wall", "at", "digits"});
        // Starts as the name of the wall already set, so that an absent key passes through
        // wall_from and gives the same wall back.
        std::string wall = wall_name(s->sign.wall);
        r.text("wall", &wall);
        s->sign.wall = wall_from(wall, r.key("wall"));
        r.number("at", &s->sign.at, 0, kFieldCm);
        r.text("digits", &s->sign.digits);
        // The size counts bytes, which equals digits once the loop below has refused everything
        // outside 0 to 9. An empty string passes both tests.
        if (s->sign.digits.size() > 8) throw Refusal{r.key("digits"), "holds at most 8 digits"};
        for (char c : s->sign.digits) {
            if (c < '0' || c > '9') throw Refusal{r.key("digits"), "must hold digits 0 to 9 only"};
        }
    }
    if (const json *controller = top.object("controller")) {
        const Section r(*controller, "controller");
        r.only({"present", "reply_ms", "drop_replies"});
        r.boolean("present", &s->controller.present);
        r.number("reply_ms", &s->controller.reply_ms, 0, 10000);
        r.number("drop_replies", &s->controller.drop_replies, 0, 1);
    }
    if (const json *rangers = top.object("rangers")) {
        const Section r(*rangers, "rangers");
        r.only({"left", "right", "ranging_ms", "noise_cm", "dropout"});
        r.boolean("left", &s->rangers.left);
        r.boolean("right", &s->rangers.right);
        r.number("ranging_ms", &s->rangers.ranging_ms, 0, 10000);
        r.number("noise_cm", &s->rangers.noise_cm, 0, 1000);
        r.number("dropout", &s->rangers.dropout, 0, 1);
    }
    if (const json *camera = top.object("camera")) {
        const Section r(*camera, "camera");
        r.only({"present", "noise", "blur"});
        r.boolean("present", &s->camera.present);
        r.number("noise", &s->camera.noise, 0, 255);
        r.number("blur", &s->camera.blur, 0, 50);
    }
    if (const json *esp32 = top.object("esp32")) {
        const Section r(*esp32, "esp32");
        r.only({"present"});
        r.boolean("present", &s->esp32.present);
    }
    if (const json *gpio = top.object("gpio")) {
        const Section r(*gpio, "gpio");
        r.only({"present", "F", "L", "R", "changes", "held"});
        r.boolean("present", &s->gpio.present);
        r.integer("F", &s->gpio.F, 0, 1);
        r.integer("L", &s->gpio.L, 0, 1);
        r.integer("R", &s->gpio.R, 0, 1);
        if (const json *changes = r.array("changes")) {
            for (size_t i = 0; i < changes->size(); ++i) {
                // The index becomes part of the section's name, so that a refusal points at the
                // entry, counted from 0 as in the file.
                const std::string key = r.key("changes[" + std::to_string(i) + "]");
                const json &item = (*changes)[i];
                if (!item.is_object()) throw Refusal{key, "must be an object"};
                const Section c(item, key);
                c.only({"at", "pin", "level"});
                // Made anew for each entry, so a key left out takes the default and not the value
                // of the entry before.
                SwitchChange change;
                c.number("at", &change.at_s, 0, 1e6);
                read_switch_pin(c, &change.pin);
                c.integer("level", &change.level, 0, 1);
                s->gpio.changes.push_back(change);
            }
        }
        if (const json *held = r.array("held")) {
            for (size_t i = 0; i < held->size(); ++i) {
                const std::string key = r.key("held[" + std::to_string(i) + "]");
                const json &item = (*held)[i];
                if (!item.is_object()) throw Refusal{key, "must be an object"};
                const Section h(item, key);
                h.only({"pin", "by"});
                // No pin yet: -1 stands until the key is read, so an entry without "pin" does not
                // pass for pin 0.
                int pin = -1;
                read_switch_pin(h, &pin);
                std::string by;
                h.text("by", &by);
                // A pin listed twice keeps the later entry's text.
                s->gpio.held[pin] = by;
            }
        }
    }
    // Read as a double, which holds every 32-bit whole number exactly. Unlike integer(), this
    // accepts 1e3 as 1000; 1.5 fails the floor test. The upper bound, 2^32 - 1, keeps the cast to
    // uint32_t in range.
    double seed = s->seed;
    top.number("seed", &seed, 0, 4294967295.0);
    if (seed != std::floor(seed)) throw Refusal{"seed", "must be a whole number"};
    s->seed = static_cast<uint32_t>(seed);
    top.number("time_scale", &s->time_scale, 0, 1000);
    top.number("stop_at", &s->stop_at, 0, 1e6);
    top.text("log", &s->log);
    top.text("picture", &s->picture);
    // Checked after both texts are read, so the order of the two keys in the file does not matter.
    if (!s->picture.empty() && s->log.empty()) throw Refusal{"picture", "needs a log to draw from"};
    // Writing the picture truncates its file, so with one path for both the log would be lost.
    if (!s->picture.empty() && s->picture == s->log)
        throw Refusal{"picture", "is the log's own path: give the picture another name"};
}

}  // namespace

const char *wall_name(Wall wall) {
    switch (wall) {
        case Wall::north:
            return "north";
        case Wall::east:
            return "east";
        case Wall::south:
            return "south";
        case Wall::west:
            return "west";
    }
    // Reached only for a value outside the four walls. The switch has no default label, so that a
    // compiler can warn when a wall is added to the enum but not here.
    return "north";
}

// Makes text from outside fit for a message on a terminal: control characters and bytes that are
// not UTF-8 become escapes, other valid UTF-8 stays. A backslash is doubled so that the result is
// unambiguous: a newline shows as \n, a typed backslash and n as \\n.
std::string printable_text(const std::string &text) {
    std::string shown;
    shown.reserve(text.size());
    auto escape = [&shown](unsigned code) {
        // A code here is at most 0xff, so the escape takes four characters and the closing NUL,
        // within the 8.
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", code);
        shown += hex;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        // char may be signed; without the cast a byte of 0x80 or more could be negative and pass
        // for a control character below.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\\') {
            shown += "\\\\";
        } else if (byte == '\n') {
            shown += "\\n";
        } else if (byte == '\r') {
            shown += "\\r";
        } else if (byte == '\t') {
            shown += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            escape(byte);
        } else if (byte < 0x80) {
            shown += static_cast<char>(byte);
        } else if (const size_t length = utf8_sequence(text, i); length == 0) {
            escape(byte);  // not UTF-8: a lone byte 0x80..0x9f is a C1 control to some terminals
        } else if (byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080..U+009F: the C1 controls, CSI among them, which a terminal obeys.
            escape(static_cast<unsigned char>(text[i + 1]));
            // Two bytes gave one escape, so the second is skipped: C2 9B, the character U+009B,
            // shows as \x9b, because the second byte equals the code point.
            ++i;
        } else {
            shown.append(text, i, length);
            // One less than the length, since the loop adds the last step itself.
            i += length - 1;
        }
    }
    return shown;
}

namespace {

// Where the parser stands: one entry per open object or array, for the dotted name of a key.
struct Open {
    bool array = false;
    size_t index = 0;            // an array's element being read
    std::string key;             // an object's key being read
    std::set<std::string> keys;  // an object's keys so far
};

// The innermost entry is left out, since last names the key in it. For a second "at" in the first
// change the outer entries give "gpio", "gpio.changes" and "gpio.changes[0]", and the result is
// "gpio.changes[0].at".
std::string dotted_name(const std::vector<Open> &open, const std::string &last) {
    std::string name;
    for (size_t i = 0; i + 1 < open.size(); ++i) {
        if (open[i].array) {
            name += "[" + std::to_string(open[i].index) + "]";
        } else {
            if (!name.empty()) name += ".";
            name += open[i].key;
        }
    }
    return name.empty() ? last : name + "." + last;
}

// A scenario nests four levels deep (gpio.changes[0].at); the bound keeps the parser's stacks
// small on a file of nothing but brackets.
constexpr size_t kMaxNesting = 32;

// Parses `text`, refusing an object that holds a key twice (the parser itself would keep the
// last value without a word).
json parse_refusing_duplicates(const std::string &text) {
    std::vector<Open> open;
    auto element_done = [&open] {
        // Only arrays count their elements; in an object the next key event does the moving on.
        if (!open.empty() && open.back().array) ++open.back().index;
    };
    const json::parser_callback_t watch = [&](int, json::parse_event_t event, json &parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                // Tested before the push, so 32 levels pass and the 33rd is refused. The throw
                // leaves json::parse through the callback and reaches the handler in
                // parse_scenario.
                if (open.size() == kMaxNesting) {
                    throw Refusal{"", "nests deeper than " + std::to_string(kMaxNesting) +
                                          " levels, which no scenario does"};
                }
                open.push_back(Open{event == json::parse_event_t::array_start, 0, {}, {}});
                break;
            case json::parse_event_t::key: {
                const std::string key = parsed.get<std::string>();
                // A key event comes only inside an object, so the top of the stack is that object.
                // insert reports false when the key is already in its set.
                if (!open.back().keys.insert(key).second)
                    throw Refusal{dotted_name(open, key), "the key is given twice"};
                // Kept for the names of whatever opens under this key.
                open.back().key = key;
                break;
            }
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                // The pop must come before element_done: the closed object or array is itself an
                // element, and the index to advance is that of the array around it.
                open.pop_back();
                element_done();
                break;
            case json::parse_event_t::value:
                element_done();
                break;
        }
        // True keeps the parsed value; false would make the parser drop it from the result.
        return true;
    };
    return json::parse(text, watch);
}

// nlohmann's id for a number that does not fit a double (1e400).
constexpr int kNumberOverflow = 406;

}  // namespace

// On false *error holds the reason and *scenario is unchanged. name serves only to begin the
// messages, and error must not be null.
bool parse_scenario(const std::string &text, const std::string &name, Scenario *scenario,
                    std::string *error) {
    const std::string shown_name = printable_text(name);
    // Puts a message together, for example "run.json: gpio.changes[0].at: must lie between 0 and
    // 1000000". The key is escaped because it may come from the file.
    auto refuse = [&](const Refusal &refusal) {
        *error = shown_name + ": " +
                 (refusal.key.empty() ? "the scenario" : printable_text(refusal.key)) + ": " +
                 refusal.why;
        return false;
    };
    Scenario read;
    // Refusal is no std::exception and needs its own handler. The two json handlers must stand
    // before the general one, which would otherwise catch their exceptions as well.
    try {
        const json root = parse_refusing_duplicates(text);
        read_scenario(root, &read);
    } catch (const Refusal &refusal) {
        return refuse(refusal);
    } catch (const json::parse_error &e) {
        *error = shown_name + ": not JSON (at byte " + std::to_string(e.byte) + ")";
        return false;
    } catch (const json::out_of_range &e) {
        *error = shown_name + (e.id == kNumberOverflow
                                   ? std::string(": a number is too large for a double")
                                   : ": not usable (" + printable_text(e.what()) + ")");
        return false;
    } catch (const std::exception &e) {
        // Anything else the parser may raise: refused like the rest, never the end of the program.
        *error = shown_name + ": not usable (" + printable_text(e.what()) + ")";
        return false;
    }
    // The changes take effect in time order, whatever order the file lists them in.
    std::stable_sort(read.gpio.changes.begin(), read.gpio.changes.end(),
                     [](const SwitchChange &a, const SwitchChange &b) { return a.at_s < b.at_s; });
    *scenario = read;
    return true;
}

// Reads the whole file into memory and leaves the rest to parse_scenario; each failure on the way
// sets *error and returns false.
bool load_scenario(const std::string &path, Scenario *scenario, std::string *error) {
    const std::string shown_path = printable_text(path);
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = shown_path + ": cannot be read (" + std::strerror(errno) + ")";
        return false;
    }
    std::string text;
    char buffer[65536];
    size_t got = 0;
    bool too_long = false;
    // A directory opens, and its first read fails (EISDIR), which ferror reports below.
    while (!too_long && (got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, got);
        // Checked after each block, so the text never grows more than one buffer of 64 KiB past
        // the limit. A file of exactly 1 MiB still passes.
        too_long = text.size() > kMaxScenarioBytes;
    }
    // Saved at once, because fclose may change errno before the message is made.
    const int read_errno = errno;
    // fread gives 0 at the end of the file and on an error alike; ferror tells which, and must be
    // asked while the file is open.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (too_long) {
        *error = shown_path + ": cannot be read: longer than 1 MiB, which no scenario is";
        return false;
    }
    if (failed) {
        *error = shown_path + ": cannot be read (" + std::strerror(read_errno) + ")";
        return false;
    }
    // The raw path goes in, not shown_path: parse_scenario escapes it itself, and a second pass
    // would double the backslashes.
    return parse_scenario(text, path, scenario, error);
}

}  // namespace botcore::sim

#include "botcore/scenario.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>

namespace botcore::sim {
namespace {

using nlohmann::json;

// A refusal: the key at fault and what is wrong with its value.
struct Refusal {
    std::string key;
    std::string why;
};

// One JSON object of the scenario, with the dotted name of where it sits.
class Section {
  public:
    Section(const json &object, std::string prefix) : object_(object), prefix_(std::move(prefix)) {}

    // Every key the object holds must be one of `known`.
    void only(std::initializer_list<const char *> known) const {
        for (auto it = object_.begin(); it != object_.end(); ++it) {
            bool found = false;
            for (const char *name : known) found = found || it.key() == name;
            if (!found) throw Refusal{key(it.key()), "unknown key"};
        }
    }

    void number(const char *name, double *value, double low, double high) const {
        const json *item = find(name);
        if (item == nullptr) return;
        if (!item->is_number()) throw Refusal{key(name), "must be a number"};
        const double read = item->get<double>();
        if (!(read >= low && read <= high)) throw Refusal{key(name), range(low, high)};
        *value = read;
    }

    void integer(const char *name, int *value, int low, int high) const {
        const json *item = find(name);
        if (item == nullptr) return;
        if (!item->is_number_integer()) throw Refusal{key(name), "must be a whole number"};
        const int64_t read = item->get<int64_t>();
        if (read < low || read > high) throw Refusal{key(name), range(low, high)};
        *value = static_cast<int>(read);
    }

    void boolean(const char *name, bool *value) const {
        const json *item = find(name);
        if (item == nullptr) return;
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
        const json *item = find(name);
        if (item != nullptr && !item->is_object()) throw Refusal{key(name), "must be an object"};
        return item;
    }

    const json *array(const char *name) const {
        const json *item = find(name);
        if (item != nullptr && !item->is_array()) throw Refusal{key(name), "must be an array"};
        return item;
    }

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
        text << std::setprecision(12) << "must lie between " << low << " and " << high;
        return text.str();
    }

    const json &object_;
    std::string prefix_;
};

Wall wall_from(const std::string &name, const std::string &key) {
    for (Wall wall : {Wall::north, Wall::east, Wall::south, Wall::west}) {
        if (name == wall_name(wall)) return wall;
    }
    throw Refusal{key, "must be north, east, south or west"};
}

void read_scenario(const json &root, Scenario *s) {
    if (!root.is_object()) throw Refusal{"", "must hold one JSON object"};
    const Section top(root, "");
    top.only({"robot", "sign", "controller", "rangers", "camera", "esp32", "gpio", "seed",
              "time_scale", "stop_at", "log", "picture"});

    // The body must stand clear of the walls to begin with.
    const double low = kBodyRadiusCm;
    const double high = kFieldCm - kBodyRadiusCm;
    if (const json *robot = top.object("robot")) {
        const Section r(*robot, "robot");
        r.only({"x", "y", "heading"});
        r.number("x", &s->robot.x, low, high);
        r.number("y", &s->robot.y, low, high);
        r.number("heading", &s->robot.heading, -3600, 3600);
    }
    if (const json *sign = top.object("sign")) {
        const Section r(*sign, "sign");
        r.only({"wall", "at", "digits"});
        std::string wall = wall_name(s->sign.wall);
        r.text("wall", &wall);
        s->sign.wall = wall_from(wall, r.key("wall"));
        r.number("at", &s->sign.at, 0, kFieldCm);
        r.text("digits", &s->sign.digits);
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
        r.only({"present", "F", "L", "R", "changes"});
        r.boolean("present", &s->gpio.present);
        r.integer("F", &s->gpio.F, 0, 1);
        r.integer("L", &s->gpio.L, 0, 1);
        r.integer("R", &s->gpio.R, 0, 1);
        if (const json *changes = r.array("changes")) {
            for (size_t i = 0; i < changes->size(); ++i) {
                const std::string key = r.key("changes[" + std::to_string(i) + "]");
                const json &item = (*changes)[i];
                if (!item.is_object()) throw Refusal{key, "must be an object"};
                const Section c(item, key);
                c.only({"at", "pin", "level"});
                SwitchChange change;
                c.number("at", &change.at_s, 0, 1e6);
                c.integer("pin", &change.pin, 0, 27);
                if (change.pin != 4 && change.pin != 7 && change.pin != 8) {
                    throw Refusal{c.key("pin"), "must be a switch pin: 4, 7 or 8"};
                }
                c.integer("level", &change.level, 0, 1);
                s->gpio.changes.push_back(change);
            }
        }
    }
    double seed = s->seed;
    top.number("seed", &seed, 0, 4294967295.0);
    if (seed != std::floor(seed)) throw Refusal{"seed", "must be a whole number"};
    s->seed = static_cast<uint32_t>(seed);
    top.number("time_scale", &s->time_scale, 0, 1000);
    top.number("stop_at", &s->stop_at, 0, 1e6);
    top.text("log", &s->log);
    top.text("picture", &s->picture);
    if (!s->picture.empty() && s->log.empty()) throw Refusal{"picture", "needs a log to draw from"};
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
    return "north";
}

bool parse_scenario(const std::string &text, const std::string &name, Scenario *scenario,
                    std::string *error) {
    json root;
    try {
        root = json::parse(text);
    } catch (const json::parse_error &e) {
        *error = name + ": not JSON (at byte " + std::to_string(e.byte) + ")";
        return false;
    }
    Scenario read;
    try {
        read_scenario(root, &read);
    } catch (const Refusal &refusal) {
        *error =
            name + ": " + (refusal.key.empty() ? "the scenario" : refusal.key) + ": " + refusal.why;
        return false;
    }
    // The changes take effect in time order, whatever order the file lists them in.
    std::stable_sort(read.gpio.changes.begin(), read.gpio.changes.end(),
                     [](const SwitchChange &a, const SwitchChange &b) { return a.at_s < b.at_s; });
    *scenario = read;
    return true;
}

bool load_scenario(const std::string &path, Scenario *scenario, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot be read (" + std::strerror(errno) + ")";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        *error = path + ": cannot be read";
        return false;
    }
    return parse_scenario(text.str(), path, scenario, error);
}

}  // namespace botcore::sim

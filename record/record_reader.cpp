#include "botcore/record/record_reader.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace botcore::record {
namespace {

using nlohmann::json;

bool integer_field(const json &line, const char *key, long long *value) {
    const auto found = line.find(key);
    if (found == line.end() || !found->is_number_integer()) return false;
    *value = found->get<long long>();
    return true;
}

// A value of the record as a message may quote it: on one line and in ASCII, so that control
// characters (C0 and C1) in it neither break the line nor reach the terminal.
std::string quoted(const json &value) {
    return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

std::string at_line(const std::string &path, size_t line) {
    return path + " line " + std::to_string(line) + ": ";
}

bool read_entry(const json &line, Entry *entry, std::string *why) {
    if (!integer_field(line, "t", &entry->t)) {
        *why = "no time";
        return false;
    }
    long long number = 0;
    if (integer_field(line, "signal", &number)) {
        entry->kind = Entry::signal;
        entry->signal_number = static_cast<int>(number);
        return true;
    }
    if (line.contains("end")) {
        entry->kind = Entry::end;
        return true;
    }
    const auto call = line.find("call");
    if (call == line.end() || !call->is_string()) {
        *why = "neither a call, a signal nor the end";
        return false;
    }
    entry->kind = Entry::call;
    entry->what = call_named(call->get_ref<const std::string &>().c_str());
    if (entry->what == Call::count) {
        const std::string name = quoted(*call);
        *why = "unknown call " + name.substr(1, name.size() - 2);  // without the quotes
        return false;
    }
    const CallFormat &format = format_of(entry->what);
    if (format.text_key != nullptr) {
        const auto text = line.find(format.text_key);
        if (text == line.end() || !text->is_string()) {
            *why = std::string(format.name) + " without its " + format.text_key;
            return false;
        }
        entry->text = text->get<std::string>();
    }
    for (int i = 0; i < argument_count(entry->what); ++i) {
        if (!integer_field(line, format.args[i].key, &entry->args[i])) {
            *why = std::string(format.name) + " without its " + format.args[i].key;
            return false;
        }
    }
    if (format.real_key != nullptr) {
        const auto real = line.find(format.real_key);
        if (real == line.end() || !real->is_number()) {
            *why = std::string(format.name) + " without its " + format.real_key;
            return false;
        }
        entry->real = real->get<double>();
    }
    if (format.has_result && !integer_field(line, "result", &entry->result)) {
        *why = std::string(format.name) + " without its result";
        return false;
    }
    if (format.result_text_key != nullptr) {
        const auto text = line.find(format.result_text_key);
        if (text == line.end() || !text->is_string()) {
            *why = std::string(format.name) + " without its " + format.result_text_key;
            return false;
        }
        entry->result_text = text->get<std::string>();
    }
    if (format.has_frame && entry->result != 0) {
        const auto frame = line.find("frame");
        // A plain file name: the record names nothing outside its folder of frames.
        if (frame == line.end() || !frame->is_string() || frame->get<std::string>().empty() ||
            frame->get<std::string>().find('/') != std::string::npos ||
            frame->get<std::string>()[0] == '.') {
            *why = std::string(format.name) + " without the file of its frame";
            return false;
        }
        entry->frame = frame->get<std::string>();
    }
    return true;
}

}  // namespace

bool read_record(const std::string &path, Record *record, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot be read";
        return false;
    }
    std::ostringstream whole;
    whole << in.rdbuf();
    const std::string text = whole.str();

    record->entries.clear();
    size_t start = 0;
    size_t number = 0;
    while (start < text.size()) {
        ++number;
        size_t end = text.find('\n', start);
        const bool cut_short = end == std::string::npos;
        if (cut_short) end = text.size();
        const json line =
            json::parse(text.begin() + static_cast<std::ptrdiff_t>(start),
                        text.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
        start = end + 1;
        if (!line.is_object()) {
            // The last line of a program killed while it was being written.
            if (cut_short && number > 1) break;
            *error =
                number == 1 ? path + ": not a botcore record" : at_line(path, number) + "not JSON";
            return false;
        }
        if (number == 1) {
            // Compared as JSON values: a header whose "record" is no string is no record either.
            const auto name = line.find("record");
            if (name == line.end() || *name != "botcore") {
                *error = path + ": not a botcore record";
                return false;
            }
            const json format = line.value("format", json());
            if (format != kFormat) {
                *error = path + ": a record of format " + quoted(format) +
                         ", and this botcore replays format " + std::to_string(kFormat);
                return false;
            }
            record->header = line;
            continue;
        }
        Entry entry;
        entry.line = number;
        std::string why;
        if (!read_entry(line, &entry, &why)) {
            *error = at_line(path, number) + why;
            return false;
        }
        record->entries.push_back(std::move(entry));
    }
    if (number == 0) {
        *error = path + ": empty, not a botcore record";
        return false;
    }
    return true;
}

static std::string describe_call(const Entry &call) {
    const Call what = call.what;
    const long long *args = call.args;
    const CallFormat &format = format_of(what);
    std::string out = std::string(format.name) + "(";
    bool first = true;
    const auto separate = [&] {
        if (!first) out += ", ";
        first = false;
    };
    if (format.text_key != nullptr) {
        separate();
        out += json(call.text).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    for (int i = 0; i < argument_count(what); ++i) {
        const Argument &arg = format.args[i];
        if (arg.shown == Shown::hidden) continue;
        separate();
        char number[32];
        if (arg.shown == Shown::hex && args[i] >= 0) {
            std::snprintf(number, sizeof number, "0x%02llx", args[i]);
        } else {
            std::snprintf(number, sizeof number, "%lld", args[i]);
        }
        out += number;
    }
    if (format.real_key != nullptr) {
        separate();
        char number[32];
        std::snprintf(number, sizeof number, "%g", call.real);
        out += number;
    }
    return out + ")";
}

std::string describe(const Entry &entry) {
    switch (entry.kind) {
        case Entry::signal:
            return "the end by signal " + std::to_string(entry.signal_number);
        case Entry::end:
            return "the end of the run";
        case Entry::call:
            break;
    }
    return describe_call(entry);
}

}  // namespace botcore::record

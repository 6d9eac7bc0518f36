#include "botcore/record/record_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace botcore::record {
namespace {

using nlohmann::json;

// A value of the record as a message may quote it: on one line and in ASCII, so that control
// characters (C0 and C1) in it neither break the line nor reach the terminal.
std::string quoted(const json &value) {
    return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

std::string at_line(const std::string &path, size_t line) {
    return path + " line " + std::to_string(line) + ": ";
}

// A line is an object of fields, the header one with a list and an object inside: the bound
// keeps the parser's stacks small on a line of nothing but brackets.
constexpr size_t kMaxNesting = 8;

struct Refusal {
    std::string why;
};

// Parses one line into *value; false with *why set for a key given twice in one object or
// nesting beyond the bound, with *why empty for text that is not JSON.
bool parse_line(const std::string &text, json *value, std::string *why) {
    why->clear();
    // The keys of each object open, innermost last; an array's entry holds none.
    std::vector<std::vector<std::string>> open;
    const json::parser_callback_t watch = [&](int, json::parse_event_t event, json &parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                if (open.size() == kMaxNesting) {
                    throw Refusal{"nests deeper than " + std::to_string(kMaxNesting) +
                                  " levels, which no record does"};
                }
                open.emplace_back();
                break;
            case json::parse_event_t::key: {
                std::vector<std::string> &keys = open.back();
                const std::string &key = parsed.get_ref<const std::string &>();
                for (const std::string &seen : keys) {
                    if (seen == key) {
                        const std::string shown = quoted(parsed);
                        throw Refusal{"the key " + shown + " is given twice"};
                    }
                }
                keys.push_back(key);
                break;
            }
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                open.pop_back();
                break;
            case json::parse_event_t::value:
                break;
        }
        return true;
    };
    try {
        *value = json::parse(text, watch);
        return true;
    } catch (const Refusal &refusal) {
        *why = refusal.why;
    } catch (const json::exception &) {
        // Not JSON, or a number beyond a double's range (1e400).
    }
    return false;
}

}  // namespace

// One line of calls as its fields, read by the parser's events without a document: a record
// holds millions of lines, and this reads them twice as fast. Kept from line to line, so that
// its strings keep their room.
class FlatLine {
  public:
    enum class Type { none, flag, integer, real, text, nested };
    struct Field {
        std::string key;
        Type type = Type::none;
        bool yes = false;
        long long integer = 0;
        double real = 0;
        std::string text;
    };

    // Parses `text`: false with *why set for a key given twice or nesting beyond the bound,
    // with *why empty for text that is not a JSON object.
    bool parse(const std::string &text, std::string *why) {
        fields_ = 0;
        depth_ = 0;
        object_ = false;
        nested_keys_.clear();
        why_ = why;
        why_->clear();
        return json::sax_parse(text, this) && object_;
    }

    const Field *find(const char *key) const {
        for (size_t i = 0; i < fields_; ++i) {
            if (fields_at_[i].key == key) return &fields_at_[i];
        }
        return nullptr;
    }

    // ---- the parser's events -----------------------------------------------------------------
    bool null() {
        value(Type::none);
        return true;
    }
    bool boolean(bool yes) {
        if (Field *field = value(Type::flag)) field->yes = yes;
        return true;
    }
    bool number_integer(json::number_integer_t number) {
        if (Field *field = value(Type::integer)) {
            field->integer = number;
            field->real = static_cast<double>(number);
        }
        return true;
    }
    bool number_unsigned(json::number_unsigned_t number) {
        if (Field *field = value(Type::integer)) {
            field->integer = static_cast<long long>(number);
            field->real = static_cast<double>(number);
        }
        return true;
    }
    bool number_float(json::number_float_t number, const std::string &) {
        if (Field *field = value(Type::real)) field->real = number;
        return true;
    }
    bool string(std::string &text) {
        if (Field *field = value(Type::text)) field->text.swap(text);
        return true;
    }
    bool binary(json::binary_t &) { return false; }
    bool start_object(std::size_t) {
        if (depth_ == 0) object_ = true;
        if (!open()) return false;
        if (depth_ > 1) nested_keys_.emplace_back();
        return true;
    }
    bool key(std::string &key) {
        if (depth_ == 1) {
            if (find(key.c_str()) != nullptr) return given_twice(key);
            key_.swap(key);
        } else {
            std::vector<std::string> &keys = nested_keys_.back();
            for (const std::string &seen : keys) {
                if (seen == key) return given_twice(key);
            }
            keys.push_back(key);
        }
        return true;
    }
    bool end_object() {
        if (depth_ > 1) nested_keys_.pop_back();
        --depth_;
        return true;
    }
    bool start_array(std::size_t) {
        if (!open()) return false;
        // An array's entries hold no keys; a place all the same, popped at its end.
        if (depth_ > 1) nested_keys_.emplace_back();
        return true;
    }
    bool end_array() { return end_object(); }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) {
        return false;
    }

  private:
    // The field a value at this depth is: only those of the line itself are kept.
    Field *value(Type type) {
        if (depth_ != 1) return nullptr;
        if (fields_ == fields_at_.size()) fields_at_.emplace_back();
        Field &field = fields_at_[fields_++];
        field.key.swap(key_);
        field.type = type;
        return &field;
    }
    bool open() {
        if (depth_ == 1) value(Type::nested);
        if (static_cast<size_t>(depth_) == kMaxNesting) {
            *why_ = "nests deeper than " + std::to_string(kMaxNesting) +
                    " levels, which no record does";
            return false;
        }
        ++depth_;
        return true;
    }
    bool given_twice(const std::string &key) {
        *why_ = "the key " + quoted(json(key)) + " is given twice";
        return false;
    }

    std::vector<Field> fields_at_;
    size_t fields_ = 0;
    int depth_ = 0;
    bool object_ = false;
    std::string key_;
    std::vector<std::vector<std::string>> nested_keys_;
    std::string *why_ = nullptr;
};

namespace {

bool integer_field(const FlatLine &line, const char *key, long long *value) {
    const FlatLine::Field *found = line.find(key);
    if (found == nullptr || found->type != FlatLine::Type::integer) return false;
    *value = found->integer;
    return true;
}

// A string of the record: as written, or, on a line marked "latin1", one byte for each character
// (U+0000 to U+00FF). false when a marked string holds a character beyond that.
bool text_of(const std::string &written, bool latin1, std::string *text) {
    if (!latin1) {
        *text = written;
        return true;
    }
    text->clear();
    for (size_t i = 0; i < written.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(written[i]);
        if (c < 0x80) {
            *text += static_cast<char>(c);
        } else if ((c == 0xc2 || c == 0xc3) && i + 1 < written.size()) {
            *text += static_cast<char>(((c & 0x03) << 6) | (written[++i] & 0x3f));
        } else {
            return false;
        }
    }
    return true;
}

bool read_entry(const FlatLine &line, Entry *entry, std::string *why) {
    if (!integer_field(line, "t", &entry->t)) {
        *why = "no time";
        return false;
    }
    long long number = 0;
    if (integer_field(line, "signal", &number)) {
        // Only a signal that ends a program is raised again: a stop signal (SIGSTOP, SIGTSTP)
        // would stop the replaying program for good, and the recorder writes no other.
        if (number != static_cast<int>(number) || !ends_a_program(static_cast<int>(number))) {
            *why = "signal " + std::to_string(number) + ", which does not end a program";
            return false;
        }
        entry->kind = Entry::signal;
        entry->signal_number = static_cast<int>(number);
        return true;
    }
    if (line.find("end") != nullptr) {
        entry->kind = Entry::end;
        return true;
    }
    if (const FlatLine::Field *unwritten = line.find("unwritten")) {
        if (unwritten->type != FlatLine::Type::text) {
            *why = "a failure to write without its reason";
            return false;
        }
        entry->kind = Entry::unwritten;
        entry->text = unwritten->text;
        return true;
    }
    const FlatLine::Field *call = line.find("call");
    if (call == nullptr || call->type != FlatLine::Type::text) {
        *why = "neither a call, a signal nor the end";
        return false;
    }
    entry->kind = Entry::call;
    entry->what = call_named(call->text.c_str());
    if (entry->what == Call::count || call->text.find('\0') != std::string::npos) {
        entry->what = Call::count;
        const std::string name = quoted(json(call->text));
        *why = "unknown call " + name.substr(1, name.size() - 2);  // without the quotes
        return false;
    }
    const CallFormat &format = format_of(entry->what);
    bool latin1 = false;
    if (const FlatLine::Field *marked = line.find("latin1")) {
        if (marked->type != FlatLine::Type::flag || !marked->yes ||
            (format.text_key == nullptr && format.result_text_key == nullptr)) {
            *why = std::string(format.name) + " with a \"latin1\" of no string";
            return false;
        }
        latin1 = true;
    }
    const auto bytes_of = [&](const char *key, std::string *text) {
        const FlatLine::Field *found = line.find(key);
        if (found == nullptr || found->type != FlatLine::Type::text) {
            *why = std::string(format.name) + " without its " + key;
            return false;
        }
        if (!text_of(found->text, latin1, text)) {
            *why = std::string(format.name) + ": its " + key +
                   " is marked latin1 but holds a character beyond U+00FF";
            return false;
        }
        return true;
    };
    if (format.text_key != nullptr && !bytes_of(format.text_key, &entry->text)) return false;
    for (int i = 0; i < argument_count(entry->what); ++i) {
        if (!integer_field(line, format.args[i].key, &entry->args[i])) {
            *why = std::string(format.name) + " without its " + format.args[i].key;
            return false;
        }
    }
    if (format.real_key != nullptr) {
        const FlatLine::Field *real = line.find(format.real_key);
        if (real == nullptr ||
            (real->type != FlatLine::Type::integer && real->type != FlatLine::Type::real)) {
            *why = std::string(format.name) + " without its " + format.real_key;
            return false;
        }
        entry->real = real->real;
    }
    if (format.has_result && !integer_field(line, "result", &entry->result)) {
        *why = std::string(format.name) + " without its result";
        return false;
    }
    if (format.result_text_key != nullptr && !bytes_of(format.result_text_key, &entry->result_text))
        return false;
    if (format.has_frame && entry->result != 0) {
        const FlatLine::Field *frame = line.find("frame");
        // A plain file name: the record names nothing outside its folder of frames.
        if (frame == nullptr || frame->type != FlatLine::Type::text || frame->text.empty() ||
            frame->text.find('/') != std::string::npos || frame->text[0] == '.' ||
            frame->text.find('\0') != std::string::npos) {
            *why = std::string(format.name) + " without the file of its frame";
            return false;
        }
        entry->frame = frame->text;
    }
    return true;
}

}  // namespace

RecordReader::RecordReader() : line_(new FlatLine) {}

RecordReader::~RecordReader() {
    if (fd_ >= 0) ::close(fd_);
}

bool RecordReader::open(const std::string &path, std::string *error) {
    path_ = path;
    // Opened without waiting (a FIFO with no writer would hold the open for ever), then looked
    // at: only a regular file is a record.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        *error = path + ": cannot be read (" + std::strerror(errno) + ")";
        return false;
    }
    struct stat file {};
    if (fstat(fd_, &file) != 0) {
        *error = path + ": cannot be read (" + std::strerror(errno) + ")";
        return false;
    }
    if (S_ISDIR(file.st_mode)) {
        *error = path + ": a folder, not a botcore record";
        return false;
    }
    if (!S_ISREG(file.st_mode)) {
        *error = path + ": not a regular file, so not a botcore record";
        return false;
    }
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    buffer_.resize(1 << 16);

    std::string text;
    bool cut_short = false;
    if (!read_line(&text, &cut_short, error)) {
        if (error->empty()) *error = path + ": empty, not a botcore record";
        return false;
    }
    json line;
    std::string why;
    if (!parse_line(text, &line, &why) || !line.is_object()) {
        *error = why.empty() ? path + ": not a botcore record" : at_line(path, 1) + why;
        return false;
    }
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
    header_ = std::move(line);
    return true;
}

bool RecordReader::read_line(std::string *line, bool *cut_short, std::string *error) {
    line->clear();
    *cut_short = false;
    if (done_) return false;
    for (;;) {
        const char *begin = buffer_.data() + start_;
        const char *newline = static_cast<const char *>(std::memchr(begin, '\n', filled_ - start_));
        const size_t take =
            newline != nullptr ? static_cast<size_t>(newline - begin) : filled_ - start_;
        if (line->size() + take > kMaxLineBytes) {
            *error = at_line(path_, number_ + 1) + "longer than " + std::to_string(kMaxLineBytes) +
                     " bytes, which no record's line is";
            done_ = true;
            return false;
        }
        line->append(begin, take);
        if (newline != nullptr) {
            start_ += take + 1;
            ++number_;
            return true;
        }
        start_ = filled_ = 0;
        ssize_t n;
        do {
            n = ::read(fd_, buffer_.data(), buffer_.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            *error = path_ + ": cannot be read (" + std::strerror(errno) + ")";
            done_ = true;
            return false;
        }
        if (n == 0) {
            done_ = true;
            if (line->empty()) return false;
            *cut_short = true;
            ++number_;
            return true;
        }
        filled_ = static_cast<size_t>(n);
    }
}

bool RecordReader::next(Entry *entry, std::string *error) {
    error->clear();
    std::string text;
    bool cut_short = false;
    if (!read_line(&text, &cut_short, error)) return false;
    FlatLine &line = *line_;
    std::string why;
    if (!line.parse(text, &why)) {
        // The last line of a program killed while it was being written.
        if (cut_short) return false;
        *error = at_line(path_, number_) + (why.empty() ? "not JSON" : why);
        return false;
    }
    *entry = Entry();
    entry->line = number_;
    if (!read_entry(line, entry, &why)) {
        *error = at_line(path_, number_) + why;
        return false;
    }
    return true;
}

bool read_record(const std::string &path, Record *record, std::string *error) {
    RecordReader reader;
    if (!reader.open(path, error)) return false;
    record->header = reader.header();
    record->entries.clear();
    Entry entry;
    while (reader.next(&entry, error)) record->entries.push_back(std::move(entry));
    return error->empty();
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
        case Entry::unwritten: {
            const std::string why = quoted(json(entry.text));
            return "the end of what could be written (" + why.substr(1, why.size() - 2) + ")";
        }
        case Entry::call:
            break;
    }
    return describe_call(entry);
}

}  // namespace botcore::record

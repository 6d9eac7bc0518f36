// The outcome of one check, and the lines that say it.
#ifndef BOTCORE_BOTCHECK_REPORT_H
#define BOTCORE_BOTCHECK_REPORT_H

#include <string>

namespace botcheck {

enum class Status { ok, warn, fail, skip };

struct Outcome {
    Status status = Status::ok;
    std::string found;   // what was found, always
    std::string cause;   // the likely cause, for a failure or a warning
    std::string remedy;  // what to do about it
};

inline Outcome ok(std::string found) {
    return {Status::ok, std::move(found), "", ""};
}
inline Outcome warn(std::string found, std::string cause, std::string remedy) {
    return {Status::warn, std::move(found), std::move(cause), std::move(remedy)};
}
inline Outcome fail(std::string found, std::string cause, std::string remedy) {
    return {Status::fail, std::move(found), std::move(cause), std::move(remedy)};
}
inline Outcome skipped(std::string why) {
    return {Status::skip, std::move(why), "", ""};
}

// Prints one outcome of `part` as a line of text, or as a JSON line.
void print_outcome(const char *part, const Outcome &outcome, bool json);

}  // namespace botcheck

#endif  // BOTCORE_BOTCHECK_REPORT_H

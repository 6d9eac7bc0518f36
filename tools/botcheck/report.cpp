#include "report.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace botcheck {
namespace {

const char *word(Status status) {
    switch (status) {
        case Status::ok:
            return "ok";
        case Status::warn:
            return "warn";
        case Status::fail:
            return "FAIL";
        case Status::skip:
            return "skip";
    }
    return "?";
}

// Device names and the words of other programs are quoted in the lines: a control character
// there must not break a line or reach the terminal.
std::string one_line(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

void print_outcome(const char *part, const Outcome &outcome, bool json) {
    if (json) {
        nlohmann::ordered_json line = {
            {"status", word(outcome.status)}, {"part", part}, {"found", outcome.found}};
        if (!outcome.cause.empty()) line["cause"] = outcome.cause;
        if (!outcome.remedy.empty()) line["remedy"] = outcome.remedy;
        // Replaced, not thrown on: a device name or a peer's message is not ours to vouch for.
        std::printf("%s\n",
                    line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        return;
    }
    std::string text = one_line(outcome.found);
    if (!outcome.cause.empty()) text += "; likely: " + one_line(outcome.cause);
    if (!outcome.remedy.empty()) text += "; do: " + one_line(outcome.remedy);
    std::printf("%-4s %-8s %s\n", word(outcome.status), part, text.c_str());
}

}  // namespace botcheck

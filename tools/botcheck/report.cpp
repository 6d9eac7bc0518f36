#include "report.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "botcore/platform/utf8.h"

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
// there must not break a line or reach the terminal. That is C0 and DEL, the C1 controls
// (U+0080 to U+009F: U+009B starts an escape sequence as ESC [ does), and any byte that is not
// UTF-8, which a terminal may take for C1 itself; each is shown as \xNN (a C1 control by its
// code). Other UTF-8 is kept.
std::string one_line(const std::string &text) {
    std::string out;
    auto escape = [&out](unsigned code) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", code);
        out += escaped;
    };
    for (size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f)
                escape(c);
            else
                out += static_cast<char>(c);
            ++at;
            continue;
        }
        const size_t length = botcore::utf8_sequence(text, at);
        if (length == 0) {
            escape(c);
            ++at;
        } else if (length == 2 && c == 0xc2 && static_cast<unsigned char>(text[at + 1]) < 0xa0) {
            escape(static_cast<unsigned char>(text[at + 1]));
            at += 2;
        } else {
            out.append(text, at, length);
            at += length;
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

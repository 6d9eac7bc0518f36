// Checks the robot part by part: what is wired, reachable and allowed, and what to do about
// what is not. It moves nothing: no motion, air, vacuum or ESP32 signal is sent; it only reads,
// queries and pings.
//
//   botcheck [--json] [--only PART,PART...]
//
// One line a check: ok, FAIL, warn, or skip (a check left out because one it depends on
// failed). Status 0 when nothing failed, 1 when something did, 2 for a bad option.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "checks.h"
#include "report.h"

namespace {

int usage(const char *why) {
    std::fprintf(stderr, "botcheck: %s\nusage: botcheck [--json] [--only PART,...]\nparts:", why);
    for (const botcheck::Part &part : botcheck::parts()) std::fprintf(stderr, " %s", part.name);
    std::fputc('\n', stderr);
    return 2;
}

bool known_part(const std::string &name) {
    for (const botcheck::Part &part : botcheck::parts()) {
        if (name == part.name) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    bool json = false;
    std::set<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--json") {
            json = true;
        } else if (arg == "--only" && i + 1 < argc) {
            std::string list = argv[++i];
            size_t start = 0;
            while (start <= list.size()) {
                const size_t comma = std::min(list.find(',', start), list.size());
                const std::string name = list.substr(start, comma - start);
                if (!known_part(name)) return usage(("no part named '" + name + "'").c_str());
                only.insert(name);
                start = comma + 1;
            }
        } else if (arg == "--help" || arg == "-h") {
            usage("checks the robot's parts");
            return 0;
        } else {
            return usage(("unknown option '" + arg + "'").c_str());
        }
    }

    bool failed = false;
    for (const botcheck::Part &part : botcheck::parts()) {
        if (!only.empty() && only.count(part.name) == 0) continue;
        part.run([&](const botcheck::Outcome &outcome) {
            if (outcome.status == botcheck::Status::fail) failed = true;
            botcheck::print_outcome(part.name, outcome, json);
        });
    }
    return failed ? 1 : 0;
}

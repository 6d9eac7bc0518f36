// Checks the robot part by part: what is wired, reachable and allowed, and what to do about
// what is not. It moves nothing: no motion, air, vacuum or ESP32 signal is sent; it only reads,
// queries and pings.
//
//   botcheck [--json] [--only PART,PART...]
//
// One line a check: ok, FAIL, warn, or skip (a check left out because one it depends on
// failed). Status 0 when nothing failed, 1 when something did, 2 for a bad option.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "botcore/platform/platform.h"
#include "checks.h"
#include "report.h"

namespace {

// The usage, on `out`: standard output when asked for, standard error with a refusal.
void print_usage(FILE *out) {
    std::fputs("usage: botcheck [--json] [--only PART,...]\nparts:", out);
    for (const botcheck::Part &part : botcheck::parts()) std::fprintf(out, " %s", part.name);
    std::fputc('\n', out);
}

int usage(const char *why) {
    std::fprintf(stderr, "botcheck: %s\n", why);
    print_usage(stderr);
    return 2;
}

// On the simulated robot a scenario's stop_at stops the program as the operator's Ctrl-C would:
// the simulator raises SIGINT in it at that virtual time. botcheck is a check of the robot, not a
// run to be stopped at a time: a SIGINT the process raised itself is let pass, said once; one
// from anywhere else (the terminal's Ctrl-C, kill) ends it as ever.
void on_interrupt(int, siginfo_t *info, void *) {
    if (info->si_code == SI_TKILL && info->si_pid == getpid()) {
        static volatile sig_atomic_t said = 0;
        if (said == 0) {
            said = 1;
            static const char kSaid[] =
                "botcheck: the scenario's stop_at is let pass: botcheck is a check, not a run\n";
            if (write(STDERR_FILENO, kSaid, sizeof kSaid - 1) < 0) {
            }
        }
        return;
    }
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);
}

void let_the_scenarios_stop_pass() {
    // Only the simulator raises SIGINT by itself; a replay ends a program by the signal that
    // ended the recorded run, which is the run's own.
    if (platform_setting("BOTCORE_SIM", nullptr) == nullptr ||
        platform_setting("BOTCORE_REPLAY", nullptr) != nullptr)
        return;
    struct sigaction action {};
    action.sa_sigaction = on_interrupt;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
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
            std::puts("botcheck: checks the robot's parts");
            print_usage(stdout);
            return 0;
        } else {
            return usage(("unknown option '" + arg + "'").c_str());
        }
    }

    let_the_scenarios_stop_pass();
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

// The virtual clock and its queue: what runs when, and in which order.
#include "botcore/platform/event_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using botcore::EventClock;

struct Ran {
    std::string what;
    uint64_t at_us;
};

bool operator==(const Ran &a, const Ran &b) {
    return a.what == b.what && a.at_us == b.at_us;
}

void PrintTo(const Ran &ran, std::ostream *os) {
    *os << ran.what << "@" << ran.at_us;
}

TEST(EventClock, RunsWhatIsDueInTimeThenRankThenOrderGiven) {
    EventClock clock;
    std::vector<Ran> ran;
    auto note = [&](const char *what) {
        return [&ran, &clock, what] { ran.push_back({what, clock.now_us()}); };
    };
    clock.at(300, note("late"));
    clock.at(200, note("b rank 1"), 1);
    clock.at(200, note("c rank 1"), 1);
    clock.at(200, note("a rank 0"), 0);
    clock.at(201, note("beyond"));
    clock.advance_to(200);
    EXPECT_EQ(ran, (std::vector<Ran>{{"a rank 0", 200}, {"b rank 1", 200}, {"c rank 1", 200}}));
    EXPECT_EQ(clock.now_us(), 200u);
    // Nothing is due in between: the clock just moves.
    clock.advance_to(200);
    EXPECT_EQ(ran.size(), 3u);
    clock.advance_to(1000);
    EXPECT_EQ(ran.back(), (Ran{"late", 300}));
    EXPECT_EQ(clock.now_us(), 1000u);
}

TEST(EventClock, ActionsMayScheduleMoreAndCancelledOnesNeverRun) {
    EventClock clock;
    std::vector<Ran> ran;
    // Each tick schedules the next, 100 us on, as a periodic device would.
    std::function<void()> tick = [&] {
        ran.push_back({"tick", clock.now_us()});
        if (clock.now_us() < 400) clock.at(clock.now_us() + 100, tick);
    };
    clock.at(100, tick);
    const uint64_t never = clock.at(250, [&] { ran.push_back({"cancelled", clock.now_us()}); });
    clock.cancel(never);
    // Already due when given: runs at the next advance, with the clock where it stands.
    clock.advance_to(50);
    clock.at(10, [&] { ran.push_back({"overdue", clock.now_us()}); });
    clock.advance_to(1000);
    EXPECT_EQ(ran,
              (std::vector<Ran>{
                  {"overdue", 50}, {"tick", 100}, {"tick", 200}, {"tick", 300}, {"tick", 400}}));
}

}  // namespace

// Virtual time: a clock in integer microseconds that moves only when asked to, with one queue of
// actions due at given microseconds. The simulated robot runs on one, and so does the fake
// backend of the tests: a sleep is what moves time.
#ifndef BOTCORE_EVENT_CLOCK_H
#define BOTCORE_EVENT_CLOCK_H

#include <cstdint>
#include <functional>
#include <map>
#include <tuple>
#include <utility>

namespace botcore {

class EventClock {
  public:
    uint64_t now_us() const { return now_; }
    // Puts the clock at `us` without running anything (a test's starting time).
    void set_now(uint64_t us) { now_ = us; }

    // Runs `action` once the clock reaches `due_us`: during the advance that passes it, with the
    // clock reading `due_us` (or now, for an action already due). Actions due at the same
    // microsecond run by `rank`, lower first, then in the order they were given. The returned
    // number cancels the action.
    uint64_t at(uint64_t due_us, std::function<void()> action, int rank = 0) {
        const uint64_t id = next_id_++;
        queue_.emplace(Key{due_us, rank, id}, std::move(action));
        return id;
    }
    void cancel(uint64_t id) {
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (it->first.id == id) {
                queue_.erase(it);
                return;
            }
        }
    }

    // Moves the clock to `target_us`, running every action due by then at its own time, in
    // order. Actions may schedule further actions; those due by `target_us` run too.
    void advance_to(uint64_t target_us) {
        while (!queue_.empty() && queue_.begin()->first.due_us <= target_us) {
            auto next = queue_.begin();
            if (next->first.due_us > now_) now_ = next->first.due_us;
            auto action = std::move(next->second);
            queue_.erase(next);
            action();
        }
        if (target_us > now_) now_ = target_us;
    }

  private:
    struct Key {
        uint64_t due_us;
        int rank;
        uint64_t id;
        bool operator<(const Key &other) const {
            return std::tie(due_us, rank, id) < std::tie(other.due_us, other.rank, other.id);
        }
    };
    std::map<Key, std::function<void()>> queue_;
    uint64_t now_ = 0;
    uint64_t next_id_ = 0;
};

}  // namespace botcore

#endif  // BOTCORE_EVENT_CLOCK_H

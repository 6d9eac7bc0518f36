// The event log of a simulated run (JSON lines, virtual timestamps) and, once the
// run is over, its picture, drawn from the log by the sim_picture program.
#ifndef BOTCORE_SIM_EVENT_LOG_H
#define BOTCORE_SIM_EVENT_LOG_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "botcore/sim/scenario.h"

namespace botcore::sim {

class EventLog {
  public:
    // Writes to `log_path` (empty: no log) and draws `picture_path` (empty: none) at the end.
    // *error says why when the log cannot be written; the run then keeps no record.
    EventLog(const std::string &log_path, const std::string &picture_path, std::string *error);
    ~EventLog();
    EventLog(const EventLog &) = delete;
    EventLog &operator=(const EventLog &) = delete;

    // Whether a log is being written. The callers ask first and build an event's fields only
    // then: a run without a log (every run of a sweep) would otherwise spend most of its time
    // making JSON objects that are thrown away.
    bool on() const { return log_ != nullptr; }
    // One event line: `t` (the microsecond `t_us` in seconds), `event`, then `fields` in their
    // order.
    void log(uint64_t t_us, const char *event, const nlohmann::ordered_json &fields = {});
    void log_pose(uint64_t t_us, const char *event, const Pose &pose);
    // Lets a program stopped from outside leave nearly all of its record: the log is written
    // through a buffer and flushed at least this often in wall time.
    void flush_now_and_then();
    // Closes the log and draws the picture. Later calls do nothing.
    void finish();

  private:
    void draw_picture();
    // Says once on standard error that the log cannot be written, for `error` (an errno), and
    // writes no more of it; no picture is drawn from what reached it.
    void write_failed(int error);

    std::string log_path_;
    std::string picture_path_;
    FILE *log_ = nullptr;
    std::chrono::steady_clock::time_point last_flush_;
    bool unflushed_ = false;  // lines written since the last flush
    bool finished_ = false;
    bool write_failed_ = false;
};

// Rounded to `decimals` places, so that the log shows 12.34, not 12.340000000000002.
double rounded(double value, int decimals);

}  // namespace botcore::sim

#endif  // BOTCORE_SIM_EVENT_LOG_H

/*
 * Supplies the real clock and the text forms of a local time. Durations come from the steady
 * clock, which clock adjustments do not move, and calendar fields from the system clock. Waiting
 * is left to the stop flag.
 */
#include "agent/support/clock.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace qox::support {

std::string LocalTime::date_text() const { return fmt::format("{:04}-{:02}-{:02}", year, month, day); }
std::string LocalTime::hhmm() const { return fmt::format("{:02}:{:02}", hour, minute); }

namespace {

class SystemClock final : public Clock {
 public:
  double monotonic() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

  LocalTime local_now() override {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    const std::tm tm = local_tm(t);
    // The tm has no fraction of a second, so this takes it from the same reading.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    // A tm counts years from 1900 and months from 0.
    return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,          tm.tm_hour,
                     tm.tm_min,         tm.tm_sec,     static_cast<int>(ms)};
  }

  bool wait(StopFlag& flag, double seconds) override { return flag.wait_for(seconds); }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace qox::support

#pragma once
// The clock seam: the Runner reads time and waits only through a Clock, so tests replace it.
#include <ctime>
#include <memory>
#include <string>

#include "agent/support/stop_flag.hpp"

namespace qox::support {

struct LocalTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
  std::string date_text() const;  // "%Y-%m-%d"
  std::string hhmm() const;       // "%H:%M"
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds on a monotonic clock (arbitrary origin).
  virtual double monotonic() = 0;
  // Local wall-clock date and time.
  virtual LocalTime local_now() = 0;
  // Waits `seconds` on the flag; returns true when the flag is set (at once if already set).
  virtual bool wait(StopFlag& flag, double seconds) = 0;
};

// The real clock.
std::shared_ptr<Clock> system_clock();

// Broken-down calendar time of `t` in UTC and in the system's local time zone (thread-safe,
// unlike std::gmtime and std::localtime). Throws std::range_error when the year cannot be
// represented.
std::tm utc_tm(std::time_t t);
std::tm local_tm(std::time_t t);

}  // namespace qox::support

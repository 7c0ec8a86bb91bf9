// Calendar conversions on POSIX systems.
#include <ctime>
#include <stdexcept>

#include "agent/support/clock.hpp"

namespace qox::support {

// The _r form fills our own tm instead of a shared static one, and returns null when the year does
// not fit.
std::tm utc_tm(std::time_t t) {
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) throw std::range_error("time out of range");
  return tm;
}

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) throw std::range_error("time out of range");
  return tm;
}

}  // namespace qox::support

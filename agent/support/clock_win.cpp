// Calendar conversions on Windows (the C runtime's _s forms, which take the result buffer).
#include <ctime>
#include <stdexcept>

#include "agent/support/clock.hpp"

namespace qox::support {

std::tm utc_tm(std::time_t t) {
  std::tm tm{};
  if (::gmtime_s(&tm, &t) != 0) throw std::range_error("time out of range");
  return tm;
}

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  if (::localtime_s(&tm, &t) != 0) throw std::range_error("time out of range");
  return tm;
}

}  // namespace qox::support

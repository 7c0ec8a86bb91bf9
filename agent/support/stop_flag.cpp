/*
 * A mutex-guarded flag with a condition variable, so set() can end a timed wait early.
 */
#include "agent/support/stop_flag.hpp"

#include <chrono>

namespace qox::support {

void StopFlag::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  cv_.notify_all();
}

void StopFlag::clear() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool StopFlag::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool StopFlag::wait_for(double seconds) {
  std::unique_lock lock(mutex_);
  if (seconds <= 0) return set_;
  // The predicate absorbs spurious wake-ups and skips the wait when the flag is already set.
  cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return set_; });
  return set_;
}

}  // namespace qox::support

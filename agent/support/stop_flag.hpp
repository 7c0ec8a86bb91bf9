#pragma once
#include <condition_variable>
#include <mutex>

namespace qox::support {

// A flag that other threads set and the loop waits on with a time limit; setting it wakes
// every waiter at once.
class StopFlag {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits until the flag is set or `seconds` have passed; returns whether it is set.
  bool wait_for(double seconds);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace qox::support

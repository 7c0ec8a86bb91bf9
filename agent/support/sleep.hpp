#pragma once
// Pauses go through a Sleeper handed to whoever pauses (a scrape's phone, its driver), so a test
// records them, a replay skips them, and the node sleeps for real.
#include <memory>

namespace qox::support {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(double seconds) = 0;
};

// Sleeps for real.
std::shared_ptr<Sleeper> real_sleeper();
// Returns at once (a replay of kept dumps has no phone to wait for).
std::shared_ptr<Sleeper> no_sleeper();
// `base` with every pause times `factor`, at least `floor` seconds.
std::shared_ptr<Sleeper> scaled_sleeper(std::shared_ptr<Sleeper> base, double factor, double floor);
// The sleeper of a whole program, read once from its environment: QOX_SLEEP_LOG names a file that
// records every pause (one number per line) instead of sleeping, for end-to-end tests of real
// processes; else QOX_SLEEP_SCALE (a number from 0 to 1) sleeps that share of each pause, for
// benchmarks; else the real sleeper.
std::shared_ptr<Sleeper> sleeper_from_environment();

}  // namespace qox::support

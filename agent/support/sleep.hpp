#pragma once
// Pauses go through a Sleeper handed to whoever pauses (a scrape's phone, its driver), so a test
// records them, a replay skips them, and the node sleeps for real. A Sleeper also tells the time on
// the same clock, so that a wait with a deadline ends after the same phone time whether it slept
// for real, on a simulated phone's clock, or only recorded its pauses.
#include <filesystem>
#include <memory>

namespace qox::support {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(double seconds) = 0;
  // Seconds on this sleeper's clock, from an arbitrary start; never goes back. Real: the steady
  // clock. Recording: the sum of the pauses recorded so far. Shared phone clock: its reading.
  // A sleeper that skips its pauses stands still.
  virtual double now() = 0;
};

// Sleeps for real.
std::shared_ptr<Sleeper> real_sleeper();
// Returns at once and its clock stands still (a replay of kept dumps has no phone to wait for).
std::shared_ptr<Sleeper> no_sleeper();
// `base` with every pause times `factor`, at least `floor` seconds; `base`'s clock.
std::shared_ptr<Sleeper> scaled_sleeper(std::shared_ptr<Sleeper> base, double factor, double floor);
// A simulated phone's clock kept in `file` (seconds as text), which the phone simulator advances by
// what each adb command costs the phone: a pause advances it too, and the time is its reading. For
// benchmarks and tests that measure phone time; several processes may share the file.
std::shared_ptr<Sleeper> shared_clock_sleeper(std::filesystem::path file);
// The sleeper of a whole program, read once from its environment: QOX_VIRTUAL_CLOCK names a shared
// phone clock file (above); QOX_SLEEP_LOG names a file that records every pause (one number per
// line) instead of sleeping, for end-to-end tests of real processes (with QOX_VIRTUAL_CLOCK, the
// pauses are both recorded and put on the clock); else QOX_SLEEP_SCALE (a number from 0 to 1) sleeps
// that share of each pause, for benchmarks; else the real sleeper.
std::shared_ptr<Sleeper> sleeper_from_environment();

// The shared phone clock's reading (0 for a missing or unreadable file), and advancing it; both
// hold the clock's lock ("<file>.lock") while they read and write. Throws std::runtime_error when
// the file cannot be written.
double read_shared_clock(const std::filesystem::path& file);
void advance_shared_clock(const std::filesystem::path& file, double seconds);

}  // namespace qox::support

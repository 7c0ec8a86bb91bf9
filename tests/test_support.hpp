#pragma once
// Shared test helpers: a fake clock, recorded sleeps and narration, temporary folders, and the
// paths of the simulators.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/support/clock.hpp"
#include "agent/support/narrate.hpp"
#include "agent/support/sleep.hpp"

namespace qox::testing {

// A clock that never waits for real: wait() advances the monotonic time by the requested
// seconds (unless the flag is already set) and records the request.
class FakeClock : public support::Clock {
 public:
  double monotonic() override;
  support::LocalTime local_now() override;
  bool wait(support::StopFlag& flag, double seconds) override;

  void advance(double seconds);
  void set_local(const support::LocalTime& t);
  std::vector<double> waits() const;

  // Called inside every wait() before it returns (for example to stop the loop after N waits).
  std::function<void(double seconds)> on_wait;

 private:
  mutable std::mutex mutex_;
  double now_ = 1000.0;
  support::LocalTime local_{2026, 12, 15, 9, 30, 0, 0};
  std::vector<double> waits_;
};

// A sleeper that records every pause instead of sleeping; hand it to what pauses (a scrape's
// phone, its driver).
class RecordingSleeper : public support::Sleeper {
 public:
  void sleep(double seconds) override;
  // The sum of the pauses recorded so far: a wait's deadline passes by pausing, never by the real
  // time the test takes.
  double now() override { return total(); }
  std::vector<double> sleeps() const;
  double total() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<double> sleeps_;
};

// Collects narration lines instead of printing them, while alive.
class NarrationCapture {
 public:
  NarrationCapture();
  ~NarrationCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& line) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  support::NarrationSink previous_;
};

// A fresh folder under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs `call` and returns (or rethrows what it threw) once it ends. A call that has not ended
// after `seconds` (it blocks on a FIFO, or reads a device without end) fails the test program at
// once, naming `what`: a test of such a fault never hangs. Nothing waits when the call returns.
void ends_within(double seconds, const std::string& what, const std::function<void()>& call);

// Paths of the project's files and of the built programs.
std::filesystem::path fixture(const std::string& relative);
std::filesystem::path bin(const std::string& program);  // build/bin/<program>
// Writes a script (its first line names its interpreter) that only its owner may run.
void write_executable(const std::filesystem::path& path, const std::string& content);

// Sets an environment variable for the life of the object, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);  // nullptr unsets
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace qox::testing

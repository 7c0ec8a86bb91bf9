#include "agent/support/sleep.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace qox::support {
namespace {

void real_sleep(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Records instead of sleeping, for whole-process tests of the scraper (QOX_SLEEP_LOG).
SleepFunction initial_function() {
  const char* log_path = std::getenv("QOX_SLEEP_LOG");
  if (!log_path || !*log_path) return real_sleep;
  std::string path = log_path;
  return [path](double seconds) {
    if (FILE* f = std::fopen(path.c_str(), "a")) {
      std::fprintf(f, "%g\n", seconds);
      std::fclose(f);
    }
  };
}

std::mutex& mutex() {
  static std::mutex m;
  return m;
}

SleepFunction& current() {
  static SleepFunction fn = initial_function();
  return fn;
}

}  // namespace

void sleep_seconds(double seconds) {
  SleepFunction fn;
  {
    std::lock_guard lock(mutex());
    fn = current();
  }
  fn(seconds);
}

SleepFunction set_sleep_function(SleepFunction fn) {
  std::lock_guard lock(mutex());
  SleepFunction previous = current();
  current() = fn ? std::move(fn) : SleepFunction(real_sleep);
  return previous;
}

}  // namespace qox::support

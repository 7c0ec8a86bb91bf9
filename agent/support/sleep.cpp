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

// Records instead of sleeping, for whole-process tests of the scraper (QOX_SLEEP_LOG); or sleeps
// a fixed share of every pause, for benchmarks that need the pauses' shape at a shorter length
// (QOX_SLEEP_SCALE, a number from 0 to 1).
SleepFunction initial_function() {
  const char* log_path = std::getenv("QOX_SLEEP_LOG");
  const char* scale_text = std::getenv("QOX_SLEEP_SCALE");
  if ((!log_path || !*log_path) && scale_text && *scale_text) {
    char* end = nullptr;
    const double scale = std::strtod(scale_text, &end);
    if (end != scale_text && *end == '\0' && scale >= 0 && scale <= 1)
      return [scale](double seconds) { real_sleep(seconds * scale); };
  }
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

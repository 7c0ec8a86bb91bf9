/*
 * Decides how a pause is spent: slept for real, skipped, scaled down or up, or written to a log.
 * Callers hold a shared_ptr<Sleeper>, and the scaled kind wraps another sleeper and hands the
 * altered pause on to it. The real and no-op sleepers have no state, so one instance of each
 * serves the whole process.
 */
#include "agent/support/sleep.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "agent/support/env.hpp"

namespace qox::support {
namespace {

class RealSleeper final : public Sleeper {
 public:
  void sleep(double seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

class NoSleeper final : public Sleeper {
 public:
  void sleep(double) override {}
};

class ScaledSleeper final : public Sleeper {
 public:
  ScaledSleeper(std::shared_ptr<Sleeper> base, double factor, double floor)
      : base_(std::move(base)), factor_(factor), floor_(floor) {}
  // The floor applies after scaling: with factor 0.1 and floor 0.5, a pause of 10 becomes 1 and a
  // pause of 2 becomes 0.5.
  void sleep(double seconds) override { base_->sleep(std::max(floor_, seconds * factor_)); }

 private:
  std::shared_ptr<Sleeper> base_;
  double factor_;
  double floor_;
};

// Records instead of sleeping, one number per line, for whole-process tests.
class LoggingSleeper final : public Sleeper {
 public:
  explicit LoggingSleeper(std::string path) : path_(std::move(path)) {}
  void sleep(double seconds) override {
    // Threads sharing this sleeper write one at a time; append mode keeps the earlier lines.
    const std::lock_guard lock(mutex_);
    if (FILE* f = std::fopen(path_.c_str(), "a")) {
      std::fprintf(f, "%g\n", seconds);
      std::fclose(f);
    }
  }

 private:
  std::mutex mutex_;
  std::string path_;
};

}  // namespace

std::shared_ptr<Sleeper> real_sleeper() {
  static const auto sleeper = std::make_shared<RealSleeper>();
  return sleeper;
}

std::shared_ptr<Sleeper> no_sleeper() {
  static const auto sleeper = std::make_shared<NoSleeper>();
  return sleeper;
}

std::shared_ptr<Sleeper> scaled_sleeper(std::shared_ptr<Sleeper> base, double factor, double floor) {
  return std::make_shared<ScaledSleeper>(std::move(base), factor, floor);
}

std::shared_ptr<Sleeper> sleeper_from_environment() {
  const std::string log_path = get_env("QOX_SLEEP_LOG").value_or("");
  if (!log_path.empty()) return std::make_shared<LoggingSleeper>(log_path);
  const std::string scale_text = get_env("QOX_SLEEP_SCALE").value_or("");
  if (!scale_text.empty()) {
    char* end = nullptr;
    const double scale = std::strtod(scale_text.c_str(), &end);
    // The whole text must be a number in range: "0.5x", "1.5" and "nan" fall through to the real
    // sleeper.
    if (end != scale_text.c_str() && *end == '\0' && scale >= 0 && scale <= 1)
      return scaled_sleeper(real_sleeper(), scale, 0.0);
  }
  return real_sleeper();
}

}  // namespace qox::support

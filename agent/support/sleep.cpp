#include "agent/support/sleep.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "agent/support/env.hpp"
#include "agent/support/lock_file.hpp"

namespace qox::support {
namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class RealSleeper final : public Sleeper {
 public:
  void sleep(double seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  double now() override { return steady_seconds(); }
};

class NoSleeper final : public Sleeper {
 public:
  void sleep(double) override {}
  double now() override { return 0.0; }
};

class ScaledSleeper final : public Sleeper {
 public:
  ScaledSleeper(std::shared_ptr<Sleeper> base, double factor, double floor)
      : base_(std::move(base)), factor_(factor), floor_(floor) {}
  void sleep(double seconds) override { base_->sleep(std::max(floor_, seconds * factor_)); }
  double now() override { return base_->now(); }

 private:
  std::shared_ptr<Sleeper> base_;
  double factor_;
  double floor_;
};

// Records instead of sleeping, one number per line, for whole-process tests; its clock is the sum
// of what it recorded, or the shared phone clock when there is one.
class LoggingSleeper final : public Sleeper {
 public:
  LoggingSleeper(std::string path, std::shared_ptr<Sleeper> clock)
      : path_(std::move(path)), clock_(std::move(clock)) {}
  void sleep(double seconds) override {
    const std::lock_guard lock(mutex_);
    if (FILE* f = std::fopen(path_.c_str(), "a")) {
      std::fprintf(f, "%g\n", seconds);
      std::fclose(f);
    }
    if (clock_) clock_->sleep(seconds);
    if (seconds > 0) slept_ += seconds;
  }
  double now() override {
    if (clock_) return clock_->now();
    const std::lock_guard lock(mutex_);
    return slept_;
  }

 private:
  std::mutex mutex_;
  std::string path_;
  std::shared_ptr<Sleeper> clock_;
  double slept_ = 0.0;
};

class SharedClockSleeper final : public Sleeper {
 public:
  explicit SharedClockSleeper(std::filesystem::path file) : file_(std::move(file)) {}
  void sleep(double seconds) override {
    if (seconds > 0) advance_shared_clock(file_, seconds);
  }
  double now() override { return read_shared_clock(file_); }

 private:
  std::filesystem::path file_;
};

// The clock's lock: taking it never waits, so it is asked again every millisecond. Only tests
// and benchmarks share a clock, and each holder keeps it for one read and one write.
LockFile lock_clock(const std::filesystem::path& file) {
  std::filesystem::path lock_path = file;
  lock_path += ".lock";
  for (;;) {
    if (auto lock = LockFile::try_lock(
            lock_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write))
      return std::move(*lock);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

double read_clock_unlocked(const std::filesystem::path& file) {
  std::ifstream in(file);
  double value = 0.0;
  if (!(in >> value) || !(value >= 0.0)) return 0.0;
  return value;
}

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

std::shared_ptr<Sleeper> shared_clock_sleeper(std::filesystem::path file) {
  return std::make_shared<SharedClockSleeper>(std::move(file));
}

double read_shared_clock(const std::filesystem::path& file) {
  const LockFile lock = lock_clock(file);
  return read_clock_unlocked(file);
}

void advance_shared_clock(const std::filesystem::path& file, double seconds) {
  const LockFile lock = lock_clock(file);
  const double value = read_clock_unlocked(file) + std::max(0.0, seconds);
  std::ofstream out(file, std::ios::trunc);
  char text[64];
  std::snprintf(text, sizeof text, "%.6f\n", value);
  if (!(out << text) || !out.flush())
    throw std::runtime_error("cannot write the phone clock " + file.string());
}

std::shared_ptr<Sleeper> sleeper_from_environment() {
  const std::string clock_path = get_env("QOX_VIRTUAL_CLOCK").value_or("");
  std::shared_ptr<Sleeper> clock = clock_path.empty() ? nullptr : shared_clock_sleeper(clock_path);
  const std::string log_path = get_env("QOX_SLEEP_LOG").value_or("");
  if (!log_path.empty()) return std::make_shared<LoggingSleeper>(log_path, clock);
  if (clock) return clock;
  const std::string scale_text = get_env("QOX_SLEEP_SCALE").value_or("");
  if (!scale_text.empty()) {
    char* end = nullptr;
    const double scale = std::strtod(scale_text.c_str(), &end);
    if (end != scale_text.c_str() && *end == '\0' && scale >= 0 && scale <= 1)
      return scaled_sleeper(real_sleeper(), scale, 0.0);
  }
  return real_sleeper();
}

}  // namespace qox::support

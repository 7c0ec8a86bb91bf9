#include "test_support.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <system_error>
#include <thread>

namespace qox::testing {
namespace {

// Each test process gets a computer-wide phone-lease folder of its own (the programs it starts
// inherit it): tests that run side by side, or another checkout's on this machine, use the same
// simulated serials and must not see each other's phones as taken. Removed as the process ends.
struct OwnLeaseFolder {
  std::filesystem::path path;
  OwnLeaseFolder() {
    if (const char* given = std::getenv("QOX_LEASE_DIR"); given != nullptr && *given != '\0') return;
    path = std::filesystem::temp_directory_path() / ("qox-test-leases-" + std::to_string(::getpid()));
    ::setenv("QOX_LEASE_DIR", path.c_str(), 1);
  }
  ~OwnLeaseFolder() {
    std::error_code ec;
    if (!path.empty() && ::getpid() == owner) std::filesystem::remove_all(path, ec);
  }
  pid_t owner = ::getpid();
};
const OwnLeaseFolder own_lease_folder;

}  // namespace

double FakeClock::monotonic() {
  std::lock_guard lock(mutex_);
  return now_;
}

support::LocalTime FakeClock::local_now() {
  std::lock_guard lock(mutex_);
  return local_;
}

bool FakeClock::wait(support::StopFlag& flag, double seconds) {
  if (flag.is_set()) return true;
  {
    std::lock_guard lock(mutex_);
    waits_.push_back(seconds);
    now_ += seconds;
  }
  if (on_wait) on_wait(seconds);
  return flag.is_set();
}

void FakeClock::advance(double seconds) {
  std::lock_guard lock(mutex_);
  now_ += seconds;
}

void FakeClock::set_local(const support::LocalTime& t) {
  std::lock_guard lock(mutex_);
  local_ = t;
}

std::vector<double> FakeClock::waits() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

void RecordingSleeper::sleep(double seconds) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(seconds);
}

std::vector<double> RecordingSleeper::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

double RecordingSleeper::total() const {
  std::lock_guard lock(mutex_);
  double sum = 0;
  for (double s : sleeps_) sum += s;
  return sum;
}

void RecordingSleeper::clear() {
  std::lock_guard lock(mutex_);
  sleeps_.clear();
}

NarrationCapture::NarrationCapture() {
  previous_ = support::set_narration_sink([this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  });
}

NarrationCapture::~NarrationCapture() { support::set_narration_sink(previous_); }

std::vector<std::string> NarrationCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool NarrationCapture::contains(const std::string& line) const {
  std::lock_guard lock(mutex_);
  for (const auto& l : lines_)
    if (l == line) return true;
  return false;
}

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    auto candidate = std::filesystem::temp_directory_path() / ("qox-test-" + std::to_string(rd()));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void ends_within(double seconds, const std::string& what, const std::function<void()>& call) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  // The caller waits below for as long as the call may use what it refers to.
  std::thread([call, done] {
    try {
      call();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  }).detach();
  if (ended.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: %s did not end within %g s (it blocks or reads without end)\n",
                 what.c_str(), seconds);
    std::fflush(stderr);
    std::_Exit(1);
  }
  ended.get();
}

std::filesystem::path fixture(const std::string& relative) {
  return std::filesystem::path(QOX_FIXTURES_DIR) / relative;
}

void write_executable(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

std::filesystem::path bin(const std::string& program) {
  // The simulators are test tools, not the node. A sanitizer build may run the plain build's
  // copies (QOX_SIM_BIN_DIR): the phone simulator starts once per adb command, in about a
  // millisecond plain and a tenth of a second instrumented.
  const std::string sim_dir = QOX_SIM_BIN_DIR;
  const bool simulator = program == "qox-phone-sim" || program == "qox-cloud-sim";
  if (simulator && !sim_dir.empty()) return std::filesystem::path(sim_dir) / program;
  return std::filesystem::path(QOX_BIN_DIR) / program;
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = old;
  }
  if (value)
    ::setenv(name_.c_str(), value, 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace qox::testing

#pragma once
// The fixture the Runner's suites share: a Runner against a stand-in cloud (fake_cloud.hpp) on a
// fake clock, its data folder in a temporary folder, its scrapes' pauses recorded, and the way to
// run its loop until something has happened.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/runner.hpp"
#include "agent/support/log.hpp"
#include "fake_cloud.hpp"
#include "test_support.hpp"

namespace qox::testing {

// An adb that is not there: the listing finds no phone, so no task is pulled.
inline constexpr const char* NO_ADB = "/nonexistent/qox-adb";
// The node token of the fixture's Runners.
inline constexpr const char* RUNNER_TOKEN = "tok-123";

class RunnerFixture : public ::testing::Test {
 protected:
  // The options the suites start from: the stand-in cloud, RUNNER_TOKEN, `adb_path`, data() as the
  // data folder and the recording sleeper.
  RunnerOptions options(const std::string& adb_path = NO_ADB) const {
    RunnerOptions options;
    options.server = cloud.url();
    options.token = RUNNER_TOKEN;
    options.adb_path = adb_path;
    options.output_root = data();
    options.sleeper = sleeps;
    return options;
  }
  // A Runner with `options` on `on_clock` (default: the fixture's clock), kept as `runner`.
  std::shared_ptr<Runner> make(RunnerOptions options, std::shared_ptr<support::Clock> on_clock = nullptr) {
    runner = Runner::create(std::move(options), on_clock ? std::move(on_clock) : clock);
    return runner;
  }
  std::shared_ptr<Runner> make(const std::string& adb_path = NO_ADB) { return make(options(adb_path)); }

  // Runs the loop until `done` holds at one of the clock's waits (or after max_waits waits), like a
  // stop arriving during that wait; returns wait()'s exit code. `at_each_wait` runs first at every
  // wait, on the thread that waits (the loop's or a worker's).
  int run_until(std::function<bool()> done) {
    clock->on_wait = [this, done](double) {
      if (at_each_wait) at_each_wait();
      if (done() || clock->waits().size() > max_waits) runner->stop(0);
    };
    runner->start();
    return runner->wait();
  }

  // The feed's sentences, newest first.
  static std::vector<std::string> messages(const Json& snapshot) {
    std::vector<std::string> out;
    for (const auto& e : snapshot["events"]) out.push_back(e["message"].get<std::string>());
    return out;
  }
  std::vector<std::string> messages() const { return messages(runner->snapshot()); }

  // The Runner's data folder (run folders, leases, outbox records).
  std::filesystem::path data() const { return dir.path() / "data"; }

  support::LogCapture logs;
  std::shared_ptr<RecordingSleeper> sleeps = std::make_shared<RecordingSleeper>();
  TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  FakeCloud cloud{clock.get()};
  std::shared_ptr<Runner> runner;
  std::size_t max_waits = 500;
  std::function<void()> at_each_wait;
};

}  // namespace qox::testing

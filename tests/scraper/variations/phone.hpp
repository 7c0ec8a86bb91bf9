#pragma once
// A phone in the test's own process: an adb::Adb that plays a PhoneScenario (generator.hpp) and
// answers the controller's commands as a phone with the target app would (streamed dumps, the
// screenshot, taps, swipes, keys, typing through the ADB_INPUT_B64 broadcast, the cold start, deep
// links, `wm size`). It has a clock: every command costs phone time, pages take time to appear, a
// panel's price follows a tap late, and the scrape's pauses (PhoneClock as its Sleeper) advance the
// same clock, so waits with deadlines run as on a phone and nothing sleeps for real.
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/adb/adb.hpp"
#include "agent/support/sleep.hpp"
#include "scraper/variations/generator.hpp"

namespace qox::variations {

// Seconds a command costs the phone.
inline constexpr double kDumpSeconds = 2.0;
inline constexpr double kDumpCaptureAt = 1.0;  // the dump reads the screen this far into its time
inline constexpr double kTapSeconds = 0.2;
inline constexpr double kScreenshotSeconds = 0.5;
inline constexpr double kCommandSeconds = 0.15;

// The phone's clock, and the scrape's Sleeper on it: a pause moves it on.
class PhoneClock final : public support::Sleeper {
 public:
  void sleep(double seconds) override;
  double now() override;
  void advance(double seconds);
  double pauses() const;  // seconds the scrape paused

 private:
  mutable std::mutex mutex_;
  double now_ = 100.0;
  double paused_ = 0.0;
};

class InProcessPhone final : public adb::Adb {
 public:
  InProcessPhone(PhoneScenario scenario, std::shared_ptr<PhoneClock> clock);
  ~InProcessPhone() override;

  adb::CommandResult run(const std::string& serial, const adb::Command& command) override;
  std::vector<std::string> command_line(const std::string& serial,
                                        const std::vector<std::string>& args) const override;

  // What happened, one line per command that changed something.
  std::vector<std::string> log() const;
  // What a scrape must never do on a customer's phone: a dialog's positive button, a buy button.
  std::vector<std::string> harms() const;
  int commands() const;

  struct State;  // what the phone shows and has done (phone.cpp)

 private:
  mutable std::mutex mutex_;
  PhoneScenario scenario_;
  std::shared_ptr<PhoneClock> clock_;
  std::unique_ptr<State> state_;
  std::string png_;
};

}  // namespace qox::variations

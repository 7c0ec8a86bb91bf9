#pragma once
// The phone's time (README "timing"). With QOX_VIRTUAL_CLOCK naming a clock file, which the node
// under test shares (its pauses advance the same clock), every command costs the phone time by the
// profile in force, and a screen that a transition brings takes time to appear: until it has, a
// dump shows the screen before it, then the screen's "drawing" stages (a loading page, a half-drawn
// page). Without the variable every command is free and screens change at once.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qox::phone_sim {

// What things cost on one kind of phone, in seconds.
struct TimingProfile {
  double transport = 0.0;                 // any adb invocation: client, server, the phone's shell
  std::map<std::string, double> program;  // each program a shell line runs: input, am, uiautomator, ...
  double pull = 0.0;                      // adb pull of a file
  double install = 0.0;                   // adb install
  std::map<std::string, double> appear;   // a screen change, by kind: launch, page, results, ...
};

// A UI dump or a screenshot reads the screen this far into its time: the program starts first.
inline constexpr double CAPTURE_AT = 0.6;

// The built-in profiles "fast", "typical" and "slow" (transitions three times the typical), with
// the scenario's "timing_profiles" merged over them. Nothing for an unknown name.
std::optional<TimingProfile> timing_profile(const nlohmann::json& scenario, const std::string& name);

// The clock of one invocation: read at its start, moved on by what it costs, and put back at its
// end (added, so that pauses the node took meanwhile are kept).
class PhoneTime {
 public:
  // From QOX_VIRTUAL_CLOCK and the profile QOX_PHONE_SIM_TIMING names (else the scenario's
  // "timing", else "typical"); nothing without a clock. Throws std::runtime_error for an unknown
  // profile. QOX_PHONE_SIM_SLEEP_LOG names a file of pauses (one number a line) that a node which
  // does not share the clock recorded: the lines added since the last invocation go on the clock
  // first. QOX_PHONE_SIM_IDEAL=1: a dump or a screenshot first waits until the screen has
  // finished changing (the phone time of a node that always looks at the right moment).
  static std::optional<PhoneTime> from_environment(const nlohmann::json& scenario, nlohmann::json& state);

  const TimingProfile& profile() const { return profile_; }
  bool ideal() const { return ideal_; }
  // The time now, inside the invocation.
  double now() const { return start_ + spent_; }
  // The invocation's time at its start, and what it has cost so far.
  double start() const { return start_; }
  double spent() const { return spent_; }
  void spend(double seconds) {
    if (seconds > 0) spent_ += seconds;
  }
  // Seconds a screen change of this kind takes (a number in a transition is taken as it is).
  double appear(const nlohmann::json& kind) const;
  // Puts what the invocation cost on the clock.
  void finish();

 private:
  std::string clock_path_;
  TimingProfile profile_;
  bool ideal_ = false;
  double start_ = 0.0;
  double spent_ = 0.0;
};

}  // namespace qox::phone_sim

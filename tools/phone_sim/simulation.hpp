#pragma once
// One invocation's view of the simulated phones: the scenario it plays and the state the earlier
// invocations left, with each device's part of that state. Commands and events work through it.
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "scenario.hpp"
#include "state_store.hpp"
#include "timing.hpp"

namespace qox::phone_sim {

// What a command prints and its exit status.
struct Output {
  std::string out;
  std::string err;
  int code = 0;
};

class Simulation {
 public:
  Simulation(const Scenario& scenario, StateStore& store) : scenario_(scenario), store_(store) {}

  const Scenario& scenario() const { return scenario_; }
  StateStore& store() { return store_; }
  // The phone's time for this invocation; null when the phone has no clock (screens change at once).
  PhoneTime* time() { return time_; }
  void set_time(PhoneTime* time) { time_ = time; }

  // The device's entry in the state: its screen, typed text, selection, input methods and
  // transition counters, made from the scenario on first use.
  nlohmann::json& device_state(const std::string& serial);
  // The packages on the device: the scenario's, then those `adb install` added.
  std::vector<std::string> packages(const std::string& serial);
  // The name of the screen the device is on: where the last transition took it. Taps, keys and
  // typing act on it.
  std::string current_screen(const std::string& serial);
  // The name of the screen a dump or a screenshot shows now: the current screen once it has
  // appeared; before that the screen that was shown when the change began, then the current
  // screen's "drawing" stages in turn (see timing.hpp).
  std::string shown_screen(const std::string& serial);
  // Records that the device moved to `to` now, taking `appear` seconds to show it.
  void move_to(const std::string& serial, const std::string& to, double appear);
  // In the ideal timing mode, lets the phone's time run until the screen has finished changing.
  void settle_for_capture(const std::string& serial);
  // Factors from the scenario's layout size to the size the device draws at.
  std::pair<double, double> scale(const std::string& serial) const;
  // The shown screen's dump as the device draws it (bounds scaled to its size).
  std::string screen_dump(const std::string& serial);

 private:
  const Scenario& scenario_;
  StateStore& store_;
  PhoneTime* time_ = nullptr;
};

}  // namespace qox::phone_sim

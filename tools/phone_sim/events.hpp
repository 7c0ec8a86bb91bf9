#pragma once
// What the app does when something happens to the phone: the scenario's transitions (see README
// "transitions") move a device from screen to screen, and text typed into a field that has focus.
#include <string>

#include "simulation.hpp"

namespace qox::phone_sim {

// Something that happened on a device, as transitions name it in "on".
struct Event {
  std::string on;       // tap, swipe, key, deeplink, launch, force_stop or dump
  std::string key;      // key: its name (key_name); swipe: "up" or "down"
  long x = 0, y = 0;    // tap: the point
  std::string url;      // deeplink: the -d word
  std::string package;  // launch, force_stop: the package
};

// Tries the scenario's transitions in order; the first whose trigger matches and whose conditions
// hold moves the device. Every match of a trigger counts as a hit in the device's state, fired or
// not. True when a transition fired.
bool fire_event(Simulation& sim, const std::string& serial, const Event& ev);

// Types `text` when the device's current screen accepts text, replacing a selection.
void type_text(Simulation& sim, const std::string& serial, const std::string& text);

// A key as transitions name it: without "KEYCODE_", and the key numbers the node sends by name.
std::string key_name(std::string key);

}  // namespace qox::phone_sim

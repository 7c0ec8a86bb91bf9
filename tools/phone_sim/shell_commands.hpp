#pragma once
// The phone's shell commands (see README "Other commands"): getprop, pm, settings, ime, wm, input,
// am, monkey, uiautomator, screencap, rm, ls, cat, dumpsys and echo, each answered the way a phone
// answers it.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "simulation.hpp"

namespace qox::phone_sim {

// Runs one simple command of a shell line (its words already split) on the device. `fault` is the
// fault that fired for the invocation, if any; the dump faults act here. An unknown command prints
// what the phone's sh prints and exits 127.
Output run_shell_command(Simulation& sim, const std::string& serial, const std::vector<std::string>& w,
                         const nlohmann::json* fault);

}  // namespace qox::phone_sim

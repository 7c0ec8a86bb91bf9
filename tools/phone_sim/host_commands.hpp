#pragma once
// The commands adb answers on the computer's side: the device listing and pulling a file.
#include <string>
#include <vector>

#include "simulation.hpp"

namespace qox::phone_sim {

// `devices` (serial, tab, state) or `devices -l` (README "devices"), with a device that an
// offline or unauthorized fault would hit shown in that state.
Output list_devices(Simulation& sim, bool long_listing);

// `pull REMOTE [LOCAL]`: copies the phone's file to LOCAL (a folder: into it; default ".").
Output pull_file(Simulation& sim, const std::string& serial, const std::vector<std::string>& args);

// `install [-r] APK`: a file that starts with the zip signature installs the package the device's
// "installs" member names (default com.android.adbkeyboard); the package stays in the state.
Output install_apk(Simulation& sim, const std::string& serial, const std::vector<std::string>& args);

}  // namespace qox::phone_sim

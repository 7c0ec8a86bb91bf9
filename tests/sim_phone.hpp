#pragma once
// A simulated phone for tests: writes a scenario into a temporary folder, points the simulator
// at it and at a state directory of its own, and reads back the shell lines the phone received.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/support/json.hpp"
#include "test_support.hpp"

namespace qox::testing {

class SimulatedPhone {
 public:
  explicit SimulatedPhone(const Json& scenario)
      : scenario_path_(dir_.path() / "scenario.json"),
        state_path_(dir_.path() / "state"),
        scenario_env_("QOX_PHONE_SIM_SCENARIO", scenario_path_.c_str()),
        state_env_("QOX_PHONE_SIM_STATE", state_path_.c_str()) {
    std::ofstream(scenario_path_) << scenario.dump(2);
  }

  // The simulator, to be used as the adb program.
  std::string adb() const { return bin("qox-phone-sim").string(); }

  // The shell lines the phone received, in order.
  std::vector<std::string> shell_lines() const {
    std::vector<std::string> lines;
    std::ifstream journal(state_path_ / "journal.jsonl");
    for (std::string line; std::getline(journal, line);) {
      if (line.empty()) continue;
      const Json entry = Json::parse(line);
      if (entry.value("command", "") == "shell") lines.push_back(entry.value("shell_line", ""));
    }
    return lines;
  }

 private:
  TempDir dir_;
  std::filesystem::path scenario_path_;
  std::filesystem::path state_path_;
  ScopedEnv scenario_env_;
  ScopedEnv state_env_;
};

}  // namespace qox::testing

#pragma once
// What the phones remember between invocations (see README "Finding the scenario and the state"):
// state.json, read and written under the state folder's lock, the journal of every invocation, and
// each phone's files under devices/<serial>/fs.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shell_words.hpp"

namespace qox::phone_sim {

class StateStore {
 public:
  // The state folder: QOX_PHONE_SIM_STATE, else one per user and scenario file under TMPDIR (or
  // /tmp), named after a hash of the scenario's absolute path.
  static std::filesystem::path folder_for(const std::filesystem::path& scenario_path);

  explicit StateStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // Creates the folder, then takes its lock and reads state.json (see relock()).
  void open();
  // Waits for the folder's lock, then reads state.json; one that is missing or not JSON counts as
  // empty.
  void relock();
  // Gives the lock back, so that another invocation can go on while this one hangs.
  void unlock();
  // Replaces state.json with the state as it is now.
  void save();

  // The state (the phones' screens, typed texts and input methods, the counters).
  nlohmann::json& data() { return state_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Appends the invocation's line to journal.jsonl (format in README "Journal lines"), numbered
  // with the next "seq" of the state. `serial` and `screen` are absent when no device was chosen;
  // `shell` only for shell commands; `clock` the phone's time at the command's start when it has one.
  void journal(const std::vector<std::string>& args, const std::string* serial, const std::string& command,
               const std::optional<std::string>& screen, const ShellLine* shell,
               const std::string& shell_line, std::optional<double> clock = std::nullopt);

  // Where the phone's file `remote` lives on this machine. Relative paths start at "/", the
  // shell's working folder; `ok` turns false for one that would leave the phone's file system.
  std::filesystem::path device_path(const std::string& serial, const std::string& remote, bool& ok) const;

 private:
  std::filesystem::path folder_;
  nlohmann::json state_ = nlohmann::json::object();
  int lock_fd_ = -1;
};

}  // namespace qox::phone_sim

/*
 * Keeps the simulator's state as JSON in memory between a locked read and an explicit save, and
 * maps a phone's paths into the state folder. open() must come first, since it creates the folder
 * and the lock file that relock() and unlock() use. Changes made in memory, including the
 * journal's counter, reach later invocations only through save(), which belongs before unlock().
 */
#include "state_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>

#include "util.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace qox::phone_sim {

fs::path StateStore::folder_for(const fs::path& scenario_path) {
  std::string state = env_or("QOX_PHONE_SIM_STATE", "");
  if (!state.empty()) return fs::absolute(state);
  std::size_t h = std::hash<std::string>{}(scenario_path.string());
  std::ostringstream name;
  name << "qox-phone-sim-" << getuid() << "-" << std::hex << h;
  return fs::path(env_or("TMPDIR", "/tmp")) / name.str();
}

StateStore::~StateStore() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void StateStore::open() {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  // O_CLOEXEC keeps a program started by exec from inheriting the descriptor and holding the lock
  // on.
  lock_fd_ = ::open((folder_ / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  relock();
}

void StateStore::relock() {
  if (lock_fd_ >= 0) {
    while (flock(lock_fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  // Whatever was not saved is dropped here, because another process may have replaced the file
  // while the lock was free.
  state_ = json::object();
  if (auto bytes = read_bytes(folder_ / "state.json")) {
    try {
      state_ = json::parse(*bytes);
    } catch (const std::exception&) {
      state_ = json::object();
    }
  }
}

void StateStore::save() {
  fs::path tmp = folder_ / "state.json.tmp";
  if (write_bytes(tmp, state_.dump())) {
    std::error_code ec;
    // The rename swaps the complete file in at once, so a failed write leaves the old state in
    // place.
    fs::rename(tmp, folder_ / "state.json", ec);
  }
}

void StateStore::unlock() {
  if (lock_fd_ >= 0) flock(lock_fd_, LOCK_UN);
}

void StateStore::journal(const std::vector<std::string>& args, const std::string* serial,
                         const std::string& command, const std::optional<std::string>& screen,
                         const ShellLine* shell, const std::string& shell_line, std::optional<double> clock) {
  // A fresh state has no counter, so its first line gets 1.
  long seq = state_.value("seq", 0L) + 1;
  state_["seq"] = seq;
  ojson line = ojson::object();
  line["seq"] = seq;
  line["argv"] = args;
  if (serial) line["serial"] = *serial;
  line["command"] = command;
  if (screen) line["screen"] = *screen;
  if (shell) {
    line["shell_line"] = shell_line;
    line["words"] = shell->commands.front();
    line["unquoted_meta"] = shell->unquoted_meta;
    if (shell->commands.size() > 1) {
      line["segments"] = shell->commands;
      line["operators"] = shell->operators;
    }
  }
  if (clock) line["clock"] = *clock;
  std::ofstream out(folder_ / "journal.jsonl", std::ios::app | std::ios::binary);
  // Arguments may hold invalid UTF-8, on which the default handler would throw; here such bytes
  // are replaced.
  out << line.dump(-1, ' ', false, ojson::error_handler_t::replace) << '\n';
}

fs::path StateStore::device_path(const std::string& serial, const std::string& remote, bool& ok) const {
  fs::path p = fs::path("/") / remote;  // relative paths start at the shell's working folder, "/"
  p = p.lexically_normal();
  ok = p.is_absolute();
  for (const auto& part : p) {
    if (part == "..") ok = false;
  }
  // relative_path() drops the leading "/", as appending an absolute path would discard the folder:
  // "sdcard/../data/a" ends in "fs/data/a".
  return folder_ / "devices" / serial / "fs" / p.relative_path();
}

}  // namespace qox::phone_sim

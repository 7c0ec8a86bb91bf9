#pragma once
// One desktop client per user: an exclusive lock on client.lock in the data directory, and a
// show-request file through which a second start asks the running client to bring its window
// forward. The command-line node does not use this guard.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "agent/support/lock_file.hpp"
#include "agent/support/stop_flag.hpp"

namespace qox::gui {

inline constexpr const char* LOCK_NAME = "client.lock";
inline constexpr const char* SHOW_FLAG_NAME = "show-window.request";
// A request whose file was modified this many seconds ago or more is stale.
inline constexpr double SHOW_REQUEST_TTL_SECONDS = 10;

// The lock of the running client; release() or destruction gives it back. A placeholder
// handle holds no lock.
class LockHandle {
 public:
  LockHandle() = default;  // the placeholder
  explicit LockHandle(support::LockFile lock) : lock_(std::move(lock)) {}

  bool holds_lock() const { return lock_ && lock_->held(); }
  void release() { lock_.reset(); }

 private:
  std::optional<support::LockFile> lock_;
};

// The data directory (created if missing). Throws std::filesystem::filesystem_error when it
// cannot be created.
std::filesystem::path state_dir();

// Takes the lock on <dir>/client.lock without waiting and writes this process's id into the
// file. Nothing when another process holds the lock (the file is left untouched); a placeholder
// handle, after a warning, when the file cannot even be opened. The file is never inherited by
// child processes (a lingering adb server must not keep the lock after the client ended).
std::optional<LockHandle> acquire(const std::filesystem::path& dir);
std::optional<LockHandle> acquire();  // in state_dir()

// Writes <dir>/show-window.request with the current time. Never fails (logs a warning).
void request_show(const std::filesystem::path& dir);
void request_show();  // in state_dir()

// The running show-request watcher. The thread never keeps the process alive; the handle only
// lets a caller that passed a stop flag wait for it to end.
class ShowWatcher {
 public:
  struct Shared;
  explicit ShowWatcher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // Waits up to `seconds` for the thread to end (it ends only through the stop flag); true
  // when it has.
  bool wait_ended(double seconds) const;

 private:
  std::shared_ptr<Shared> shared_;
};

struct WatchOptions {
  std::filesystem::path dir;      // default: state_dir()
  double interval_seconds = 1.0;  // pause between two looks at the flag
};

// Deletes a leftover <dir>/show-window.request (on the caller's thread), then starts the thread
// `qox-show-watch`, which looks for the file every interval: a file modified less than
// SHOW_REQUEST_TTL_SECONDS ago (or in the future) calls `show`; every file found is deleted.
// `stop` (may be null) ends the thread once set.
ShowWatcher watch_show_requests(std::function<void()> show, std::shared_ptr<support::StopFlag> stop = nullptr,
                                WatchOptions options = {});

// Brings the running client to the front on macOS; does nothing elsewhere. Never fails.
void activate_existing();

}  // namespace qox::gui

/*
 * Keeps one client running per data directory and lets a second start ask the first to show its
 * window. The first start holds a file lock through the handle it gets; a start that gets no
 * handle can write the request file instead. A detached thread in the running client polls for
 * that file, deletes it and calls back if it is recent. Lock and log failures do not stop the
 * client: without a usable lock file it goes on with a placeholder handle.
 */
#include "agent/gui/single_instance.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "agent/platform_support.hpp"
#include "agent/support/files.hpp"
#include "agent/support/log.hpp"
#include "agent/support/thread_name.hpp"

namespace qox::gui {
namespace {

std::shared_ptr<spdlog::logger> logger() { return support::get_logger("qox.gui.single"); }

}  // namespace

std::filesystem::path state_dir() { return data_dir(); }

std::optional<LockHandle> acquire(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // A directory that cannot be made shows up as a lock file that cannot be opened.
  std::optional<support::LockFile> lock;
  try {
    using std::filesystem::perms;
    // An empty result means the lock is held elsewhere, while an exception means the file could
    // not be used. Only the first may turn a start away, so the two must stay apart.
    lock = support::LockFile::try_lock(
        dir / LOCK_NAME, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
  } catch (const support::LockFileError& e) {
    logger()->warn("无法创建锁文件，跳过单实例检查：{}", e.what());
    return LockHandle();
  }
  if (!lock) return std::nullopt;
  // The lock holds all the same when this fails; only the recorded process id is missing.
  if (auto failure = lock->write_process_id()) logger()->warn("锁文件写不进进程号：{}", *failure);
  // The lock moves into the handle, so the caller must keep the handle for as long as the client
  // runs.
  return LockHandle(std::move(*lock));
}

std::optional<LockHandle> acquire() {
  std::filesystem::path dir;
  try {
    dir = state_dir();
  } catch (const std::exception& e) {
    logger()->warn("无法创建锁文件，跳过单实例检查：{}", e.what());
    return LockHandle();
  }
  return acquire(dir);
}

void request_show(const std::filesystem::path& dir) {
  try {
    std::filesystem::create_directories(dir);
    // The time in the file is informative only: the watcher judges age by the file's modification
    // time and does not read the content.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    support::write_file(dir / SHOW_FLAG_NAME, fmt::format("{:.6f}", now));
  } catch (const std::exception& e) {
    logger()->warn("无法写显示请求：{}", e.what());
  }
}

// state_dir() runs before the other overload's try block is entered, so its exceptions have to be
// caught here.
void request_show() {
  try {
    request_show(state_dir());
  } catch (const std::exception& e) {
    logger()->warn("无法写显示请求：{}", e.what());
  }
}

// Owned by both the watcher thread and the handle, so either may go first.
struct ShowWatcher::Shared {
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;
};

// The predicate is checked before waiting, so a thread that ended earlier gives true at once.
bool ShowWatcher::wait_ended(double seconds) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->cv.wait_for(lock, std::chrono::duration<double>(seconds),
                              [this] { return shared_->ended; });
}

namespace {

// One look at the flag: true when a fresh request was found (and the flag deleted).
bool take_request(const std::filesystem::path& flag) {
  std::error_code ec;
  const auto modified = std::filesystem::last_write_time(flag, ec);
  if (ec) return false;  // no flag (or unreadable): nothing this pass
  const auto age = std::filesystem::file_time_type::clock::now() - modified;
  // With a limit of 10 seconds, an age of 9.9 is fresh and 10 is stale; a negative age also
  // passes.
  const bool fresh = age < std::chrono::duration<double>(SHOW_REQUEST_TTL_SECONDS);  // future: fresh
  std::filesystem::remove(flag, ec);
  // A flag that could not be deleted does not count, otherwise the same request would show the
  // window on every pass.
  return !ec && fresh;
}

}  // namespace

ShowWatcher watch_show_requests(std::function<void()> show, std::shared_ptr<support::StopFlag> stop,
                                WatchOptions options) {
  std::filesystem::path dir = options.dir;
  if (dir.empty()) {
    try {
      dir = state_dir();
    } catch (const std::exception& e) {
      logger()->warn("无法读显示请求：{}", e.what());
    }
  }
  const auto flag = dir / SHOW_FLAG_NAME;
  std::error_code ec;
  // A request left from just before this start could still be fresh and would trigger show() on
  // the first pass. Removing a file that is not there sets no error.
  std::filesystem::remove(flag, ec);
  if (ec) logger()->warn("无法删除旧的显示请求：{}", ec.message());

  auto shared = std::make_shared<ShowWatcher::Shared>();
  const auto interval = std::chrono::duration<double>(options.interval_seconds);
  // Captures by value because the detached thread outlives this function. The first look comes at
  // once, before any pause.
  std::thread thread([show = std::move(show), stop, shared, flag, interval] {
    support::set_current_thread_name("qox-show-watch");
    while (!(stop && stop->is_set())) {
      if (take_request(flag)) {
        // An exception leaving a thread function ends the process, so a failed show() is logged
        // and polling goes on.
        try {
          show();
        } catch (const std::exception& e) {
          logger()->debug("显示窗口失败：{}", e.what());
        }
      }
      if (stop)
        stop->wait_for(interval.count());
      else
        std::this_thread::sleep_for(interval);
    }
    {
      // Set under the mutex so that a waiter between checking ended and going to sleep cannot miss
      // the notification.
      std::lock_guard lock(shared->mutex);
      shared->ended = true;
    }
    shared->cv.notify_all();
  });
  // Detached: the watcher must never keep the process alive.
  thread.detach();
  return ShowWatcher(shared);
}

}  // namespace qox::gui

#pragma once
// The day's completed count and the activity feed, kept in a file of the data folder so that they
// outlast a Runner: the desktop client makes a new Runner on every continue and every new token,
// and starts afresh after a restart, yet its staff should still see what the day brought. One
// store is shared by every Runner of a process; it is safe to use from several threads.
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "agent/support/json.hpp"

namespace qox {

struct Event;

inline constexpr std::size_t MAX_ANSWERED_SERVERS = 8;

class ActivityStore {
 public:
  // Reads `path` when it exists. A file that cannot be read or understood is logged and left
  // alone until the first change replaces it; the store then starts empty.
  explicit ActivityStore(std::filesystem::path path);
  ActivityStore(const ActivityStore&) = delete;
  ActivityStore& operator=(const ActivityStore&) = delete;

  // Adds an event on top (keeping the newest `max_events`) and writes the file.
  void add_event(const Event& event, std::size_t max_events);
  // One more completed task on the local day `today` ("%Y-%m-%d"); a new day starts at 1.
  void count_completed(const std::string& today);
  // The count of `today`: 0 when the stored count belongs to another day.
  long long completed(const std::string& today) const;
  // The feed, newest first, as the snapshot's "events" array.
  Json events() const;
  // The server at `server` answered at `at` ("%Y-%m-%d %H:%M"); written when it changes. The last
  // MAX_ANSWERED_SERVERS addresses are kept.
  void note_answer(const std::string& server, const std::string& at);
  // When `server` last answered, as noted; nothing when it never did.
  std::optional<std::string> answered_at(const std::string& server) const;
  const std::filesystem::path& path() const { return path_; }

 private:
  // Writes the file from a copy taken under the lock, unless a later change is on disk already;
  // a failure is logged, never thrown.
  void save(const std::string& bytes, unsigned long long version);
  std::string serialise() const;  // mutex_ held

  const std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::string day_;                              // guarded by mutex_
  long long completed_ = 0;                      // guarded by mutex_
  std::deque<Json> events_;                      // newest first; guarded by mutex_
  std::map<std::string, std::string> answered_;  // server -> last answer; guarded by mutex_
  std::mutex write_mutex_;                       // one writer of the file at a time, in the order of changes
  unsigned long long version_ = 0;               // guarded by mutex_; bumped per change
  unsigned long long written_ = 0;               // guarded by write_mutex_
};

}  // namespace qox

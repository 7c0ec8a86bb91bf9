#pragma once
// The day's completed count and the activity feed, kept in a file of the data folder so that they
// outlast a Runner: the desktop client makes a new Runner on every continue and every new token,
// and starts afresh after a restart, yet its staff should still see what the day brought. One
// store is shared by every Runner of a process; it is safe to use from several threads.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "agent/support/json.hpp"

namespace qox {

struct Event;

// The largest activity file read: 300 events of cut sentences are well under 1 MB.
inline constexpr std::size_t MAX_ACTIVITY_BYTES = 4 * 1024 * 1024;

// The local day ("%Y-%m-%d") a count belongs to, given the day it has counted in so far (`kept`,
// may be empty) and the clock's date now: the day never moves backwards over midnight. A clock
// stepped back over midnight (a correction of a few seconds or minutes) gives the day before
// `kept`; the count stays in `kept` until the clock reaches it again. A date further back is a
// clock that was set wrong and now is right: that date counts.
std::string counting_day(const std::string& kept, const std::string& today);

// How many server addresses the store remembers the last answer of.
inline constexpr std::size_t MAX_ANSWERED_SERVERS = 8;

class ActivityStore {
 public:
  // Reads `path` when it exists (a regular file of at most MAX_ACTIVITY_BYTES). A file that cannot
  // be read or understood is logged and left alone until the first change replaces it; the store
  // then starts empty.
  explicit ActivityStore(std::filesystem::path path);
  ActivityStore(const ActivityStore&) = delete;
  ActivityStore& operator=(const ActivityStore&) = delete;

  // Adds an event on top (keeping the newest `max_events`) and writes the file.
  void add_event(const Event& event, std::size_t max_events);
  // One more completed task on the local day `today` ("%Y-%m-%d"); a new day starts at 1 (see
  // counting_day: a clock stepped back over midnight counts on in the later day).
  void count_completed(const std::string& today);
  // The count of `today` (see counting_day): 0 when the stored count belongs to another day.
  long long completed(const std::string& today) const;
  // The server at `server` answered at `at` ("%Y-%m-%d %H:%M"); written when it changes. The last
  // MAX_ANSWERED_SERVERS addresses are kept.
  void note_answer(const std::string& server, const std::string& at);
  // When `server` last answered, as noted; nothing when it never did.
  std::optional<std::string> answered_at(const std::string& server) const;
  // The feed, newest first, as the snapshot's "events" array.
  Json events() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  // Writes the file from a copy taken under the lock, unless a later change is on disk already;
  // a failure is logged, never thrown.
  void save(const std::string& bytes, unsigned long long version);
  std::string serialise() const;  // mutex_ held

  const std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::string day_;                 // guarded by mutex_
  long long completed_ = 0;         // guarded by mutex_
  std::deque<Json> events_;         // newest first; guarded by mutex_
  std::map<std::string, std::string> answered_;  // server -> last answer; guarded by mutex_
  std::mutex write_mutex_;          // one writer of the file at a time, in the order of changes
  unsigned long long version_ = 0;  // guarded by mutex_; bumped per change
  unsigned long long written_ = 0;  // guarded by write_mutex_
};

}  // namespace qox

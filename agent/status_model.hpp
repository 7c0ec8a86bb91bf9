#pragma once
// What a user can see of a Runner: the connection, the headline, the phones as device views and
// the activity feed. The Runner's threads change it through the methods below; any thread reads a
// copy through snapshot(). Every change is followed by a call of the observer given at
// construction. Safe to use from several threads.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/support/clock.hpp"
#include "agent/support/json.hpp"

namespace qox {

inline constexpr double ESTIMATED_RUN_SECONDS = 80.0;
inline constexpr double MAX_PROGRESS = 0.95;
inline constexpr std::size_t MAX_EVENTS = 300;
// The longest feed sentence kept (in characters); a longer one is cut, "…（共 N 字）" after, so
// that outside text in it (a title, an answer) bounds the feed and its file.
inline constexpr std::size_t MAX_EVENT_CHARS = 500;

// Detail line of a phone whose lease another Runner (in this process or another) holds.
inline constexpr const char* LEASED_ELSEWHERE_DETAIL = "另一个采集进程正在用这台手机";

enum class ConnState { idle, connecting, online, error };
enum class EventLevel { info, ok, warn, err };
const char* to_string(ConnState state);
const char* to_string(EventLevel level);

// One entry of the activity feed: a sentence written for the user.
struct Event {
  std::string at;  // local time "%H:%M"
  EventLevel level = EventLevel::info;
  std::string message;
  std::string detail;  // the technical text behind the sentence (shown on request); may be empty
};

// The farthest down the feed a repeated warning or error is looked for to be folded into.
inline constexpr std::size_t FOLD_REACH = 4;

// An event as a row of the feed: {"at", "level", "message"}, with "detail" when it has one; the
// message and the detail cut to MAX_EVENT_CHARS each.
Json feed_row(const Event& event);
// A stored row read back: the same members, checked ("at", "level", "message" texts; "detail" a
// text; "count" a whole number of at least 2 with "since" a text); nothing when it is not a row.
std::optional<Json> feed_row_from(const Json& stored);
// Puts `row` on top of `feed` (newest first) and keeps the newest `max_rows`. A warning or an
// error that repeats a row near the top (the same level and message, within FOLD_REACH rows and
// with only warnings and errors above it) is folded into that row instead: the row moves to the
// top with "count" one higher, "since" the time of the first, "at" and "detail" of this one. So
// an outage shows as one or two rows with their counts ("拉取任务失败 ×15，最近 10:42") rather
// than wiping the day's history; the log still gets every line.
void add_feed_row(std::deque<Json>& feed, Json row, std::size_t max_rows);

// One device as shown to the user.
struct DeviceView {
  std::string serial;
  std::string label;  // device_label of the record
  std::string state;  // "idle", "busy", "offline" or "skipped"
  std::string detail;
  std::optional<double> started_at;  // monotonic seconds; set while busy
  std::vector<std::string> problems;
  std::string fixable;  // "ime_missing", "ime_disabled" or ""
  std::optional<bool> has_target_app, has_ime, ime_enabled;

  // Share of an estimated run done so far, held below the end while the task runs; nothing
  // unless the device is busy. `now` is the monotonic clock's reading.
  std::optional<double> progress(double now) const;
};

// The observable state, guarded by the status model's lock.
struct State {
  ConnState connection = ConnState::idle;
  std::string headline = "未连接";
  std::string server_label;
  std::vector<DeviceView> devices;
  std::deque<Json> events;  // feed rows, newest first, at most MAX_EVENTS (add_feed_row)
  long long completed_today = 0;
  std::string last_error;
  // last_error in a few words for staff (the technical text stays in last_error).
  std::string last_error_words;
  // Why the node cannot collect, for the window to offer the way out: "token_rejected",
  // "outdated", "server_unreachable" (no answer), "server_wrong" (an address that answers "not
  // found"), "server_failing" (any other error answer) for an address that has never answered,
  // "server_down" for any of these once the address has answered before; "" while nothing
  // stands in the way.
  std::string problem;
};

// A change of several State fields made at once (one notification).
struct StateChange {
  std::optional<ConnState> connection;
  std::optional<std::string> headline;
  std::optional<std::string> last_error;
  std::optional<std::string> problem = std::nullopt;           // left out: unchanged
  std::optional<std::string> last_error_words = std::nullopt;  // left out: "" with a new last_error
};

// How staff know a phone: its sales name or model, after its brand when the name does not begin
// with it ("Samsung SM-S9180", "Redmi K70"); the serial when the phone told neither.
std::string device_label(const Json& record);
// The headline of a node that is connected and not collecting: "正在待命" while the listing holds a
// usable phone, else "没有可用手机".
std::string headline_for(const Json& devices);
// How a server address is shown: its host and port (the address is read as "https://" + address
// when it has no "://"; user info is dropped; a port outside 0..65535 is left out), or the address
// itself when that gives nothing.
std::string server_label(const std::string& server);
// The feed's price after a result's title: " ¥309" for lowest_price 30900; "" when the price is
// missing or not an integer.
std::string price_suffix(const Json& snapshot);

class ActivityStore;

class StatusModel {
 public:
  // `on_change` (may be empty) is called after each change, outside the lock; what it throws is
  // ignored. `clock` gives the events' times, the day and the phones' progress.
  StatusModel(std::string server_label, std::function<void()> on_change,
              std::shared_ptr<support::Clock> clock);
  StatusModel(const StatusModel&) = delete;
  StatusModel& operator=(const StatusModel&) = delete;

  // A copy of the State as a plain record (connection, headline, server, completed_today,
  // last_error, last_error_words, problem, server_answered_at, devices, events). No I/O.
  Json snapshot() const;

  // From now on the day's count, the feed and the server's last answer also go to `store`, and
  // the snapshot shows the store's (which outlive this model). `server` is the address this
  // Runner talks to: the store remembers when it last answered across Runners and restarts.
  // Called before any other thread uses the model.
  void keep_activity_in(std::shared_ptr<ActivityStore> store, const std::string& server);

  // ---- The feed and the headline.
  // Adds an event (keeping the newest MAX_EVENTS, its sentence cut to MAX_EVENT_CHARS) and logs
  // its message on qox.runner: an unattended node has no window, so its feed goes to the log as well.
  void emit(EventLevel level, const std::string& message);
  // The same, logging `log_line` instead of the message, or nothing when there is none.
  void emit(EventLevel level, const std::string& message, const std::optional<std::string>& log_line);
  // The same with the technical text behind the sentence, shown in the feed on request.
  void emit(EventLevel level, const std::string& message, const std::string& detail,
            const std::optional<std::string>& log_line);
  // The cloud answered (accepted, refused or rejected a request): the address is a right one.
  void note_answer();
  // The address has answered before: in this run, or in an earlier one the store remembers.
  bool answered_before() const;
  // How staff know the phone: its label in the last listing, else the serial.
  std::string phone_name(const std::string& serial) const;
  // Changes the fields the change names; nothing after a rejection until clear_rejection.
  void set(const StateChange& change);
  // The cloud rejected the node: the connection is an error with `headline`, `message` and
  // `problem` from now until clear_rejection, whatever other threads still report. Only the
  // first call counts.
  void reject(const std::string& headline, const std::string& message, const std::string& problem);
  void clear_rejection();
  // One more result the cloud accepted today.
  void count_completed();
  // Starts the count again when the local day has moved on since the last call (or construction);
  // a clock stepped back over midnight moves it nowhere (counting_day).
  // Called from one thread only.
  void roll_day();

  // ---- The phones.
  // Rebuilds the views from `raw` with `busy_serial` (or no phone) busy with `busy_detail`.
  void sync_devices(const Json& raw, const std::optional<std::string>& busy_serial = std::nullopt,
                    const std::string& busy_detail = "");
  // The last device listing, and a new one (the views follow it).
  Json listing() const;
  void set_listing(const Json& raw);
  // A phone this Runner drives from now on, with `detail` as its line; and one it drives no more.
  void set_busy(const std::string& serial, const std::string& detail);
  void set_idle(const std::string& serial);
  // True while this Runner drives any phone.
  bool collecting() const;
  // Of the phones in `checked`, those in `serials` are driven by another Runner and the others
  // are not; the views change only when that changes anything.
  void set_foreign(const std::set<std::string>& serials, const std::vector<std::string>& checked);
  // The phones another Runner drives, all of them at once; the views follow at the next listing.
  void replace_foreign(std::set<std::string> serials);
  // A probe of the phone begins: false (and no probe) when this Runner drives it right now.
  bool begin_probe(const std::string& serial);
  void end_probe(const std::string& serial);
  // True while a probe of the phone runs.
  bool probing(const std::string& serial) const;

 private:
  struct Busy {
    std::string detail;
    double started_at = 0;  // monotonic seconds
  };

  void notify();
  void refresh_devices();
  void add_event(const Event& event);

  const std::function<void()> on_change_;
  const std::shared_ptr<support::Clock> clock_;

  mutable std::mutex mutex_;
  State state_;                           // guarded by mutex_
  Json listing_ = Json::array();          // last device listing; guarded by mutex_
  std::map<std::string, Busy> busy_;      // phones this Runner drives; guarded by mutex_
  std::set<std::string> foreign_;         // phones another Runner drives; guarded by mutex_
  std::set<std::string> probing_;         // phones our heartbeat probes now; guarded by mutex_
  bool rejected_ = false;                 // the cloud rejected this run; guarded by mutex_
  std::string day_;                       // roll_day's thread only (after construction)
  std::shared_ptr<ActivityStore> store_;  // set before use, then only read
  std::string server_key_;                // the address the store files answers under; ditto
  std::string answered_at_;               // "%Y-%m-%d %H:%M" of the last answer; guarded by mutex_
};

}  // namespace qox

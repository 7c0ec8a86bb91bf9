#pragma once
// The Runner owns the collection loop and everything a user can observe about it. Both entries
// (the command line and the desktop client) drive this one class: they start it, stop it and
// read its status snapshot; the loop itself runs on its own thread, `qox-runner`.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/constants.hpp"
#include "agent/support/clock.hpp"
#include "agent/support/json.hpp"
#include "agent/support/stop_flag.hpp"

namespace qox {
namespace scraper {
struct AppTables;
}

class AppTablesSource;
class OrvexClient;
class Outbox;
class PhoneLease;
struct PendingRecord;

inline constexpr double ESTIMATED_RUN_SECONDS = 80.0;
inline constexpr double MAX_PROGRESS = 0.95;
inline constexpr std::size_t MAX_EVENTS = 300;
inline constexpr double HEARTBEAT_SECONDS = 30.0;
inline constexpr double DEFAULT_POLL_SECONDS = 10.0;
inline constexpr double MIN_POLL_SECONDS = 5.0;
inline constexpr double WAIT_SLICE_SECONDS = 0.5;
// After a stop, a request in flight gets this long to finish before it is given up; a record it
// was posting stays on disk and is sent at the next start.
inline constexpr double STOP_GRACE_SECONDS = 2.0;

// Detail line of a phone whose lease another Runner (in this process or another) holds.
inline constexpr const char* LEASED_ELSEWHERE_DETAIL = "另一个采集进程正在用这台手机";
// Failure text of a task that arrived while the node was stopping (it is reported, not run).
inline constexpr const char* STOPPING_TASK_ERROR = "节点正在停止，任务没有开始";

enum class ConnState { idle, connecting, online, error };
enum class EventLevel { info, ok, warn, err };
const char* to_string(ConnState state);
const char* to_string(EventLevel level);

// One entry of the activity feed: a sentence written for the user.
struct Event {
  std::string at;  // local time "%H:%M"
  EventLevel level = EventLevel::info;
  std::string message;
};

// One device as shown to the user.
struct DeviceView {
  std::string serial;
  std::string label;  // the model when known, else the serial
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

// The Runner's observable state, guarded by the Runner's lock.
struct State {
  ConnState connection = ConnState::idle;
  std::string headline = "未连接";
  std::string server_label;
  std::vector<DeviceView> devices;
  std::deque<Event> events;  // newest first, at most MAX_EVENTS
  long long completed_today = 0;
  std::string last_error;
};

// A change of several State fields made at once (one notification).
struct StateChange {
  std::optional<ConnState> connection;
  std::optional<std::string> headline;
  std::optional<std::string> last_error;
};

// The Runner's construction arguments, by name.
struct RunnerOptions {
  std::string server;                 // cloud base URL
  std::string token;                  // node token
  std::string adb_path;               // adb program for the device listing
  std::filesystem::path output_root;  // runs/<run_id> folders are made under it
  std::string ime = DEFAULT_IME;      // input-method id handed to scrapes
  std::string agent_version = AGENT_VERSION;
  bool insecure = false;            // TLS verification off
  std::function<void()> on_change;  // called after each change of the state; may be empty
  // Collect on every usable phone at once, one worker thread per phone; off: one task at a time.
  bool parallel = false;
  // The target app's tables: looked at before each task (a changed override takes effect from
  // that task on, with an event saying so); null: the built-in tables.
  std::shared_ptr<AppTablesSource> app_tables;
};

class Runner : public std::enable_shared_from_this<Runner> {
  struct Private {};

 public:
  // Runners live in a shared_ptr: the loop thread holds one too, so a Runner whose thread
  // outlives a timed-out stop can be dropped by its owner safely.
  static std::shared_ptr<Runner> create(RunnerOptions options,
                                        std::shared_ptr<support::Clock> clock = support::system_clock());
  Runner(Private, RunnerOptions options, std::shared_ptr<support::Clock> clock);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts the loop thread unless one is running. State and exit code carry over.
  void start();
  // Sets the stop flag and waits for the loop thread, at most `timeout` seconds; returns the
  // exit code either way. Called on the loop thread itself, it only sets the flag.
  int stop(double timeout = 10.0);
  // True while a started loop thread is alive.
  bool is_running() const;
  // Blocks until the loop thread has ended (checking every half second); the exit code.
  int wait();
  // 0; 2 after the cloud rejected the node; 1 after the loop ended on an unexpected error.
  // Never reset.
  int exit_code() const { return exit_code_.load(); }
  // A copy of the State as a plain record (connection, headline, server, completed_today,
  // last_error, devices, events). Any thread; no I/O.
  Json snapshot() const;

  const RunnerOptions& options() const { return options_; }

  // ---- Loop internals: called on the loop thread; public so tests and benchmarks can drive
  // the state without a cloud.
  void _emit(EventLevel level, const std::string& message);
  void _set(const StateChange& change);
  void _notify();
  void _roll_day();
  // Rebuilds the views from `raw` with `busy_serial` (or no phone) busy with `busy_detail`.
  void _sync_devices(const Json& raw, const std::optional<std::string>& busy_serial = std::nullopt,
                     const std::string& busy_detail = "");
  static std::string _headline_for(const Json& devices);
  static std::string _host_of(const std::string& server);
  // " ¥309" for lowest_price 30900; "" when the price is missing or not an integer.
  static std::string _price_suffix(const Json& snapshot);
  // Best-effort thumbnail upload for an accepted result; errors are logged at debug level.
  void _push_image(OrvexClient& client, const std::string& run_id);

 private:
  enum class Step { go_on, leave };
  struct Loop;     // values that belong to one loop run (the loop thread's)
  struct Session;  // one thread's cloud client
  struct Busy {
    std::string detail;
    double started_at = 0;  // monotonic seconds
  };

  void _run();
  void _run_serial(Loop& loop, Session& session);
  void _run_parallel(Loop& loop, Session& session);
  void _worker(std::string serial);
  std::unique_ptr<Session> _open_session();
  Step _heartbeat_step(Loop& loop, Session& session, double now);
  Step _task_half(Loop& loop, Session& session);
  // Pulls one task for the leased phone, runs it and posts its outcome; waits the poll interval
  // when there is none. `task_failed`, when given, says whether a task ran and failed.
  Step _serve_phone(Session& session, const std::string& serial, bool* task_failed = nullptr);
  Step _resend_pending(Session& session);
  // The tables for the next task, after a look at the override file (its change is announced once).
  std::shared_ptr<const scraper::AppTables> _app_tables();
  Step _post_outcome(Session& session, const std::string& run_id, const std::string& title,
                     const std::string& serial, const std::optional<Json>& snapshot, const std::string& error,
                     int duration, const std::optional<std::string>& marker);
  // Posts one stored record; go_on when it was accepted, refused for good or kept for later (the
  // event says which), leave after a rejection.
  enum class Posted { accepted, refused, kept, cancelled, rejected };
  Posted _post_record(Session& session, const PendingRecord& record, std::string& error_text);
  void _accepted(Session& session, const PendingRecord& record, const std::string& title);
  void _reject(int status, const std::string& message);
  void _cloud_trouble(EventLevel level, const std::string& message);
  void _cloud_fine();
  void _wait(double seconds);
  // Sets the stop flag, remembering when it was first set.
  void _halt();
  // Whether requests in flight should be given up: stopped, and the grace is over.
  bool _cancel_requests() const;
  std::string _today();
  // A lease for the first phone of `serials` nobody else drives, in that order; the others
  // found taken are shown as such. Nothing when every one is taken.
  std::optional<std::string> _claim_phone(const std::vector<std::string>& serials);
  void _set_busy(const std::string& serial, const std::string& detail);
  void _set_idle(const std::string& serial);
  void _set_foreign(const std::set<std::string>& serials, const std::vector<std::string>& checked);
  void _refresh_devices();
  void _set_listing(const Json& raw);
  Json _listing() const;
  // The phone's lease for the length of a probe, or null when someone drives it right now.
  // `elsewhere` tells whether another driver holds it.
  std::shared_ptr<void> _claim_for_probe(const std::string& serial, bool& elsewhere);

  const RunnerOptions options_;
  const std::shared_ptr<support::Clock> clock_;

  mutable std::mutex state_mutex_;
  State state_;                          // guarded by state_mutex_
  Json listing_ = Json::array();         // last device listing; guarded by state_mutex_
  std::map<std::string, Busy> busy_;     // phones this Runner drives; guarded by state_mutex_
  std::set<std::string> foreign_;        // phones another Runner drives; guarded by state_mutex_
  std::set<std::string> probing_;        // phones our heartbeat probes now; guarded by state_mutex_
  bool rejected_ = false;                // the cloud rejected this run; guarded by state_mutex_

  support::StopFlag stop_flag_;
  std::atomic<double> stop_at_{-1};  // steady seconds of the first stop request; -1 when running
  std::atomic<int> exit_code_{0};
  std::string day_;  // loop thread only (after construction)

  // Loop-thread liveness, for stop/wait/is_running.
  mutable std::mutex thread_mutex_;
  std::condition_variable thread_cv_;
  bool thread_started_ = false;
  bool thread_alive_ = false;
  std::thread::id thread_id_;

  // Records the cloud has not yet accepted; made on the loop thread at the first start and kept
  // for the Runner's life, so a later start resends what an earlier run could not post.
  std::unique_ptr<Outbox> outbox_;
  // Task titles of records posted by this process, for the events of their resend.
  std::mutex titles_mutex_;
  std::map<std::string, std::string> titles_;  // guarded by titles_mutex_
  // Leases of the phones this Runner drives right now, by serial.
  std::mutex leases_mutex_;
  std::map<std::string, std::unique_ptr<PhoneLease>> leases_;  // guarded by leases_mutex_
  std::atomic<double> poll_interval_{DEFAULT_POLL_SECONDS};
  std::atomic<bool> cloud_trouble_{false};  // an outage is under way (logged once)
  // Parallel mode: the phones that should have a worker now, and the workers' threads.
  std::mutex workers_mutex_;
  std::set<std::string> worker_phones_;  // guarded by workers_mutex_
  std::map<std::string, std::thread> workers_;  // guarded by workers_mutex_
  std::set<std::string> finished_workers_;     // guarded by workers_mutex_
};

}  // namespace qox

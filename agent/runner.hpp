#pragma once
// The Runner owns the collection loop and everything a user can observe about it. Both entries
// (the command line and the desktop client) drive this one class: they start it, stop it and
// read its status snapshot; the loop itself runs on its own thread, `qox-runner`.
//
// Its parts, one file each: the loop and its heartbeat (runner.cpp), posting outcomes and
// resending what the cloud could not take (runner_posting.cpp), the parallel mode's workers
// (runner_workers.cpp); what a user sees is its StatusModel (status_model.hpp).
#include <atomic>
#include <condition_variable>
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

#include "agent/adb/adb.hpp"
#include "agent/constants.hpp"
#include "agent/status_model.hpp"
#include "agent/support/clock.hpp"
#include "agent/support/json.hpp"
#include "agent/support/sleep.hpp"
#include "agent/support/stop_flag.hpp"

namespace qox {
namespace scraper {
struct AppTables;
}

class ActivityStore;
class AppTablesSource;
class OrvexClient;
class Outbox;
class PhoneLease;
struct PendingRecord;

inline constexpr double HEARTBEAT_SECONDS = 30.0;
inline constexpr double DEFAULT_POLL_SECONDS = 10.0;
inline constexpr double MIN_POLL_SECONDS = 5.0;
inline constexpr double WAIT_SLICE_SECONDS = 0.5;
// After a stop, a request in flight gets this long to finish before it is given up; a record it
// was posting stays on disk and is sent at the next start.
inline constexpr double STOP_GRACE_SECONDS = 2.0;

// Failure text of a task that arrived while the node was stopping (it is reported, not run).
inline constexpr const char* STOPPING_TASK_ERROR = "节点正在停止，任务没有开始";

// The Runner's construction arguments, by name.
struct RunnerOptions {
  std::string server;                 // cloud base URL
  std::string token;                  // node token
  std::string adb_path;               // adb program for the device listing
  std::shared_ptr<adb::Adb> adb;      // every adb command goes through it; null: adb_path run as a child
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
  // Every pause of the scrapes (the loop's own waits go through the clock); null: the real sleeper.
  std::shared_ptr<support::Sleeper> sleeper;
  // Where the day's count and the feed are kept beyond this Runner (the desktop client shares one
  // between its Runners); null: they live and die with the Runner.
  std::shared_ptr<ActivityStore> activity;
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
  // A copy of the State as a plain record (see StatusModel::snapshot). Any thread; no I/O.
  Json snapshot() const { return status_.snapshot(); }

  const RunnerOptions& options() const { return options_; }

  // ---- Extra methods for tests and benchmarks, which drive the status as the loop thread
  // would, without a cloud. Product code never calls them.
  void TEST_emit(EventLevel level, const std::string& message);
  // Rebuilds the views from `raw` with `busy_serial` (or no phone) busy with `busy_detail`.
  void TEST_sync_devices(const Json& raw, const std::optional<std::string>& busy_serial = std::nullopt,
                         const std::string& busy_detail = "");

 private:
  enum class Step { go_on, leave };
  // What became of one stored record's post (see post_record).
  enum class Posted { accepted, refused, kept, cancelled, rejected };
  // Values that belong to one loop run and to the loop thread alone.
  struct Loop {
    Json devices = Json::array();
    std::optional<double> last_attempt;
    std::optional<std::string> heartbeat_error;
    bool first_beat = true;
  };
  // One thread's way to the cloud. Requests are given up when the node stops, except while
  // `cancellable` is off (a record that exists only in memory is not abandoned half-sent).
  struct Session {
    std::unique_ptr<OrvexClient> client;
    std::atomic<bool> cancellable{true};
  };

  // ---- The loop and its heartbeat (runner.cpp).
  void run();
  void run_serial(Loop& loop, Session& session);
  std::unique_ptr<Session> open_session();
  Step heartbeat_step(Loop& loop, Session& session, double now);
  Step task_half(Loop& loop, Session& session);
  // Pulls one task for the leased phone, runs it and posts its outcome; waits the poll interval
  // when there is none. `task_failed`, when given, says whether a task ran and failed.
  Step serve_phone(Session& session, const std::string& serial, bool* task_failed = nullptr);
  // The tables for the next task, after a look at the override file (its change is announced once).
  std::shared_ptr<const scraper::AppTables> tables_for_next_task();
  void reject(int status, const std::string& message);
  // A failed exchange with the cloud: an event each time ("{what}{words}", with the technical
  // text as its detail), a log line ("{what}{technical}") only when an outage starts.
  void cloud_trouble(EventLevel level, const std::string& what, const std::string& words,
                     const std::string& technical);
  // The cloud answered: the status notes the answer, and an outage under way is logged as ended.
  void cloud_fine();
  // Waits `seconds` on the loop's clock, or until the stop flag is set.
  void wait_unless_stopped(double seconds);
  // Sets the stop flag, remembering when it was first set.
  void halt();
  // Whether requests in flight should be given up: stopped, and the grace is over.
  bool cancel_requests() const;
  // A lease for the first phone of `serials` nobody else drives, in that order; the others
  // found taken are shown as such. Nothing when every one is taken.
  std::optional<std::string> claim_phone(const std::vector<std::string>& serials);
  // The phone's lease for the length of a probe, or null when someone drives it right now.
  // `elsewhere` tells whether another driver holds it.
  std::shared_ptr<void> claim_for_probe(const std::string& serial, bool& elsewhere);

  // ---- Posting outcomes and resends (runner_posting.cpp).
  Step post_outcome(Session& session, const std::string& run_id, const std::string& title,
                    const std::string& serial, const std::optional<Json>& snapshot, const std::string& error,
                    int duration, const std::optional<std::string>& marker);
  // Posts one stored record; says whether it was accepted, refused for good, kept for later,
  // given up at a stop or answered by a rejection (the event says which where one is due).
  // `error_text` gets the failure's text, `error_words` (when given) the same in staff's words.
  Posted post_record(Session& session, const PendingRecord& record, std::string& error_text,
                     std::string* error_words = nullptr);
  // A record the cloud took: forgotten, counted and announced (a result's thumbnail follows).
  void accepted(Session& session, const PendingRecord& record, const std::string& title);
  // Sends the stored records again, oldest first, until the cloud stops taking them.
  Step resend_pending(Session& session);
  // Best-effort thumbnail upload for an accepted result; errors are logged at debug level.
  void push_image(OrvexClient& client, const std::string& run_id);

  // ---- The parallel mode's workers, one per phone (runner_workers.cpp).
  void run_parallel(Loop& loop, Session& session);
  void run_worker(std::string serial);

  const RunnerOptions options_;
  const std::shared_ptr<support::Clock> clock_;
  // The phones' adb: scrapes run their commands to the end; the listing and the probes of the
  // heartbeat (listing_adb_) give up at once on a stop.
  const std::shared_ptr<adb::Adb> adb_;
  const std::shared_ptr<adb::Adb> listing_adb_;
  StatusModel status_;

  support::StopFlag stop_flag_;
  std::atomic<double> stop_at_{-1};  // steady seconds of the first stop request; -1 when running
  std::atomic<int> exit_code_{0};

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
  std::set<std::string> worker_phones_;         // guarded by workers_mutex_
  std::map<std::string, std::thread> workers_;  // guarded by workers_mutex_
  std::set<std::string> finished_workers_;      // guarded by workers_mutex_
};

}  // namespace qox

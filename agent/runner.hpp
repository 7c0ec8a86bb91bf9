#pragma once
// The Runner owns the collection loop and everything a user can observe about it. Both entries
// (the command line and the desktop client) drive this one class: they start it, stop it and
// read its status snapshot; the loop itself runs on its own thread, `qox-runner`.
//
// Its parts are classes by job, each with its header: what they share (runner_context.hpp: the
// options, the clock, the status, the stop flag, each thread's way to the cloud), the loop with its
// heartbeat and task turns (runner_loop.hpp), the phones' leases and the parallel mode's workers
// (runner_workers.hpp), and the posting of outcomes with the resending of what the cloud could not
// take (runner_posting.hpp). What a user sees is its StatusModel (status_model.hpp).
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/adb/adb.hpp"
#include "agent/constants.hpp"
#include "agent/status_model.hpp"
#include "agent/support/clock.hpp"
#include "agent/support/json.hpp"
#include "agent/support/sleep.hpp"

namespace qox {

class ActivityStore;
class AppTablesSource;
class Poster;
class Runner;
class RunnerContext;
class RunnerLoop;
class WorkerPool;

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

namespace testing {
// For tests and benchmarks, which drive the status as the loop thread would, without a cloud.
// Product code never calls them.
void emit(Runner& runner, EventLevel level, const std::string& message);
// Rebuilds the views from `raw` with `busy_serial` (or no phone) busy with `busy_detail`.
void sync_devices(Runner& runner, const Json& raw,
                  const std::optional<std::string>& busy_serial = std::nullopt,
                  const std::string& busy_detail = "");
}  // namespace testing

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
  int exit_code() const;
  // A copy of the State as a plain record (see StatusModel::snapshot). Any thread; no I/O.
  Json snapshot() const;

 private:
  friend void testing::emit(Runner&, EventLevel, const std::string&);
  friend void testing::sync_devices(Runner&, const Json&, const std::optional<std::string>&,
                                    const std::string&);

  // Declared before the parts, which refer to it: destroyed last.
  const std::unique_ptr<RunnerContext> context_;
  // Records the cloud has not yet accepted; their outbox is made on the loop thread at the first
  // start and kept for the Runner's life, so a later start resends what an earlier run could not post.
  const std::unique_ptr<Poster> poster_;
  const std::unique_ptr<WorkerPool> workers_;
  const std::unique_ptr<RunnerLoop> loop_;

  // Loop-thread liveness, for stop/wait/is_running.
  mutable std::mutex thread_mutex_;
  std::condition_variable thread_cv_;
  bool thread_started_ = false;  // guarded by thread_mutex_
  bool thread_alive_ = false;    // guarded by thread_mutex_
  std::thread::id thread_id_;    // guarded by thread_mutex_
};

}  // namespace qox

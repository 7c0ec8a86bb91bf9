#pragma once
// What the Runner's parts share (runner.hpp): its options and clock, the phones' adb, the status a
// user sees, the stop flag and the exit code, the poll interval the cloud asked for, and each
// thread's way to the cloud. The loop thread and the workers use it at once: every member is
// either constant, atomic, or safe from several threads on its own (StatusModel, StopFlag).
#include <atomic>
#include <memory>
#include <string>

#include "agent/adb/adb.hpp"
#include "agent/runner.hpp"
#include "agent/status_model.hpp"
#include "agent/support/clock.hpp"
#include "agent/support/stop_flag.hpp"

namespace qox {

class OrvexClient;

// What a step of the loop says of the loop: go on, or leave it (the cloud rejected the node).
enum class Step { go_on, leave };

// How a task turn on one phone ended: the step, and whether a task ran and failed.
struct TurnEnd {
  Step step = Step::go_on;
  bool task_failed = false;
};

// One thread's way to the cloud. Requests are given up when the node stops, except while
// `cancellable` is off (a record that exists only in memory is not abandoned half-sent).
struct Session {
  Session();
  ~Session();
  std::unique_ptr<OrvexClient> client;
  std::atomic<bool> cancellable{true};
};

class RunnerContext {
 public:
  RunnerContext(RunnerOptions options, std::shared_ptr<support::Clock> clock);
  RunnerContext(const RunnerContext&) = delete;
  RunnerContext& operator=(const RunnerContext&) = delete;

  const RunnerOptions& options() const { return options_; }
  support::Clock& clock() const { return *clock_; }
  // The phones' adb for scrapes, which run their commands to the end.
  const std::shared_ptr<adb::Adb>& adb() const { return adb_; }
  // The same adb for the listing and the probes, which give up at once on a stop.
  adb::Adb& listing_adb() const { return *listing_adb_; }
  StatusModel& status() { return status_; }

  // A new way to the cloud for the calling thread, on the loop's clock, given up on a stop.
  std::unique_ptr<Session> open_session();

  // ---- Stopping.
  // Clears the stop flag and the stop's time for a new start.
  void clear_stop();
  // Sets the stop flag, remembering when it was first set.
  void halt();
  bool stopping() const { return stop_flag_.is_set(); }
  // Whether requests in flight should be given up: stopped, and the grace is over.
  bool cancel_requests() const;
  // Waits `seconds` on the loop's clock, or until the stop flag is set.
  void wait_unless_stopped(double seconds);

  // ---- The exit code (see Runner::exit_code).
  int exit_code() const { return exit_code_.load(); }
  // The loop ended on an unexpected error: 1, unless a rejection set 2 already.
  void failed();

  // ---- The cloud's answers.
  // The cloud rejected the node (401, 403 or 426): the exit code 2, the headline, an event.
  void reject(int status, const std::string& message);
  // A failed exchange with the cloud: an event each time ("{what}{words}", with the technical
  // text as its detail), a log line ("{what}{technical}") only when an outage starts.
  void cloud_trouble(EventLevel level, const std::string& what, const std::string& words,
                     const std::string& technical);
  // The cloud answered: the status notes the answer, and an outage under way is logged as ended.
  void cloud_fine();
  // An outage is under way (its start was logged).
  bool in_cloud_trouble() const { return cloud_trouble_.load(); }

  // The seconds between task pulls on a phone, as the last heartbeat's answer set them.
  double poll_interval() const { return poll_interval_.load(); }
  void set_poll_interval(double seconds) { poll_interval_.store(seconds); }

 private:
  const RunnerOptions options_;
  const std::shared_ptr<support::Clock> clock_;
  const std::shared_ptr<adb::Adb> adb_;
  const std::shared_ptr<adb::Adb> listing_adb_;
  StatusModel status_;

  support::StopFlag stop_flag_;
  std::atomic<double> stop_at_{-1};  // steady seconds of the first stop request; -1 when running
  std::atomic<int> exit_code_{0};
  std::atomic<double> poll_interval_{DEFAULT_POLL_SECONDS};
  std::atomic<bool> cloud_trouble_{false};  // an outage is under way (logged once)
};

}  // namespace qox

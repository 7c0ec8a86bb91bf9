#pragma once
// The collection loop, run on the Runner's loop thread: every turn starts the same way (the day
// rolled, the phones listed and the heartbeat sent every HEARTBEAT_SECONDS, the kept records handed
// over); then, one task at a time, a task turn on the best free phone, or, in parallel mode, one
// worker per phone (runner_workers.hpp) that runs the task turns while the loop only beats.
#include <memory>
#include <optional>
#include <string>

#include "agent/runner_context.hpp"
#include "agent/support/json.hpp"

namespace qox {
namespace scraper {
struct AppTables;
}

class Poster;
class WorkerPool;

class RunnerLoop {
 public:
  RunnerLoop(RunnerContext& context, Poster& poster, WorkerPool& workers);
  RunnerLoop(const RunnerLoop&) = delete;
  RunnerLoop& operator=(const RunnerLoop&) = delete;

  // The loop thread's whole life, from "正在连接…" to the last state: runs until a stop or a
  // rejection, or an unexpected error (exit code 1); every worker has ended when it returns.
  // `owner` (the Runner) is held by every worker thread it starts.
  void run(const std::shared_ptr<void>& owner);

  // One task turn on a phone this Runner holds the lease of: pulls a task, runs it and posts its
  // outcome; waits the poll interval when there is none. The lease is given back however it
  // ends. The loop thread's or a worker's.
  TurnEnd serve_phone(Session& session, const std::string& serial);

 private:
  // Values that belong to one run of the loop and to the loop thread alone.
  struct State {
    Json devices = Json::array();
    std::optional<double> last_attempt;
    std::optional<std::string> heartbeat_error;
    bool first_beat = true;
  };
  // How the start of a turn went.
  enum class TurnStart { beat, no_beat, leave };

  void run_serial(State& state, Session& session);
  void run_parallel(State& state, Session& session, const std::shared_ptr<void>& owner);
  // The start of every turn, in either mode: the day rolled, and the heartbeat when one is due.
  TurnStart start_turn(State& state, Session& session);
  Step heartbeat_step(State& state, Session& session, double now);
  // One task at a time: the best free phone serves a task, or the loop waits the poll interval.
  Step task_half(State& state, Session& session);
  // The tables for the next task, after a look at the override file (its change is announced once).
  std::shared_ptr<const scraper::AppTables> tables_for_next_task();

  RunnerContext& context_;
  Poster& poster_;
  WorkerPool& workers_;
};

}  // namespace qox

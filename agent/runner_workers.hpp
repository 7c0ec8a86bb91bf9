#pragma once
// The phones this Runner drives: their leases (phone_lease.hpp), taken for a task or a probe and
// given back between tasks, and in parallel mode one worker thread per phone that should collect,
// pulling and running tasks for that phone alone while the loop thread keeps the heartbeat going.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/runner_context.hpp"

namespace qox {

class PhoneLease;

class WorkerPool {
 public:
  // One task turn on a leased phone (RunnerLoop::serve_phone), which gives the lease back
  // (release) however it ends.
  using TaskTurn = std::function<TurnEnd(Session& session, const std::string& serial)>;

  WorkerPool(RunnerContext& context, TaskTurn turn);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // ---- Leases.
  // A lease for the first phone of `serials` nobody else drives, in that order; the others found
  // taken are shown as such. Nothing when every one is taken.
  std::optional<std::string> claim_phone(const std::vector<std::string>& serials);
  // Gives the phone's lease back (nothing when this Runner does not hold it).
  void release(const std::string& serial);
  // A probe's hold on a phone: the lease for the probe's length, or null when someone drives the
  // phone right now; `elsewhere` tells whether that is another driver (not this Runner).
  struct ProbeHold {
    std::shared_ptr<void> lease;
    bool elsewhere = false;
  };
  ProbeHold claim_for_probe(const std::string& serial);

  // ---- Workers (parallel mode).
  // One worker per phone of `phones`: a worker whose phone left the set ends after its task in
  // hand, a phone without one gets a new one, and the threads of workers that ended are joined.
  // Each new thread holds `owner` (the Runner) for as long as it runs.
  void staff(const std::set<std::string>& phones, const std::shared_ptr<void>& owner);
  // Waits for every worker to end (they end on a stop, after their task in hand).
  void join_all();

 private:
  void run_worker(const std::string& serial);

  RunnerContext& context_;
  const TaskTurn turn_;
  // Leases of the phones this Runner drives right now, by serial.
  std::mutex leases_mutex_;
  std::map<std::string, std::unique_ptr<PhoneLease>> leases_;  // guarded by leases_mutex_
  // The phones that should have a worker now, and the workers' threads.
  std::mutex workers_mutex_;
  std::set<std::string> worker_phones_;         // guarded by workers_mutex_
  std::map<std::string, std::thread> workers_;  // guarded by workers_mutex_
  std::set<std::string> finished_workers_;      // guarded by workers_mutex_
};

// The phones that should collect in parallel mode: the best non-empty group of ranked_devices
// (ready phones, else phones with the target app, else the others), so a phone that cannot
// collect never takes tasks while a ready one is there.
std::set<std::string> collecting_phones(const Json& devices);

}  // namespace qox

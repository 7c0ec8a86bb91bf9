// The phones' leases, and parallel mode: every phone that can collect gets a worker thread of its
// own, which pulls and runs tasks for that phone alone while the loop thread keeps the heartbeat going.
#include "agent/runner_workers.hpp"

#include <algorithm>

#include "agent/client.hpp"
#include "agent/device_listing.hpp"
#include "agent/device_probe.hpp"
#include "agent/phone_lease.hpp"
#include "agent/support/json_members.hpp"
#include "agent/support/log.hpp"
#include "agent/support/thread_name.hpp"
#include "agent/support/type_name.hpp"

namespace qox {

namespace {

std::shared_ptr<spdlog::logger> logger() { return support::get_logger("qox.runner"); }

// The phone is listed online right now (one `adb devices -l`, no probe).
bool phone_online(adb::Adb& adb, const std::string& serial) {
  for (const auto& record : list_devices(adb, false))
    if (support::text_member(record, "serial") == serial) return usable_phone(record);
  return false;
}

}  // namespace

std::set<std::string> collecting_phones(const Json& devices) {
  const std::vector<std::string> ranked = ranked_devices(devices);
  std::set<std::string> out;
  if (ranked.empty()) return out;
  auto group = [&devices](const std::string& serial) {
    for (const auto& record : devices) {
      if (support::text_member(record, "serial") != serial) continue;
      if (readiness_problems(record).empty()) return 0;
      return support::bool_member(record, "has_target_app") == true ? 1 : 2;
    }
    return 2;
  };
  const int best = group(ranked.front());
  for (const auto& serial : ranked)
    if (group(serial) == best) out.insert(serial);
  return out;
}

WorkerPool::WorkerPool(RunnerContext& context, TaskTurn turn) : context_(context), turn_(std::move(turn)) {}

WorkerPool::~WorkerPool() = default;

std::optional<std::string> WorkerPool::claim_phone(const std::vector<std::string>& serials) {
  StatusModel& status = context_.status();
  std::set<std::string> taken;
  std::vector<std::string> checked;
  std::optional<std::string> chosen;
  for (const auto& serial : serials) {
    checked.push_back(serial);
    try {
      auto lease = PhoneLease::try_acquire(context_.options().output_root, serial);
      if (!lease) {
        if (!status.probing(serial)) taken.insert(serial);  // our own heartbeat's probe holds it briefly
        continue;
      }
      std::lock_guard lock(leases_mutex_);
      leases_[serial] = std::make_unique<PhoneLease>(std::move(*lease));
    } catch (const std::exception& e) {
      // No lease can be taken here (a read-only data folder): the node still collects, driving
      // the phone unguarded rather than not at all.
      logger()->warn("手机 {} 的占用锁无法使用，不加锁继续：{}", serial, e.what());
    }
    chosen = serial;
    break;
  }
  status.set_foreign(taken, checked);
  return chosen;
}

void WorkerPool::release(const std::string& serial) {
  std::lock_guard lock(leases_mutex_);
  leases_.erase(serial);
}

WorkerPool::ProbeHold WorkerPool::claim_for_probe(const std::string& serial) {
  // A phone driven right now (by another Runner, or by one of our own workers) is not probed:
  // its adb commands would land in the middle of a task. The probe itself holds the lease.
  StatusModel& status = context_.status();
  if (!status.begin_probe(serial)) return {};
  auto done_probing = [&status, serial] { status.end_probe(serial); };
  try {
    auto lease = PhoneLease::try_acquire(context_.options().output_root, serial);
    if (!lease) {
      done_probing();
      return {nullptr, true};
    }
    auto held = std::make_shared<PhoneLease>(std::move(*lease));
    return {std::shared_ptr<void>(held.get(),
                                  [held, done_probing](void*) mutable {
                                    held->release();
                                    done_probing();
                                  }),
            false};
  } catch (const std::exception&) {
    // No lease can be had here at all: the probe runs unguarded, as a task would (claim_phone).
    return {std::shared_ptr<void>(new int(0),
                                  [done_probing](void* p) {
                                    delete static_cast<int*>(p);
                                    done_probing();
                                  }),
            false};
  }
}

void WorkerPool::staff(const std::set<std::string>& phones, const std::shared_ptr<void>& owner) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(workers_mutex_);
    worker_phones_ = phones;
    for (const auto& serial : finished_workers_) {
      auto it = workers_.find(serial);
      if (it == workers_.end()) continue;
      done.push_back(std::move(it->second));
      workers_.erase(it);
    }
    finished_workers_.clear();
    for (const auto& serial : phones) {
      if (workers_.count(serial)) continue;
      workers_[serial] = std::thread([this, owner, serial] { run_worker(serial); });
    }
  }
  for (auto& thread : done) thread.join();
}

void WorkerPool::join_all() {
  std::map<std::string, std::thread> workers;
  {
    std::lock_guard lock(workers_mutex_);
    workers.swap(workers_);
    worker_phones_.clear();
    finished_workers_.clear();
  }
  for (auto& [serial, thread] : workers)
    if (thread.joinable()) thread.join();
}

void WorkerPool::run_worker(const std::string& serial) {
  support::set_current_thread_name("qox-phone");
  try {
    auto session = context_.open_session();
    while (!context_.stopping()) {
      {
        std::lock_guard lock(workers_mutex_);
        if (!worker_phones_.count(serial)) break;
      }
      if (!claim_phone({serial})) {
        context_.wait_unless_stopped(context_.poll_interval());
        continue;
      }
      const TurnEnd turn = turn_(*session, serial);
      if (turn.step == Step::leave) {
        context_.halt();
        break;
      }
      // A phone pulled off the cable fails its task; it must not fail the next ones too before
      // the heartbeat notices. Its worker ends, and a new one starts if it comes back.
      if (turn.task_failed && !phone_online(context_.listing_adb(), serial)) {
        logger()->warn("手机 {} 已断开，先不再给它派任务", serial);
        break;
      }
    }
    session->client->close();
  } catch (const std::exception& e) {
    logger()->error("手机 {} 的采集线程因意外错误结束：{}: {}", serial, support::type_name(e), e.what());
    context_.failed();
    context_.halt();
  }
  release(serial);
  release_thread_network_state();
  std::lock_guard lock(workers_mutex_);
  finished_workers_.insert(serial);
}

}  // namespace qox

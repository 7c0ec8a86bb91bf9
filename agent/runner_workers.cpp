// Parallel mode: every phone that can collect gets a worker thread of its own, which pulls and runs
// tasks for that phone alone while the loop thread keeps the heartbeat going.
#include <algorithm>

#include "agent/client.hpp"
#include "agent/device_listing.hpp"
#include "agent/device_probe.hpp"
#include "agent/phone_lease.hpp"
#include "agent/platform_support.hpp"
#include "agent/runner.hpp"
#include "agent/support/json_members.hpp"
#include "agent/support/log.hpp"
#include "agent/support/thread_name.hpp"
#include "agent/support/type_name.hpp"

namespace qox {

namespace {

std::shared_ptr<spdlog::logger> logger() { return support::get_logger("qox.runner"); }

// The phones that should collect in parallel mode: the best non-empty group of ranked_devices
// (ready phones, else phones with the target app, else the others), so a phone that cannot
// collect never takes tasks while a ready one is there.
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

// The phone is listed online right now (one `adb devices -l`, no probe).
bool phone_online(adb::Adb& adb, const std::string& serial) {
  for (const auto& record : list_devices(adb, false))
    if (support::text_member(record, "serial") == serial) return usable_phone(record);
  return false;
}

}  // namespace

void Runner::run_parallel(Loop& loop, Session& session) {
  while (!stop_flag_.is_set()) {
    status_.roll_day();
    const double now = clock_->monotonic();
    if (!loop.last_attempt || now - *loop.last_attempt >= HEARTBEAT_SECONDS) {
      if (heartbeat_step(loop, session, now) == Step::leave) break;
      // One worker per phone that should collect; a worker whose phone left the set ends after
      // its task in hand, and a phone that comes back gets a new one.
      const std::set<std::string> phones = collecting_phones(loop.devices);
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
          auto self = shared_from_this();
          workers_[serial] = std::thread([self, serial] { self->run_worker(serial); });
        }
      }
      for (auto& thread : done) thread.join();
    }
    const double elapsed = clock_->monotonic() - loop.last_attempt.value_or(now);
    wait_unless_stopped(std::clamp(HEARTBEAT_SECONDS - elapsed, 1.0, HEARTBEAT_SECONDS));
  }
  // Left by a rejection or a stop: every worker finishes its task in hand and ends.
  halt();
}

void Runner::run_worker(std::string serial) {
  support::set_current_thread_name("qox-phone");
  try {
    auto session = open_session();
    while (!stop_flag_.is_set()) {
      {
        std::lock_guard lock(workers_mutex_);
        if (!worker_phones_.count(serial)) break;
      }
      if (!claim_phone({serial})) {
        wait_unless_stopped(poll_interval_.load());
        continue;
      }
      bool task_failed = false;
      if (serve_phone(*session, serial, &task_failed) == Step::leave) {
        halt();
        break;
      }
      // A phone pulled off the cable fails its task; it must not fail the next ones too before
      // the heartbeat notices. Its worker ends, and a new one starts if it comes back.
      if (task_failed && !phone_online(*listing_adb_, serial)) {
        logger()->warn("手机 {} 已断开，先不再给它派任务", serial);
        break;
      }
    }
    session->client->close();
  } catch (const std::exception& e) {
    logger()->error("手机 {} 的采集线程因意外错误结束：{}: {}", serial, support::type_name(e), e.what());
    if (exit_code_.load() == 0) exit_code_.store(1);
    halt();
  }
  {
    std::lock_guard lock(leases_mutex_);
    leases_.erase(serial);
  }
  release_thread_network_state();
  std::lock_guard lock(workers_mutex_);
  finished_workers_.insert(serial);
}

}  // namespace qox

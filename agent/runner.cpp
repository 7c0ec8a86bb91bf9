#include "agent/runner.hpp"

#include <algorithm>
#include <chrono>

#include "agent/app_tables_source.hpp"
#include "agent/client.hpp"
#include "agent/cloud_task.hpp"
#include "agent/device_listing.hpp"
#include "agent/heartbeat_answer.hpp"
#include "agent/outbox.hpp"
#include "agent/phone_lease.hpp"
#include "agent/platform_support.hpp"
#include "agent/scraper/app_tables.hpp"
#include "agent/staff_words.hpp"
#include "agent/support/log.hpp"
#include "agent/support/text.hpp"
#include "agent/support/thread_name.hpp"
#include "agent/support/type_name.hpp"
#include "agent/task_run.hpp"

namespace qox {

namespace {

std::shared_ptr<spdlog::logger> logger() { return support::get_logger("qox.runner"); }

// What a failed heartbeat says about the server address: no answer at all, an address that
// answers "not found" (a wrong path or host), or a server that answers with an error.
std::string server_problem(const ServerError& e) {
  if (!e.status()) return "server_unreachable";
  const int status = *e.status();
  if (status == 404 || status == 405 || status == 410) return "server_wrong";
  return "server_failing";
}

// Real time, for the grace a stopping node gives a request in flight (not the loop's clock seam:
// it measures how long the network keeps us, which no test clock can stand in for).
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<Runner> Runner::create(RunnerOptions options, std::shared_ptr<support::Clock> clock) {
  return std::make_shared<Runner>(Private{}, std::move(options), std::move(clock));
}

Runner::Runner(Private, RunnerOptions options, std::shared_ptr<support::Clock> clock)
    : options_(std::move(options)),
      clock_(clock ? std::move(clock) : support::system_clock()),
      adb_(options_.adb ? options_.adb : adb::process_adb(options_.adb_path)),
      listing_adb_(adb::with_cancel(adb_, [this] { return stop_flag_.is_set(); })),
      status_(server_label(options_.server), options_.on_change, clock_) {
  if (options_.activity) status_.keep_activity_in(options_.activity, options_.server);
}

Runner::~Runner() = default;

void Runner::start() {
  std::lock_guard lock(thread_mutex_);
  if (thread_alive_) return;
  stop_flag_.clear();
  stop_at_.store(-1);
  status_.clear_rejection();
  auto self = shared_from_this();
  std::thread thread([self] {
    support::set_current_thread_name("qox-runner");
    self->run();
    release_thread_network_state();
    {
      std::lock_guard done(self->thread_mutex_);
      self->thread_alive_ = false;
    }
    self->thread_cv_.notify_all();
  });
  thread_started_ = true;
  thread_alive_ = true;
  thread_id_ = thread.get_id();
  // Detached: the loop must never keep the process alive, and `self` keeps this Runner valid
  // for as long as the thread runs.
  thread.detach();
}

void Runner::halt() {
  double expected = -1;
  stop_at_.compare_exchange_strong(expected, steady_seconds());
  stop_flag_.set();
}

bool Runner::cancel_requests() const {
  if (!stop_flag_.is_set()) return false;
  const double at = stop_at_.load();
  return at < 0 || steady_seconds() - at >= STOP_GRACE_SECONDS;
}

int Runner::stop(double timeout) {
  halt();
  std::unique_lock lock(thread_mutex_);
  if (!thread_started_ || std::this_thread::get_id() == thread_id_) return exit_code_.load();
  const double limit = std::clamp(timeout, 0.0, 1e9);
  thread_cv_.wait_for(lock, std::chrono::duration<double>(limit), [this] { return !thread_alive_; });
  return exit_code_.load();
}

bool Runner::is_running() const {
  std::lock_guard lock(thread_mutex_);
  return thread_alive_;
}

int Runner::wait() {
  std::unique_lock lock(thread_mutex_);
  while (thread_alive_) thread_cv_.wait_for(lock, std::chrono::duration<double>(WAIT_SLICE_SECONDS));
  return exit_code_.load();
}

void Runner::TEST_emit(EventLevel level, const std::string& message) { status_.emit(level, message); }

void Runner::TEST_sync_devices(const Json& raw, const std::optional<std::string>& busy_serial,
                               const std::string& busy_detail) {
  status_.sync_devices(raw, busy_serial, busy_detail);
}

// A failed exchange with the cloud: the event as always (the feed folds its repeats), but the log
// hears of an outage only when it starts (and, through cloud_fine, when it ends), not at every poll.
// The feed says what happened in words; the cloud's or the network's own text is its detail and
// the log's line.
void Runner::cloud_trouble(EventLevel level, const std::string& what, const std::string& words,
                           const std::string& technical) {
  const bool already = cloud_trouble_.exchange(true);
  status_.emit(
      level, what + words, technical,
      already ? std::nullopt : std::optional<std::string>(what + technical + "（恢复之前不再重复记录）"));
}

void Runner::cloud_fine() {
  status_.note_answer();
  if (cloud_trouble_.exchange(false)) logger()->info("云端恢复连接");
}

void Runner::wait_unless_stopped(double seconds) { clock_->wait(stop_flag_, seconds); }

void Runner::reject(int status, const std::string& message) {
  // The headline follows what the cloud said, wherever it said it.
  const std::string headline = status == 426 ? "节点版本过低" : "令牌被拒绝";
  exit_code_.store(2);
  status_.note_answer();  // the service itself answered: the address is right
  status_.reject(headline, message, status == 426 ? "outdated" : "token_rejected");
  status_.emit(EventLevel::err, "节点被拒绝：" + message);
}

std::unique_ptr<Runner::Session> Runner::open_session() {
  auto session = std::make_unique<Session>();
  session->client = std::make_unique<OrvexClient>(options_.server, options_.token, !options_.insecure);
  Session* raw = session.get();
  session->client->set_clock([clock = clock_] { return clock->monotonic(); });
  session->client->set_cancel_check([this, raw] { return raw->cancellable.load() && cancel_requests(); });
  return session;
}

std::shared_ptr<void> Runner::claim_for_probe(const std::string& serial, bool& elsewhere) {
  // A phone driven right now (by another Runner, or by one of our own workers) is not probed:
  // its adb commands would land in the middle of a task. The probe itself holds the lease.
  elsewhere = false;
  if (!status_.begin_probe(serial)) return nullptr;
  auto done_probing = [this, serial] { status_.end_probe(serial); };
  try {
    auto lease = PhoneLease::try_acquire(options_.output_root, serial);
    if (!lease) {
      elsewhere = true;
      done_probing();
      return nullptr;
    }
    auto held = std::make_shared<PhoneLease>(std::move(*lease));
    return std::shared_ptr<void>(held.get(), [held, done_probing](void*) mutable {
      held->release();
      done_probing();
    });
  } catch (const std::exception&) {
    // No lease can be had here at all: probe unguarded, as before leases existed.
    return std::shared_ptr<void>(new int(0), [done_probing](void* p) {
      delete static_cast<int*>(p);
      done_probing();
    });
  }
}

void Runner::run() {
  Loop loop;
  std::unique_ptr<Session> session;
  status_.set({ConnState::connecting, std::string("正在连接…"), std::nullopt});
  poll_interval_.store(DEFAULT_POLL_SECONDS);
  try {
    if (!outbox_) {
      outbox_ = std::make_unique<Outbox>(options_.output_root, [this](const std::string& serial) {
        return PhoneLease::held_elsewhere(options_.output_root, serial);
      });
    }
    session = open_session();
    if (options_.parallel)
      run_parallel(loop, *session);
    else
      run_serial(loop, *session);
  } catch (const std::exception& e) {
    halt();  // workers, if any, finish their task in hand and end
    logger()->error("采集循环因意外错误结束：{}: {}", support::type_name(e), e.what());
    if (exit_code_.load() == 0) exit_code_.store(1);
  } catch (...) {
    halt();
    logger()->error("采集循环因未知错误结束");
    if (exit_code_.load() == 0) exit_code_.store(1);
  }
  {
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
  if (session && session->client) {
    try {
      session->client->close();
    } catch (...) {
    }
  }
  session.reset();
  const int code = exit_code_.load();
  if (code == 0) {
    status_.set({ConnState::idle, std::string("已停止"), std::nullopt});
  } else if (code == 1) {
    status_.set({ConnState::error, std::string("采集循环意外停止"), std::nullopt});
  }
}

void Runner::run_serial(Loop& loop, Session& session) {
  while (!stop_flag_.is_set()) {
    status_.roll_day();
    const double now = clock_->monotonic();
    if (!loop.last_attempt || now - *loop.last_attempt >= HEARTBEAT_SECONDS) {
      if (heartbeat_step(loop, session, now) == Step::leave) break;
    }
    if (task_half(loop, session) == Step::leave) break;
  }
}

Runner::Step Runner::heartbeat_step(Loop& loop, Session& session, double now) {
  // Phones some other Runner drives right now are shown as such until they come free.
  std::set<std::string> foreign;
  // The probe looks for the target app under the package name of the tables in force.
  const scraper::AppTablesScope tables(options_.app_tables ? options_.app_tables->current() : nullptr);
  loop.devices = list_devices(*listing_adb_, [&](const std::string& serial) {
    bool elsewhere = false;
    auto held = claim_for_probe(serial, elsewhere);
    if (elsewhere) foreign.insert(serial);
    return held;
  });
  Json payload = Json::object();
  payload["version"] = options_.agent_version;
  payload["platform"] = platform_name();
  payload["platform_release"] = platform_release();
  payload["devices"] = loop.devices;
  payload["last_error"] = loop.heartbeat_error ? Json(*loop.heartbeat_error) : Json(nullptr);

  status_.replace_foreign(std::move(foreign));

  std::optional<Json> answer;
  try {
    answer = session.client->heartbeat(payload);
  } catch (const AgentRejected& e) {
    status_.set_listing(loop.devices);
    reject(e.status(), e.what());
    return Step::leave;
  } catch (const RequestCancelled&) {
    return Step::leave;
  } catch (const ServerError& e) {
    loop.heartbeat_error = e.what();
    // The phones are listed here, not by the cloud: they are shown whatever it answered.
    status_.set_listing(loop.devices);
    const std::string words = cloud_failure_words(e.what(), e.status());
    // An address that has answered before is a right one: the server is down, not the address.
    const std::string problem = status_.answered_before() ? "server_down" : server_problem(e);
    status_.set({ConnState::error, std::string("连不上服务器"), std::string(e.what()), problem, words});
    cloud_trouble(EventLevel::warn, "心跳失败，稍后重试：", words, e.what());
    loop.last_attempt = now;
    // The other endpoints may well be working: kept records do not wait for a heartbeat.
    outbox_->recheck_deferred();
    return resend_pending(session);
  }
  cloud_fine();

  auto answered = answered_poll_interval(answer);
  poll_interval_.store(std::max(MIN_POLL_SECONDS, answered.value_or(poll_interval_.load())));
  loop.heartbeat_error.reset();
  const bool collecting = status_.collecting();
  status_.set({ConnState::online, collecting ? std::string("正在采集") : headline_for(loop.devices),
               std::string(), std::string()});
  status_.set_listing(loop.devices);
  if (loop.first_beat) {
    long usable = std::count_if(loop.devices.begin(), loop.devices.end(), usable_phone);
    status_.emit(EventLevel::ok, "已连接 · " + std::to_string(usable) + " 台手机就绪");
    loop.first_beat = false;
  }
  loop.last_attempt = now;
  // The cloud has just answered: the moment to hand over what it could not take before, and to
  // look again at tasks an earlier node left behind on a phone that was busy then.
  outbox_->recheck_deferred();
  return resend_pending(session);
}

std::optional<std::string> Runner::claim_phone(const std::vector<std::string>& serials) {
  std::set<std::string> taken;
  std::vector<std::string> checked;
  std::optional<std::string> chosen;
  for (const auto& serial : serials) {
    checked.push_back(serial);
    try {
      auto lease = PhoneLease::try_acquire(options_.output_root, serial);
      if (!lease) {
        if (!status_.probing(serial)) taken.insert(serial);  // our own heartbeat's probe holds it briefly
        continue;
      }
      std::lock_guard lock(leases_mutex_);
      leases_[serial] = std::make_unique<PhoneLease>(std::move(*lease));
    } catch (const std::exception& e) {
      // No lease can be taken here (a read-only data folder): drive the phone unguarded, as the
      // node did before leases existed.
      logger()->warn("手机 {} 的占用锁无法使用，不加锁继续：{}", serial, e.what());
    }
    chosen = serial;
    break;
  }
  status_.set_foreign(taken, checked);
  return chosen;
}

Runner::Step Runner::task_half(Loop& loop, Session& session) {
  if (stop_flag_.is_set()) return Step::go_on;
  auto serial = claim_phone(ranked_devices(loop.devices));
  if (!serial) {
    wait_unless_stopped(poll_interval_.load());
    return Step::go_on;
  }
  return serve_phone(session, *serial);
}

std::shared_ptr<const scraper::AppTables> Runner::tables_for_next_task() {
  if (!options_.app_tables) return nullptr;
  std::optional<AppTablesSource::Notice> notice;
  auto tables = options_.app_tables->refresh(notice);
  if (notice)
    status_.emit(notice->warning ? EventLevel::warn : EventLevel::info, notice->message);  // logged too
  return tables;
}

Runner::Step Runner::serve_phone(Session& session, const std::string& serial, bool* task_failed) {
  // The lease is given back however this ends, and before any wait: between tasks the phone is
  // free for whoever needs it.
  struct Release {
    Runner* runner;
    const std::string& serial;
    void now() {
      std::lock_guard lock(runner->leases_mutex_);
      runner->leases_.erase(serial);
    }
    ~Release() { now(); }
  } release{this, serial};
  const auto idle_wait = [&] {
    release.now();
    wait_unless_stopped(poll_interval_.load());
  };

  // A stop that came while the heartbeat or the lease took their time: claim no work.
  if (stop_flag_.is_set()) return Step::go_on;
  std::optional<Json> task;
  try {
    task = session.client->next_task();
  } catch (const AgentRejected& e) {
    reject(e.status(), e.what());
    return Step::leave;
  } catch (const RequestCancelled&) {
    return Step::go_on;
  } catch (const TaskNotUtf8& e) {
    cloud_fine();
    if (!e.run_id()) {
      // Nothing to report it under: it can only be skipped.
      logger()->warn("跳过无法解读的任务：{}", e.what());
      status_.emit(EventLevel::warn,
                   std::string("收到无法识别的任务（") + TASK_NOT_UTF8_ERROR + "），已跳过");
      idle_wait();
      return Step::go_on;
    }
    // Not run (its entry cannot be trusted), but reported under its run id, through the outbox.
    status_.emit(EventLevel::warn,
                 std::string("收到的任务无法解读（") + TASK_NOT_UTF8_ERROR + "），已报告为失败");
    return post_outcome(session, *e.run_id(), "商品", serial, std::nullopt, TASK_NOT_UTF8_ERROR, 0,
                        std::nullopt);
  } catch (const ServerError& e) {
    cloud_trouble(EventLevel::warn, "拉取任务失败：", cloud_failure_words(e.what(), e.status()), e.what());
    idle_wait();
    return Step::go_on;
  }
  cloud_fine();
  if (!task) {
    idle_wait();
    return Step::go_on;
  }
  const CloudTaskReading reading = read_cloud_task(*task);
  if (!reading.task) {
    logger()->warn(
        "跳过无法识别的任务：{}",
        support::char_prefix(
            support::replace_invalid_utf8(task->dump(-1, ' ', false, Json::error_handler_t::replace)), 300));
    status_.emit(EventLevel::warn, "收到无法识别的任务（" + reading.problem + "），已跳过");
    idle_wait();
    return Step::go_on;
  }

  const CloudTask& cloud_task = *reading.task;
  const std::string& run_id = cloud_task.run_id;
  const std::string title = feed_title(cloud_task);
  status_.emit(EventLevel::info, "领到任务 · " + title);
  if (stop_flag_.is_set()) {
    // The cloud handed the task out already: tell it at once that it was not run.
    return post_outcome(session, run_id, title, serial, std::nullopt, STOPPING_TASK_ERROR, 0, std::nullopt);
  }
  status_.set({std::nullopt, std::string("正在采集"), std::nullopt});
  status_.set_busy(serial, title);

  // One task per run id at a time: a run handed out twice waits until the other task of it ends
  // (its attempt folders and evidence would be written by both at once).
  std::optional<support::LockFile> run_lock = try_lock_run(options_.output_root, run_id);
  if (!run_lock) {
    status_.emit(EventLevel::info, "同一个运行编号的任务正在采集，等它做完再采 · " + title);
    while (!run_lock && !stop_flag_.is_set()) {
      wait_unless_stopped(RUN_LOCK_RETRY_SECONDS);
      run_lock = try_lock_run(options_.output_root, run_id);
    }
    if (!run_lock) {
      status_.set_idle(serial);
      return post_outcome(session, run_id, title, serial, std::nullopt, STOPPING_TASK_ERROR, 0, std::nullopt);
    }
  }

  const auto marker = outbox_->mark_started(run_id, serial);
  auto outcome = run_task(cloud_task, options_.adb_path, options_.output_root, serial, options_.ime,
                          clock_.get(), tables_for_next_task(), options_.sleeper, adb_);
  if (task_failed) *task_failed = !outcome.snapshot;
  const Step step = post_outcome(session, run_id, title, serial, outcome.snapshot, outcome.error.value_or(""),
                                 outcome.duration_seconds, marker);

  status_.set_idle(serial);
  const bool collecting = status_.collecting();
  if (step == Step::go_on && exit_code_.load() == 0)
    status_.set(
        {std::nullopt, collecting ? std::string("正在采集") : headline_for(status_.listing()), std::nullopt});
  return step;
}

}  // namespace qox

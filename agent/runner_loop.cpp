#include "agent/runner_loop.hpp"

#include <algorithm>
#include <set>

#include "agent/app_tables_source.hpp"
#include "agent/client.hpp"
#include "agent/cloud_task.hpp"
#include "agent/device_listing.hpp"
#include "agent/heartbeat_answer.hpp"
#include "agent/platform_support.hpp"
#include "agent/runner_posting.hpp"
#include "agent/runner_workers.hpp"
#include "agent/scraper/app_tables.hpp"
#include "agent/staff_words.hpp"
#include "agent/support/log.hpp"
#include "agent/support/text.hpp"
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

}  // namespace

RunnerLoop::RunnerLoop(RunnerContext& context, Poster& poster, WorkerPool& workers)
    : context_(context), poster_(poster), workers_(workers) {}

void RunnerLoop::run(const std::shared_ptr<void>& owner) {
  StatusModel& status = context_.status();
  State state;
  std::unique_ptr<Session> session;
  status.set({ConnState::connecting, std::string("正在连接…"), std::nullopt});
  context_.set_poll_interval(DEFAULT_POLL_SECONDS);
  try {
    poster_.open();
    session = context_.open_session();
    if (context_.options().parallel)
      run_parallel(state, *session, owner);
    else
      run_serial(state, *session);
  } catch (const std::exception& e) {
    context_.halt();  // workers, if any, finish their task in hand and end
    logger()->error("采集循环因意外错误结束：{}: {}", support::type_name(e), e.what());
    context_.failed();
  } catch (...) {
    context_.halt();
    logger()->error("采集循环因未知错误结束");
    context_.failed();
  }
  workers_.join_all();
  if (session && session->client) {
    try {
      session->client->close();
    } catch (...) {
    }
  }
  session.reset();
  const int code = context_.exit_code();
  if (code == 0) {
    status.set({ConnState::idle, std::string("已停止"), std::nullopt});
  } else if (code == 1) {
    status.set({ConnState::error, std::string("采集循环意外停止"), std::nullopt});
  }
}

RunnerLoop::TurnStart RunnerLoop::start_turn(State& state, Session& session) {
  context_.status().roll_day();
  const double now = context_.clock().monotonic();
  if (state.last_attempt && now - *state.last_attempt < HEARTBEAT_SECONDS) return TurnStart::no_beat;
  return heartbeat_step(state, session, now) == Step::leave ? TurnStart::leave : TurnStart::beat;
}

void RunnerLoop::run_serial(State& state, Session& session) {
  while (!context_.stopping()) {
    if (start_turn(state, session) == TurnStart::leave) break;
    if (task_half(state, session) == Step::leave) break;
  }
}

void RunnerLoop::run_parallel(State& state, Session& session, const std::shared_ptr<void>& owner) {
  while (!context_.stopping()) {
    const TurnStart start = start_turn(state, session);
    if (start == TurnStart::leave) break;
    // One worker per phone that should collect; a worker whose phone left the set ends after its
    // task in hand, and a phone that comes back gets a new one.
    if (start == TurnStart::beat) workers_.staff(collecting_phones(state.devices), owner);
    // Every turn beats at its start (the first one always does), so the last attempt is known.
    const double elapsed = context_.clock().monotonic() - state.last_attempt.value_or(0.0);
    context_.wait_unless_stopped(std::clamp(HEARTBEAT_SECONDS - elapsed, 1.0, HEARTBEAT_SECONDS));
  }
  // Left by a rejection or a stop: every worker finishes its task in hand and ends.
  context_.halt();
}

Step RunnerLoop::heartbeat_step(State& state, Session& session, double now) {
  StatusModel& status = context_.status();
  const RunnerOptions& options = context_.options();
  // Phones some other Runner drives right now are shown as such until they come free.
  std::set<std::string> foreign;
  // The probe looks for the target app under the package name of the tables in force.
  const scraper::AppTablesScope tables(options.app_tables ? options.app_tables->current() : nullptr);
  state.devices = list_devices(context_.listing_adb(), [&](const std::string& serial) {
    WorkerPool::ProbeHold hold = workers_.claim_for_probe(serial);
    if (hold.elsewhere) foreign.insert(serial);
    return hold.lease;
  });
  Json payload = Json::object();
  payload["version"] = options.agent_version;
  payload["platform"] = platform_name();
  payload["platform_release"] = platform_release();
  payload["devices"] = state.devices;
  payload["last_error"] = state.heartbeat_error ? Json(*state.heartbeat_error) : Json(nullptr);

  status.replace_foreign(std::move(foreign));

  std::optional<Json> answer;
  try {
    answer = session.client->heartbeat(payload);
  } catch (const AgentRejected& e) {
    status.set_listing(state.devices);
    context_.reject(e.status(), e.what());
    return Step::leave;
  } catch (const RequestCancelled&) {
    return Step::leave;
  } catch (const ServerError& e) {
    state.heartbeat_error = e.what();
    // The phones are listed here, not by the cloud: they are shown whatever it answered.
    status.set_listing(state.devices);
    const std::string words = cloud_failure_words(e.what(), e.status());
    // An address that has answered before is a right one: the server is down, not the address.
    const std::string problem = status.answered_before() ? "server_down" : server_problem(e);
    status.set({ConnState::error, std::string("连不上服务器"), std::string(e.what()), problem, words});
    context_.cloud_trouble(EventLevel::warn, "心跳失败，稍后重试：", words, e.what());
    state.last_attempt = now;
    // The other endpoints may well be working: kept records do not wait for a heartbeat.
    return poster_.hand_over(session);
  }
  context_.cloud_fine();

  auto answered = answered_poll_interval(answer);
  context_.set_poll_interval(std::max(MIN_POLL_SECONDS, answered.value_or(context_.poll_interval())));
  state.heartbeat_error.reset();
  const bool collecting = status.collecting();
  status.set({ConnState::online, collecting ? std::string("正在采集") : headline_for(state.devices),
              std::string(), std::string()});
  status.set_listing(state.devices);
  if (state.first_beat) {
    long usable = std::count_if(state.devices.begin(), state.devices.end(), usable_phone);
    status.emit(EventLevel::ok, "已连接 · " + std::to_string(usable) + " 台手机就绪");
    state.first_beat = false;
  }
  state.last_attempt = now;
  // The cloud has just answered: the moment to hand over what it could not take before, and to
  // look again at tasks an earlier node left behind on a phone that was busy then.
  return poster_.hand_over(session);
}

Step RunnerLoop::task_half(State& state, Session& session) {
  if (context_.stopping()) return Step::go_on;
  auto serial = workers_.claim_phone(ranked_devices(state.devices));
  if (!serial) {
    context_.wait_unless_stopped(context_.poll_interval());
    return Step::go_on;
  }
  return serve_phone(session, *serial).step;
}

std::shared_ptr<const scraper::AppTables> RunnerLoop::tables_for_next_task() {
  const auto& source = context_.options().app_tables;
  if (!source) return nullptr;
  std::optional<AppTablesSource::Notice> notice;
  auto tables = source->refresh(notice);
  if (notice)
    context_.status().emit(notice->warning ? EventLevel::warn : EventLevel::info,
                           notice->message);  // logged too
  return tables;
}

TurnEnd RunnerLoop::serve_phone(Session& session, const std::string& serial) {
  StatusModel& status = context_.status();
  const RunnerOptions& options = context_.options();
  // The lease is given back however this ends, and before any wait: between tasks the phone is
  // free for whoever needs it.
  struct Release {
    WorkerPool& workers;
    const std::string& serial;
    void now() { workers.release(serial); }
    ~Release() { now(); }
  } release{workers_, serial};
  const auto idle_wait = [&] {
    release.now();
    context_.wait_unless_stopped(context_.poll_interval());
  };
  const auto posted = [&](const TaskReport& report) { return TurnEnd{poster_.post(session, report)}; };

  // A stop that came while the heartbeat or the lease took their time: claim no work.
  if (context_.stopping()) return {};
  std::optional<Json> task;
  try {
    task = session.client->next_task();
  } catch (const AgentRejected& e) {
    context_.reject(e.status(), e.what());
    return {Step::leave};
  } catch (const RequestCancelled&) {
    return {};
  } catch (const TaskNotUtf8& e) {
    context_.cloud_fine();
    if (!e.run_id()) {
      // Nothing to report it under: it can only be skipped.
      logger()->warn("跳过无法解读的任务：{}", e.what());
      status.emit(EventLevel::warn, std::string("收到无法识别的任务（") + TASK_NOT_UTF8_ERROR + "），已跳过");
      idle_wait();
      return {};
    }
    // Not run (its entry cannot be trusted), but reported under its run id, through the outbox.
    status.emit(EventLevel::warn,
                std::string("收到的任务无法解读（") + TASK_NOT_UTF8_ERROR + "），已报告为失败");
    return posted(TaskReport::not_run(*e.run_id(), "商品", serial, TASK_NOT_UTF8_ERROR));
  } catch (const ServerError& e) {
    context_.cloud_trouble(EventLevel::warn, "拉取任务失败：", cloud_failure_words(e.what(), e.status()),
                           e.what());
    idle_wait();
    return {};
  }
  context_.cloud_fine();
  if (!task) {
    idle_wait();
    return {};
  }
  const CloudTaskReading reading = read_cloud_task(*task);
  if (!reading.task) {
    logger()->warn(
        "跳过无法识别的任务：{}",
        support::char_prefix(
            support::replace_invalid_utf8(task->dump(-1, ' ', false, Json::error_handler_t::replace)), 300));
    status.emit(EventLevel::warn, "收到无法识别的任务（" + reading.problem + "），已跳过");
    idle_wait();
    return {};
  }

  const CloudTask& cloud_task = *reading.task;
  const std::string& run_id = cloud_task.run_id;
  const std::string title = feed_title(cloud_task);
  status.emit(EventLevel::info, "领到任务 · " + title);
  if (context_.stopping()) {
    // The cloud handed the task out already: tell it at once that it was not run.
    return posted(TaskReport::not_run(run_id, title, serial, STOPPING_TASK_ERROR));
  }
  status.set({std::nullopt, std::string("正在采集"), std::nullopt});
  status.set_busy(serial, title);

  // One task per run id at a time: a run handed out twice waits until the other task of it ends
  // (its attempt folders and evidence would be written by both at once).
  std::optional<support::LockFile> run_lock = try_lock_run(options.output_root, run_id);
  if (!run_lock) {
    status.emit(EventLevel::info, "同一个运行编号的任务正在采集，等它做完再采 · " + title);
    while (!run_lock && !context_.stopping()) {
      context_.wait_unless_stopped(RUN_LOCK_RETRY_SECONDS);
      run_lock = try_lock_run(options.output_root, run_id);
    }
    if (!run_lock) {
      status.set_idle(serial);
      return posted(TaskReport::not_run(run_id, title, serial, STOPPING_TASK_ERROR));
    }
  }

  TaskReport report{run_id, title, serial, {}, poster_.mark_started(run_id, serial)};
  // The task's tables stay in force until its outcome is posted: the thumbnail finds the main image
  // by their id.
  const std::shared_ptr<const scraper::AppTables> tables = tables_for_next_task();
  const scraper::AppTablesScope tables_in_force(tables);
  report.outcome = run_task(cloud_task, options.adb_path, options.output_root, serial, options.ime,
                            &context_.clock(), tables, options.sleeper, context_.adb());
  const TurnEnd end{poster_.post(session, report), !report.outcome.snapshot};

  status.set_idle(serial);
  const bool collecting = status.collecting();
  if (end.step == Step::go_on && context_.exit_code() == 0)
    status.set(
        {std::nullopt, collecting ? std::string("正在采集") : headline_for(status.listing()), std::nullopt});
  return end;
}

}  // namespace qox

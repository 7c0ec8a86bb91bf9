#include "agent/runner.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "agent/app_tables_source.hpp"
#include "agent/client.hpp"
#include "agent/device_listing.hpp"
#include "agent/device_probe.hpp"
#include "agent/heartbeat_answer.hpp"
#include "agent/outbox.hpp"
#include "agent/phone_lease.hpp"
#include "agent/platform_support.hpp"
#include "agent/scraper/product_image.hpp"
#include "agent/support/log.hpp"
#include "agent/support/text.hpp"
#include "agent/support/thread_name.hpp"
#include "agent/support/type_name.hpp"
#include "agent/task_run.hpp"

namespace qox {

namespace {

std::shared_ptr<spdlog::logger> logger() { return support::get_logger("qox.runner"); }

std::string text_member(const Json& record, const char* name) {
  if (!record.is_object()) return "";
  auto it = record.find(name);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<bool> bool_member(const Json& record, const char* name) {
  auto it = record.find(name);
  if (it != record.end() && it->is_boolean()) return it->get<bool>();
  return std::nullopt;
}

Json nullable(const std::optional<bool>& value) { return value ? Json(*value) : Json(nullptr); }

// Real time, for the grace a stopping node gives a request in flight (not the loop's clock seam:
// it measures how long the network keeps us, which no test clock can stand in for).
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The phones that should collect in parallel mode: the best non-empty group of ranked_devices
// (ready phones, else phones with the target app, else the others), so a phone that cannot
// collect never takes tasks while a ready one is there.
std::set<std::string> collecting_phones(const Json& devices) {
  const std::vector<std::string> ranked = ranked_devices(devices);
  std::set<std::string> out;
  if (ranked.empty()) return out;
  auto group = [&devices](const std::string& serial) {
    for (const auto& record : devices) {
      if (text_member(record, "serial") != serial) continue;
      if (readiness_problems(record).empty()) return 0;
      return bool_member(record, "has_target_app") == true ? 1 : 2;
    }
    return 2;
  };
  const int best = group(ranked.front());
  for (const auto& serial : ranked)
    if (group(serial) == best) out.insert(serial);
  return out;
}

// The phone is listed online right now (one `adb devices -l`, no probe).
bool phone_online(const std::string& adb_path, const std::string& serial) {
  for (const auto& record : list_devices(adb_path, false))
    if (text_member(record, "serial") == serial) return usable_phone(record);
  return false;
}

spdlog::level::level_enum log_level_of(EventLevel level) {
  switch (level) {
    case EventLevel::warn:
      return spdlog::level::warn;
    case EventLevel::err:
      return spdlog::level::err;
    default:
      return spdlog::level::info;
  }
}

}  // namespace

const char* to_string(ConnState state) {
  switch (state) {
    case ConnState::idle:
      return "idle";
    case ConnState::connecting:
      return "connecting";
    case ConnState::online:
      return "online";
    case ConnState::error:
      return "error";
  }
  return "idle";
}

const char* to_string(EventLevel level) {
  switch (level) {
    case EventLevel::info:
      return "info";
    case EventLevel::ok:
      return "ok";
    case EventLevel::warn:
      return "warn";
    case EventLevel::err:
      return "err";
  }
  return "info";
}

std::optional<double> DeviceView::progress(double now) const {
  if (state != "busy" || !started_at) return std::nullopt;
  return std::clamp((now - *started_at) / ESTIMATED_RUN_SECONDS, 0.0, MAX_PROGRESS);
}

// Values that belong to one loop run and to the loop thread alone.
struct Runner::Loop {
  Json devices = Json::array();
  std::optional<double> last_attempt;
  std::optional<std::string> heartbeat_error;
  bool first_beat = true;
};

// One thread's way to the cloud. Requests are given up when the node stops, except while
// `cancellable` is off (a record that exists only in memory is not abandoned half-sent).
struct Runner::Session {
  std::unique_ptr<OrvexClient> client;
  std::atomic<bool> cancellable{true};
};

std::shared_ptr<Runner> Runner::create(RunnerOptions options, std::shared_ptr<support::Clock> clock) {
  return std::make_shared<Runner>(Private{}, std::move(options), std::move(clock));
}

Runner::Runner(Private, RunnerOptions options, std::shared_ptr<support::Clock> clock)
    : options_(std::move(options)), clock_(clock ? std::move(clock) : support::system_clock()) {
  state_.server_label = _host_of(options_.server);
  day_ = _today();
}

Runner::~Runner() = default;

void Runner::start() {
  std::lock_guard lock(thread_mutex_);
  if (thread_alive_) return;
  stop_flag_.clear();
  stop_at_.store(-1);
  {
    std::lock_guard state_lock(state_mutex_);
    rejected_ = false;
  }
  auto self = shared_from_this();
  std::thread thread([self] {
    support::set_current_thread_name("qox-runner");
    self->_run();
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

void Runner::_halt() {
  double expected = -1;
  stop_at_.compare_exchange_strong(expected, steady_seconds());
  stop_flag_.set();
}

bool Runner::_cancel_requests() const {
  if (!stop_flag_.is_set()) return false;
  const double at = stop_at_.load();
  return at < 0 || steady_seconds() - at >= STOP_GRACE_SECONDS;
}

int Runner::stop(double timeout) {
  _halt();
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

Json Runner::snapshot() const {
  std::lock_guard lock(state_mutex_);
  // Read under the lock: a phone that turns busy meanwhile cannot start after this reading.
  const double now = clock_->monotonic();
  Json out = Json::object();
  out["connection"] = to_string(state_.connection);
  out["headline"] = state_.headline;
  out["server"] = state_.server_label;
  out["completed_today"] = state_.completed_today;
  out["last_error"] = state_.last_error;
  Json devices = Json::array();
  for (const auto& view : state_.devices) {
    Json d = Json::object();
    d["serial"] = view.serial;
    d["label"] = view.label;
    d["state"] = view.state;
    d["detail"] = view.detail;
    auto progress = view.progress(now);
    d["progress"] = progress ? Json(*progress) : Json(nullptr);
    d["problems"] = view.problems;
    d["fixable"] = view.fixable;
    d["has_target_app"] = nullable(view.has_target_app);
    d["has_ime"] = nullable(view.has_ime);
    d["ime_enabled"] = nullable(view.ime_enabled);
    devices.push_back(std::move(d));
  }
  out["devices"] = std::move(devices);
  Json events = Json::array();
  for (const auto& event : state_.events)
    events.push_back(Json{{"at", event.at}, {"level", to_string(event.level)}, {"message", event.message}});
  out["events"] = std::move(events);
  return out;
}

void Runner::_emit(EventLevel level, const std::string& message) {
  Event event{clock_->local_now().hhmm(), level, message};
  {
    std::lock_guard lock(state_mutex_);
    state_.events.push_front(std::move(event));
    while (state_.events.size() > MAX_EVENTS) state_.events.pop_back();
  }
  // An unattended node has no window: its feed goes to the log as well.
  logger()->log(log_level_of(level), "{}", message);
  _notify();
}

// A failed exchange with the cloud: the event as always, but the log hears of an outage only
// when it starts (and, through _cloud_fine, when it ends), not at every poll.
void Runner::_cloud_trouble(EventLevel level, const std::string& message) {
  const bool already = cloud_trouble_.exchange(true);
  Event event{clock_->local_now().hhmm(), level, message};
  {
    std::lock_guard lock(state_mutex_);
    state_.events.push_front(std::move(event));
    while (state_.events.size() > MAX_EVENTS) state_.events.pop_back();
  }
  if (!already) logger()->log(log_level_of(level), "{}（恢复之前不再重复记录）", message);
  _notify();
}

void Runner::_cloud_fine() {
  if (cloud_trouble_.exchange(false)) logger()->info("云端恢复连接");
}

void Runner::_set(const StateChange& change) {
  {
    std::lock_guard lock(state_mutex_);
    // After a rejection the state says so until the next start, whatever other threads of this
    // run (a worker finishing, a heartbeat under way) still report.
    if (rejected_) return;
    if (change.connection) state_.connection = *change.connection;
    if (change.headline) state_.headline = *change.headline;
    if (change.last_error) state_.last_error = *change.last_error;
  }
  _notify();
}

void Runner::_notify() {
  if (!options_.on_change) return;
  try {
    options_.on_change();
  } catch (...) {
    // The hook is the observer's business; its failures must not disturb the loop.
  }
}

std::string Runner::_today() { return clock_->local_now().date_text(); }

void Runner::_roll_day() {
  auto today = _today();
  if (today == day_) return;
  day_ = today;
  std::lock_guard lock(state_mutex_);
  state_.completed_today = 0;
}

void Runner::_sync_devices(const Json& raw, const std::optional<std::string>& busy_serial,
                           const std::string& busy_detail) {
  {
    std::lock_guard lock(state_mutex_);
    listing_ = raw;
    // A phone that stays busy keeps its start time, so its progress does not restart.
    std::map<std::string, Busy> busy;
    if (busy_serial) {
      auto it = busy_.find(*busy_serial);
      busy[*busy_serial] = Busy{busy_detail, it != busy_.end() ? it->second.started_at : clock_->monotonic()};
    }
    busy_ = std::move(busy);
  }
  _refresh_devices();
}

void Runner::_set_listing(const Json& raw) {
  {
    std::lock_guard lock(state_mutex_);
    listing_ = raw;
  }
  _refresh_devices();
}

Json Runner::_listing() const {
  std::lock_guard lock(state_mutex_);
  return listing_;
}

void Runner::_set_busy(const std::string& serial, const std::string& detail) {
  {
    std::lock_guard lock(state_mutex_);
    busy_[serial] = Busy{detail, clock_->monotonic()};
  }
  _refresh_devices();
}

void Runner::_set_idle(const std::string& serial) {
  {
    std::lock_guard lock(state_mutex_);
    busy_.erase(serial);
  }
  _refresh_devices();
}

void Runner::_set_foreign(const std::set<std::string>& serials, const std::vector<std::string>& checked) {
  bool changed = false;
  {
    std::lock_guard lock(state_mutex_);
    for (const auto& serial : checked) {
      const bool taken = serials.count(serial) > 0;
      if (taken != (foreign_.count(serial) > 0)) {
        changed = true;
        if (taken)
          foreign_.insert(serial);
        else
          foreign_.erase(serial);
      }
    }
  }
  if (changed) _refresh_devices();
}

void Runner::_refresh_devices() {
  {
    std::lock_guard lock(state_mutex_);
    std::vector<DeviceView> views;
    if (listing_.is_array()) {
      for (const auto& record : listing_) {
        if (!record.is_object()) continue;
        DeviceView view;
        view.serial = text_member(record, "serial");
        auto model = text_member(record, "model");
        view.label = model.empty() ? view.serial : model;
        auto busy = busy_.find(view.serial);
        if (bool_member(record, "is_emulator") == true) {
          view.state = "skipped";
          view.detail = "模拟器采不到价格";
        } else if (text_member(record, "connection_status") != "online") {
          view.state = "offline";
          view.detail = "未授权或已断开";
        } else if (busy != busy_.end()) {
          view.state = "busy";
          view.detail = busy->second.detail;
          view.started_at = busy->second.started_at;
        } else if (foreign_.count(view.serial)) {
          // Driven by another Runner: busy, without a progress of ours to show.
          view.state = "busy";
          view.detail = LEASED_ELSEWHERE_DETAIL;
        } else {
          view.state = "idle";
          view.problems = readiness_problems(record);
          view.has_target_app = bool_member(record, "has_target_app");
          view.has_ime = bool_member(record, "has_ime");
          view.ime_enabled = bool_member(record, "ime_enabled");
          if (view.has_ime == false)
            view.fixable = "ime_missing";
          else if (view.ime_enabled == false)
            view.fixable = "ime_disabled";
        }
        views.push_back(std::move(view));
      }
    }
    state_.devices = std::move(views);
  }
  _notify();
}

std::string Runner::_headline_for(const Json& devices) {
  if (devices.is_array())
    for (const auto& record : devices)
      if (usable_phone(record)) return "正在待命";
  return "没有可用手机";
}

std::string Runner::_host_of(const std::string& server) {
  const std::string url = server.find("://") != std::string::npos ? server : "https://" + server;
  std::string_view rest(url);
  rest.remove_prefix(url.find("://") + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    // IPv6 literal: the brackets stay, so the port remains readable after it.
    auto close = authority.find(']');
    host = authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1);
    if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }

  std::string label(host);
  unsigned number = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (!port.empty() && ec == std::errc() && ptr == port.data() + port.size() && number <= 65535)
    label += ":" + std::to_string(number);
  return label.empty() ? server : label;
}

std::string Runner::_price_suffix(const Json& snapshot) {
  if (!snapshot.is_object()) return "";
  auto it = snapshot.find("lowest_price");
  if (it == snapshot.end() || !it->is_number_integer()) return "";
  bool negative = false;
  unsigned long long fen = 0;
  if (it->is_number_unsigned()) {
    fen = it->get<unsigned long long>();
  } else {
    long long value = it->get<long long>();
    negative = value < 0;
    fen = negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  }
  std::string text =
      std::to_string(fen / 100) + "." + std::to_string(fen % 100 / 10) + std::to_string(fen % 10);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return std::string(" ¥") + (negative ? "-" : "") + text;
}

void Runner::_push_image(OrvexClient& client, const std::string& run_id) {
  try {
    auto image = scraper::extract(options_.output_root / "runs" / run_id);
    if (!image || image->empty()) return;
    client.push_product_image(run_id, *image);
  } catch (const std::exception& e) {
    logger()->debug("商品图回传失败 run={}\n{}: {}", run_id, support::type_name(e), e.what());
  } catch (...) {
    logger()->debug("商品图回传失败 run={}", run_id);
  }
}

void Runner::_wait(double seconds) { clock_->wait(stop_flag_, seconds); }

void Runner::_reject(int status, const std::string& message) {
  // The headline follows what the cloud said, wherever it said it.
  const std::string headline = status == 426 ? "节点版本过低" : "令牌被拒绝";
  exit_code_.store(2);
  {
    std::lock_guard lock(state_mutex_);
    if (!rejected_) {
      state_.connection = ConnState::error;
      state_.headline = headline;
      state_.last_error = message;
      rejected_ = true;
    }
  }
  _notify();
  _emit(EventLevel::err, "节点被拒绝：" + message);
}

std::unique_ptr<Runner::Session> Runner::_open_session() {
  auto session = std::make_unique<Session>();
  session->client = std::make_unique<OrvexClient>(options_.server, options_.token, !options_.insecure);
  Session* raw = session.get();
  session->client->set_cancel_check([this, raw] { return raw->cancellable.load() && _cancel_requests(); });
  return session;
}

std::shared_ptr<void> Runner::_claim_for_probe(const std::string& serial, bool& elsewhere) {
  // A phone driven right now (by another Runner, or by one of our own workers) is not probed:
  // its adb commands would land in the middle of a task. The probe itself holds the lease.
  elsewhere = false;
  {
    std::lock_guard lock(state_mutex_);
    if (busy_.count(serial)) return nullptr;
    probing_.insert(serial);
  }
  auto done_probing = [this, serial] {
    std::lock_guard lock(state_mutex_);
    probing_.erase(serial);
  };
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

void Runner::_run() {
  Loop loop;
  std::unique_ptr<Session> session;
  _set({ConnState::connecting, std::string("正在连接…"), std::nullopt});
  poll_interval_.store(DEFAULT_POLL_SECONDS);
  try {
    if (!outbox_) {
      outbox_ = std::make_unique<Outbox>(options_.output_root, [this](const std::string& serial) {
        return PhoneLease::held_elsewhere(options_.output_root, serial);
      });
    }
    session = _open_session();
    if (options_.parallel)
      _run_parallel(loop, *session);
    else
      _run_serial(loop, *session);
  } catch (const std::exception& e) {
    _halt();  // workers, if any, finish their task in hand and end
    logger()->error("采集循环因意外错误结束：{}: {}", support::type_name(e), e.what());
    if (exit_code_.load() == 0) exit_code_.store(1);
  } catch (...) {
    _halt();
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
    _set({ConnState::idle, std::string("已停止"), std::nullopt});
  } else if (code == 1) {
    _set({ConnState::error, std::string("采集循环意外停止"), std::nullopt});
  }
}

void Runner::_run_serial(Loop& loop, Session& session) {
  while (!stop_flag_.is_set()) {
    _roll_day();
    const double now = clock_->monotonic();
    if (!loop.last_attempt || now - *loop.last_attempt >= HEARTBEAT_SECONDS) {
      if (_heartbeat_step(loop, session, now) == Step::leave) break;
    }
    if (_task_half(loop, session) == Step::leave) break;
  }
}

void Runner::_run_parallel(Loop& loop, Session& session) {
  while (!stop_flag_.is_set()) {
    _roll_day();
    const double now = clock_->monotonic();
    if (!loop.last_attempt || now - *loop.last_attempt >= HEARTBEAT_SECONDS) {
      if (_heartbeat_step(loop, session, now) == Step::leave) break;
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
          workers_[serial] = std::thread([self, serial] { self->_worker(serial); });
        }
      }
      for (auto& thread : done) thread.join();
    }
    const double elapsed = clock_->monotonic() - loop.last_attempt.value_or(now);
    _wait(std::clamp(HEARTBEAT_SECONDS - elapsed, 1.0, HEARTBEAT_SECONDS));
  }
  // Left by a rejection or a stop: every worker finishes its task in hand and ends.
  _halt();
}

void Runner::_worker(std::string serial) {
  support::set_current_thread_name("qox-phone");
  try {
    auto session = _open_session();
    while (!stop_flag_.is_set()) {
      {
        std::lock_guard lock(workers_mutex_);
        if (!worker_phones_.count(serial)) break;
      }
      if (!_claim_phone({serial})) {
        _wait(poll_interval_.load());
        continue;
      }
      bool task_failed = false;
      if (_serve_phone(*session, serial, &task_failed) == Step::leave) {
        _halt();
        break;
      }
      // A phone pulled off the cable fails its task; it must not fail the next ones too before
      // the heartbeat notices. Its worker ends, and a new one starts if it comes back.
      if (task_failed && !phone_online(options_.adb_path, serial)) {
        logger()->warn("手机 {} 已断开，先不再给它派任务", serial);
        break;
      }
    }
    session->client->close();
  } catch (const std::exception& e) {
    logger()->error("手机 {} 的采集线程因意外错误结束：{}: {}", serial, support::type_name(e), e.what());
    if (exit_code_.load() == 0) exit_code_.store(1);
    _halt();
  }
  {
    std::lock_guard lock(leases_mutex_);
    leases_.erase(serial);
  }
  release_thread_network_state();
  std::lock_guard lock(workers_mutex_);
  finished_workers_.insert(serial);
}

Runner::Step Runner::_heartbeat_step(Loop& loop, Session& session, double now) {
  // Phones some other Runner drives right now are shown as such until they come free.
  std::set<std::string> foreign;
  // The probe looks for the target app under the package name of the tables in force.
  const scraper::AppTablesScope tables(options_.app_tables ? options_.app_tables->current() : nullptr);
  loop.devices = list_devices(options_.adb_path, [&](const std::string& serial) {
    bool elsewhere = false;
    auto held = _claim_for_probe(serial, elsewhere);
    if (elsewhere) foreign.insert(serial);
    return held;
  });
  Json payload = Json::object();
  payload["version"] = options_.agent_version;
  payload["platform"] = platform_name();
  payload["platform_release"] = platform_release();
  payload["devices"] = loop.devices;
  payload["last_error"] = loop.heartbeat_error ? Json(*loop.heartbeat_error) : Json(nullptr);

  {
    std::lock_guard lock(state_mutex_);
    foreign_ = std::move(foreign);
  }

  std::optional<Json> answer;
  try {
    answer = session.client->heartbeat(payload);
  } catch (const AgentRejected& e) {
    _set_listing(loop.devices);
    _reject(e.status(), e.what());
    return Step::leave;
  } catch (const RequestCancelled&) {
    return Step::leave;
  } catch (const ServerError& e) {
    loop.heartbeat_error = e.what();
    _set({ConnState::error, std::string("连不上服务器"), std::string(e.what())});
    _cloud_trouble(EventLevel::warn, std::string("心跳失败，稍后重试：") + e.what());
    loop.last_attempt = now;
    return Step::go_on;
  }
  _cloud_fine();

  auto answered = answered_poll_interval(answer);
  poll_interval_.store(std::max(MIN_POLL_SECONDS, answered.value_or(poll_interval_.load())));
  loop.heartbeat_error.reset();
  bool collecting = false;
  {
    std::lock_guard lock(state_mutex_);
    collecting = !busy_.empty();
  }
  _set(
      {ConnState::online, collecting ? std::string("正在采集") : _headline_for(loop.devices), std::string()});
  _set_listing(loop.devices);
  if (loop.first_beat) {
    long usable = std::count_if(loop.devices.begin(), loop.devices.end(), usable_phone);
    _emit(EventLevel::ok, "已连接 · " + std::to_string(usable) + " 台手机就绪");
    loop.first_beat = false;
  }
  loop.last_attempt = now;
  // The cloud has just answered: the moment to hand over what it could not take before.
  return _resend_pending(session);
}

std::optional<std::string> Runner::_claim_phone(const std::vector<std::string>& serials) {
  std::set<std::string> taken;
  std::vector<std::string> checked;
  std::optional<std::string> chosen;
  for (const auto& serial : serials) {
    checked.push_back(serial);
    try {
      auto lease = PhoneLease::try_acquire(options_.output_root, serial);
      if (!lease) {
        std::lock_guard lock(state_mutex_);
        if (!probing_.count(serial)) taken.insert(serial);  // our own heartbeat's probe holds it briefly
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
  _set_foreign(taken, checked);
  return chosen;
}

Runner::Step Runner::_task_half(Loop& loop, Session& session) {
  if (stop_flag_.is_set()) return Step::go_on;
  auto serial = _claim_phone(ranked_devices(loop.devices));
  if (!serial) {
    _wait(poll_interval_.load());
    return Step::go_on;
  }
  return _serve_phone(session, *serial);
}

std::shared_ptr<const scraper::AppTables> Runner::_app_tables() {
  if (!options_.app_tables) return nullptr;
  std::optional<AppTablesSource::Notice> notice;
  auto tables = options_.app_tables->refresh(notice);
  if (notice) _emit(notice->warning ? EventLevel::warn : EventLevel::info, notice->message);  // logged too
  return tables;
}

Runner::Step Runner::_serve_phone(Session& session, const std::string& serial, bool* task_failed) {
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
    _wait(poll_interval_.load());
  };

  // A stop that came while the heartbeat or the lease took their time: claim no work.
  if (stop_flag_.is_set()) return Step::go_on;
  std::optional<Json> task;
  try {
    task = session.client->next_task();
  } catch (const AgentRejected& e) {
    _reject(e.status(), e.what());
    return Step::leave;
  } catch (const RequestCancelled&) {
    return Step::go_on;
  } catch (const ServerError& e) {
    _cloud_trouble(EventLevel::warn, std::string("拉取任务失败：") + e.what());
    idle_wait();
    return Step::go_on;
  }
  _cloud_fine();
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
    _emit(EventLevel::warn, "收到无法识别的任务（" + reading.problem + "），已跳过");
    idle_wait();
    return Step::go_on;
  }

  const CloudTask& cloud_task = *reading.task;
  const std::string& run_id = cloud_task.run_id;
  const std::string title = feed_title(cloud_task);
  _emit(EventLevel::info, "领到任务 · " + title);
  if (stop_flag_.is_set()) {
    // The cloud handed the task out already: tell it at once that it was not run.
    return _post_outcome(session, run_id, title, serial, std::nullopt, STOPPING_TASK_ERROR, 0, std::nullopt);
  }
  _set({std::nullopt, std::string("正在采集"), std::nullopt});
  _set_busy(serial, title);

  const auto marker = outbox_->mark_started(run_id, serial);
  auto outcome = run_task(cloud_task, options_.adb_path, options_.output_root, serial, options_.ime,
                          clock_.get(), _app_tables());
  if (task_failed) *task_failed = !outcome.snapshot;
  const Step step = _post_outcome(session, run_id, title, serial, outcome.snapshot,
                                  outcome.error.value_or(""), outcome.duration_seconds, marker);

  _set_idle(serial);
  bool collecting = false;
  {
    std::lock_guard lock(state_mutex_);
    collecting = !busy_.empty();
  }
  if (step == Step::go_on && exit_code_.load() == 0)
    _set({std::nullopt, collecting ? std::string("正在采集") : _headline_for(_listing()), std::nullopt});
  return step;
}

Runner::Posted Runner::_post_record(Session& session, const PendingRecord& record, std::string& error_text) {
  try {
    if (record.kind == "result")
      session.client->push_result(record.run_id, record.body);
    else
      session.client->push_failure(record.run_id, record.body);
    return Posted::accepted;
  } catch (const AgentRejected& e) {
    outbox_->release(record);
    _reject(e.status(), e.what());
    return Posted::rejected;
  } catch (const RequestCancelled& e) {
    outbox_->release(record);
    error_text = e.what();
    return Posted::cancelled;
  } catch (const ServerError& e) {
    error_text = e.what();
    if (e.permanent()) {
      // Sending it again cannot help: keep it beside its run, with the answer, and say so once.
      const auto kept = outbox_->refuse(record, *e.status(), e.what());
      const std::string what = record.kind == "result" ? "结果" : "失败记录";
      _emit(EventLevel::warn,
            "云端拒收了运行 " + record.run_id + " 的" + what + "，不再重传" +
                (kept ? "（已留在本地 " + kept->filename().string() + "）" : std::string()) + "：" +
                e.what());
      return Posted::refused;
    }
    outbox_->release(record);
    return Posted::kept;
  }
}

void Runner::_accepted(Session& session, const PendingRecord& record, const std::string& title) {
  try {
    outbox_->remove(record);
  } catch (const std::exception& e) {
    logger()->warn("运行 {} 的本地记录没能删除，之后会再补传一次：{}", record.run_id, e.what());
  }
  {
    std::lock_guard lock(titles_mutex_);
    titles_.erase(record.run_id);
  }
  if (record.kind == "result") {
    {
      std::lock_guard lock(state_mutex_);
      ++state_.completed_today;
    }
    _emit(EventLevel::ok, "采集完成 · " + title + _price_suffix(record.body.value("snapshot", Json())));
    _push_image(*session.client, record.run_id);
  } else {
    auto error = text_member(record.body, "error");
    _emit(EventLevel::err, "采集失败 · " + (error.empty() ? std::string("未知错误") : error));
  }
}

Runner::Step Runner::_post_outcome(Session& session, const std::string& run_id, const std::string& title,
                                   const std::string& serial, const std::optional<Json>& snapshot,
                                   const std::string& error, int duration,
                                   const std::optional<std::string>& marker) {
  const bool is_result = snapshot.has_value();
  Json body = Json::object();
  if (is_result)
    body["snapshot"] = *snapshot;
  else
    body["error"] = error.empty() ? "未知错误" : error;
  body["device_serial"] = serial;
  body["duration_seconds"] = duration;

  // The record goes to disk before it goes to the cloud, so a failed post loses nothing.
  std::optional<PendingRecord> record;
  try {
    record = outbox_->put(run_id, is_result ? "result" : "failure", body, marker);
  } catch (const std::exception& e) {
    logger()->error("运行 {} 的记录没能存到本地：{}", run_id, e.what());
  }
  const bool kept = record && record->file;
  if (is_result) {
    std::lock_guard lock(titles_mutex_);
    titles_[run_id] = title;
  }
  if (!record) {
    // Not even in memory: post it once, as it is, and say so when that fails too.
    PendingRecord loose{run_id, is_result ? "result" : "failure", body, 0, std::nullopt};
    std::string error_text;
    session.cancellable = false;
    const Posted posted = _post_record(session, loose, error_text);
    session.cancellable = true;
    if (posted == Posted::rejected) return Step::leave;
    if (posted == Posted::accepted) _accepted(session, loose, title);
    if (posted == Posted::kept) _emit(EventLevel::warn, "结果传不上去，也没能存到本地：" + error_text);
    return Step::go_on;
  }

  // A record that lives only in memory is not abandoned half-sent by a stop.
  session.cancellable = kept;
  std::string error_text;
  const Posted posted = _post_record(session, *record, error_text);
  session.cancellable = true;
  switch (posted) {
    case Posted::accepted:
      _accepted(session, *record, title);
      return Step::go_on;
    case Posted::rejected:
      return Step::leave;
    case Posted::refused:
      return Step::go_on;
    case Posted::cancelled:
      _emit(EventLevel::warn, "节点正在停止，结果已存在本地，下次启动后补传");
      return Step::go_on;
    case Posted::kept:
      if (kept)
        _cloud_trouble(EventLevel::warn, "结果暂时传不上去，已存在本地，恢复后自动补传：" + error_text);
      else  // held in memory only: resent while this process runs
        _cloud_trouble(EventLevel::warn, "结果暂时传不上去，稍后自动补传（没能存盘）：" + error_text);
      return Step::go_on;
  }
  return Step::go_on;
}

Runner::Step Runner::_resend_pending(Session& session) {
  for (const auto& record : outbox_->pending()) {
    if (stop_flag_.is_set()) break;
    if (record.kind != "result" && record.kind != "failure") continue;
    if (!outbox_->claim(record)) continue;  // a worker is posting it right now
    std::string error_text;
    const Posted posted = _post_record(session, record, error_text);
    if (posted == Posted::rejected) return Step::leave;
    if (posted == Posted::cancelled) break;
    if (posted == Posted::refused) continue;  // one bad record must not block the others
    if (posted == Posted::kept) {
      logger()->warn("补传运行 {} 的记录失败：{}", record.run_id, error_text);
      break;  // the cloud is not taking anything right now
    }
    std::string title;
    {
      std::lock_guard lock(titles_mutex_);
      if (auto it = titles_.find(record.run_id); it != titles_.end()) title = it->second;
    }
    if (title.empty() && record.body.contains("snapshot"))
      title = text_member(record.body["snapshot"], "title");
    if (title.empty()) title = "商品";
    _accepted(session, record, title);
  }
  return Step::go_on;
}

}  // namespace qox

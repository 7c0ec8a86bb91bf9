#include "agent/runner.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <typeinfo>

#include "agent/client.hpp"
#include "agent/device_probe.hpp"
#include "agent/main.hpp"
#include "agent/outbox.hpp"
#include "agent/platform_support.hpp"
#include "agent/scraper/product_image.hpp"
#include "agent/support/log.hpp"
#include "agent/support/text.hpp"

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

bool usable_phone(const Json& record) {
  return record.is_object() && text_member(record, "connection_status") == "online" &&
         bool_member(record, "is_emulator") != true;
}

Json nullable(const std::optional<bool>& value) { return value ? Json(*value) : Json(nullptr); }

std::string type_name(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return name;
}

// The largest poll interval taken from an answer; beyond it the value is not a usable number of
// seconds (and would overflow the waits), so it is treated as unreadable.
constexpr double MAX_POLL_SECONDS = 2147483647.0;

// The answer's poll_interval_seconds as whole seconds; nothing when the member is absent, and
// nothing (with a warning) when the answer or the member cannot be read.
std::optional<double> answered_poll_interval(const std::optional<Json>& answer) {
  if (!answer || !answer->is_object()) {
    logger()->warn("心跳应答不是 JSON 对象，轮询间隔不变");
    return std::nullopt;
  }
  auto it = answer->find("poll_interval_seconds");
  if (it == answer->end()) return std::nullopt;
  std::optional<double> value;
  if (it->is_number_integer() || it->is_number_float()) {
    value = std::trunc(it->get<double>());
  } else if (it->is_string()) {
    // A text holding a whole number, in any script's digits, with an optional sign.
    std::string text = support::ascii_digits(support::trim(it->get<std::string>()));
    bool negative = false;
    std::size_t start = 0;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
      negative = text[0] == '-';
      start = 1;
    }
    long long number = 0;
    const char* first = text.data() + start;
    const char* last = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(first, last, number);
    if (first != last && ec == std::errc() && ptr == last && std::isdigit(static_cast<unsigned char>(*first)))
      value = static_cast<double>(negative ? -number : number);
  }
  if (!value || std::fabs(*value) > MAX_POLL_SECONDS) {
    logger()->warn("心跳应答的 poll_interval_seconds 无法读取（{}），轮询间隔不变", it->dump());
    return std::nullopt;
  }
  return value;
}

// The HTTP status of a ServerError, when the cloud answered at all ("{status} {detail}").
std::optional<int> answered_status(const std::string& message) {
  int status = 0;
  auto [ptr, ec] = std::from_chars(message.data(), message.data() + message.size(), status);
  if (ec != std::errc() || ptr != message.data() + 3 ||
      (ptr != message.data() + message.size() && *ptr != ' '))
    return std::nullopt;
  return status;
}

std::string task_title(const Json& task) {
  if (auto title = text_member(task, "title"); !title.empty()) return title;
  if (auto value = text_member(task, "entry_value"); !value.empty()) return value;
  return "商品";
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
  return std::min((now - *started_at) / ESTIMATED_RUN_SECONDS, MAX_PROGRESS);
}

// Values that belong to one loop run and to the loop thread alone.
struct Runner::Loop {
  std::unique_ptr<OrvexClient> client;
  double poll_interval = DEFAULT_POLL_SECONDS;
  Json devices = Json::array();
  std::optional<double> last_attempt;
  std::optional<std::string> heartbeat_error;
  bool first_beat = true;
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
  auto self = shared_from_this();
  std::thread thread([self] {
#if defined(__APPLE__)
    ::pthread_setname_np("qox-runner");
#elif defined(__linux__)
    ::pthread_setname_np(::pthread_self(), "qox-runner");
#endif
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

int Runner::stop(double timeout) {
  stop_flag_.set();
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
  const double now = clock_->monotonic();
  std::lock_guard lock(state_mutex_);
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
  _notify();
}

void Runner::_set(const StateChange& change) {
  {
    std::lock_guard lock(state_mutex_);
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
  const double now = clock_->monotonic();
  std::vector<DeviceView> views;
  if (raw.is_array()) {
    for (const auto& record : raw) {
      if (!record.is_object()) continue;
      DeviceView view;
      view.serial = text_member(record, "serial");
      auto model = text_member(record, "model");
      view.label = model.empty() ? view.serial : model;
      if (bool_member(record, "is_emulator") == true) {
        view.state = "skipped";
        view.detail = "模拟器采不到价格";
      } else if (text_member(record, "connection_status") != "online") {
        view.state = "offline";
        view.detail = "未授权或已断开";
      } else if (busy_serial && view.serial == *busy_serial) {
        view.state = "busy";
        view.detail = busy_detail;
        view.started_at = now;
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
  {
    std::lock_guard lock(state_mutex_);
    // A phone that stays busy keeps its start time, so its progress does not restart.
    for (auto& view : views) {
      if (view.state != "busy") continue;
      for (const auto& old : state_.devices)
        if (old.serial == view.serial && old.state == "busy") view.started_at = old.started_at;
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
    logger()->debug("商品图回传失败 run={}\n{}: {}", run_id, type_name(e), e.what());
  } catch (...) {
    logger()->debug("商品图回传失败 run={}", run_id);
  }
}

void Runner::_wait(double seconds) { clock_->wait(stop_flag_, seconds); }

void Runner::_reject(const std::string& headline, const std::string& message) {
  exit_code_.store(2);
  _set({ConnState::error, headline, message});
  _emit(EventLevel::err, "节点被拒绝：" + message);
}

void Runner::_run() {
  Loop loop;
  _set({ConnState::connecting, std::string("正在连接…"), std::nullopt});
  try {
    if (!outbox_) outbox_ = std::make_unique<Outbox>(options_.output_root);
    loop.client = std::make_unique<OrvexClient>(options_.server, options_.token, !options_.insecure);
    while (!stop_flag_.is_set()) {
      _roll_day();
      const double now = clock_->monotonic();
      if (!loop.last_attempt || now - *loop.last_attempt >= HEARTBEAT_SECONDS) {
        if (_heartbeat_step(loop, now) == Step::leave) break;
      }
      if (_task_half(loop) == Step::leave) break;
    }
  } catch (const std::exception& e) {
    logger()->error("采集循环因意外错误结束：{}: {}", type_name(e), e.what());
  } catch (...) {
    logger()->error("采集循环因未知错误结束");
  }
  if (loop.client) {
    try {
      loop.client->close();
    } catch (...) {
    }
    loop.client.reset();
  }
  if (exit_code_.load() == 0) _set({ConnState::idle, std::string("已停止"), std::nullopt});
}

Runner::Step Runner::_heartbeat_step(Loop& loop, double now) {
  loop.devices = list_devices(options_.adb_path);
  Json payload = Json::object();
  payload["version"] = options_.agent_version;
  payload["platform"] = platform_name();
  payload["platform_release"] = platform_release();
  payload["devices"] = loop.devices;
  payload["last_error"] = loop.heartbeat_error ? Json(*loop.heartbeat_error) : Json(nullptr);

  std::optional<Json> answer;
  try {
    answer = loop.client->heartbeat(payload);
  } catch (const AgentRejected& e) {
    _reject("令牌被拒绝", e.what());
    return Step::leave;
  } catch (const ServerError& e) {
    loop.heartbeat_error = e.what();
    _set({ConnState::error, std::string("连不上服务器"), std::string(e.what())});
    _emit(EventLevel::warn, std::string("心跳失败，稍后重试：") + e.what());
    loop.last_attempt = now;
    return Step::go_on;
  } catch (const nlohmann::json::exception& e) {
    // The cloud took the heartbeat but its answer is not JSON: read it like an empty answer.
    logger()->warn("心跳应答无法解析：{}", e.what());
    answer.reset();
  }

  auto answered = answered_poll_interval(answer);
  loop.poll_interval = std::max(MIN_POLL_SECONDS, answered.value_or(loop.poll_interval));
  loop.heartbeat_error.reset();
  _set({ConnState::online, _headline_for(loop.devices), std::string()});
  _sync_devices(loop.devices);
  if (loop.first_beat) {
    long usable = std::count_if(loop.devices.begin(), loop.devices.end(), usable_phone);
    _emit(EventLevel::ok, "已连接 · " + std::to_string(usable) + " 台手机就绪");
    loop.first_beat = false;
  }
  loop.last_attempt = now;
  // The cloud has just answered: the moment to hand over what it could not take before.
  return _resend_pending(loop);
}

Runner::Step Runner::_task_half(Loop& loop) {
  auto serial = pick_device(loop.devices);
  if (!serial) {
    _wait(loop.poll_interval);
    return Step::go_on;
  }

  std::optional<Json> task;
  try {
    task = loop.client->next_task();
  } catch (const AgentRejected& e) {
    _reject("节点版本过低", e.what());
    return Step::leave;
  } catch (const ServerError& e) {
    _emit(EventLevel::warn, std::string("拉取任务失败：") + e.what());
    _wait(loop.poll_interval);
    return Step::go_on;
  } catch (const nlohmann::json::exception& e) {
    _emit(EventLevel::warn, std::string("拉取任务失败：") + e.what());
    _wait(loop.poll_interval);
    return Step::go_on;
  }
  if (!task) {
    _wait(loop.poll_interval);
    return Step::go_on;
  }
  if (!task->is_object() || !task->contains("run_id") || !(*task)["run_id"].is_string()) {
    const std::string what = task->is_object() ? "没有 run_id" : "不是 JSON 对象";
    logger()->warn("跳过无法识别的任务：{}",
                   support::char_prefix(support::replace_invalid_utf8(task->dump()), 300));
    _emit(EventLevel::warn, "收到无法识别的任务（" + what + "），已跳过");
    _wait(loop.poll_interval);
    return Step::go_on;
  }

  const std::string run_id = (*task)["run_id"].get<std::string>();
  const std::string title = task_title(*task);
  _emit(EventLevel::info, "领到任务 · " + title);
  _set({std::nullopt, std::string("正在采集"), std::nullopt});
  _sync_devices(loop.devices, serial, title);

  auto outcome =
      run_task(*task, options_.adb_path, options_.output_root, *serial, options_.ime, clock_.get());
  if (_post_outcome(loop, run_id, title, *serial, outcome.snapshot, outcome.error.value_or(""),
                    outcome.duration_seconds) == Step::leave)
    return Step::leave;

  _set({std::nullopt, _headline_for(loop.devices), std::nullopt});
  _sync_devices(loop.devices);
  return Step::go_on;
}

Runner::Step Runner::_post_outcome(Loop& loop, const std::string& run_id, const std::string& title,
                                   const std::string& serial, const std::optional<Json>& snapshot,
                                   const std::string& error, int duration) {
  const bool is_result = snapshot.has_value();
  const std::string error_text = error.empty() ? "未知错误" : error;
  Json body = Json::object();
  if (is_result)
    body["snapshot"] = *snapshot;
  else
    body["error"] = error_text;
  body["device_serial"] = serial;
  body["duration_seconds"] = duration;

  // The record goes to disk before it goes to the cloud, so a failed post loses nothing.
  std::optional<PendingRecord> record;
  try {
    record = outbox_->put(run_id, is_result ? "result" : "failure", body);
  } catch (const std::exception& e) {
    logger()->error("运行 {} 的记录没能存到本地：{}", run_id, e.what());
  }
  const bool kept = record && record->file;
  if (is_result) titles_[run_id] = title;

  try {
    if (is_result)
      loop.client->push_result(run_id, body);
    else
      loop.client->push_failure(run_id, body);
  } catch (const AgentRejected& e) {
    _sync_devices(loop.devices);
    _reject("令牌被拒绝", e.what());
    return Step::leave;
  } catch (const ServerError& e) {
    if (kept)
      _emit(EventLevel::warn, std::string("结果暂时传不上去，已存在本地，恢复后自动补传：") + e.what());
    else if (record)  // held in memory only: resent while this process runs
      _emit(EventLevel::warn, std::string("结果暂时传不上去，稍后自动补传（没能存盘）：") + e.what());
    else
      _emit(EventLevel::warn, std::string("结果传不上去，也没能存到本地：") + e.what());
    return Step::go_on;
  }

  if (record) {
    try {
      outbox_->remove(*record);
    } catch (const std::exception& e) {
      logger()->warn("运行 {} 的本地记录没能删除，之后会再补传一次：{}", run_id, e.what());
    }
  }
  titles_.erase(run_id);
  if (is_result) {
    {
      std::lock_guard lock(state_mutex_);
      ++state_.completed_today;
    }
    _emit(EventLevel::ok, "采集完成 · " + title + _price_suffix(*snapshot));
    _push_image(*loop.client, run_id);
  } else {
    _emit(EventLevel::err, "采集失败 · " + error_text);
  }
  return Step::go_on;
}

Runner::Step Runner::_resend_pending(Loop& loop) {
  for (const auto& record : outbox_->pending()) {
    if (stop_flag_.is_set()) break;
    const bool is_result = record.kind == "result";
    if (!is_result && record.kind != "failure") continue;
    try {
      if (is_result)
        loop.client->push_result(record.run_id, record.body);
      else
        loop.client->push_failure(record.run_id, record.body);
    } catch (const AgentRejected& e) {
      _reject("令牌被拒绝", e.what());
      return Step::leave;
    } catch (const ServerError& e) {
      logger()->warn("补传运行 {} 的记录失败：{}", record.run_id, e.what());
      // A cloud that refused just this record (a 4xx other than a time-out or throttling) may
      // still take the others; any other failure means it is not taking anything right now.
      auto status = answered_status(e.what());
      if (status && *status >= 400 && *status < 500 && *status != 408 && *status != 429) continue;
      break;
    }

    try {
      outbox_->remove(record);
    } catch (const std::exception& e) {
      logger()->warn("运行 {} 的本地记录没能删除，之后会再补传一次：{}", record.run_id, e.what());
    }
    if (is_result) {
      std::string title;
      if (auto it = titles_.find(record.run_id); it != titles_.end()) title = it->second;
      if (title.empty() && record.body.contains("snapshot"))
        title = text_member(record.body["snapshot"], "title");
      if (title.empty()) title = "商品";
      titles_.erase(record.run_id);
      {
        std::lock_guard lock(state_mutex_);
        ++state_.completed_today;
      }
      _emit(EventLevel::ok, "采集完成 · " + title + _price_suffix(record.body.value("snapshot", Json())));
      _push_image(*loop.client, record.run_id);
    } else {
      auto error = text_member(record.body, "error");
      _emit(EventLevel::err, "采集失败 · " + (error.empty() ? std::string("未知错误") : error));
    }
  }
  return Step::go_on;
}

}  // namespace qox

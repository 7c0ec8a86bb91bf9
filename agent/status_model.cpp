#include "agent/status_model.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "agent/activity_store.hpp"
#include "agent/device_listing.hpp"
#include "agent/device_probe.hpp"
#include "agent/support/json_members.hpp"
#include "agent/support/log.hpp"
#include "agent/support/text.hpp"

namespace qox {

namespace {

std::shared_ptr<spdlog::logger> logger() { return support::get_logger("qox.runner"); }

// An unset value becomes JSON null, so a reader can tell "not known" from false.
Json nullable(const std::optional<bool>& value) { return value ? Json(*value) : Json(nullptr); }

// ok has no counterpart in spdlog, so it falls to the default and is logged as info.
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

Json feed_row(const Event& event) {
  // Outside text (a task's title, an answer of the cloud) can be of any length: the feed keeps a
  // bounded sentence and detail, the log keeps the line.
  Json row = Json{{"at", event.at},
                  {"level", to_string(event.level)},
                  {"message", support::shorten(event.message, MAX_EVENT_CHARS)}};
  if (!event.detail.empty()) row["detail"] = support::shorten(event.detail, MAX_EVENT_CHARS);
  return row;
}

std::optional<Json> feed_row_from(const Json& stored) {
  const auto text = [&](const char* key) { return stored.contains(key) && stored[key].is_string(); };
  if (!stored.is_object() || !text("at") || !text("level") || !text("message")) return std::nullopt;
  Json row = Json{{"at", stored["at"]}, {"level", stored["level"]}, {"message", stored["message"]}};
  if (text("detail")) row["detail"] = stored["detail"];
  if (stored.contains("count") && stored["count"].is_number_integer() &&
      stored["count"].get<long long>() >= 2 && text("since")) {
    row["count"] = stored["count"];
    row["since"] = stored["since"];
  }
  return row;
}

void add_feed_row(std::deque<Json>& feed, Json row, std::size_t max_rows) {
  const auto foldable = [](const Json& r) {
    const std::string level = r.value("level", "");
    return level == "warn" || level == "err";
  };
  if (foldable(row)) {
    for (std::size_t i = 0; i < feed.size() && i < FOLD_REACH; ++i) {
      const Json& seen = feed[i];
      if (!foldable(seen)) break;  // never past a row of the day's work
      if (seen.value("level", "") != row.value("level", "") ||
          seen.value("message", "") != row.value("message", ""))
        continue;
      const long long count =
          seen.contains("count") && seen["count"].is_number_integer() ? seen["count"].get<long long>() : 1;
      row["count"] = count + 1;
      row["since"] = seen.contains("since") && seen["since"].is_string() ? seen["since"] : seen["at"];
      feed.erase(feed.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  feed.push_front(std::move(row));
  while (feed.size() > max_rows) feed.pop_back();
}

// The elapsed share of the estimated run, held at MAX_PROGRESS when a run takes longer than the
// estimate. `now` must come from the same monotonic clock that set started_at. A busy phone
// without a start time, such as one leased elsewhere, has no progress.
std::optional<double> DeviceView::progress(double now) const {
  if (state != "busy" || !started_at) return std::nullopt;
  return std::clamp((now - *started_at) / ESTIMATED_RUN_SECONDS, 0.0, MAX_PROGRESS);
}

// Takes the market name, else the model, else the bare serial, and puts the brand in front unless
// the name already starts with it. Brand "samsung" with model "SM-1" gives "Samsung SM-1"; brand
// "HUAWEI" with name "Huawei P40" stays "Huawei P40".
std::string device_label(const Json& record) {
  const auto lower = [](std::string text) {
    for (auto& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
  };
  std::string name = support::text_member(record, "market_name");
  if (name.empty()) name = support::text_member(record, "model");
  if (name.empty()) return support::text_member(record, "serial");
  std::string brand = support::text_member(record, "brand");
  if (brand.empty() || lower(name).rfind(lower(brand), 0) == 0) return name;
  // "samsung" as the phone writes it reads better as "Samsung"; "HUAWEI" or "vivo" stay as they are.
  if (brand == lower(brand) && brand != "vivo" && brand[0] >= 'a' && brand[0] <= 'z')
    brand[0] = static_cast<char>(brand[0] - 'a' + 'A');
  return brand + " " + name;
}

// One usable phone is enough for the standby headline; a listing that is not an array counts as no
// phone.
std::string headline_for(const Json& devices) {
  if (devices.is_array())
    for (const auto& record : devices)
      if (usable_phone(record)) return "正在待命";
  return "没有可用手机";
}

// Reduces a server setting to host and port: "user@host:8443/api" becomes "host:8443".
std::string server_label(const std::string& server) {
  // A scheme is added when there is none, so that the cut after "://" below finds its mark.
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
    // Without a closing bracket the whole authority is taken as the host and no port is read.
    host = authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1);
    if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }

  std::string label(host);
  unsigned number = 0;
  // The port is kept only when all of it parses as a number up to 65535: "host:99999" and
  // "host:80x" both become "host", and "host:080" becomes "host:80".
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (!port.empty() && ec == std::errc() && ptr == port.data() + port.size() && number <= 65535)
    label += ":" + std::to_string(number);
  return label.empty() ? server : label;
}

// Turns lowest_price, an integer in hundredths, into " ¥" and a decimal without trailing zeros:
// 12900 gives "129", 12950 gives "129.5", 12905 gives "129.05". A missing or non-integer price
// gives an empty text.
std::string price_suffix(const Json& snapshot) {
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
    // Negating in unsigned arithmetic keeps the smallest long long from overflowing.
    fen = negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  }
  std::string text =
      std::to_string(fen / 100) + "." + std::to_string(fen % 100 / 10) + std::to_string(fen % 10);
  while (text.back() == '0') text.pop_back();
  // The point stops the zero stripping, so 10000 goes from "100.00" to "100." and loses only the
  // point here, not the zeros of the whole part.
  if (text.back() == '.') text.pop_back();
  return std::string(" ¥") + (negative ? "-" : "") + text;
}

StatusModel::StatusModel(std::string server_label, std::function<void()> on_change,
                         std::shared_ptr<support::Clock> clock)
    : on_change_(std::move(on_change)), clock_(std::move(clock)) {
  state_.server_label = std::move(server_label);
  day_ = clock_->local_now().date_text();
}

Json StatusModel::snapshot() const {
  std::lock_guard lock(mutex_);
  // Read under the lock: a phone that turns busy meanwhile cannot start after this reading.
  const double now = clock_->monotonic();
  Json out = Json::object();
  out["connection"] = to_string(state_.connection);
  out["headline"] = state_.headline;
  out["server"] = state_.server_label;
  out["completed_today"] = state_.completed_today;
  out["last_error"] = state_.last_error;
  out["last_error_words"] = state_.last_error_words;
  out["problem"] = state_.problem;
  out["server_answered_at"] = answered_at_.empty() ? Json(nullptr) : Json(answered_at_);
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
  for (const auto& row : state_.events) events.push_back(row);
  out["events"] = std::move(events);
  if (store_) {
    out["events"] = store_->events();
    out["completed_today"] = store_->completed(clock_->local_now().date_text());
  }
  return out;
}

void StatusModel::keep_activity_in(std::shared_ptr<ActivityStore> store, const std::string& server) {
  store_ = std::move(store);
  server_key_ = server;
  if (!store_) return;
  std::lock_guard lock(mutex_);
  answered_at_ = store_->answered_at(server_key_).value_or("");
}

void StatusModel::add_event(const Event& event) {
  if (store_) store_->add_event(event, MAX_EVENTS);
  std::lock_guard lock(mutex_);
  add_feed_row(state_.events, feed_row(event), MAX_EVENTS);
}

void StatusModel::emit(EventLevel level, const std::string& message) { emit(level, message, message); }

void StatusModel::emit(EventLevel level, const std::string& message,
                       const std::optional<std::string>& log_line) {
  emit(level, message, std::string(), log_line);
}

void StatusModel::emit(EventLevel level, const std::string& message, const std::string& detail,
                       const std::optional<std::string>& log_line) {
  add_event(Event{clock_->local_now().hhmm(), level, message, detail});
  if (log_line) logger()->log(log_level_of(level), "{}", *log_line);
  notify();
}

void StatusModel::note_answer() {
  const auto now = clock_->local_now();
  const std::string at = now.date_text() + " " + now.hhmm();
  {
    std::lock_guard lock(mutex_);
    if (answered_at_ == at) return;  // kept to the minute: at most one write a minute
    answered_at_ = at;
  }
  if (store_) store_->note_answer(server_key_, at);
}

bool StatusModel::answered_before() const {
  std::lock_guard lock(mutex_);
  return !answered_at_.empty();
}

std::string StatusModel::phone_name(const std::string& serial) const {
  std::lock_guard lock(mutex_);
  if (listing_.is_array())
    for (const auto& record : listing_)
      if (record.is_object() && support::text_member(record, "serial") == serial) return device_label(record);
  return serial;
}

void StatusModel::set(const StateChange& change) {
  {
    std::lock_guard lock(mutex_);
    // After a rejection the state says so until the next start, whatever other threads of this
    // run (a worker finishing, a heartbeat under way) still report.
    if (rejected_) return;
    if (change.connection) state_.connection = *change.connection;
    if (change.headline) state_.headline = *change.headline;
    if (change.last_error) {
      state_.last_error = *change.last_error;
      state_.last_error_words = change.last_error_words.value_or("");
    }
    if (change.problem) state_.problem = *change.problem;
  }
  notify();
}

void StatusModel::reject(const std::string& headline, const std::string& message,
                         const std::string& problem) {
  {
    std::lock_guard lock(mutex_);
    if (!rejected_) {
      state_.connection = ConnState::error;
      state_.headline = headline;
      state_.last_error = message;
      state_.last_error_words = "";
      state_.problem = problem;
      rejected_ = true;
    }
  }
  notify();
}

// Lifts only the latch. The error texts stay on show until a later set() replaces them.
void StatusModel::clear_rejection() {
  std::lock_guard lock(mutex_);
  rejected_ = false;
}

void StatusModel::count_completed() {
  if (store_) store_->count_completed(clock_->local_now().date_text());
  std::lock_guard lock(mutex_);
  ++state_.completed_today;
}

void StatusModel::roll_day() {
  // A clock stepped back over midnight does not start the day again (counting_day).
  const std::string today = counting_day(day_, clock_->local_now().date_text());
  if (today == day_) return;
  day_ = today;
  std::lock_guard lock(mutex_);
  state_.completed_today = 0;
}

// Call with mutex_ released, since the hook may take a snapshot, which locks it.
void StatusModel::notify() {
  if (!on_change_) return;
  try {
    on_change_();
  } catch (...) {
    // The hook is the observer's business; its failures must not disturb the loop.
  }
}

// Replaces the listing and the whole busy set together: at most busy_serial stays busy, and
// without one no phone does.
void StatusModel::sync_devices(const Json& raw, const std::optional<std::string>& busy_serial,
                               const std::string& busy_detail) {
  {
    std::lock_guard lock(mutex_);
    listing_ = raw;
    // A phone that stays busy keeps its start time, so its progress does not restart.
    std::map<std::string, Busy> busy;
    if (busy_serial) {
      auto it = busy_.find(*busy_serial);
      // Looks up the old entry before busy_ is replaced below: a phone busy since 100 and synced
      // at 130 keeps 100, while a newly busy one starts at 130.
      busy[*busy_serial] = Busy{busy_detail, it != busy_.end() ? it->second.started_at : clock_->monotonic()};
    }
    busy_ = std::move(busy);
  }
  refresh_devices();
}

void StatusModel::set_listing(const Json& raw) {
  {
    std::lock_guard lock(mutex_);
    listing_ = raw;
  }
  refresh_devices();
}

Json StatusModel::listing() const {
  std::lock_guard lock(mutex_);
  return listing_;
}

// Restarts the start time even for a phone already busy, unlike sync_devices.
void StatusModel::set_busy(const std::string& serial, const std::string& detail) {
  {
    std::lock_guard lock(mutex_);
    busy_[serial] = Busy{detail, clock_->monotonic()};
  }
  refresh_devices();
}

void StatusModel::set_idle(const std::string& serial) {
  {
    std::lock_guard lock(mutex_);
    busy_.erase(serial);
  }
  refresh_devices();
}

bool StatusModel::collecting() const {
  std::lock_guard lock(mutex_);
  return !busy_.empty();
}

// Only the serials in `checked` are updated. With A and B marked, serials {C} and checked {A}, A
// is cleared, B stays and C is not added.
void StatusModel::set_foreign(const std::set<std::string>& serials, const std::vector<std::string>& checked) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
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
  if (changed) refresh_devices();
}

// Swaps the whole set without rebuilding the views, so the change shows at the next refresh.
void StatusModel::replace_foreign(std::set<std::string> serials) {
  std::lock_guard lock(mutex_);
  foreign_ = std::move(serials);
}

// Refuses a busy phone; test and mark share one lock, so set_busy cannot slip in between. Each
// success needs an end_probe. The mark is not counted, so one end_probe clears it however many
// probes began.
bool StatusModel::begin_probe(const std::string& serial) {
  std::lock_guard lock(mutex_);
  if (busy_.count(serial)) return false;
  probing_.insert(serial);
  return true;
}

void StatusModel::end_probe(const std::string& serial) {
  std::lock_guard lock(mutex_);
  probing_.erase(serial);
}

bool StatusModel::probing(const std::string& serial) const {
  std::lock_guard lock(mutex_);
  return probing_.count(serial) > 0;
}

// The order of the branches decides which state wins: a busy phone that drops off the listing's
// online status shows "offline", but its busy_ entry stays, so it returns as busy with its old
// start time.
void StatusModel::refresh_devices() {
  {
    std::lock_guard lock(mutex_);
    std::vector<DeviceView> views;
    if (listing_.is_array()) {
      for (const auto& record : listing_) {
        if (!record.is_object()) continue;
        DeviceView view;
        view.serial = support::text_member(record, "serial");
        view.label = device_label(record);
        auto busy = busy_.find(view.serial);
        if (support::bool_member(record, "is_emulator") == true) {
          view.state = "skipped";
          view.detail = "模拟器采不到价格";
        } else if (support::text_member(record, "connection_status") != "online") {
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
          // Readiness fields are filled in only for idle phones.
          view.state = "idle";
          view.problems = readiness_problems(record);
          view.has_target_app = support::bool_member(record, "has_target_app");
          view.has_ime = support::bool_member(record, "has_ime");
          view.ime_enabled = support::bool_member(record, "ime_enabled");
          // Comparing with false catches only a definite no; an unknown value offers no fix. A
          // missing input method comes before a disabled one.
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
  notify();
}

}  // namespace qox

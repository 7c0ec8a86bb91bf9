#include "agent/activity_store.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>

#include "agent/status_model.hpp"
#include "agent/support/files.hpp"
#include "agent/support/log.hpp"

namespace qox {

namespace {

std::shared_ptr<spdlog::logger> logger() { return support::get_logger("qox.runner"); }

// The day number of a "%Y-%m-%d" date, or nothing when it is none.
std::optional<std::chrono::sys_days> day_number(const std::string& date) {
  int year = 0;
  unsigned month = 0, day = 0;
  char rest = 0;
  if (date.size() != 10 || std::sscanf(date.c_str(), "%4d-%2u-%2u%c", &year, &month, &day, &rest) != 3)
    return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{month},
                                        std::chrono::day{day}};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

}  // namespace

std::string counting_day(const std::string& kept, const std::string& today) {
  const auto kept_day = day_number(kept);
  const auto now = day_number(today);
  if (kept_day && now && *now + std::chrono::days(1) == *kept_day) return kept;
  return today;
}

ActivityStore::ActivityStore(std::filesystem::path path) : path_(std::move(path)) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path_, ec))) return;
  try {
    const Json stored = Json::parse(support::read_regular_file(path_, MAX_ACTIVITY_BYTES));
    if (!stored.is_object()) throw std::runtime_error("不是一个对象");
    if (stored.contains("day") && stored["day"].is_string()) day_ = stored["day"].get<std::string>();
    if (stored.contains("completed") && stored["completed"].is_number_integer())
      completed_ = std::max<long long>(0, stored["completed"].get<long long>());
    if (stored.contains("events") && stored["events"].is_array())
      for (const auto& e : stored["events"])
        if (auto row = feed_row_from(e); row && events_.size() < MAX_EVENTS)
          events_.push_back(std::move(*row));
    if (stored.contains("answered") && stored["answered"].is_object())
      for (const auto& [server, at] : stored["answered"].items())
        if (at.is_string()) answered_[server] = at.get<std::string>();
  } catch (const std::exception& e) {
    day_.clear();
    completed_ = 0;
    events_.clear();
    answered_.clear();
    const auto* refused = dynamic_cast<const support::FileRefused*>(&e);
    logger()->warn("读不了今天的记录 {}，从空的开始：{}", path_.string(),
                   refused ? refused->reason_text() : e.what());
  }
}

std::string ActivityStore::serialise() const {
  Json out = Json::object();
  out["day"] = day_;
  out["completed"] = completed_;
  out["events"] = Json::array();
  for (const auto& e : events_) out["events"].push_back(e);
  if (!answered_.empty()) out["answered"] = answered_;
  return out.dump(1, ' ', false, Json::error_handler_t::replace);
}

void ActivityStore::add_event(const Event& event, std::size_t max_events) {
  std::string bytes;
  unsigned long long version = 0;
  {
    std::lock_guard lock(mutex_);
    add_feed_row(events_, feed_row(event), max_events);
    version = ++version_;
    bytes = serialise();
  }
  save(bytes, version);
}

void ActivityStore::count_completed(const std::string& today) {
  std::string bytes;
  unsigned long long version = 0;
  {
    std::lock_guard lock(mutex_);
    const std::string day = counting_day(day_, today);
    if (day_ != day) {
      day_ = day;
      completed_ = 0;
    }
    ++completed_;
    version = ++version_;
    bytes = serialise();
  }
  save(bytes, version);
}

void ActivityStore::note_answer(const std::string& server, const std::string& at) {
  std::string bytes;
  unsigned long long version = 0;
  {
    std::lock_guard lock(mutex_);
    if (answered_[server] == at) return;
    answered_[server] = at;
    // Only the addresses of the last few setups are worth remembering.
    while (answered_.size() > MAX_ANSWERED_SERVERS) {
      auto oldest = answered_.begin();
      for (auto it = answered_.begin(); it != answered_.end(); ++it)
        if (it->second < oldest->second) oldest = it;
      answered_.erase(oldest);
    }
    version = ++version_;
    bytes = serialise();
  }
  save(bytes, version);
}

std::optional<std::string> ActivityStore::answered_at(const std::string& server) const {
  std::lock_guard lock(mutex_);
  const auto it = answered_.find(server);
  if (it == answered_.end()) return std::nullopt;
  return it->second;
}

long long ActivityStore::completed(const std::string& today) const {
  std::lock_guard lock(mutex_);
  return day_ == counting_day(day_, today) ? completed_ : 0;
}

Json ActivityStore::events() const {
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (const auto& e : events_) out.push_back(e);
  return out;
}

void ActivityStore::save(const std::string& bytes, unsigned long long version) {
  std::lock_guard lock(write_mutex_);
  // If versions 5 and 6 arrive as 6 then 5, 5 is dropped; the text of 6 already holds both
  // changes.
  if (version <= written_) return;  // a later change has been written already
  // Set before the write, so a failed write is not tried again; the next change carries the full
  // state.
  written_ = version;
  try {
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    support::write_file_atomic(path_, bytes);
  } catch (const std::exception& e) {
    logger()->warn("今天的记录没能写进 {}：{}", path_.string(), e.what());
  }
}

}  // namespace qox

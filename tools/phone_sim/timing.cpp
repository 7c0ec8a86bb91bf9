#include "timing.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "util.hpp"

using json = nlohmann::json;

namespace qox::phone_sim {
namespace {

// The typical phone: a UI dump 2 s, a screenshot 0.7 s, a tap 0.2 s, any other short command
// 0.15 s, counted as the adb call (0.05 s) plus the program the phone starts for it.
json typical_profile() {
  return json{{"transport", 0.05},
              {"program",
               {{"input", 0.15},
                {"am", 0.1},
                {"monkey", 0.1},
                {"ime", 0.1},
                {"settings", 0.1},
                {"getprop", 0.1},
                {"pm", 0.1},
                {"wm", 0.1},
                {"dumpsys", 0.1},
                {"uiautomator", 1.95},
                {"screencap", 0.65}}},
              {"pull", 0.1},
              {"install", 2.0},
              // A cold start with its splash, a product page from the network, the results of a
              // search, the search page, the specification sheet, a price after a tile's tap, a
              // pop-up going away, a key's effect, any other tap's effect.
              {"appear",
               {{"launch", 1.2},
                {"page", 1.2},
                {"results", 1.0},
                {"search", 0.6},
                {"panel", 0.8},
                {"price", 0.6},
                {"popup", 0.4},
                {"key", 0.3},
                {"tap", 0.2}}}};
}

// Every command cost and screen change of `base`, times the factors.
json scaled(json base, double commands, double screens) {
  base["transport"] = base["transport"].get<double>() * commands;
  base["pull"] = base["pull"].get<double>() * commands;
  base["install"] = base["install"].get<double>() * commands;
  for (auto it = base["program"].begin(); it != base["program"].end(); ++it)
    *it = it->get<double>() * commands;
  for (auto it = base["appear"].begin(); it != base["appear"].end(); ++it) *it = it->get<double>() * screens;
  return base;
}

TimingProfile from_json(const json& j) {
  TimingProfile p;
  p.transport = j.value("transport", 0.0);
  p.pull = j.value("pull", 0.0);
  p.install = j.value("install", 0.0);
  const auto read = [&j](const char* member, std::map<std::string, double>& into) {
    const auto found = j.find(member);
    if (found == j.end() || !found->is_object()) return;
    for (auto it = found->begin(); it != found->end(); ++it)
      if (it->is_number()) into[it.key()] = it->get<double>();
  };
  read("program", p.program);
  read("appear", p.appear);
  return p;
}

// The clock's lock is the node's too ("<clock>.lock"); held only for one read and one write.
class ClockLock {
 public:
  explicit ClockLock(const std::string& clock_path) {
    fd_ = ::open((clock_path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~ClockLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClockLock(const ClockLock&) = delete;
  ClockLock& operator=(const ClockLock&) = delete;

 private:
  int fd_ = -1;
};

double read_clock(const std::string& path) {
  const auto bytes = read_bytes(path);
  if (!bytes) return 0.0;
  const double value = std::strtod(bytes->c_str(), nullptr);
  return value >= 0.0 ? value : 0.0;
}

void write_clock(const std::string& path, double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f\n", value);
  if (!write_bytes(path, text)) throw std::runtime_error("cannot write the phone clock " + path);
}

// The pauses recorded in `log` since the offset kept in `state`; moves the offset on.
double new_pauses(const std::string& log, json& state) {
  const auto bytes = read_bytes(log);
  if (!bytes) return 0.0;
  std::size_t offset = state.value("sleep_log_offset", std::size_t{0});
  if (offset > bytes->size()) offset = 0;
  double sum = 0.0;
  std::size_t end = bytes->rfind('\n');
  if (end == std::string::npos || end < offset) return 0.0;
  std::size_t pos = offset;
  while (pos <= end) {
    std::size_t nl = bytes->find('\n', pos);
    sum += std::strtod(bytes->substr(pos, nl - pos).c_str(), nullptr);
    pos = nl + 1;
  }
  state["sleep_log_offset"] = end + 1;
  return sum;
}

}  // namespace

std::optional<TimingProfile> timing_profile(const json& scenario, const std::string& name) {
  const json typical = typical_profile();
  json base;
  if (name == "typical") {
    base = typical;
  } else if (name == "fast") {
    base = scaled(typical, 0.5, 0.5);
  } else if (name == "slow") {
    base = scaled(typical, 1.5, 3.0);
  }
  const json extra = scenario.value("timing_profiles", json::object()).value(name, json());
  if (base.is_null() && extra.is_null()) return std::nullopt;
  if (base.is_null()) base = typical;
  if (extra.is_object()) base.merge_patch(extra);
  return from_json(base);
}

std::optional<PhoneTime> PhoneTime::from_environment(const json& scenario, json& state) {
  const std::string clock = env_or("QOX_VIRTUAL_CLOCK", "");
  if (clock.empty()) return std::nullopt;
  const std::string name =
      env_or("QOX_PHONE_SIM_TIMING", scenario.value("timing", json("typical")).is_string()
                                         ? scenario.value("timing", std::string("typical"))
                                         : std::string("typical"));
  std::optional<TimingProfile> profile = timing_profile(scenario, name);
  if (!profile) throw std::runtime_error("unknown timing profile: " + name);
  PhoneTime time;
  time.clock_path_ = clock;
  time.profile_ = std::move(*profile);
  time.ideal_ = env_or("QOX_PHONE_SIM_IDEAL", "") == "1";
  const std::string log = env_or("QOX_PHONE_SIM_SLEEP_LOG", "");
  ClockLock lock(clock);
  double start = read_clock(clock);
  if (!log.empty()) {
    const double paused = new_pauses(log, state);
    if (paused > 0) {
      start += paused;
      write_clock(clock, start);
    }
  }
  time.start_ = start;
  return time;
}

double PhoneTime::appear(const json& kind) const {
  if (kind.is_number()) return kind.get<double>();
  if (!kind.is_string()) return 0.0;
  auto it = profile_.appear.find(kind.get<std::string>());
  return it == profile_.appear.end() ? 0.0 : it->second;
}

void PhoneTime::finish() {
  ClockLock lock(clock_path_);
  write_clock(clock_path_, read_clock(clock_path_) + spent_);
  spent_ = 0.0;
}

}  // namespace qox::phone_sim

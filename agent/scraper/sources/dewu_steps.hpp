#pragma once
// What the target app's flow (dewu.cpp: the start, the search, the deep link, the detail page) and
// its specification panel (dewu_panel.cpp) share: how a step narrates and how long a wait may take.
//
// The flow waits for screens, never for the clock: after each action it looks until the screen it
// expects is there (WaitOptions), each step with a deadline in phone seconds long enough for a slow
// phone. The only pauses are between looks at a screen that is still changing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/scraper/page_checks.hpp"
#include "agent/scraper/sources/dewu.hpp"
#include "agent/support/narrate.hpp"

namespace qox::scraper::dewu::steps {

// A look at a results page or a panel that is still changing waits this long before the next.
inline constexpr double SLEEP_BEFORE_LOOKING_AGAIN = 1.0;

// A wait of the flow: how many looks at most, and its deadline, in phone seconds.
struct WaitLimit {
  int looks;
  double deadline;
};

inline WaitOptions wait_options(const std::string& name, WaitLimit limit) {
  WaitOptions options;
  options.name = name;
  options.looks = limit.looks;
  options.deadline = limit.deadline;
  return options;
}

// One narration line of the flow, under the phone's label.
inline void say(const ADBController& adb, std::string_view text) {
  std::string line = "[" + device_label(adb) + "] ";
  line += text;
  support::narrate(line);
}

inline std::string price_text(const std::optional<std::int64_t>& price) {
  return price ? std::to_string(*price) : std::string(ABSENT_PRICE_TEXT);
}

// How the evidence names a dump: by its name in the attempt folder.
inline std::string file_name(const std::filesystem::path& path) { return path.filename().string(); }

}  // namespace qox::scraper::dewu::steps

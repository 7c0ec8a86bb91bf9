#pragma once
// The names of what a scrape keeps in its run folder: one attempt_NN folder per attempt, and in
// each the files a developer (or a replay) reads afterwards. The flow's other looks are named by
// the step that takes them.
#include <cstdio>
#include <string>

namespace qox::scraper {

// An attempt's folder is this prefix and the attempt's number in two digits: attempt_01, ...
inline constexpr const char* ATTEMPT_FOLDER_PREFIX = "attempt_";
// The attempt's account of what the pages proved (evidence.hpp).
inline constexpr const char* EVIDENCE_FILE = "evidence.json";
// The version of the target app's tables that read the attempt.
inline constexpr const char* APP_TABLES_VERSION_FILE = "app_tables.txt";
// The detail page's look and its screenshot, from which the thumbnail is cut (product_image.hpp).
inline constexpr const char* DETAIL_DUMP_FILE = "detail_snapshot.xml";
inline constexpr const char* DETAIL_SCREENSHOT_FILE = "detail_snapshot.png";

// "attempt_01" for the first attempt.
inline std::string attempt_folder_name(int attempt) {
  char name[32];
  std::snprintf(name, sizeof name, "%s%02d", ATTEMPT_FOLDER_PREFIX, attempt);
  return name;
}

// A look's number in its name, two digits at least: "sku_panel_scroll_01.xml".
inline std::string two_digits(int k) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", k);
  return buf;
}

}  // namespace qox::scraper

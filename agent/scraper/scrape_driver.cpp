/*
 * Runs one scrape request as a bounded series of attempts, each with its own folder, evidence log
 * and narration. The entry value is checked before the controller exists; after that, one source
 * and one controller serve all attempts. An attempt opens the product, collects a snapshot and
 * insists on a price unless the product is sold out. Its result or error goes into the evidence
 * before control returns, rethrows or moves on to the next attempt. A login wall ends the scrape
 * at once, while other failures are retried after a pause that depends on their kind.
 */
#include "agent/scraper/scrape_driver.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include "agent/scraper/adb/controller.hpp"
#include "agent/scraper/dump_reader.hpp"
#include "agent/scraper/evidence.hpp"
#include "agent/scraper/registry.hpp"
#include "agent/support/files.hpp"
#include "agent/support/narrate.hpp"
#include "agent/support/text.hpp"

namespace qox::scraper {

namespace {

// Pause after an ordinary failed attempt; risk control takes its waits from BACKOFF_SECONDS
// instead.
constexpr int RETRY_WAIT_SECONDS = 10;
constexpr int RETRY_WAIT_SECONDS_FAST = 2;

// Which tables read this attempt, for whoever looks at the run folder later. A file that cannot be
// written costs only that note, not the attempt.
void note_tables_version(const std::filesystem::path& attempt_dir) {
  // Only FileError is absorbed. Other exceptions would end the scrape, because run_scrape calls
  // this outside its try block.
  try {
    support::write_file(attempt_dir / APP_TABLES_VERSION_FILE, app_tables().version + "\n");
  } catch (const support::FileError&) {
  }
}

}  // namespace

// JSON text must be valid UTF-8, so broken bytes in the entry are replaced here, whereas
// entry_value_problem drops them before measuring.
Json attempt_record(const ScrapeRequest& request, const std::filesystem::path& attempt_dir) {
  return Json{{"attempt", attempt_dir.filename().string()},
              {"entry", Json{{"type", support::replace_invalid_utf8(request.entry_type)},
                             {"value", support::replace_invalid_utf8(request.entry_value)}}},
              {"source", request.source_name},
              {"app_tables", app_tables().version}};
}

void record_attempt_outcome(const std::filesystem::path& attempt_dir, const ADBController& adb,
                            const Json& outcome) {
  // An attempt that fails before the size is known gets an outcome without a screen record.
  if (const auto size = adb.known_screen_size())
    record_evidence(attempt_dir, "screen", Json{{"width", size->first}, {"height", size->second}});
  record_evidence(attempt_dir, "outcome", outcome);
}

std::optional<std::string> entry_value_problem(const std::string& entry_type,
                                               const std::string& entry_value) {
  // Every type other than "deeplink" is treated as a search.
  const bool link = entry_type == "deeplink";
  const std::string value =
      link ? support::trim(support::drop_invalid_utf8(entry_value)) : clean_text(entry_value);
  const std::string what = link ? "商品编号或链接" : "搜索词";
  if (value.empty()) return what + "为空";
  // The limit counts characters, not bytes: "得物" is 2, though it takes 6 bytes in UTF-8. A value
  // exactly at the limit passes.
  const std::size_t length = support::char_count(support::drop_invalid_utf8(value));
  const std::size_t limit = link ? MAX_LINK_CHARS : MAX_SEARCH_TEXT_CHARS;
  if (length > limit) {
    return what + "太长（" + std::to_string(length) + " 个字符，最多 " + std::to_string(limit) + " 个）";
  }
  return std::nullopt;
}

ProductSnapshot run_attempt(PriceSource& source, ADBController& adb, const ScrapeRequest& request,
                            const std::filesystem::path& attempt_dir) {
  if (!source.open_product(adb, request.entry_type, request.entry_value, attempt_dir)) {
    throw ScrapeFailed(with_screen_at_failure("未能打开商品详情页", attempt_dir));
  }
  std::optional<ProductSnapshot> snapshot = source.collect(adb, attempt_dir, request.collect_skus);
  if (!snapshot) throw ScrapeFailed("详情页解析为空");
  // A blank price is no result: only a product the page shows as sold out may have none.
  if (!snapshot->price && snapshot->stock_status != "out_of_stock") {
    // Tells two cases apart: no specifications were read, or some were but without a usable price.
    if (snapshot->skus.empty()) throw ScrapeFailed("未解析到任何价格");
    throw ScrapeFailed("没有读到价格：详情页没有主价，" + std::to_string(snapshot->skus.size()) +
                       " 个规格也都没有价格");
  }
  // The local is the optional, not the snapshot, so without the move its contents would be copied.
  return std::move(*snapshot);
}

ProductSnapshot run_scrape(const ScrapeRequest& request) {
  // Must come before anything that calls app_tables(), such as attempt_record, or the version and
  // tables used would not be the request's.
  const AppTablesScope tables(request.app_tables);
  std::filesystem::create_directories(request.output_dir);
  // Looked up outside the retry loop, so a lookup error reaches the caller directly.
  std::shared_ptr<PriceSource> source = get_source(request.source_name);
  if (const std::optional<std::string> problem =
          entry_value_problem(request.entry_type, request.entry_value)) {
    // Retrying cannot change the value: fail at once, without touching the phone.
    support::narrate("[ERROR] " + *problem);
    throw ScrapeFailed(*problem);
  }
  const std::shared_ptr<support::Sleeper> sleeper =
      request.sleeper ? request.sleeper : support::real_sleeper();
  ADBController adb(request.adb_keyboard_ime, request.device_id, true, request.adb_path, request.adb_timeouts,
                    sleeper, request.adb);
  adb.set_fast_pace(request.fast_mode);

  // A count below one would make no attempt at all and report a failure nobody tried.
  const int attempts = std::max(1, request.attempts);
  // Keeps only the latest failure, for the final message.
  std::string last_error;

  for (int attempt = 1; attempt <= attempts; ++attempt) {
    const std::filesystem::path attempt_dir = request.output_dir / attempt_folder_name(attempt);
    std::filesystem::create_directories(attempt_dir);
    note_tables_version(attempt_dir);
    // Written before the attempt runs, so a failed one still shows what was tried.
    start_evidence(attempt_dir, attempt_record(request, attempt_dir));
    support::narrate("=== 第 " + std::to_string(attempt) + "/" + std::to_string(attempts) + " 次采集：" +
                     for_display(request.entry_type) + "=" + for_display(request.entry_value) + " ===");
    try {
      ProductSnapshot snapshot = run_attempt(*source, adb, request, attempt_dir);
      record_attempt_outcome(attempt_dir, adb, Json{{"snapshot", snapshot_json(snapshot)}});
      return snapshot;
    } catch (const LoginRequired& exc) {
      record_attempt_outcome(attempt_dir, adb, Json{{"error", exc.what()}});
      support::narrate(std::string("[ERROR] ") + exc.what());
      // Rethrows the original type, so callers can tell a login wall from ScrapeFailed.
      throw;
    } catch (const RiskControlTriggered& exc) {
      last_error = exc.what();
      record_attempt_outcome(attempt_dir, adb, Json{{"error", last_error}});
      // Attempt 1 gives 30, attempt 2 gives 120, and from attempt 3 on the index stays at 2,
      // giving 300.
      const int wait_seconds = BACKOFF_SECONDS[static_cast<std::size_t>(std::min(attempt - 1, 2))];
      support::narrate("[WARN] " + last_error + "，退避 " + std::to_string(wait_seconds) + "s 后重试");
      // Fast mode skips the back-off entirely rather than sleeping for zero seconds.
      if (attempt < attempts && !request.fast_mode) sleeper->sleep(wait_seconds);
    } catch (const std::exception& exc) {
      // ScrapeFailed from run_attempt lands here too, so a page without a price is retried.
      // Handlers are tried in order, so this general one must stay last.
      last_error = exc.what();
      record_attempt_outcome(attempt_dir, adb, Json{{"error", last_error}});
      support::narrate("[WARN] 第 " + std::to_string(attempt) + " 次采集失败：" + last_error);
      if (attempt < attempts) {
        sleeper->sleep(request.fast_mode ? RETRY_WAIT_SECONDS_FAST : RETRY_WAIT_SECONDS);
      }
    }
  }
  // Risk control on the last attempt also surfaces as ScrapeFailed, with its message appended.
  throw ScrapeFailed("采集失败（重试 " + std::to_string(attempts) + " 次）：" + last_error);
}

}  // namespace qox::scraper

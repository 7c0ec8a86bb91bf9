#include "agent/scraper/replay.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "agent/scraper/adb/controller.hpp"
#include "agent/scraper/dump_reader.hpp"
#include "agent/scraper/evidence.hpp"
#include "agent/scraper/registry.hpp"
#include "agent/scraper/scrape_driver.hpp"
#include "agent/support/files.hpp"
#include "agent/support/narrate.hpp"
#include "agent/support/sleep.hpp"
#include "agent/support/text.hpp"

namespace qox::scraper {
namespace {

namespace fs = std::filesystem;

// A kept file the replay cannot read: it ends the replay, with what is wrong with which file.
class KeptFileRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The phone of a kept attempt: every dump is the file the attempt kept under that name (a name
// never kept is a dump that failed), read where it lies, and every command succeeds without doing
// anything. A kept dump must be a regular file of the folder (a link is not followed) within the
// dump's cap; anything else stops the replay with the file's name.
class KeptPhone final : public ADBController {
 public:
  explicit KeptPhone(std::pair<int, int> screen)
      : ADBController(adb::DEFAULT_IME, std::string("replay"), false, std::nullopt, {},
                      support::no_sleeper()) {
    set_screen_size(screen);
  }
  CommandResult run(const std::vector<std::string>&, bool, std::optional<double>) override {
    screen_touched();
    return {};
  }
  void screencap(const fs::path&) override {}
  bool dump_ui(const fs::path& filename, int, double) override {
    screen_touched();
    if (!kept(filename) || !is_valid_ui_xml(filename)) return false;
    screen_seen(filename);
    return true;
  }

 protected:
  // The attempt keeps the look it reused under the new name too; a kept folder without that copy
  // (made by a node that did not copy reused looks) has it under its first name only. Nothing is
  // copied: the kept folder is read only.
  fs::path reuse_look(const fs::path& from, const fs::path& to) override { return kept(to) ? to : from; }

 private:
  // Whether the attempt kept a file of this name; throws KeptFileRefused for anything but a regular
  // file of the folder within the dump's cap.
  static bool kept(const fs::path& filename) {
    try {
      support::read_regular_file(filename, support::ReadRules{MAX_UI_DUMP_BYTES, false});
      return true;
    } catch (const support::FileRefused& e) {
      if (e.reason() == support::FileRefused::Reason::missing) return false;
      throw KeptFileRefused(e.what() + std::string("，重放只读采集文件夹里的普通文件"));
    }
  }
};

std::string read_error(const fs::path& folder, const std::error_code& ec) {
  return "读不了文件夹 " + folder.string() + "：" + ec.message();
}

// The attempt folders to replay, in order, and whether `folder` is a single attempt. A link among
// them is passed over (with a line in the narration): nothing outside the folder is read.
std::vector<fs::path> attempt_folders(const fs::path& folder, bool& single) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw std::runtime_error("找不到要重放的文件夹：" + folder.string());
  single = fs::exists(fs::symlink_status(folder / EVIDENCE_FILE, ec));
  if (single) return {folder};
  const auto attempt_name = [](const std::string& name) {
    const std::string prefix = ATTEMPT_FOLDER_PREFIX;
    return name.size() > prefix.size() + 1 && name.compare(0, prefix.size(), prefix) == 0 &&
           name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
  };
  std::vector<fs::path> attempts;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!attempt_name(it->path().filename().string())) continue;
    std::error_code type_ec;
    const fs::file_status status = it->symlink_status(type_ec);
    if (fs::is_symlink(status)) {
      support::narrate("[WARN] 跳过链接 " + it->path().string() + "：重放不跟着链接读文件夹外面的东西");
    } else if (fs::is_directory(status)) {
      attempts.push_back(it->path());
    }
  }
  if (ec) throw std::runtime_error(read_error(folder, ec));
  std::sort(attempts.begin(), attempts.end());
  if (attempts.empty()) {
    throw std::runtime_error(
        folder.string() +
        " 里没有采集记录：要的是一个运行目录（runs/<run_id>）或其中的一个 attempt_NN 文件夹");
  }
  return attempts;
}

// The error of a replayed attempt the node never finished (killed mid-way): what the readers make
// of its part is no result.
std::string cut_short(const fs::path& attempt) {
  return "这次采集做到一半就中断了（evidence.json 里没有结果），重放出来的不算采集结果：" + attempt.string();
}

}  // namespace

ReplayOutcome replay_folder(const fs::path& folder, std::shared_ptr<const AppTables> tables) {
  ReplayOutcome outcome;
  try {
    const AppTablesScope scope(std::move(tables));
    bool single = false;
    const std::vector<fs::path> attempts = attempt_folders(folder, single);
    std::string last_error;
    for (const fs::path& attempt : attempts) {
      const KeptAttempt kept = read_kept_attempt(attempt);
      ScrapeRequest request;
      request.entry_type = kept.entry_type;
      request.entry_value = kept.entry_value;
      request.source_name = kept.source.empty() ? std::string(DEFAULT_SOURCE) : kept.source;
      if (const std::optional<std::string> problem =
              entry_value_problem(request.entry_type, request.entry_value)) {
        outcome.error = *problem;
        return outcome;
      }
      std::shared_ptr<PriceSource> source = get_source(request.source_name);
      // The flow reads the kept dumps where they lie; its evidence stays in memory, so the kept
      // folder is never written to and nothing is left anywhere else.
      EvidenceInMemory evidence;
      request.output_dir = attempt.parent_path();
      start_evidence(attempt, attempt_record(request, attempt));
      KeptPhone phone(kept.screen.value_or(std::make_pair(app_tables().DEWU_REFERENCE_SCREEN_WIDTH,
                                                          app_tables().DEWU_REFERENCE_SCREEN_HEIGHT)));
      const auto end_with = [&](const Json& result) {
        record_attempt_outcome(attempt, phone, result);
        outcome.evidence = evidence.record(attempt);
      };
      try {
        ProductSnapshot snapshot = run_attempt(*source, phone, request, attempt);
        if (!kept.finished) {
          outcome.error = cut_short(attempt);
          end_with(Json{{"error", *outcome.error}});
          return outcome;
        }
        outcome.snapshot = snapshot_json(snapshot);
        end_with(Json{{"snapshot", *outcome.snapshot}});
        return outcome;
      } catch (const KeptFileRefused&) {
        throw;
      } catch (const LoginRequired& e) {
        outcome.error = kept.finished ? std::string(e.what()) : cut_short(attempt);
        end_with(Json{{"error", *outcome.error}});
        return outcome;
      } catch (const std::exception& e) {
        last_error = e.what();
        if (!kept.finished) {
          outcome.error = cut_short(attempt);
          end_with(Json{{"error", *outcome.error}});
          return outcome;
        }
        end_with(Json{{"error", last_error}});
      }
    }
    outcome.error =
        single ? last_error : "采集失败（重试 " + std::to_string(attempts.size()) + " 次）：" + last_error;
  } catch (const std::exception& e) {
    outcome.error = support::replace_invalid_utf8(e.what());
  }
  return outcome;
}

Json replay_json(const ReplayOutcome& outcome) {
  Json out = Json::object();
  if (outcome.snapshot) {
    out["snapshot"] = *outcome.snapshot;
  } else {
    // The reader finds either "snapshot" or "error", the latter as an empty string when no message
    // was set.
    out["error"] = outcome.error.value_or("");
  }
  out["evidence"] = outcome.evidence;
  return out;
}

}  // namespace qox::scraper

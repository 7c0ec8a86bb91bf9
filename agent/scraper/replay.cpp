#include "agent/scraper/replay.hpp"

#include <algorithm>
#include <random>
#include <stdexcept>
#include <vector>

#include "agent/scraper/adb/controller.hpp"
#include "agent/scraper/dump_reader.hpp"
#include "agent/scraper/evidence.hpp"
#include "agent/scraper/registry.hpp"
#include "agent/scraper/scrape_driver.hpp"
#include "agent/support/sleep.hpp"

namespace qox::scraper {
namespace {

namespace fs = std::filesystem;

// The phone of a kept attempt: every dump is the file the attempt kept under that name (a name
// never kept is a dump that failed), and every command succeeds without doing anything.
class KeptPhone final : public ADBController {
 public:
  explicit KeptPhone(std::pair<int, int> screen)
      : ADBController("com.android.adbkeyboard/.AdbIME", std::string("replay"), false, std::nullopt, {},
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
    if (!is_valid_ui_xml(filename)) return false;
    screen_seen(filename);
    return true;
  }

 protected:
  // The attempt kept the look it reused under the new name; a folder from before looks were
  // reused has the look under its old name only.
  fs::path reuse_look(const fs::path& from, const fs::path& to) override {
    std::error_code ec;
    return fs::exists(to, ec) ? to : from;
  }
};

// A copy of an attempt folder under the same name, removed with this object: the flow records its
// evidence as it goes, and the kept folder must stay as the node left it.
class WorkingCopy {
 public:
  explicit WorkingCopy(const fs::path& attempt) {
    std::random_device random;
    root_ = fs::temp_directory_path() / ("qox-replay-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(root_);
    path_ = root_ / attempt.filename();
    fs::copy(attempt, path_, fs::copy_options::recursive);
  }
  ~WorkingCopy() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  WorkingCopy(const WorkingCopy&) = delete;
  WorkingCopy& operator=(const WorkingCopy&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path root_;
  fs::path path_;
};

// The attempt folders to replay, in order, and whether `folder` is a single attempt.
std::vector<fs::path> attempt_folders(const fs::path& folder, bool& single) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw std::runtime_error("找不到要重放的文件夹：" + folder.string());
  single = fs::exists(folder / EVIDENCE_FILE, ec);
  if (single) return {folder};
  const auto attempt_name = [](const std::string& name) {
    const std::string prefix = "attempt_";
    return name.size() > prefix.size() + 1 && name.compare(0, prefix.size(), prefix) == 0 &&
           name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
  };
  std::vector<fs::path> attempts;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_directory() && attempt_name(entry.path().filename().string()))
      attempts.push_back(entry.path());
  }
  std::sort(attempts.begin(), attempts.end());
  if (attempts.empty()) {
    throw std::runtime_error(
        folder.string() +
        " 里没有采集记录：要的是一个运行目录（runs/<run_id>）或其中的一个 attempt_NN 文件夹");
  }
  return attempts;
}

std::pair<int, int> screen_of(const Json& kept) {
  const Json screen = kept.value("screen", Json::object());
  const int width = screen.value("width", 0);
  const int height = screen.value("height", 0);
  if (width > 0 && height > 0) return {width, height};
  return {app_tables().DEWU_REFERENCE_SCREEN_WIDTH, app_tables().DEWU_REFERENCE_SCREEN_HEIGHT};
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
      const Json kept = read_evidence(attempt);
      const Json entry = kept.value("entry", Json());
      if (!entry.is_object() || !entry.value("type", Json()).is_string() ||
          !entry.value("value", Json()).is_string()) {
        throw std::runtime_error(attempt.string() + " 没有 evidence.json（或其中没有任务内容），无法重放");
      }
      ScrapeRequest request;
      request.entry_type = entry["type"].get<std::string>();
      request.entry_value = entry["value"].get<std::string>();
      request.source_name = kept.value("source", std::string(DEFAULT_SOURCE));
      if (const std::optional<std::string> problem =
              entry_value_problem(request.entry_type, request.entry_value)) {
        outcome.error = *problem;
        return outcome;
      }
      std::shared_ptr<PriceSource> source = get_source(request.source_name);
      const WorkingCopy copy(attempt);
      request.output_dir = copy.path().parent_path();
      start_evidence(copy.path(), attempt_record(request, copy.path()));
      KeptPhone phone(screen_of(kept));
      try {
        const ProductSnapshot snapshot = run_attempt(*source, phone, request, copy.path());
        outcome.snapshot = snapshot_json(snapshot);
        record_attempt_outcome(copy.path(), phone, Json{{"snapshot", *outcome.snapshot}});
        outcome.evidence = read_evidence(copy.path());
        return outcome;
      } catch (const LoginRequired& e) {
        record_attempt_outcome(copy.path(), phone, Json{{"error", e.what()}});
        outcome.error = e.what();
        outcome.evidence = read_evidence(copy.path());
        return outcome;
      } catch (const std::exception& e) {
        last_error = e.what();
        record_attempt_outcome(copy.path(), phone, Json{{"error", last_error}});
        outcome.evidence = read_evidence(copy.path());
      }
    }
    outcome.error =
        single ? last_error : "采集失败（重试 " + std::to_string(attempts.size()) + " 次）：" + last_error;
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  return outcome;
}

Json replay_json(const ReplayOutcome& outcome) {
  Json out = Json::object();
  if (outcome.snapshot) {
    out["snapshot"] = *outcome.snapshot;
  } else {
    out["error"] = outcome.error.value_or("");
  }
  out["evidence"] = outcome.evidence;
  return out;
}

}  // namespace qox::scraper

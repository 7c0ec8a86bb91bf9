// Replays of kept run folders that were tampered with or cut short: the replay reads only the
// regular files of the folder it needs, within their caps, says in Chinese what is wrong with
// which file, never blocks on a FIFO, never reads through a link, writes nothing anywhere and
// never passes a cut-short attempt off as a result.
#include "agent/scraper/replay.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/scraper/evidence.hpp"
#include "agent/scraper/scrape_driver.hpp"
#include "agent/support/files.hpp"
#include "agent/support/process.hpp"
#include "e2e/dewu_scenario.hpp"
#include "test_support.hpp"

namespace qox::scraper {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qox::testing::DewuScenario;

// Every file below `folder` (links as links) with its bytes, to show that nothing changed.
std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    if (entry.is_symlink()) {
      out[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      // A huge (sparse) file by its size: reading it would be the fault under test.
      const auto size = entry.file_size();
      out[name] =
          size > (1u << 20) ? "(" + std::to_string(size) + " bytes)" : support::read_file(entry.path());
    } else {
      out[name] = entry.is_directory() ? "(folder)" : "(special)";
    }
  }
  return out;
}

void rewrite_evidence(const fs::path& attempt, const std::function<void(json&)>& edit) {
  json record = json::parse(support::read_file(attempt / EVIDENCE_FILE));
  edit(record);
  support::write_file(attempt / EVIDENCE_FILE, record.dump(2));
}

// One kept run, scraped once on the simulated phone (deep link 1001: the true snapshot in its
// first attempt); each case replays a changed copy of it.
class ReplayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kept_ = new qox::testing::TempDir();
    const DewuScenario phone(kept_->path() / "phone");
    qox::testing::ScopedEnv adb("ADB_PATH", qox::testing::bin("qox-phone-sim").c_str());
    qox::testing::ScopedEnv scenario("QOX_PHONE_SIM_SCENARIO", phone.path().c_str());
    qox::testing::ScopedEnv state("QOX_PHONE_SIM_STATE", phone.state().c_str());
    qox::testing::NarrationCapture quiet;
    ScrapeRequest request;
    request.entry_type = "deeplink";
    request.entry_value = "1001";
    request.output_dir = kept_->path() / "run-1";
    request.device_id = qox::testing::kDewuSerial;
    request.sleeper = std::make_shared<qox::testing::RecordingSleeper>();
    run_scrape(request);
  }
  static void TearDownTestSuite() {
    delete kept_;
    kept_ = nullptr;
  }

  // A fresh copy of the kept run, named run-1 in this test's folder.
  fs::path copy_of_run() {
    const fs::path run = dir_.path() / "run-1";
    fs::copy(kept_->path() / "run-1", run, fs::copy_options::recursive);
    return run;
  }

  // Replays `folder` with the temporary folder pointed at an empty one, and insists that the
  // replay ended quickly, left the folder as it was and made nothing in the temporary folder.
  ReplayOutcome replay(const fs::path& folder) {
    const fs::path temp = dir_.path() / "temp";
    fs::create_directories(temp);
    qox::testing::ScopedEnv tmpdir("TMPDIR", temp.c_str());
    const auto before = contents(dir_.path() / "run-1");
    ReplayOutcome outcome;
    qox::testing::ends_within(30, "the replay of " + folder.string(),
                              [&] { outcome = replay_folder(folder, nullptr); });
    EXPECT_EQ(contents(dir_.path() / "run-1"), before) << "the kept folder changed";
    EXPECT_TRUE(fs::is_empty(temp)) << "the replay left files in the temporary folder";
    return outcome;
  }

  static qox::testing::TempDir* kept_;
  qox::testing::TempDir dir_;
  qox::testing::NarrationCapture narration_;
};

qox::testing::TempDir* ReplayTest::kept_ = nullptr;

TEST_F(ReplayTest, AnUntouchedRunGivesItsSnapshotAndTouchesNothing) {
  const fs::path run = copy_of_run();
  const ReplayOutcome outcome = replay(run);
  ASSERT_TRUE(outcome.snapshot) << outcome.error.value_or("");
  json snapshot = *outcome.snapshot;
  snapshot.erase("raw");
  EXPECT_EQ(snapshot, qox::testing::kDewuTrueSnapshot);
  EXPECT_EQ(outcome.evidence.at("outcome").at("snapshot"), *outcome.snapshot);
}

// Whatever stands in a kept file's place, the replay names the file and what is wrong with it,
// and gives no snapshot.
TEST_F(ReplayTest, WhatIsWrongWithAKeptFileIsSaidWithItsName) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& run, const fs::path& outside)> spoil;
    std::string file;   // the file the error names, below the run folder
    std::string error;  // what it says of it
  };
  const std::vector<Case> cases = {
      {"dump_is_a_fifo",
       [](const fs::path& run, const fs::path&) {
         fs::remove(run / "attempt_01" / "detail_snapshot.xml");
         ASSERT_EQ(::mkfifo((run / "attempt_01" / "detail_snapshot.xml").c_str(), 0600), 0);
       },
       "attempt_01/detail_snapshot.xml", "：这不是普通文件（是个管道），没有读它"},
      {"dump_links_out_of_the_folder",
       [](const fs::path& run, const fs::path& outside) {
         fs::rename(run / "attempt_01" / "detail_snapshot.xml", outside / "detail_snapshot.xml");
         fs::create_symlink(outside / "detail_snapshot.xml", run / "attempt_01" / "detail_snapshot.xml");
       },
       "attempt_01/detail_snapshot.xml", "：这是个链接，没有跟着它去读"},
      {"dump_links_to_dev_zero",
       [](const fs::path& run, const fs::path&) {
         fs::remove(run / "attempt_01" / "detail_snapshot.xml");
         fs::create_symlink("/dev/zero", run / "attempt_01" / "detail_snapshot.xml");
       },
       "attempt_01/detail_snapshot.xml", "：这是个链接，没有跟着它去读"},
      {"dump_of_a_gigabyte",
       [](const fs::path& run, const fs::path&) {
         fs::resize_file(run / "attempt_01" / "detail_snapshot.xml", 1ull << 30);  // sparse
       },
       "attempt_01/detail_snapshot.xml", "：文件太大（最多 16 MB），没有读它"},
      {"evidence_is_a_fifo",
       [](const fs::path& run, const fs::path&) {
         fs::remove(run / "attempt_01" / EVIDENCE_FILE);
         ASSERT_EQ(::mkfifo((run / "attempt_01" / EVIDENCE_FILE).c_str(), 0600), 0);
       },
       "attempt_01/evidence.json", "：这不是普通文件（是个管道），没有读它，无法重放"},
      {"evidence_of_100_mb",
       [](const fs::path& run, const fs::path&) {
         fs::resize_file(run / "attempt_01" / EVIDENCE_FILE, 100ull << 20);
       },
       "attempt_01/evidence.json", "：文件太大（最多 8 MB），没有读它，无法重放"},
      {"evidence_not_utf8",
       [](const fs::path& run, const fs::path&) {
         std::string text = support::read_file(run / "attempt_01" / EVIDENCE_FILE);
         const auto at = text.find("\"1001\"");
         ASSERT_NE(at, std::string::npos);
         text.replace(at, 6, "\"10\xff\x01\"");
         support::write_file(run / "attempt_01" / EVIDENCE_FILE, text);
       },
       "attempt_01/evidence.json", " 不是有效的 UTF-8 文本（第 "},
      {"evidence_without_entry",
       [](const fs::path& run, const fs::path&) {
         rewrite_evidence(run / "attempt_01", [](json& record) { record.erase("entry"); });
       },
       "attempt_01/evidence.json", " 里没有任务内容（entry），无法重放"},
      {"evidence_missing",
       [](const fs::path& run, const fs::path&) { fs::remove(run / "attempt_01" / EVIDENCE_FILE); },
       "attempt_01", " 里没有 evidence.json，无法重放"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path() / "outside");
    const fs::path run = copy_of_run();
    c.spoil(run, dir_.path() / "outside");
    const auto outside = contents(dir_.path() / "outside");
    const ReplayOutcome outcome = replay(run);
    EXPECT_FALSE(outcome.snapshot);
    const std::string error = outcome.error.value_or("");
    EXPECT_NE(error.find((run / c.file).string() + c.error), std::string::npos) << error;
    EXPECT_EQ(error.find("filesystem error"), std::string::npos) << error;
    EXPECT_EQ(contents(dir_.path() / "outside"), outside);
  }
}

// An attempt folder that is a link (to a copy elsewhere, or to the user's home) is passed over:
// nothing outside the run folder is read.
TEST_F(ReplayTest, AnAttemptFolderThatIsALinkIsNotFollowed) {
  const fs::path run = copy_of_run();
  fs::create_directories(dir_.path() / "elsewhere");
  fs::rename(run / "attempt_01", dir_.path() / "elsewhere" / "attempt_01");
  fs::create_directory_symlink(dir_.path() / "elsewhere" / "attempt_01", run / "attempt_01");
  const ReplayOutcome outcome = replay(run);
  EXPECT_FALSE(outcome.snapshot);
  EXPECT_NE(outcome.error.value_or("").find(" 里没有采集记录"), std::string::npos)
      << outcome.error.value_or("");
  const std::vector<std::string> lines = narration_.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find("[WARN] 跳过链接 " + (run / "attempt_01").string()) == 0;
  }));
}

// The node was killed mid-attempt: its evidence has no outcome. What the readers make of the part
// it kept is no result, however complete it looks.
TEST_F(ReplayTest, ACutShortAttemptIsNoResult) {
  const std::string cut = "这次采集做到一半就中断了（evidence.json 里没有结果），重放出来的不算采集结果：";
  {
    const fs::path run = copy_of_run();
    rewrite_evidence(run / "attempt_01", [](json& record) { record.erase("outcome"); });
    const ReplayOutcome outcome = replay(run);
    EXPECT_FALSE(outcome.snapshot);
    EXPECT_EQ(outcome.error, cut + (run / "attempt_01").string());
    EXPECT_EQ(json(outcome.evidence.at("outcome")), json({{"error", *outcome.error}}));
    // The command line says so with status 1.
    const auto result = support::run_process({qox::testing::bin("qox-agent").string(), "--replay",
                                              run.string(), "--data-dir", dir_.path().string()});
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(json::parse(result.out).at("error"), *outcome.error);
  }
  fs::remove_all(dir_.path() / "run-1");
  {
    // A first attempt that failed (its detail page never kept) and a second one cut short.
    const fs::path run = copy_of_run();
    fs::copy(run / "attempt_01", run / "attempt_02", fs::copy_options::recursive);
    for (const auto& entry : fs::directory_iterator(run / "attempt_01"))
      if (entry.path().filename().string().rfind("detail", 0) == 0) fs::remove(entry.path());
    rewrite_evidence(run / "attempt_02", [](json& record) {
      record["attempt"] = "attempt_02";
      record.erase("outcome");
    });
    const ReplayOutcome outcome = replay(run);
    EXPECT_FALSE(outcome.snapshot);
    EXPECT_EQ(outcome.error, cut + (run / "attempt_02").string());
  }
}

}  // namespace
}  // namespace qox::scraper

// Outbox: pending results and failures survive on disk until the cloud takes them.
#include "agent/outbox.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "agent/support/files.hpp"
#include "agent/support/log.hpp"
#include "test_support.hpp"

namespace qox {
namespace {
namespace fs = std::filesystem;

// Every path below `root`, relative to it.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    paths.insert(fs::relative(entry.path(), root).generic_string());
  }
  return paths;
}

TEST(Outbox, RecordIsStoredInItsRunFolderUntilRemoved) {
  testing::TempDir dir;
  Outbox outbox(dir.path());
  const Json body = {{"snapshot", {{"title", "商品"}, {"lowest_price", 30900}}},
                     {"device_serial", "S1"},
                     {"duration_seconds", 12}};
  const PendingRecord record = outbox.put("run-1", "result", body);

  ASSERT_TRUE(record.file);
  EXPECT_EQ(record.file->parent_path(), dir.path() / "runs" / "run-1");
  const Json stored = Json::parse(support::read_file(*record.file));
  EXPECT_EQ(stored["kind"], "result");
  EXPECT_EQ(stored["run_id"], "run-1");
  EXPECT_EQ(stored["sequence"], record.sequence);
  EXPECT_TRUE(stored["created_at"].is_string());
  EXPECT_EQ(stored["body"], body);

  // The caller that stored it posts it: nobody else sees it until it lets go.
  EXPECT_TRUE(outbox.pending().empty());
  EXPECT_FALSE(outbox.claim(record));
  outbox.release(record);
  ASSERT_EQ(outbox.pending().size(), 1u);
  EXPECT_EQ(outbox.pending()[0].body, body);
  EXPECT_TRUE(outbox.claim(record));
  EXPECT_TRUE(outbox.pending().empty());
  outbox.remove(record);
  EXPECT_TRUE(outbox.pending().empty());
  EXPECT_FALSE(fs::exists(*record.file));
  EXPECT_TRUE(fs::is_directory(dir.path() / "runs" / "run-1"));  // run folders are never deleted
  outbox.remove(record);                                         // a second remove is harmless
}

TEST(Outbox, RestartedNodeFindsPendingRecordsOldestFirst) {
  testing::TempDir dir;
  std::uint64_t last = 0;
  {
    Outbox first(dir.path());
    first.put("b-run", "result", Json{{"n", 1}});
    first.put("a-run", "failure", Json{{"error", "未知错误"}});
    const auto accepted = first.put("c-run", "result", Json{{"n", 3}});
    last = first.put("b-run", "failure", Json{{"n", 4}}).sequence;  // the same run again keeps both records
    first.remove(accepted);
  }
  Outbox second(dir.path());
  const auto pending = second.pending();
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0].run_id, "b-run");
  EXPECT_EQ(pending[0].kind, "result");
  EXPECT_EQ(pending[0].body, (Json{{"n", 1}}));
  EXPECT_EQ(pending[1].run_id, "a-run");
  EXPECT_EQ(pending[1].kind, "failure");
  EXPECT_EQ(pending[2].run_id, "b-run");
  EXPECT_EQ(pending[2].kind, "failure");
  EXPECT_GT(second.put("d-run", "result", Json::object()).sequence, last);
}

TEST(Outbox, RunIdsThatCannotNameAFolderStayInMemory) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "runs");
  const std::set<std::string> before = tree(dir.path());
  Outbox outbox(dir.path());
  const std::vector<std::string> run_ids = {
      "", ".", "..", "a/b", "a\\b", "../escape", std::string("a\0b", 3)};
  for (const auto& run_id : run_ids) {
    const auto record = outbox.put(run_id, "failure", Json{{"error", "x"}});
    EXPECT_FALSE(record.file) << run_id;
    outbox.release(record);
  }
  EXPECT_EQ(tree(dir.path()), before);
  EXPECT_FALSE(fs::exists(dir.path() / "escape"));
  ASSERT_EQ(outbox.pending().size(), run_ids.size());
  for (std::size_t i = 0; i < run_ids.size(); ++i) EXPECT_EQ(outbox.pending()[i].run_id, run_ids[i]);
  outbox.remove(outbox.pending()[2]);
  EXPECT_EQ(outbox.pending().size(), run_ids.size() - 1);
  EXPECT_TRUE(Outbox(dir.path()).pending().empty());
}

TEST(Outbox, RecordThatCannotBeWrittenIsKeptInMemory) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "runs");
  support::write_file(dir.path() / "runs" / "blocked", "a file where the run folder should be");
  Outbox outbox(dir.path());
  support::LogCapture log;
  const auto record = outbox.put("blocked", "result", Json{{"n", 1}});
  EXPECT_FALSE(record.file);
  outbox.release(record);
  EXPECT_EQ(outbox.pending().size(), 1u);
  EXPECT_NE(log.text().find("WARNING [qox.runner]"), std::string::npos) << log.text();
}

TEST(Outbox, DamagedRecordFilesAreSkippedAndKept) {
  testing::TempDir dir;
  const fs::path run = dir.path() / "runs" / "r1";
  fs::create_directories(run);
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"pending_result_1.json", "{not json"},
      {"pending_result_2.json", R"({"kind":"other","sequence":2,"run_id":"r1","body":{}})"},
      {"pending_result_3.json", R"({"kind":"result","sequence":-3,"run_id":"r1","body":{}})"},
      {"pending_failure_4.json", R"({"kind":"failure","sequence":4,"run_id":"r1"})"},
      {"pending_failure_5.json", R"([1, 2])"},
      {"pending_failure_6.json", ""},
  };
  for (const auto& [name, text] : damaged) support::write_file(run / name, text);
  support::write_file(run / "pending_result_9.json",
                      R"({"kind":"result","sequence":9,"run_id":"r1","created_at":"x","body":{"ok":1}})");
  support::write_file(run / "pending_result_10.json.tmp-123", "left over by a crash");
  support::write_file(run / "attempt_01", "not a record");

  support::LogCapture log;
  Outbox outbox(dir.path());
  ASSERT_EQ(outbox.pending().size(), 1u);
  EXPECT_EQ(outbox.pending()[0].sequence, 9u);
  EXPECT_EQ(outbox.pending()[0].body, (Json{{"ok", 1}}));
  for (const auto& [name, text] : damaged) {
    EXPECT_TRUE(fs::exists(run / name)) << name;
    EXPECT_NE(log.text().find(name), std::string::npos) << name;
  }
  EXPECT_EQ(outbox.put("r2", "result", Json::object()).sequence, 10u);
}

TEST(Outbox, RefusedRecordLeavesThePendingOnesButStaysOnDiskWithTheAnswer) {
  testing::TempDir dir;
  Outbox outbox(dir.path());
  const Json body = {{"error", "x"}, {"device_serial", "S"}, {"duration_seconds", 1}};
  const auto record = outbox.put("r1", "failure", body);
  const auto kept = outbox.refuse(record, 422, "422 缺少字段");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept,
            dir.path() / "runs" / "r1" / ("refused_failure_" + std::to_string(record.sequence) + ".json"));
  EXPECT_FALSE(fs::exists(*record.file));
  const Json stored = Json::parse(support::read_file(*kept));
  EXPECT_EQ(stored["body"], body);
  EXPECT_EQ(stored["refused"]["status"], 422);
  EXPECT_EQ(stored["refused"]["answer"], "422 缺少字段");
  EXPECT_TRUE(outbox.pending().empty());
  // Never resent, also not after a restart.
  EXPECT_TRUE(Outbox(dir.path()).pending().empty());
}

TEST(Outbox, TaskLeftUnfinishedByAKilledNodeIsReportedOnce) {
  testing::TempDir dir;
  {
    Outbox killed(dir.path());
    ASSERT_TRUE(killed.mark_started("cut-short", "S1"));
    const auto finished = killed.mark_started("finished", "S1");
    killed.put("finished", "result", Json{{"n", 1}}, finished);  // its outcome replaced the marker
    killed.mark_started("still-running", "BUSY");
  }
  EXPECT_TRUE(fs::exists(dir.path() / "runs" / "cut-short" / TASK_MARKER_NAME));
  EXPECT_FALSE(fs::exists(dir.path() / "runs" / "finished" / TASK_MARKER_NAME));

  const auto busy = [](const std::string& serial) { return serial == "BUSY"; };
  std::vector<PendingRecord> pending = Outbox(dir.path(), busy).pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].run_id, "finished");
  EXPECT_EQ(pending[1].run_id, "cut-short");
  EXPECT_EQ(pending[1].kind, "failure");
  EXPECT_EQ(pending[1].body,
            (Json{{"error", INTERRUPTED_TASK_ERROR}, {"device_serial", "S1"}, {"duration_seconds", 0}}));
  EXPECT_FALSE(fs::exists(dir.path() / "runs" / "cut-short" / TASK_MARKER_NAME));
  // A phone another node still drives may still be running that task: its marker stays.
  EXPECT_TRUE(fs::exists(dir.path() / "runs" / "still-running" / TASK_MARKER_NAME));

  // Exactly once: a second start finds the same records and makes no new one.
  EXPECT_EQ(Outbox(dir.path(), busy).pending().size(), 2u);
}

TEST(Outbox, MarkerWhoseOutcomeIsAlreadyStoredMakesNoSecondRecord) {
  testing::TempDir dir;
  {
    Outbox killed(dir.path());
    const auto marker = killed.mark_started("r", "S1");
    ASSERT_TRUE(marker);
    const Json marker_file = Json::parse(support::read_file(dir.path() / "runs" / "r" / TASK_MARKER_NAME));
    killed.put("r", "result", Json{{"n", 1}}, marker);
    // Killed after the outcome was written but before the marker went.
    support::write_file(dir.path() / "runs" / "r" / TASK_MARKER_NAME, marker_file.dump());
  }
  const auto pending = Outbox(dir.path()).pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].kind, "result");
  EXPECT_FALSE(fs::exists(dir.path() / "runs" / "r" / TASK_MARKER_NAME));
}

// Makes the first record file of a fresh outbox impossible to write (a folder of that name), as a
// full disk would: the record then lives in memory only.
void block_first_record(const fs::path& root, const std::string& run_id, const std::string& kind) {
  const fs::path blocker = root / "runs" / run_id / ("pending_" + kind + "_1.json");
  fs::create_directories(blocker);
  support::write_file(blocker / "keep", "x");
}

TEST(Outbox, OutcomePostedFromMemoryClearsItsMarker) {
  // Accepted or refused for good: either way the cloud has the task, and no restart reports it again.
  for (const bool accepted : {true, false}) {
    SCOPED_TRACE(accepted ? "accepted" : "refused");
    testing::TempDir dir;
    {
      Outbox node(dir.path());
      const auto marker = node.mark_started("r", "S1");
      ASSERT_TRUE(marker);
      block_first_record(dir.path(), "r", "result");
      const auto record = node.put("r", "result", Json{{"n", 1}}, marker);
      ASSERT_FALSE(record.file);
      EXPECT_TRUE(fs::exists(dir.path() / "runs" / "r" / TASK_MARKER_NAME));  // not yet posted
      if (accepted)
        node.remove(record);
      else
        node.refuse(record, 422, "422 x");
      EXPECT_FALSE(fs::exists(dir.path() / "runs" / "r" / TASK_MARKER_NAME));
    }
    EXPECT_TRUE(Outbox(dir.path()).pending().empty());
  }
}

TEST(Outbox, OutcomeNeverPostedFromMemoryIsReportedAsCutShortOnce) {
  testing::TempDir dir;
  {
    Outbox node(dir.path());
    const auto marker = node.mark_started("r", "S1");
    block_first_record(dir.path(), "r", "result");
    node.put("r", "result", Json{{"n", 1}}, marker);
    // A second Outbox of the same process (a new Runner while the old one still posts) leaves
    // the task alone: this process is still accounting for it.
    EXPECT_TRUE(Outbox(dir.path()).pending().empty());
  }  // the node ends before the cloud took the result
  fs::remove_all(dir.path() / "runs" / "r" / "pending_result_1.json");
  const auto pending = Outbox(dir.path()).pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].body["error"], INTERRUPTED_TASK_ERROR);
  EXPECT_EQ(Outbox(dir.path()).pending().size(), 1u);
}

TEST(Outbox, MarkerOfABusyPhoneIsLookedAtAgainOnceThePhoneIsFree) {
  testing::TempDir dir;
  {
    Outbox other_node(dir.path());
    other_node.mark_started("elsewhere", "BUSY");
    other_node.mark_started("finished-meanwhile", "BUSY");
  }
  bool busy = true;
  Outbox outbox(dir.path(), [&](const std::string& serial) { return busy && serial == "BUSY"; });
  EXPECT_TRUE(outbox.pending().empty());
  outbox.recheck_deferred();
  EXPECT_TRUE(outbox.pending().empty());  // still busy

  // The other node finishes one task (its marker goes) and is killed in the other.
  fs::remove(dir.path() / "runs" / "finished-meanwhile" / TASK_MARKER_NAME);
  busy = false;
  outbox.recheck_deferred();
  const auto pending = outbox.pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].run_id, "elsewhere");
  EXPECT_EQ(pending[0].body["error"], INTERRUPTED_TASK_ERROR);
  EXPECT_FALSE(fs::exists(dir.path() / "runs" / "elsewhere" / TASK_MARKER_NAME));
  outbox.recheck_deferred();
  EXPECT_EQ(outbox.pending().size(), 1u);
}

TEST(Outbox, MarkerThatCannotBeRemovedIsReportedOnceThenIgnoredWithAWarning) {
  testing::TempDir dir;
  // A marker no one can remove: a folder with something in it stands where the file should be.
  const fs::path stuck = dir.path() / "runs" / "stuck" / TASK_MARKER_NAME;
  fs::create_directories(stuck);
  support::write_file(stuck / "x", "x");
  {
    Outbox first(dir.path());
    const auto pending = first.pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].body["error"], INTERRUPTED_TASK_ERROR);
    first.remove(pending[0]);  // the cloud took it
  }
  EXPECT_TRUE(fs::exists(dir.path() / REPORTED_MARKERS_NAME));
  for (int start = 2; start <= 3; ++start) {
    support::LogCapture log;
    EXPECT_TRUE(Outbox(dir.path()).pending().empty()) << start;
    EXPECT_NE(log.text().find("任务标记已上报过但删不掉，忽略：" + stuck.string()), std::string::npos)
        << log.text();
  }
  // Once it is gone at last, the ledger forgets it.
  fs::remove_all(stuck);
  Outbox later(dir.path());
  EXPECT_FALSE(fs::exists(dir.path() / REPORTED_MARKERS_NAME));
}

// What the node reads back at start may have been replaced by anything: a FIFO marker, a link to
// /dev/zero as the ledger or a record, a huge sparse record. The start neither blocks nor reads
// without end; each is skipped or reported with a warning naming it, and the node goes on.
TEST(Outbox, HostileFilesInPlaceOfRecordsMarkersAndTheLedgerDoNotHoldTheStart) {
  testing::TempDir dir;
  const fs::path fifo_run = dir.path() / "runs" / "fifo-marker";
  const fs::path zero_run = dir.path() / "runs" / "zero-record";
  fs::create_directories(fifo_run);
  fs::create_directories(zero_run);
  ASSERT_EQ(::mkfifo((fifo_run / TASK_MARKER_NAME).c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", zero_run / "pending_result_1.json");
  support::write_file(zero_run / "pending_result_2.json", "");
  fs::resize_file(zero_run / "pending_result_2.json", MAX_RECORD_BYTES + 1);  // sparse
  fs::create_symlink("/dev/zero", dir.path() / REPORTED_MARKERS_NAME);

  support::LogCapture log;
  std::vector<PendingRecord> pending;
  testing::ends_within(10, "the outbox's start", [&] { pending = Outbox(dir.path()).pending(); });
  // The task whose marker cannot be read is reported as cut short, once; its marker goes.
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].run_id, "fifo-marker");
  EXPECT_EQ(pending[0].body["error"], INTERRUPTED_TASK_ERROR);
  EXPECT_FALSE(fs::exists(fs::symlink_status(fifo_run / TASK_MARKER_NAME)));
  const std::string text = log.text();
  EXPECT_NE(text.find("任务标记无法读取，按中途退出处理：" + (fifo_run / TASK_MARKER_NAME).string() +
                      "（这不是普通文件（是个管道），没有读它）"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("待补传记录无法读取，已跳过：" + (zero_run / "pending_result_2.json").string() +
                      "（文件太大（最多 16 MB），没有读它）"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("已上报任务标记的清单无法读取：" + (dir.path() / REPORTED_MARKERS_NAME).string() +
                      "（这不是普通文件（是个设备），没有读它）"),
            std::string::npos)
      << text;
  // The record that is a link to a device is no record at all (only regular files are looked at).
  EXPECT_TRUE(fs::is_symlink(zero_run / "pending_result_1.json"));
}

}  // namespace
}  // namespace qox

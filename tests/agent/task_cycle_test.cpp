// The task half of the loop against a stand-in cloud, with a test price source under "dewu":
// posting results and failures, keeping and resending what the cloud could not take, the
// thumbnail, the run-id checks and the events a user sees.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/client.hpp"
#include "agent/outbox.hpp"
#include "agent/phone_lease.hpp"
#include "agent/scraper/attempt_files.hpp"
#include "agent/scraper/price_source.hpp"
#include "agent/scraper/registry.hpp"
#include "agent/support/files.hpp"
#include "agent/task_run.hpp"
#include "runner_fixture.hpp"

namespace qox {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::FakeCloud;
using testing::json_reply;
using testing::Reply;

// The serial R58M40ABCDE and the model SM_G9730 in this listing come back in assertions further
// down, as device_serial in posted bodies and as the phone's name in failure rows, so a change
// here has to be carried through to them.
const char* ONE_PHONE =
    "List of devices attached\nR58M40ABCDE            device usb:1-1 model:SM_G9730 transport_id:1\n\n";

// What the test source does with each scrape.
enum class Outcome { priced, no_price, login_wall_silent };

// Stands in for the scraper's price source so a task can run through the real driver without a
// phone. A test steers it through the outcome and during members and reads back what was asked of
// it from opened. The controller it is handed is never touched, which is why the adb path a test
// passes need not drive a real device.
class TestSource : public scraper::PriceSource {
 public:
  std::string source_name() const override { return "dewu"; }
  bool open_product(scraper::ADBController&, const std::string& entry_type, const std::string& entry_value,
                    const fs::path& output_dir) override {
    // Recorded before the hook and before the throw, so a failed attempt leaves an entry too.
    opened.push_back(entry_type + "=" + entry_value);
    // Runs inside the scrape, the one moment when the task is certain to be in progress. Tests use
    // it to take a snapshot, fill the disk or run a second Runner while the phone is held.
    if (during) during();
    if (outcome == Outcome::login_wall_silent) throw scraper::LoginRequired("");
    // The detail page's dump and screenshot, from which the thumbnail is cut.
    fs::copy_file(testing::fixture("runner/detail_snapshot.xml"), output_dir / scraper::DETAIL_DUMP_FILE,
                  fs::copy_options::overwrite_existing);
    // copy_file reports an error when the target exists, so without the overwrite flag a run id
    // used twice would fail on the files left in its attempt folder.
    fs::copy_file(testing::fixture("runner/detail_snapshot.png"),
                  output_dir / scraper::DETAIL_SCREENSHOT_FILE, fs::copy_options::overwrite_existing);
    return true;
  }
  std::optional<scraper::ProductSnapshot> collect(scraper::ADBController&, const fs::path&, bool) override {
    scraper::ProductSnapshot snapshot;
    snapshot.title = "页面上的商品名";
    // With no_price the snapshot still comes back with its title and only the price is absent, so
    // the driver gets a page that was read but not priced. The price is in hundredths of a yuan:
    // 30900 appears in the feed as ¥309.
    if (outcome == Outcome::priced) snapshot.price = 30900;
    return snapshot;
  }

  Outcome outcome = Outcome::priced;
  std::vector<std::string> opened;
  std::function<void()> during;
};

// The fixed entry type and value are what TestSource records as "deeplink=1234567"; a test varies
// only the run id and the title.
Json task(const std::string& run_id, const std::string& title = "香水") {
  return Json{{"run_id", run_id}, {"entry_type", "deeplink"}, {"entry_value", "1234567"}, {"title", title}};
}

// The task as run_task gets it from the Runner.
CloudTask read_task(const std::string& run_id) { return read_cloud_task(task(run_id)).task.value(); }

// Each test scripts the cloud's replies first, then makes a runner and lets it loop until a
// condition holds. The cloud's request list, the runner's snapshot and the data folder are what
// the assertions read afterwards.
class TaskCycle : public testing::RunnerFixture {
 protected:
  void SetUp() override {
    scraper::testing::register_source(source);
    adb = testing::write_fake_adb(dir.path(), ONE_PHONE);
  }
  // The registry is shared beyond this fixture object, so the source registered in SetUp has to be
  // taken out again or it would still be found under "dewu" by the next test.
  void TearDown() override { scraper::testing::unregister_source("dewu"); }

  // Heartbeats and task requests are left out because their number depends on how many passes the
  // loop makes. What remains can be compared as an exact, ordered list of posts.
  std::vector<std::string> endpoints() const {
    std::vector<std::string> out;
    for (const auto& r : cloud.requests())
      if (r.endpoint != "heartbeat" && r.endpoint != "next") out.push_back(r.endpoint);
    return out;
  }
  // Opens a new Outbox on the data folder for each call, so the count reflects what is stored
  // there and not what the runner believes it has sent.
  std::size_t pending() const { return Outbox(data()).pending().size(); }

  testing::NarrationCapture narration;
  // Points at a path that does not exist, so a scrape that took its adb from the environment
  // instead of from the runner's options would not find one.
  testing::ScopedEnv adb_env{"ADB_PATH", "/nonexistent/scrape-adb"};
  std::shared_ptr<TestSource> source = std::make_shared<TestSource>();
  fs::path adb;
};

TEST_F(TaskCycle, ResultIsPostedCountedNarratedAndGetsItsThumbnail) {
  cloud.script("next", {json_reply(task("run-1"))});
  make(adb.string());
  Json during;
  // By the time run_until returns the phone is idle again, so the busy state has to be captured
  // from within the scrape.
  source->during = [&] { during = runner->snapshot(); };
  ASSERT_EQ(run_until([&] { return cloud.count("result") >= 1; }), 0);

  // While the scrape runs, the phone is busy with the task's title and the headline says so.
  EXPECT_EQ(during["headline"], "正在采集");
  EXPECT_EQ(during["devices"][0]["state"], "busy");
  EXPECT_EQ(during["devices"][0]["detail"], "香水");
  EXPECT_EQ(during["devices"][0]["progress"], 0.0);
  EXPECT_EQ(source->opened, (std::vector<std::string>{"deeplink=1234567"}));

  auto results = cloud.requests("result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].target, "/api/agent/runs/run-1/result");
  Json body = results[0].json();
  // The source fills in only price and no SKUs, so lowest_price here is derived from that single
  // figure.
  EXPECT_EQ(body["snapshot"]["lowest_price"], 30900);
  EXPECT_EQ(body["device_serial"], "R58M40ABCDE");
  // Nothing in the test source moves the fake clock, so the scrape starts and ends at the same
  // moment.
  EXPECT_EQ(body["duration_seconds"], 0);
  EXPECT_EQ(endpoints(), (std::vector<std::string>{"result", "image"}));
  auto images = cloud.requests("image");
  EXPECT_EQ(images[0].content_type, "image/jpeg");
  // FF D8 are the bytes a JPEG file starts with. The fixture screenshot is a PNG, so they show
  // that the picture was encoded anew and not just sent under another content type.
  EXPECT_EQ(images[0].body.substr(0, 2), "\xFF\xD8");

  auto snap = runner->snapshot();
  EXPECT_EQ(snap["completed_today"], 1);
  EXPECT_EQ(snap["headline"], "已停止");
  EXPECT_EQ(snap["devices"][0]["state"], "idle");
  // The feed is newest first: read from the end, the node connects, takes the task and finishes
  // it. Index 0 in the other tests is therefore the latest event.
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"采集完成 · 香水 ¥309", "领到任务 · 香水", "已连接 · 1 台手机就绪"}));
  EXPECT_TRUE(fs::is_directory(data() / "runs" / "run-1" / "attempt_01"));
  EXPECT_EQ(pending(), 0u);
  // The next pass started at once, without waiting, and asked for the next task.
  EXPECT_GE(cloud.count("next"), 2u);
}

TEST_F(TaskCycle, FailureIsPostedWithTheDriversText) {
  source->outcome = Outcome::no_price;
  cloud.script("next", {json_reply(task("run-2"))});
  make(adb.string());
  ASSERT_EQ(run_until([&] { return cloud.count("failed") >= 1; }), 0);
  Json body = cloud.requests("failed")[0].json();
  // The prefix with the attempt count belongs to the text posted to the cloud and to the row's
  // detail. The row's message drops it and keeps only the cause after the colon.
  const std::string error = "采集失败（重试 3 次）：未解析到任何价格";
  EXPECT_EQ(body["error"], error);
  EXPECT_EQ(body["device_serial"], "R58M40ABCDE");
  // Staff read which phone and what happened; the driver's text is the row's detail.
  EXPECT_EQ(messages()[0], "采集失败 · 香水 · 手机 SM_G9730：未解析到任何价格");
  EXPECT_EQ(runner->snapshot()["events"][0]["detail"], error);
  EXPECT_EQ(runner->snapshot()["completed_today"], 0);
  EXPECT_EQ(cloud.count("image"), 0u);
  // Three attempts have two gaps between them, hence two entries of 10 s and none after the last
  // attempt.
  EXPECT_EQ(sleeps->sleeps(), (std::vector<double>{10, 10}));  // the driver's retries, not waited
}

TEST_F(TaskCycle, EmptyErrorTextBecomesUnknownError) {
  source->outcome = Outcome::login_wall_silent;
  cloud.script("next", {json_reply(task("run-3"))});
  make(adb.string());
  ASSERT_EQ(run_until([&] { return cloud.count("failed") >= 1; }), 0);
  // The text is posted without the "重试 3 次" prefix seen for a missing price, because a login wall
  // is not reported as a run of used-up retries.
  EXPECT_EQ(cloud.requests("failed")[0].json()["error"], "未知错误");
  EXPECT_EQ(messages()[0], "采集失败 · 香水 · 手机 SM_G9730：未知错误");
}

TEST_F(TaskCycle, ResultTheCloudCouldNotTakeIsKeptAndResentOnceItAnswers) {
  cloud.script("next", {json_reply(task("run-4"))});
  cloud.script("result", {Reply{503, "维护中", "text/plain"}});
  make(adb.string());
  Json after_failure;
  // The loop reaches its first wait right after the failed post, so the first call captures the
  // state between failure and resend. The limit of 50 waits ends the loop if the resend never
  // comes, so that the test fails instead of hanging.
  clock->on_wait = [&](double) {
    if (after_failure.is_null()) after_failure = runner->snapshot();
    if (cloud.count("result") >= 2 || clock->waits().size() > 50) runner->stop();
  };
  runner->start();
  ASSERT_EQ(runner->wait(), 0);

  EXPECT_EQ(after_failure["completed_today"], 0);
  EXPECT_EQ(after_failure["events"][0]["level"], "warn");
  EXPECT_EQ(after_failure["events"][0]["message"], "结果暂时传不上去，已存在本地，恢复后自动补传：维护中");
  // The message carries just the cloud's words for staff, while the detail puts the status code in
  // front of them.
  EXPECT_EQ(after_failure["events"][0]["detail"], "503 维护中");

  // The resend comes with the next heartbeat that gets through, 30 s later; only then the
  // result counts and its thumbnail follows.
  EXPECT_EQ(endpoints(), (std::vector<std::string>{"result", "result", "image"}));
  auto results = cloud.requests("result");
  EXPECT_EQ(results[1].at, results[0].at + 30);
  // The stored body is sent again byte for byte, so the duration stays that of the scrape and does
  // not grow by the 30 s spent waiting for the cloud.
  EXPECT_EQ(results[1].body, results[0].body);
  auto snap = runner->snapshot();
  EXPECT_EQ(snap["completed_today"], 1);
  EXPECT_EQ(snap["events"][0]["message"], "采集完成 · 香水 ¥309");
  EXPECT_EQ(pending(), 0u);
}

TEST_F(TaskCycle, NodeRestartedWithPendingRecordsResendsThemOldestFirst) {
  {
    // The inner scope ends this Outbox before the runner is made, so the records reach it only by
    // way of the data folder, as they would after a restart.
    Outbox earlier(data());
    Json snapshot{{"title", "旧商品"}, {"lowest_price", 1250}};
    earlier.put("old-result", "result",
                Json{{"snapshot", snapshot}, {"device_serial", "S"}, {"duration_seconds", 41}});
    earlier.put("old-failure", "failure",
                Json{{"error", "详情页解析为空"}, {"device_serial", "S"}, {"duration_seconds", 7}});
  }
  make(testing::NO_ADB);  // no phone: only the resend can post anything
  // One wait is enough: the heartbeat and the whole resend come before the loop first pauses.
  ASSERT_EQ(run_until([&] { return clock->waits().size() >= 1; }), 0);

  auto posted = cloud.requests();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0].endpoint, "heartbeat");
  EXPECT_EQ(posted[1].target, "/api/agent/runs/old-result/result");
  // The duration comes from the stored record, not from the time of the resend.
  EXPECT_EQ(posted[1].json()["duration_seconds"], 41);
  EXPECT_EQ(posted[2].target, "/api/agent/runs/old-failure/failed");
  auto snap = runner->snapshot();
  EXPECT_EQ(snap["completed_today"], 1);
  // A stored failure has no title, so the word 商品 takes its place, and since no phone is connected
  // to supply a model the row shows the serial S. The price 1250 becomes ¥12.5, with no trailing
  // zero.
  EXPECT_EQ(messages(), (std::vector<std::string>{"采集失败 · 商品 · 手机 S：详情页解析为空",
                                                  "采集完成 · 旧商品 ¥12.5", "已连接 · 0 台手机就绪"}));
  EXPECT_EQ(pending(), 0u);
}

TEST_F(TaskCycle, ResendStopsWhileTheCloudIsDownAndSetsAsideARecordItRefuses) {
  {
    Outbox earlier(data());
    for (const char* id : {"a", "b", "c"})
      earlier.put(id, "failure",
                  Json{{"error", std::string("e-") + id}, {"device_serial", "S"}, {"duration_seconds", 1}});
  }
  // First round: the cloud refuses "a" for good, then falls over at "b" ("c" is not tried).
  // Second round: what is left goes through, oldest first; "a" is never sent again.
  cloud.script("failed", {Reply{404, "没有这个运行", "text/plain"}, Reply{502, "", ""}});
  make(testing::NO_ADB);
  // Two rounds of resending go with the first two heartbeats; waiting for a third lets the second
  // round finish before the targets are compared.
  ASSERT_EQ(run_until([&] { return cloud.count("heartbeat") >= 3; }), 0);
  std::vector<std::string> targets;
  for (const auto& r : cloud.requests("failed")) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/agent/runs/a/failed", "/api/agent/runs/b/failed",
                                               "/api/agent/runs/b/failed", "/api/agent/runs/c/failed"}));
  EXPECT_EQ(pending(), 0u);
  EXPECT_TRUE(fs::exists(data() / "runs" / "a" / "refused_failure_1.json"));
  // Counted over the whole feed because the refusal must be told once, however many rounds follow
  // it.
  std::size_t refusals = 0;
  for (const auto& m : messages())
    refusals +=
        m == "云端拒收了运行 a 的失败记录，不再重传（已留在本地 refused_failure_1.json）：没有这个运行";
  EXPECT_EQ(refusals, 1u);
}

TEST_F(TaskCycle, ResultRefusedForGoodIsSetAsideNotCountedAndNotResent) {
  cloud.script("next", {json_reply(task("run-r"))});
  // A 422 is an answer about the record itself, so sending the same bytes again could not succeed.
  // The 503 in the earlier test says nothing about the record, which is why that one stays
  // pending.
  cloud.script("result", {json_reply({{"detail", "快照缺少字段"}}, 422)});
  make(adb.string());
  // Runs on to the next heartbeat, the point at which a record still pending would be sent again.
  ASSERT_EQ(run_until([&] { return cloud.count("heartbeat") >= 2; }), 0);
  EXPECT_EQ(endpoints(), (std::vector<std::string>{"result"}));  // no thumbnail, no resend
  EXPECT_EQ(runner->snapshot()["completed_today"], 0);
  // Only the start of the message is compared, since the rest holds the number in the file name
  // and the cloud's reason. rfind with position 0 is a prefix test.
  EXPECT_EQ(messages()[0].rfind("云端拒收了运行 run-r 的结果，不再重传（已留在本地 refused_result_", 0), 0u)
      << messages()[0];
  EXPECT_EQ(pending(), 0u);
  bool kept = false;
  for (const auto& entry : fs::directory_iterator(data() / "runs" / "run-r"))
    kept = kept || entry.path().filename().string().rfind("refused_result_", 0) == 0;
  EXPECT_TRUE(kept);
}

TEST_F(TaskCycle, RedirectedResultStaysPendingAndIsSentAgain) {
  cloud.script("next", {json_reply(task("run-m"))});
  cloud.script("result", {Reply{301, "moved", "text/plain"}});
  make(adb.string());
  ASSERT_EQ(run_until([&] { return cloud.count("result") >= 2; }), 0);
  EXPECT_EQ(runner->snapshot()["completed_today"], 1);  // counted once, when really taken
  EXPECT_EQ(endpoints(), (std::vector<std::string>{"result", "result", "image"}));
  const auto all = messages();
  EXPECT_NE(std::find(all.begin(), all.end(),
                      "结果暂时传不上去，已存在本地，恢复后自动补传：服务器把请求转到了别处"),
            all.end());
  EXPECT_EQ(pending(), 0u);
}

TEST_F(TaskCycle, StopDuringTheHeartbeatClaimsNoTask) {
  // The stop arrives while the heartbeat is still being answered. The runner therefore has to look
  // for it between the heartbeat and the task request, or it would claim a task it is not going to
  // run.
  cloud.on_request([&](const std::string& endpoint) {
    if (endpoint == "heartbeat") runner->stop(0);
  });
  cloud.script("next", {json_reply(task("never"))});
  make(adb.string());
  runner->start();
  EXPECT_EQ(runner->wait(), 0);
  EXPECT_EQ(cloud.count("next"), 0u);
  EXPECT_TRUE(source->opened.empty());
}

TEST_F(TaskCycle, TaskThatArrivesWhileStoppingIsReportedNotRun) {
  // One request later than in the test before: the cloud is already handing the task out, so
  // dropping it silently would leave the run open there. It gets a failure with the stopping text
  // instead.
  cloud.on_request([&](const std::string& endpoint) {
    if (endpoint == "next") runner->stop(0);
  });
  cloud.script("next", {json_reply(task("late"))});
  make(adb.string());
  runner->start();
  EXPECT_EQ(runner->wait(), 0);
  EXPECT_TRUE(source->opened.empty());
  auto failures = cloud.requests("failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].json()["error"], STOPPING_TASK_ERROR);
  EXPECT_EQ(pending(), 0u);
}

TEST_F(TaskCycle, TaskOfANodeKilledMidwayIsReportedAtTheNextStartOnce) {
  // A start marker with no matching end is what a node killed in mid-task leaves behind. It also
  // names the phone, which is how the report gets its device_serial.
  Outbox(data()).mark_started("killed-run", "R58M40ABCDE");
  make(testing::NO_ADB);
  ASSERT_EQ(run_until([&] { return clock->waits().size() >= 1; }), 0);
  auto failures = cloud.requests("failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].target, "/api/agent/runs/killed-run/failed");
  EXPECT_EQ(failures[0].json()["error"], INTERRUPTED_TASK_ERROR);
  EXPECT_EQ(failures[0].json()["device_serial"], "R58M40ABCDE");

  make(testing::NO_ADB);  // and once only
  ASSERT_EQ(run_until([&] { return clock->waits().size() >= 2; }), 0);
  // The cloud's count spans both runners, so 1 means that the second start found nothing left to
  // report.
  EXPECT_EQ(cloud.count("failed"), 1u);
}

TEST_F(TaskCycle, KeptRecordsAreResentWhileHeartbeatsFail) {
  {
    Outbox earlier(data());
    earlier.put("kept", "failure", Json{{"error", "e"}, {"device_serial", "S"}, {"duration_seconds", 1}});
  }
  // Only heartbeats fail here while the other endpoints still answer, so the resend must not
  // depend on a heartbeat having succeeded.
  cloud.set_default("heartbeat", Reply{500, "心跳坏了", "text/plain"});
  make(testing::NO_ADB);
  ASSERT_EQ(run_until([&] { return clock->waits().size() >= 1; }), 0);
  auto failures = cloud.requests("failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].target, "/api/agent/runs/kept/failed");
  EXPECT_EQ(pending(), 0u);
}

TEST_F(TaskCycle, TaskLeftOnAPhoneBusyAtStartIsReportedOnceThePhoneFrees) {
  // While another node holds this phone the marked task may still be running there, so reporting
  // it as interrupted has to wait until the lease can be had.
  Outbox(data()).mark_started("left-behind", "R58M40ABCDE");
  // Another node drives the phone when this one starts, and lets go 40 s later.
  auto held = PhoneLease::try_acquire(data(), "R58M40ABCDE");
  ASSERT_TRUE(held);
  make(testing::NO_ADB);
  clock->on_wait = [&](double) {
    if (clock->waits().size() == 4) held.reset();
    if (cloud.count("failed") >= 1 || clock->waits().size() > 20) runner->stop();
  };
  runner->start();
  ASSERT_EQ(runner->wait(), 0);
  auto failures = cloud.requests("failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].target, "/api/agent/runs/left-behind/failed");
  EXPECT_EQ(failures[0].json()["error"], INTERRUPTED_TASK_ERROR);
  // Heartbeats are 30 s apart and the phone comes free 40 s after the start, between the ones at
  // 1030 and 1060, so the report goes out at 1060.
  EXPECT_EQ(failures[0].at, 1060.0);  // the first heartbeat after the phone came free, not a restart
  EXPECT_FALSE(fs::exists(data() / "runs" / "left-behind" / TASK_MARKER_NAME));
}

TEST_F(TaskCycle, ResultPostedFromMemoryLeavesNoMarkerForTheNextStart) {
  cloud.script("next", {json_reply(task("full-disk"))});
  // The disk fills during the task: its result cannot be stored, only posted.
  source->during = [&] {
    // A folder under the record's own file name, with a file inside so that it cannot simply be
    // replaced, makes storing the result fail while the rest of the disk still works.
    const fs::path blocker = data() / "runs" / "full-disk" / "pending_result_1.json";
    fs::create_directories(blocker);
    support::write_file(blocker / "x", "x");
  };
  make(adb.string());
  ASSERT_EQ(run_until([&] { return cloud.count("result") >= 1; }), 0);
  // The marker has to go even though no record was stored. Left in place, it would make the next
  // start report a run as interrupted whose result the cloud already has.
  EXPECT_FALSE(fs::exists(data() / "runs" / "full-disk" / TASK_MARKER_NAME));
  make(testing::NO_ADB);
  ASSERT_EQ(run_until([&] { return clock->waits().size() >= 2; }), 0);
  EXPECT_EQ(cloud.count("failed"), 0u);
  EXPECT_EQ(cloud.count("result"), 1u);
}

TEST_F(TaskCycle, RejectionWhilePostingKeepsTheRecordAndEndsWithTwo) {
  cloud.script("next", {json_reply(task("run-5"))});
  cloud.script("result", {json_reply({{"detail", "令牌已吊销"}}, 401)});
  make(adb.string());
  // The condition never holds, so the run can end only by the runner's own decision. A 401
  // concerns the token and not the record, so the node stops with status 2 and the result stays
  // pending.
  EXPECT_EQ(run_until([] { return false; }), 2);
  auto snap = runner->snapshot();
  EXPECT_EQ(snap["connection"], "error");
  EXPECT_EQ(snap["headline"], "令牌被拒绝");
  EXPECT_EQ(snap["last_error"], "令牌已吊销");
  EXPECT_EQ(snap["devices"][0]["state"], "idle");
  EXPECT_EQ(messages()[0], "节点被拒绝：令牌已吊销");
  EXPECT_EQ(cloud.count("image"), 0u);
  EXPECT_EQ(pending(), 1u);
}

TEST_F(TaskCycle, RefusedRunIdsAreReportedAsFailuresWithoutAnyFolder) {
  // As a folder name under runs, each of these would name runs itself, a place outside it or a
  // nested path, on one platform or another. An id has to be a single plain name.
  const std::vector<std::string> ids{"", ".", "..", "../escape", "a/b", "..\\x", "/abs"};
  std::vector<Reply> tasks;
  for (const auto& id : ids) tasks.push_back(json_reply(task(id)));
  cloud.script("next", tasks);
  make(adb.string());
  ASSERT_EQ(run_until([&] { return cloud.count("failed") >= ids.size(); }), 0);

  auto failures = cloud.requests("failed");
  ASSERT_EQ(failures.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(failures[i].json()["error"], BAD_RUN_ID_ERROR) << ids[i];
    EXPECT_EQ(failures[i].json()["duration_seconds"], 0) << ids[i];
  }
  EXPECT_TRUE(source->opened.empty());
  // Not even the parent folder appears, so the id is checked before anything is created for the
  // task.
  EXPECT_FALSE(fs::exists(data() / "runs"));
  // From data/runs, "../escape" resolves to data/escape; the next check looks one level higher
  // still.
  EXPECT_FALSE(fs::exists(data() / "escape"));
  EXPECT_FALSE(fs::exists(dir.path() / "escape"));
}

TEST_F(TaskCycle, NoUsablePhoneMeansNoTaskRequest) {
  // Three ways for a listed device to be unusable: an emulator, although adb calls it ready, a
  // phone that has not authorised this computer, and one that is offline.
  const std::string listing =
      "List of devices attached\nemulator-5554          device product:sdk_gphone64 "
      "model:sdk_gphone64_x86_64\n"
      "R58M40ABCDE            unauthorized usb:1-1 transport_id:2\n0A1B2C3D               offline\n\n";
  make(testing::write_fake_adb(dir.path(), listing).string());
  ASSERT_EQ(run_until([&] { return clock->waits().size() >= 4; }), 0);
  EXPECT_EQ(cloud.count("next"), 0u);
  // Four waits of 10 s cover 40 s, and with 30 s between heartbeats two fall in that time, at 0
  // and at 30.
  EXPECT_EQ(cloud.count("heartbeat"), 2u);
  EXPECT_EQ(runner->snapshot()["events"][0]["message"], "已连接 · 0 台手机就绪");
}

TEST_F(TaskCycle, UnusableTaskRecordsAreSkippedAndTheLoopGoesOn) {
  // In order: not an object, an object without run_id, and a run_id that is a number. The last two
  // end in the same message because a run_id that is not a string counts as absent.
  cloud.script("next", {json_reply(Json::array({1, 2})), json_reply({{"entry_type", "deeplink"}}),
                        json_reply({{"run_id", 17}}), json_reply(task("run-6"))});
  make(adb.string());
  ASSERT_EQ(run_until([&] { return cloud.count("result") >= 1; }), 0);
  auto events = messages();
  // The two alike come one after the other: one row with its count.
  const Json rows = runner->snapshot()["events"];
  const auto twice = std::find_if(rows.begin(), rows.end(), [](const Json& r) {
    return r["message"] == "收到无法识别的任务（没有 run_id），已跳过";
  });
  ASSERT_NE(twice, rows.end());
  EXPECT_EQ((*twice)["count"], 2);
  EXPECT_EQ(std::count(events.begin(), events.end(), "收到无法识别的任务（不是 JSON 对象），已跳过"), 1);
  EXPECT_EQ(events[0], "采集完成 · 香水 ¥309");
  // Each skipped record is followed by a poll wait, like an empty answer; the fourth wait is the
  // empty answer after the task, during which the test stops the loop.
  EXPECT_EQ(clock->waits(), (std::vector<double>{10, 10, 10, 10}));
}

TEST_F(TaskCycle, TaskThatIsNotUtf8IsReportedUnderItsRunIdOnce) {
  // In the first reply the bad bytes sit in entry_value and the run id is still readable, so the
  // cloud can be told which run failed. In the second, C3 opens a two-byte character that never
  // ends, which spoils the run id itself and leaves nothing to report under.
  cloud.script(
      "next", {Reply{200, "{\"run_id\":\"bad-text\",\"entry_type\":\"search\",\"entry_value\":\"\xff\xfe\"}"},
               Reply{200, "{\"run_id\":\"r\xc3\",\"entry_type\":\"search\"}"}, json_reply(task("run-7"))});
  make(adb.string());
  ASSERT_EQ(run_until([&] { return cloud.count("result") >= 1; }), 0);
  auto failures = cloud.requests("failed");
  ASSERT_EQ(failures.size(), 1u);  // the one whose run id can be read; the other is only skipped
  EXPECT_EQ(failures[0].target, "/api/agent/runs/bad-text/failed");
  EXPECT_EQ(failures[0].json()["error"], TASK_NOT_UTF8_ERROR);
  EXPECT_EQ(failures[0].json()["device_serial"], "R58M40ABCDE");
  EXPECT_EQ(source->opened, (std::vector<std::string>{"deeplink=1234567"}));  // neither bad task ran
  auto events = messages();
  EXPECT_EQ(
      std::count(events.begin(), events.end(), "采集失败 · 商品 · 手机 SM_G9730：任务内容不是有效的 UTF-8"),
      1);
  EXPECT_EQ(
      std::count(events.begin(), events.end(), "收到无法识别的任务（任务内容不是有效的 UTF-8），已跳过"), 1);
  EXPECT_EQ(pending(), 0u);
}

TEST_F(TaskCycle, TitleFallsBackToTheEntryValueThenToAWord) {
  cloud.script("next",
               {json_reply({{"run_id", "t1"}, {"entry_type", "search"}, {"entry_value", "X"}, {"title", ""}}),
                json_reply({{"run_id", "t2"}, {"entry_type", "search"}})});
  make(adb.string());
  // Only the second task fails, for want of an entry_value, so its post shows that both are over.
  ASSERT_EQ(run_until([&] { return cloud.count("failed") >= 1; }), 0);
  auto events = messages();
  EXPECT_EQ(events[0], "采集失败 · 商品 · 手机 SM_G9730：任务缺少 entry_value");
  EXPECT_EQ(events[1], "领到任务 · 商品");
  EXPECT_EQ(events[2], "采集完成 · X ¥309");
  EXPECT_EQ(events[3], "领到任务 · X");
}

// A title (or entry value) of megabytes from the cloud is cut where it is kept: the feed, the busy
// phone's line and every log line, as the narration cuts it.
TEST_F(TaskCycle, AHugeTitleIsCutInTheFeedThePhoneAndTheLog) {
  const std::string title = "香" + std::string(3 * 1024 * 1024, 'x');
  cloud.script("next", {json_reply(task("huge", title))});
  make(adb.string());
  Json busy;
  source->during = [&] { busy = runner->snapshot()["devices"][0]; };
  ASSERT_EQ(run_until([&] { return cloud.count("result") >= 1; }), 0);
  // Characters are counted, not bytes. 香 takes three bytes in UTF-8, so the size of 3145731 less 2
  // gives 3145729 characters, of which the first 80 are kept: 香 and 79 x.
  const std::string cut = "香" + std::string(79, 'x') + "…（共 " + std::to_string(title.size() - 2) + " 字）";
  EXPECT_EQ(busy["detail"], cut);
  const auto events = messages();
  EXPECT_NE(std::find(events.begin(), events.end(), "领到任务 · " + cut), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "采集完成 · " + cut + " ¥309"), events.end());
  EXPECT_LT(logs.text().size(), 64u * 1024) << "the log took the title whole";
}

TEST_F(TaskCycle, APhoneAnotherRunnerDrivesIsShownBusyAndGetsNoTask) {
  cloud.script("next", {json_reply(task("first"))});
  make(adb.string());
  // A second Runner on the same computer, data folder and phone (a desktop client beside the
  // command line, or a Runner replaced while it finishes its task).
  auto other_clock = std::make_shared<FakeClock>();
  RunnerOptions other_options = options(adb.string());
  // A token of its own lets the cloud's request list tell this runner's task requests from the
  // first one's.
  other_options.token = "tok-other";
  auto other = Runner::create(other_options, other_clock);
  Json seen_by_other;
  // The second runner goes through its whole life inside the first one's scrape, so the phone is
  // held throughout. Its third wait stops it, after it has had several chances to ask for a task.
  source->during = [&] {
    other_clock->on_wait = [&](double) {
      if (other_clock->waits().size() >= 3) other->stop(0);
    };
    other->start();
    other->wait();
    seen_by_other = other->snapshot()["devices"];
  };
  ASSERT_EQ(run_until([&] { return cloud.count("result") >= 1; }), 0);

  ASSERT_EQ(seen_by_other.size(), 1u);
  EXPECT_EQ(seen_by_other[0]["state"], "busy");
  EXPECT_EQ(seen_by_other[0]["detail"], LEASED_ELSEWHERE_DETAIL);
  std::size_t other_pulls = 0;
  for (const auto& r : cloud.requests("next")) other_pulls += r.token == "tok-other";
  EXPECT_EQ(other_pulls, 0u);
  EXPECT_EQ(source->opened.size(), 1u);
  // The first task is over: the phone is free for the other Runner again.
  other_clock->on_wait = [&](double) { other->stop(0); };
  other->start();
  other->wait();
  EXPECT_EQ(other->snapshot()["devices"][0]["state"], "idle");
}

TEST_F(TaskCycle, ANewDayStartsTheCountAgain) {
  cloud.script("next", {json_reply(task("run-7"))});
  make(adb.string());
  bool rolled = false;
  // Works in two steps: the first wait after the result checks the count and moves the date, and
  // the next one stops the loop, so a full pass is made on the new day.
  clock->on_wait = [&](double) {
    if (rolled) {
      runner->stop();
    } else if (cloud.count("result") >= 1) {
      EXPECT_EQ(runner->snapshot()["completed_today"], 1);
      clock->set_local({2026, 12, 16, 0, 0, 5, 0});
      rolled = true;
    }
  };
  runner->start();
  ASSERT_EQ(runner->wait(), 0);
  EXPECT_EQ(runner->snapshot()["completed_today"], 0);
}

// The command line keeps its count in the Runner: a clock stepped back over midnight keeps it.
TEST_F(TaskCycle, AClockSteppedBackOverMidnightKeepsTheDaysCount) {
  clock->set_local({2026, 12, 16, 0, 0, 10, 0});
  cloud.script("next", {json_reply(task("run-7"))});
  make(adb.string());
  bool stepped = false;
  clock->on_wait = [&](double) {
    if (stepped) {
      runner->stop();
    } else if (cloud.count("result") >= 1) {
      // The result was counted on the 16th and the clock now reads the 15th. A check for any
      // change of date would reset the count here; it may start again only when the date moves
      // forward.
      clock->set_local({2026, 12, 15, 23, 59, 55, 0});
      stepped = true;
    }
  };
  runner->start();
  ASSERT_EQ(runner->wait(), 0);
  EXPECT_EQ(runner->snapshot()["completed_today"], 1);
}

TEST_F(TaskCycle, RunTaskLeavesTheEnvironmentAloneAndReusesTheRunFolder) {
  {
    // Removes the variable the fixture set, for this block only, so the check after the first run
    // can tell whether run_task put one in its place.
    testing::ScopedEnv unset("ADB_PATH", nullptr);
    auto outcome = run_task(read_task("again"), "/opt/first/adb", dir.path(), "R58M40ABCDE", DEFAULT_IME,
                            nullptr, nullptr, sleeps);
    ASSERT_TRUE(outcome.snapshot.has_value());
    EXPECT_EQ(std::getenv("ADB_PATH"), nullptr);  // the scrape gets its adb directly
    run_task(read_task("again"), "/opt/second/adb", dir.path(), "R58M40ABCDE", DEFAULT_IME, nullptr, nullptr,
             sleeps);
  }
  EXPECT_EQ(source->opened.size(), 2u);
  EXPECT_TRUE(fs::exists(run_folder(dir.path(), "again") / "attempt_01" / scraper::DETAIL_SCREENSHOT_FILE));
}

TEST_F(TaskCycle, AFullDiskIsNamedAsTheCause) {
  // The probe below reads this variable by reference, so changing it later changes what the next
  // check sees. 5 * 1024 * 1024 bytes is the "5 MB" in the expected message.
  std::uintmax_t free_bytes = 5 * 1024 * 1024;
  const auto previous = testing::set_free_space_probe(
      [&](const fs::path&) { return std::optional<std::uintmax_t>(free_bytes); });
  auto outcome = run_task(read_task("full"), adb.string(), dir.path(), "R58M40ABCDE", DEFAULT_IME, nullptr,
                          nullptr, sleeps);
  EXPECT_EQ(outcome.error, "数据目录所在的磁盘快满了（只剩 5 MB），存不下采集现场：" +
                               (dir.path() / "runs" / "full").string());
  EXPECT_TRUE(source->opened.empty());  // not even started

  // The disk fills up during the scrape: the failure says so before the scrape's own words.
  free_bytes = 1ull << 40;
  // The check before the scrape sees 2^40 bytes and lets it begin; the space is gone by the time
  // the scrape fails. With no price found there are two possible causes, and the disk has to be
  // named first.
  source->during = [&] { free_bytes = 0; };
  source->outcome = Outcome::no_price;
  outcome = run_task(read_task("full"), adb.string(), dir.path(), "R58M40ABCDE", DEFAULT_IME, nullptr,
                     nullptr, sleeps);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->rfind("数据目录所在的磁盘快满了（只剩 0 MB），存不下采集现场：", 0), 0u)
      << *outcome.error;
  testing::set_free_space_probe(previous);
}

}  // namespace
}  // namespace qox

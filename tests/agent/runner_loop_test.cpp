// The Runner's loop against a stand-in cloud, with a fake clock: heartbeat rhythm, poll
// interval, failures and rejections, stop, and the status model it keeps.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>

#include "qox/build_config.hpp"
#include "runner_fixture.hpp"

namespace qox {
namespace {

using testing::FakeClock;
using testing::FakeCloud;
using testing::json_reply;
using testing::Reply;

// The shape of a long adb device listing with one authorised phone. The rejection cases for "next"
// need it, because the loop asks for no task while no phone is ready.
const char* ONE_PHONE =
    "List of devices attached\nR58M40ABCDE            device usb:1-1 model:SM_G9730 transport_id:1\n\n";

class RunnerLoop : public testing::RunnerFixture {};

TEST_F(RunnerLoop, HeartbeatsAtOnceThenEveryThirtySecondsWithItsRecord) {
  make();
  ASSERT_EQ(run_until([&] { return clock->waits().size() >= 7; }), 0);

  auto beats = cloud.requests("heartbeat");
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_EQ(beats[0].at, 1000.0);  // the first pass does not wait for anything
  EXPECT_EQ(beats[1].at, 1030.0);
  EXPECT_EQ(beats[2].at, 1060.0);
  EXPECT_EQ(clock->waits(), std::vector<double>(7, 10.0));

  Json body = beats[0].json();
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"version", "platform", "platform_release", "devices", "last_error"}));
  EXPECT_EQ(body["version"], build::AGENT_VERSION);
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["platform_release"].get<std::string>().rfind("Linux ", 0), 0u);
  EXPECT_EQ(body["devices"], Json::array());
  EXPECT_TRUE(body["last_error"].is_null());
  EXPECT_EQ(beats[0].token, testing::RUNNER_TOKEN);
  EXPECT_EQ(beats[0].target, "/api/agent/heartbeat");

  auto snap = runner->snapshot();
  EXPECT_EQ(snap["connection"], "idle");
  EXPECT_EQ(snap["headline"], "已停止");
  EXPECT_EQ(messages(snap), (std::vector<std::string>{"已连接 · 0 台手机就绪"}));
  // adb is missing here: every listing says so, and no phone means no task request.
  EXPECT_NE(logs.text().find("adb 不可用："), std::string::npos);
  EXPECT_EQ(cloud.count("next"), 0u);
}

// The number of answers also sets the length of the run: the test stops after that many
// heartbeats.
struct PollCase {
  const char* name;
  std::vector<Reply> answers;  // one per heartbeat, in order
  double expected;             // poll interval after the last one
};

class PollInterval : public RunnerLoop, public ::testing::WithParamInterface<PollCase> {};

TEST_P(PollInterval, FollowsTheAnswer) {
  const auto& c = GetParam();
  cloud.script("heartbeat", c.answers);
  make();
  // The condition is checked during the wait that follows the last scripted heartbeat. That wait
  // is already recorded at this point, so the last entry in waits() is the interval chosen from
  // that answer.
  EXPECT_EQ(run_until([&] { return cloud.count("heartbeat") >= c.answers.size(); }), 0) << c.name;
  ASSERT_EQ(cloud.count("heartbeat"), c.answers.size()) << c.name;
  EXPECT_EQ(clock->waits().back(), c.expected) << c.name;
  // None of these answers ends the loop or counts as a failed heartbeat.
  auto snap = runner->snapshot();
  EXPECT_EQ(snap["last_error"], "") << c.name;
  for (const auto& m : messages(snap))
    EXPECT_EQ(m.find("心跳失败"), std::string::npos) << c.name << ": " << m;
}

// Sends the body exactly as written, which lets a case fix the spelling of a number instead of
// leaving it to the JSON writer.
Reply text_reply(const std::string& body) { return Reply{200, body, "application/json"}; }

// Numbers lose their fraction and are raised to at least 5: 7.9 gives 7, while 2 and -20 give 5.
// There is no cut at the thirty-second heartbeat rhythm, so 45 stays 45. Text is taken only when
// it is a whole number, full-width digits included, so "7.5" is ignored although the number 7.9 is
// not. An ignored answer leaves the interval as it was, which is 10 before any answer has set it.
INSTANTIATE_TEST_SUITE_P(
    Answers, PollInterval,
    ::testing::Values(
        PollCase{"below the floor", {json_reply({{"poll_interval_seconds", 2}})}, 5},
        PollCase{"fraction cut", {json_reply({{"poll_interval_seconds", 7.9}})}, 7},
        PollCase{"whole number as text", {json_reply({{"poll_interval_seconds", "12"}})}, 12},
        PollCase{"full-width digits as text", {json_reply({{"poll_interval_seconds", "１５"}})}, 15},
        PollCase{"negative", {json_reply({{"poll_interval_seconds", -20}})}, 5},
        PollCase{"above thirty", {json_reply({{"poll_interval_seconds", 45}})}, 45},
        PollCase{"missing before any answer", {json_reply({{"other", 1}})}, 10},
        PollCase{"missing keeps the previous value",
                 {json_reply({{"poll_interval_seconds", 12}}), json_reply(Json::object())},
                 12},
        // Answers the step cannot read keep the current interval and the loop going.
        PollCase{
            "text that is not a whole number",
            {json_reply({{"poll_interval_seconds", 12}}), json_reply({{"poll_interval_seconds", "7.5"}})},
            12},
        PollCase{"null member", {json_reply({{"poll_interval_seconds", nullptr}})}, 10},
        PollCase{"boolean member", {json_reply({{"poll_interval_seconds", true}})}, 10},
        PollCase{"too large to be seconds", {text_reply("{\"poll_interval_seconds\": 1e300}")}, 10},
        PollCase{"answer not an object",
                 {json_reply({{"poll_interval_seconds", 20}}), json_reply(Json::array({30}))},
                 20},
        PollCase{"answer without a body", {Reply{204, "", ""}}, 10},
        PollCase{"empty 200 answer", {json_reply({{"poll_interval_seconds", 6}}), Reply{200, "", ""}}, 6}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so "below the
      // floor" becomes below_the_floor. Two case names that differ only in punctuation would
      // collide.
      std::string name = info.param.name;
      // The cast matters because isalnum is undefined for negative char values.
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST_F(RunnerLoop, FailedHeartbeatIsRetriedAfterThirtySecondsAndReportedInTheNext) {
  cloud.script("heartbeat", {Reply{500, "boom", "text/plain"}});
  make();
  Json after_failure;
  clock->on_wait = [&](double) {
    if (after_failure.is_null()) after_failure = runner->snapshot();
    if (cloud.count("heartbeat") >= 3) runner->stop();
  };
  runner->start();
  ASSERT_EQ(runner->wait(), 0);

  EXPECT_EQ(after_failure["connection"], "error");
  EXPECT_EQ(after_failure["headline"], "连不上服务器");
  EXPECT_EQ(after_failure["last_error"], "500 boom");
  EXPECT_EQ(after_failure["last_error_words"], "服务器出错了");
  // The feed says it in words; the cloud's own answer is the row's detail.
  EXPECT_EQ(messages(after_failure), (std::vector<std::string>{"心跳失败，稍后重试：服务器出错了"}));
  EXPECT_EQ(after_failure["events"][0]["detail"], "500 boom");

  auto beats = cloud.requests("heartbeat");
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_EQ(beats[1].at - beats[0].at, 30.0);
  EXPECT_TRUE(beats[0].json()["last_error"].is_null());
  EXPECT_EQ(beats[1].json()["last_error"], "500 boom");
  EXPECT_TRUE(beats[2].json()["last_error"].is_null());

  auto snap = runner->snapshot();
  EXPECT_EQ(snap["last_error"], "");
  // The connected event comes once, with the first heartbeat that got through.
  EXPECT_EQ(messages(snap),
            (std::vector<std::string>{"已连接 · 0 台手机就绪", "心跳失败，稍后重试：服务器出错了"}));
}

TEST_F(RunnerLoop, AnAddressThatAnsweredBeforeIsNotBlamedWhenTheServerGoesAway) {
  struct Case {
    const char* name;
    std::vector<Reply> answers;
    const char* problem;
  } cases[] = {
      {"never answered, refused", {Reply{500, "boom", "text/plain"}}, "server_failing"},
      {"never answered, not found", {Reply{404, "{\"detail\":\"Not Found\"}"}}, "server_wrong"},
      {"answered, then an error",
       {json_reply(Json::object()), Reply{500, "boom", "text/plain"}},
       "server_down"},
      {"answered, then not found", {json_reply(Json::object()), Reply{404, "{}"}}, "server_down"},
  };
  for (const auto& c : cases) {
    FakeCloud fresh{clock.get()};
    fresh.script("heartbeat", c.answers);
    RunnerOptions with_fresh = options();
    with_fresh.server = fresh.url();
    make(with_fresh);
    Json seen;
    clock->on_wait = [&](double) {
      if (fresh.count("heartbeat") >= c.answers.size() && seen.is_null()) {
        seen = runner->snapshot();
        runner->stop();
      }
      if (clock->waits().size() > 500) runner->stop();
    };
    runner->start();
    runner->wait();
    EXPECT_EQ(seen["problem"], c.problem) << c.name;
    EXPECT_EQ(seen["server_answered_at"].is_null(), std::string(c.problem) != "server_down") << c.name;
  }
}

TEST_F(RunnerLoop, UnreachableCloudKeepsTheLoopGoing) {
  RunnerOptions unreachable = options();
  unreachable.server = "http://127.0.0.1:1/api";  // nothing listens on port 1
  make(unreachable);
  ASSERT_EQ(run_until([&] { return clock->waits().size() >= 4; }), 0);
  auto snap = runner->snapshot();
  EXPECT_EQ(snap["headline"], "已停止");
  // Heartbeats at 1000 and 1030: one row with its count, in words; the network's own text beside.
  ASSERT_EQ(snap["events"].size(), 1u);
  EXPECT_EQ(snap["events"][0]["level"], "warn");
  EXPECT_EQ(snap["events"][0]["message"], "心跳失败，稍后重试：连不上服务器");
  EXPECT_EQ(snap["events"][0]["count"], 2);
  EXPECT_EQ(snap["events"][0]["detail"], "无法连接云端（ConnectionRefused）");
  EXPECT_EQ(snap["last_error"], "无法连接云端（ConnectionRefused）");
  EXPECT_EQ(snap["last_error_words"], "连不上服务器");
  EXPECT_EQ(snap["problem"], "server_unreachable") << "this address never answered";
}

// One refusal by the cloud: the call that is refused, the status it gets, what the fake adb prints
// and the headline expected. The heartbeat cases can leave the listing empty, since the refusal
// comes before any phone is needed.
struct RejectCase {
  const char* name;
  const char* endpoint;
  int status;
  const char* listing;
  const char* headline;
};

class Rejection : public RunnerLoop, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(Rejection, EndsTheLoopWithTwo) {
  const auto& c = GetParam();
  cloud.script(c.endpoint, {json_reply({{"detail", "令牌已吊销"}}, c.status)});
  make(testing::write_fake_adb(dir.path(), c.listing).string());
  // A safety net only: if a refusal were ignored, the loop would be stopped after 50 waits and the
  // checks below would fail rather than hang.
  clock->on_wait = [&](double) {
    if (clock->waits().size() > 50) runner->stop();
  };
  runner->start();
  // Exit code 2 sets a refusal apart from an ordinary stop, which gives 0, and from a crash, which
  // gives 1. Calling stop() afterwards must hand back the same code and not turn it into 0.
  EXPECT_EQ(runner->wait(), 2) << c.name;
  EXPECT_EQ(runner->stop(), 2) << c.name;
  EXPECT_TRUE(clock->waits().empty()) << c.name;  // ended by itself, not by a stop
  auto snap = runner->snapshot();
  EXPECT_EQ(snap["connection"], "error") << c.name;
  EXPECT_EQ(snap["headline"], c.headline) << c.name;
  EXPECT_EQ(snap["last_error"], "令牌已吊销") << c.name;
  // In the task cases the heartbeat got through first, so the connection has its own event. The
  // refusal is still at index 0 because the newest comes first.
  EXPECT_EQ(snap["events"][0]["level"], "err") << c.name;
  EXPECT_EQ(snap["events"][0]["message"], "节点被拒绝：令牌已吊销") << c.name;
}

// The headline follows the status, whichever call the cloud refused.
INSTANTIATE_TEST_SUITE_P(Cloud, Rejection,
                         ::testing::Values(RejectCase{"heartbeat401", "heartbeat", 401, "", "令牌被拒绝"},
                                           RejectCase{"heartbeat426", "heartbeat", 426, "", "节点版本过低"},
                                           RejectCase{"taskPull403", "next", 403, ONE_PHONE, "令牌被拒绝"},
                                           RejectCase{"taskPull426", "next", 426, ONE_PHONE, "节点版本过低"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A clock whose waits really block on the stop flag, announcing each one.
class BlockingClock : public FakeClock {
 public:
  // Announces the wait before blocking, so the test thread knows the loop has finished its first
  // pass. The lock is released before the notify and the block; holding it would keep
  // wait_for_wait() from reading the counter.
  bool wait(support::StopFlag& flag, double seconds) override {
    {
      std::lock_guard lock(m);
      ++waiting;
    }
    cv.notify_all();
    return flag.wait_for(seconds);
  }
  // Returns at once if the loop got there first, since the counter keeps that fact. Twenty seconds
  // is the limit before the test gives up.
  bool wait_for_wait() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), [this] { return waiting > 0; });
  }
  std::mutex m;
  std::condition_variable cv;
  // Counts the waits begun and is never lowered, so it says that a wait was reached, not that one
  // is in progress. Guarded by m.
  int waiting = 0;
};

// Linux lists each thread of the process as a folder under /proc/self/task, with its name in comm.
// Names there are cut to 15 characters, so a longer one would never match.
int threads_named(const std::string& name) {
  int count = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (auto* entry = ::readdir(d)) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    // An entry whose comm cannot be read, such as a thread that has just ended, gives no line and
    // is not counted. getline also drops the newline that follows the name.
    if (std::getline(comm, line) && line == name) ++count;
  }
  ::closedir(d);
  return count;
}

TEST_F(RunnerLoop, StopDuringAPollWaitEndsAtOnce) {
  auto blocking = std::make_shared<BlockingClock>();
  make(options(), blocking);
  EXPECT_FALSE(runner->is_running());
  EXPECT_EQ(runner->wait(), 0);  // no thread yet: returns at once

  runner->start();
  ASSERT_TRUE(blocking->wait_for_wait());
  EXPECT_TRUE(runner->is_running());
  EXPECT_EQ(threads_named("qox-runner"), 1);
  runner->start();  // already running: nothing happens
  EXPECT_EQ(threads_named("qox-runner"), 1);
  EXPECT_EQ(runner->snapshot()["connection"], "online");

  EXPECT_EQ(runner->stop(), 0);
  EXPECT_FALSE(runner->is_running());
  EXPECT_EQ(runner->wait(), 0);
  auto snap = runner->snapshot();
  EXPECT_EQ(snap["connection"], "idle");
  EXPECT_EQ(snap["headline"], "已停止");
  EXPECT_EQ(cloud.count("heartbeat"), 1u);
}

TEST_F(RunnerLoop, RestartKeepsStateAndConnectsAgain) {
  make();
  ASSERT_EQ(run_until([&] { return clock->waits().size() >= 1; }), 0);
  // The list of waits carries over from the first run, so a size of 2 is reached in the first wait
  // of the second run. At most ten seconds have passed by then, so its heartbeat comes from the
  // restart and not from the thirty-second rhythm.
  ASSERT_EQ(run_until([&] { return clock->waits().size() >= 2; }), 0);
  // Each loop run heartbeats at once and announces its connection.
  EXPECT_EQ(cloud.count("heartbeat"), 2u);
  EXPECT_EQ(messages(runner->snapshot()),
            (std::vector<std::string>{"已连接 · 0 台手机就绪", "已连接 · 0 台手机就绪"}));
}

// A clock that breaks once told to, for an error the loop does not expect.
class BreakingClock : public FakeClock {
 public:
  // Works normally until broken is set, so the first pass can succeed. After that every reading
  // throws, and nothing resets it: the error status and the log line must come about with a clock
  // that still fails.
  support::LocalTime local_now() override {
    if (broken) throw std::runtime_error("时钟坏了");
    return FakeClock::local_now();
  }
  std::atomic<bool> broken{false};
};

TEST_F(RunnerLoop, UnexpectedErrorEndsTheLoopWithOneAndIsLogged) {
  auto breaking = std::make_shared<BreakingClock>();
  breaking->on_wait = [&](double) { breaking->broken = true; };
  make(options(), breaking);
  runner->start();
  // A crash is no success: a supervisor that restarts on failure must see one.
  EXPECT_EQ(runner->wait(), 1);
  auto snap = runner->snapshot();
  EXPECT_EQ(snap["connection"], "error");
  EXPECT_EQ(snap["headline"], "采集循环意外停止");
  auto text = logs.text();
  EXPECT_NE(text.find("ERROR [qox.runner]"), std::string::npos) << text;
  EXPECT_NE(text.find("std::runtime_error: 时钟坏了"), std::string::npos) << text;
}

TEST_F(RunnerLoop, FeedGoesToTheLogAndAnOutageIsLoggedOnceEachWay) {
  cloud.script("heartbeat", {Reply{500, "boom", "text/plain"}, Reply{502, "again", "text/plain"}});
  make();
  ASSERT_EQ(run_until([&] { return cloud.count("heartbeat") >= 3; }), 0);
  const std::string text = logs.text();
  auto count = [&text](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  // Two failed heartbeats make one folded row and one log line; the recovery gets its own.
  EXPECT_EQ(runner->snapshot()["events"].size(), 2u);
  EXPECT_EQ(runner->snapshot()["events"][1]["count"], 2);
  EXPECT_EQ(count("WARNING [qox.runner] 心跳失败，稍后重试：500 boom"), 1u) << text;
  EXPECT_EQ(count("心跳失败"), 1u) << text;
  EXPECT_EQ(count("INFO  [qox.runner] 云端恢复连接"), 1u) << text;
  EXPECT_EQ(count("INFO  [qox.runner] 已连接 · 0 台手机就绪"), 1u) << text;
}

TEST_F(RunnerLoop, EventsKeepTheNewestThreeHundred) {
  make();
  for (int i = 0; i <= 300; ++i) testing::emit(*runner, EventLevel::info, "事件 " + std::to_string(i));
  auto events = runner->snapshot()["events"];
  ASSERT_EQ(events.size(), MAX_EVENTS);
  EXPECT_EQ(events[0]["message"], "事件 300");
  EXPECT_EQ(events[299]["message"], "事件 1");
  EXPECT_EQ(events[0]["at"], "09:30");
  EXPECT_EQ(events[0]["level"], "info");
}

TEST_F(RunnerLoop, ProgressOfABusyPhone) {
  DeviceView idle{"S", "S", "idle", "", 1000.0, {}, "", {}, {}, {}};
  EXPECT_FALSE(idle.progress(1040).has_value());
  DeviceView no_start{"S", "S", "busy", "", std::nullopt, {}, "", {}, {}, {}};
  EXPECT_FALSE(no_start.progress(1040).has_value());
  // A start read after the reading of "now" never shows as negative progress.
  DeviceView just_started{"S", "S", "busy", "", 1000.5, {}, "", {}, {}, {}};
  EXPECT_EQ(just_started.progress(1000.0), 0.0);

  make();
  const Json phones =
      Json::parse(R"([{"serial":"A","connection_status":"online","model":null,"is_emulator":false}])");
  testing::sync_devices(*runner, phones, std::string("A"), "某商品");
  clock->advance(40);
  EXPECT_DOUBLE_EQ(runner->snapshot()["devices"][0]["progress"].get<double>(), 0.5);
  // Still busy after a fresh sync: the progress goes on from the same start.
  testing::sync_devices(*runner, phones, std::string("A"), "某商品");
  clock->advance(60);
  EXPECT_DOUBLE_EQ(runner->snapshot()["devices"][0]["progress"].get<double>(), 0.95);
  testing::sync_devices(*runner, phones);
  EXPECT_TRUE(runner->snapshot()["devices"][0]["progress"].is_null());
}

TEST_F(RunnerLoop, SnapshotShapeAndDeviceViews) {
  int changes = 0;
  RunnerOptions observed;
  observed.server = "https://orvex.example:8443/api";
  observed.on_change = [&] {
    ++changes;
    throw std::runtime_error("hook failures are ignored");
  };
  make(observed);
  auto snap = runner->snapshot();
  std::vector<std::string> keys;
  for (auto it = snap.begin(); it != snap.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"connection", "headline", "server", "completed_today",
                                            "last_error", "last_error_words", "problem", "server_answered_at",
                                            "devices", "events"}));
  EXPECT_EQ(snap["connection"], "idle");
  EXPECT_EQ(snap["headline"], "未连接");
  EXPECT_EQ(snap["server"], "orvex.example:8443");
  EXPECT_EQ(snap["completed_today"], 0);

  const Json raw = Json::parse(R"([
    {"serial":"emulator-5554","connection_status":"online","model":"sdk_gphone64","is_emulator":true},
    {"serial":"U1","connection_status":"unauthorized","model":null,"is_emulator":false},
    {"serial":"P1","connection_status":"online","model":"Pixel_7","is_emulator":false,
     "has_target_app":true,"has_ime":false},
    {"serial":"P2","connection_status":"online","model":"","is_emulator":false,
     "has_target_app":false,"has_ime":true,"ime_enabled":false},
    {"serial":"P3","connection_status":"online","model":"X","is_emulator":false}
  ])");
  testing::sync_devices(*runner, raw);
  EXPECT_GT(changes, 0);
  auto devices = runner->snapshot()["devices"];
  ASSERT_EQ(devices.size(), 5u);
  std::vector<std::string> device_keys;
  for (auto it = devices[0].begin(); it != devices[0].end(); ++it) device_keys.push_back(it.key());
  EXPECT_EQ(device_keys,
            (std::vector<std::string>{"serial", "label", "state", "detail", "progress", "problems", "fixable",
                                      "has_target_app", "has_ime", "ime_enabled"}));
  EXPECT_EQ(devices[0]["state"], "skipped");
  EXPECT_EQ(devices[0]["detail"], "模拟器采不到价格");
  EXPECT_EQ(devices[1]["state"], "offline");
  EXPECT_EQ(devices[1]["label"], "U1");
  EXPECT_EQ(devices[1]["detail"], "未授权或已断开");
  EXPECT_EQ(devices[2]["label"], "Pixel_7");
  EXPECT_EQ(devices[2]["state"], "idle");
  EXPECT_EQ(devices[2]["problems"], Json::array({"没装 ADBKeyboard，中文搜索词输不进去"}));
  EXPECT_EQ(devices[2]["fixable"], "ime_missing");
  EXPECT_EQ(devices[2]["has_ime"], false);
  EXPECT_TRUE(devices[2]["ime_enabled"].is_null());
  EXPECT_EQ(devices[3]["label"], "P2");
  EXPECT_EQ(devices[3]["problems"], Json::array({"没装目标 App", "ADBKeyboard 装了但没启用"}));
  EXPECT_EQ(devices[3]["fixable"], "ime_disabled");
  EXPECT_EQ(devices[4]["problems"], Json::array());
  EXPECT_EQ(devices[4]["fixable"], "");
  EXPECT_TRUE(devices[4]["has_target_app"].is_null());

  EXPECT_EQ(headline_for(raw), "正在待命");
  EXPECT_EQ(headline_for(Json::array({raw[0], raw[1]})), "没有可用手机");
  EXPECT_EQ(headline_for(Json::array()), "没有可用手机");
}

}  // namespace
}  // namespace qox

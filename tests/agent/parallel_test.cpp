// Parallel collection in one process: one worker per phone against a stand-in cloud, with a
// price source that holds each scrape until the test has seen what it wants (phones at work at the
// same time, a heartbeat while they work).
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <set>

#include "agent/scraper/adb/controller.hpp"
#include "agent/scraper/price_source.hpp"
#include "agent/scraper/registry.hpp"
#include "runner_fixture.hpp"

namespace qox {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::FakeCloud;
using testing::json_reply;
using testing::Reply;

std::string listing(const std::vector<std::string>& serials) {
  std::string text = "List of devices attached\n";
  for (const auto& s : serials) text += s + "            device usb:1-1 model:M transport_id:1\n";
  return text + "\n";
}

// Scrapes that wait, each on its own phone, until `release` says they may end.
class HoldingSource : public scraper::PriceSource {
 public:
  std::string source_name() const override { return "dewu"; }
  bool open_product(scraper::ADBController& adb, const std::string&, const std::string& entry_value,
                    const fs::path&) override {
    const std::string serial = adb.device_id().value_or("");
    std::unique_lock lock(mutex);
    ++in_flight;
    ++on_phone[serial];
    most_at_once = std::max(most_at_once, in_flight);
    most_on_one_phone = std::max(most_on_one_phone, on_phone[serial]);
    scraped.push_back(entry_value + "@" + serial);
    changed.notify_all();
    // Bounded: a test that never releases fails instead of hanging.
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return release && release(); });
    --in_flight;
    --on_phone[serial];
    changed.notify_all();
    return !fail_on || serial != *fail_on;
  }
  std::optional<scraper::ProductSnapshot> collect(scraper::ADBController&, const fs::path&, bool) override {
    scraper::ProductSnapshot snapshot;
    snapshot.title = "商品";
    snapshot.price = 100;
    return snapshot;
  }
  void poke() {
    std::lock_guard lock(mutex);
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::function<bool()> release;  // called under `mutex`
  std::optional<std::string> fail_on;
  int in_flight = 0;
  int most_at_once = 0;
  int most_on_one_phone = 0;
  std::map<std::string, int> on_phone;
  std::vector<std::string> scraped;
};

Json task(int n) {
  return Json{
      {"run_id", "run-" + std::to_string(n)}, {"entry_type", "deeplink"}, {"entry_value", std::to_string(n)}};
}

class Parallel : public testing::RunnerFixture {
 protected:
  void SetUp() override {
    scraper::testing::register_source(source);
    // Every wait of the loop or a worker lets the held scrapes look at `release` again.
    at_each_wait = [this] { source->poke(); };
    max_waits = 5000;
  }
  void TearDown() override { scraper::testing::unregister_source("dewu"); }

  std::shared_ptr<Runner> make_with(const std::vector<std::string>& phones, bool parallel = true) {
    // The listing comes from a file, so a test can plug phones in and out.
    write_listing(phones);
    const fs::path adb = dir.path() / "adb";
    std::ofstream(adb) << "#!/bin/sh\ncase \"$*\" in\n  'devices -l') cat '"
                       << (dir.path() / "listing").string() << "' ;;\n  *) exit 1 ;;\nesac\n";
    fs::permissions(adb, fs::perms::owner_all);
    RunnerOptions with_phones = options(adb.string());
    with_phones.parallel = parallel;
    return make(with_phones);
  }
  void write_listing(const std::vector<std::string>& phones) {
    std::ofstream(dir.path() / "listing") << listing(phones);
  }
  void give_tasks(int from, int to) {
    std::vector<Reply> replies;
    for (int n = from; n <= to; ++n) replies.push_back(json_reply(task(n)));
    cloud.script("next", replies);
  }
  std::multiset<std::string> outcomes() const {
    std::multiset<std::string> out;
    for (const auto& r : cloud.requests())
      if (r.endpoint == "result" || r.endpoint == "failed") out.insert(r.target);
    return out;
  }

  testing::NarrationCapture narration;
  std::shared_ptr<HoldingSource> source = std::make_shared<HoldingSource>();
};

TEST_F(Parallel, EveryPhoneWorksAtOnceAndEachOnOneTaskOnly) {
  give_tasks(1, 8);
  make_with({"P1", "P2", "P3", "P4"});
  // The first scrapes wait until all four phones are at work.
  bool all_at_work = false;
  source->release = [&] { return all_at_work = all_at_work || source->in_flight >= 4; };
  ASSERT_EQ(run_until([&] { return outcomes().size() >= 8; }), 0);
  EXPECT_EQ(source->most_at_once, 4);
  EXPECT_EQ(source->most_on_one_phone, 1);
  std::multiset<std::string> expected;
  for (int n = 1; n <= 8; ++n) expected.insert("/api/agent/runs/run-" + std::to_string(n) + "/result");
  EXPECT_EQ(outcomes(), expected);  // each outcome once
  EXPECT_EQ(runner->snapshot()["completed_today"], 8);
  std::set<std::string> phones;
  for (const auto& s : source->scraped) phones.insert(s.substr(s.find('@') + 1));
  EXPECT_EQ(phones, (std::set<std::string>{"P1", "P2", "P3", "P4"}));
}

TEST_F(Parallel, HeartbeatsGoOnWhilePhonesWorkAndTheViewsShowEachBusyPhone) {
  give_tasks(1, 2);
  make_with({"P1", "P2"});
  Json during;
  // Both phones at work, and a heartbeat after they started: then let them finish.
  std::size_t beats_at_start = 0;
  source->release = [&] {
    if (!during.is_null()) return true;
    if (source->in_flight < 2) return false;
    if (beats_at_start == 0) beats_at_start = cloud.count("heartbeat");
    if (cloud.count("heartbeat") <= beats_at_start) return false;
    during = runner->snapshot();
    return true;
  };
  ASSERT_EQ(run_until([&] { return outcomes().size() >= 2; }), 0);
  ASSERT_FALSE(during.is_null());
  EXPECT_EQ(during["headline"], "正在采集");
  ASSERT_EQ(during["devices"].size(), 2u);
  for (const auto& device : during["devices"]) {
    EXPECT_EQ(device["state"], "busy") << device;
    EXPECT_TRUE(device["progress"].is_number()) << device;
  }
  // The heartbeat sent while they worked lists both phones.
  EXPECT_EQ(cloud.requests("heartbeat")[1].json()["devices"].size(), 2u);
}

TEST_F(Parallel, AFailingPhoneFailsOnlyItsOwnTask) {
  give_tasks(1, 4);
  make_with({"P1", "P2"});
  source->fail_on = "P2";
  source->release = [&] { return true; };
  ASSERT_EQ(run_until([&] { return outcomes().size() >= 4; }), 0);
  std::size_t failed = 0, done = 0;
  for (const auto& r : cloud.requests()) {
    if (r.endpoint == "failed") {
      ++failed;
      EXPECT_EQ(r.json()["device_serial"], "P2");
    }
    if (r.endpoint == "result") {
      ++done;
      EXPECT_EQ(r.json()["device_serial"], "P1");
    }
  }
  EXPECT_EQ(failed + done, 4u);
  EXPECT_GT(done, 0u);
}

TEST_F(Parallel, ARejectionStopsEveryWorkerWithTwo) {
  give_tasks(1, 4);
  cloud.script("result", {json_reply({{"detail", "令牌已吊销"}}, 401)});
  make_with({"P1", "P2"});
  source->release = [&] { return source->in_flight >= 2 || source->scraped.size() >= 2; };
  clock->on_wait = [&](double) {
    source->poke();
    if (clock->waits().size() > 5000) runner->stop(0);
  };
  runner->start();
  EXPECT_EQ(runner->wait(), 2);  // ended by itself
  EXPECT_FALSE(runner->is_running());
  EXPECT_EQ(runner->snapshot()["headline"], "令牌被拒绝");
  EXPECT_LE(source->scraped.size(), 2u);  // no worker took another task after the rejection
}

TEST_F(Parallel, PhonesThatComeAndGoGetAndLoseTheirWorkers) {
  make_with({"P1"});
  enum { alone, plugged, unplugged, drained } phase = alone;
  std::size_t beats_at_unplug = 0;
  source->release = [&] {
    if (phase == plugged && source->in_flight >= 2) {
      // Both phones are at work, so the new one got a worker. Unplug it mid-task.
      write_listing({"P1"});
      beats_at_unplug = cloud.count("heartbeat");
      phase = unplugged;
    }
    if (phase == unplugged) {
      // Until a listing has missed it and the loop has acted on that listing: the heartbeat
      // after it is sent only once the worker set has been updated.
      if (cloud.count("heartbeat") <= beats_at_unplug + 1) return false;
      give_tasks(3, 6);
      phase = drained;
    }
    return phase == drained;
  };
  ASSERT_EQ(run_until([&] {
              if (phase == alone && cloud.count("heartbeat") >= 2) {
                write_listing({"P1", "P2"});  // plugged in: the next heartbeat finds it
                give_tasks(1, 2);
                phase = plugged;
              }
              return outcomes().size() >= 6;
            }),
            0);
  std::map<std::string, int> per_phone;
  for (const auto& s : source->scraped) ++per_phone[s.substr(s.find('@') + 1)];
  // The unplugged phone finished the task in hand and took no other.
  EXPECT_EQ(per_phone["P2"], 1);
  EXPECT_EQ(per_phone["P1"], 5);
}

TEST_F(Parallel, WithoutTheSwitchOneTaskRunsAtATime) {
  give_tasks(1, 4);
  make_with({"P1", "P2"}, /*parallel=*/false);
  source->release = [&] { return true; };
  ASSERT_EQ(run_until([&] { return outcomes().size() >= 4; }), 0);
  EXPECT_EQ(source->most_at_once, 1);
  // The first ready phone takes every task; the second stays idle.
  for (const auto& s : source->scraped) EXPECT_EQ(s.substr(s.find('@') + 1), "P1");
}

// The cloud handing one run out twice, to two phones at once: the second task waits until the
// first has ended, so the two never write the run's attempt folders and evidence at the same time.
TEST_F(Parallel, ARunHandedOutTwiceRunsOneTaskAtATime) {
  const auto same_run = [](const char* entry) {
    return json_reply({{"run_id", "run-same"}, {"entry_type", "deeplink"}, {"entry_value", entry}});
  };
  cloud.script("next", {same_run("1"), same_run("2")});
  make_with({"P1", "P2"});
  const auto waits_for_the_other = [&] {
    const Json snapshot = runner->snapshot();
    for (const auto& e : snapshot["events"])
      if (e["message"].get<std::string>().rfind("同一个运行编号的任务正在采集，等它做完再采 · ", 0) == 0)
        return true;
    return false;
  };
  // Without the rule both scrapes would be in flight at once; with it the first one goes on as
  // soon as the second is seen waiting.
  source->release = [&] { return source->in_flight >= 2 || waits_for_the_other(); };
  clock->on_wait = [&](double) {
    source->poke();
    if (outcomes().size() >= 2 || clock->waits().size() > 1000000) runner->stop(0);
  };
  runner->start();
  ASSERT_EQ(runner->wait(), 0);
  EXPECT_EQ(source->most_at_once, 1);
  EXPECT_TRUE(waits_for_the_other());
  EXPECT_EQ(outcomes(), (std::multiset<std::string>{"/api/agent/runs/run-same/result",
                                                    "/api/agent/runs/run-same/result"}));
}

}  // namespace
}  // namespace qox

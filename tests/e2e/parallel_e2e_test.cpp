// qox-agent --parallel as users run it: several simulated phones against the stand-in cloud.
// Tasks run on different phones at the same time (the phone simulator's journal interleaves
// their commands), never two on one phone, and every outcome reaches the cloud once.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "e2e/dewu_scenario.hpp"
#include "e2e/e2e_support.hpp"

namespace qox::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr double kRunSeconds = 180;

std::string serial_of(int n) { return "SIM8DEWU0" + std::to_string(n); }

json tasks(int count) {
  json out = json::array();
  for (int n = 1; n <= count; ++n)
    out.push_back({{"run_id", "p-" + std::to_string(n)}, {"entry_type", "deeplink"}, {"entry_value", "1001"}});
  return out;
}

class ParallelE2e : public ::testing::Test {
 protected:
  // `phones` copies of the scenario's phone; `faults` go in front of the scenario's own.
  void start(int phones, int task_count, const std::vector<std::string>& flags, const json& faults = json::array(),
             const std::vector<std::string>& cloud_extra = {}) {
    phone_.emplace(dir_.path() / "phone", [&](json& scenario) {
      const json first = scenario["devices"][0];
      scenario["devices"] = json::array();
      for (int n = 1; n <= phones; ++n) {
        json device = first;
        device["serial"] = serial_of(n);
        device["transport_id"] = n;
        scenario["devices"].push_back(device);
      }
      json all = faults;
      for (const auto& f : scenario.value("faults", json::array())) all.push_back(f);
      scenario["faults"] = all;
    });
    cloud_.emplace(dir_.path() / "cloud", tasks(task_count), cloud_extra);
    std::vector<std::string> argv{bin("qox-agent").string(), "--server", cloud_->api(), "--token", "qox_e2e_token",
                                  "--adb", bin("qox-phone-sim").string(), "--data-dir", (dir_.path() / "data").string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    agent_.emplace(argv,
                   std::map<std::string, std::optional<std::string>>{
                       {"ADB_PATH", std::nullopt},
                       {"QOX_PHONE_SIM_SCENARIO", phone_->path().string()},
                       {"QOX_PHONE_SIM_STATE", phone_->state().string()},
                       {"QOX_SLEEP_LOG", (dir_.path() / "sleeps.log").string()},
                       {"QOX_PARALLEL", std::nullopt},
                       {"LOG_LEVEL", std::nullopt}},
                   dir_.path() / "agent.out", dir_.path() / "agent.err");
  }
  // run id -> (endpoint, device serial) of every outcome the cloud recorded.
  std::multimap<std::string, std::pair<std::string, std::string>> outcomes() const {
    std::multimap<std::string, std::pair<std::string, std::string>> out;
    for (const json& r : cloud_->requests()) {
      if (r["endpoint"] != "result" && r["endpoint"] != "failed") continue;
      const json body = json::parse(r["body"].get<std::string>());
      out.emplace(r["run_id"].get<std::string>(),
                  std::make_pair(r["endpoint"].get<std::string>(), body["device_serial"].get<std::string>()));
    }
    return out;
  }
  void run_until_outcomes(std::size_t n) {
    EXPECT_TRUE(wait_until([&] { return outcomes().size() >= n || agent_->poll(); }, kRunSeconds)) << agent_->err();
  }
  // The serials of the phone's scrape commands in journal order (the probes and the listing left
  // out).
  std::vector<std::string> scrape_serials() const {
    std::vector<std::string> out;
    for (const json& j : phone_->journal()) {
      if (j.value("command", "") == "devices" || !j.contains("serial")) continue;
      const std::string line = j.value("shell_line", "");
      if (line.rfind("getprop", 0) == 0 || line.rfind("pm list", 0) == 0 || line.rfind("settings get", 0) == 0)
        continue;
      out.push_back(j["serial"].get<std::string>());
    }
    return out;
  }
  void TearDown() override {
    if (HasFailure() && agent_) std::printf("---- agent stderr\n%s\n", agent_->err().c_str());
  }

  TempDir dir_;
  std::optional<DewuScenario> phone_;
  std::optional<CloudSim> cloud_;
  std::optional<Child> agent_;
};

// True when some phone's commands stop, another's come, and the first one's go on: both were at
// work at the same time.
bool overlapped(const std::vector<std::string>& serials) {
  for (std::size_t i = 0; i < serials.size(); ++i)
    for (std::size_t j = i + 1; j < serials.size(); ++j) {
      if (serials[j] == serials[i]) continue;
      for (std::size_t k = j + 1; k < serials.size(); ++k)
        if (serials[k] == serials[i]) return true;
      break;
    }
  return false;
}

TEST_F(ParallelE2e, TwoAndFourPhonesCollectAtOnceEachTaskOnce) {
  for (int phones : {2, 4}) {
    SCOPED_TRACE(std::to_string(phones) + " phones");
    TearDown();
    agent_.reset();
    cloud_.reset();
    phone_.reset();
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    const int count = phones * 2;
    start(phones, count, {"--parallel"});
    run_until_outcomes(count);
    EXPECT_EQ(agent_->stop(SIGTERM, 60), 0);

    const auto posted = outcomes();
    EXPECT_EQ(posted.size(), static_cast<std::size_t>(count));
    std::set<std::string> phones_used;
    for (int n = 1; n <= count; ++n) {
      const std::string run_id = "p-" + std::to_string(n);
      ASSERT_EQ(posted.count(run_id), 1u) << run_id;
      EXPECT_EQ(posted.find(run_id)->second.first, "result") << run_id;
      phones_used.insert(posted.find(run_id)->second.second);
      // One attempt in one run folder: no task ran twice, nor on two phones.
      EXPECT_TRUE(fs::exists(dir_.path() / "data" / "runs" / run_id / "attempt_01")) << run_id;
      EXPECT_FALSE(fs::exists(dir_.path() / "data" / "runs" / run_id / "attempt_02")) << run_id;
    }
    EXPECT_EQ(phones_used.size(), static_cast<std::size_t>(phones));
    EXPECT_TRUE(overlapped(scrape_serials()));
  }
}

TEST_F(ParallelE2e, APhoneUnpluggedMidTaskFailsOnlyThatTask) {
  // The second phone drops off the cable ten commands into its first task.
  start(2, 4, {"--parallel"}, json::array({{{"command", "*"}, {"serial", serial_of(2)}, {"kind", "offline"}, {"skip", 10}}}));
  run_until_outcomes(4);
  EXPECT_EQ(agent_->stop(SIGTERM, 60), 0);
  std::size_t failed = 0, done = 0;
  for (const auto& [run_id, outcome] : outcomes()) {
    if (outcome.first == "failed") {
      ++failed;
      EXPECT_EQ(outcome.second, serial_of(2)) << run_id;
    } else {
      ++done;
      EXPECT_EQ(outcome.second, serial_of(1)) << run_id;
    }
  }
  EXPECT_EQ(failed, 1u);
  EXPECT_EQ(done, 3u);
}

TEST_F(ParallelE2e, ARejectionStopsEveryWorkerAndExitsWithTwo) {
  const fs::path faults = dir_.path() / "cloud-faults.json";
  fs::create_directories(dir_.path());
  std::ofstream(faults) << R"([{"endpoint": "result", "status": 401, "json": {"detail": "令牌已吊销"}}])";
  start(2, 8, {"--parallel"}, json::array(), {"--faults", faults.string()});
  const auto status = agent_->wait(kRunSeconds);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 2);
  // The workers stopped: most of the queue was never asked for.
  std::size_t pulls = 0;
  for (const json& r : cloud_->requests()) pulls += r["endpoint"] == "next_task" && r["status"] == 200;
  EXPECT_LE(pulls, 3u);
  EXPECT_NE(agent_->err().find("退出码 2：令牌被拒绝（令牌已吊销）"), std::string::npos) << agent_->err();
}

TEST_F(ParallelE2e, WithoutTheSwitchOneTaskRunsAtATimeOnTheFirstPhone) {
  start(2, 3, {});
  run_until_outcomes(3);
  EXPECT_EQ(agent_->stop(SIGTERM, 60), 0);
  for (const auto& [run_id, outcome] : outcomes()) EXPECT_EQ(outcome.second, serial_of(1)) << run_id;
  const auto serials = scrape_serials();
  EXPECT_FALSE(overlapped(serials));
  EXPECT_EQ(std::set<std::string>(serials.begin(), serials.end()), std::set<std::string>{serial_of(1)});
}

}  // namespace
}  // namespace qox::testing

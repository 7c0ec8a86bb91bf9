// The node core as users run it: real qox-agent processes against the stand-in cloud and the
// simulated phone, for what only shows between processes: the address a token is sent to, the adb
// the scrapes use, and two nodes sharing one phone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>

#include "agent/support/process.hpp"
#include "e2e/dewu_scenario.hpp"
#include "e2e/e2e_support.hpp"

namespace qox::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr double kRunSeconds = 120;

json deeplink_task(const std::string& run_id) {
  return {{"run_id", run_id}, {"entry_type", "deeplink"}, {"entry_value", "1001"}, {"title", "真我香水"}};
}

class NodeCoreE2e : public ::testing::Test {
 protected:
  // The environment of an agent on the simulated phone; the scraper's sleeps are recorded.
  std::map<std::string, std::optional<std::string>> env(const DewuScenario& phone) const {
    return {{"ADB_PATH", bin("qox-phone-sim").string()},
            {"QOX_PHONE_SIM_SCENARIO", phone.path().string()},
            {"QOX_PHONE_SIM_STATE", phone.state().string()},
            {"QOX_SLEEP_LOG", (dir_.path() / "sleeps.log").string()},
            {"QOX_SERVER", std::nullopt},
            {"QOX_AGENT_TOKEN", std::nullopt},
            {"QOX_PARALLEL", std::nullopt},
            {"LOG_LEVEL", std::nullopt}};
  }
  std::vector<std::string> agent_args(const std::string& server, const std::string& adb,
                                      const std::string& data = "data") const {
    return {bin("qox-agent").string(),
            "--server",
            server,
            "--token",
            "qox_e2e_token",
            "--adb",
            adb,
            "--data-dir",
            (dir_.path() / data).string()};
  }

  TempDir dir_;
};

TEST_F(NodeCoreE2e, AnAddressWithoutSchemeIsReachedOverHttps) {
  const fs::path cert = dir_.path() / "cert.pem";
  const fs::path key = dir_.path() / "key.pem";
  const auto made = support::run_process(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", key.string(), "-out", cert.string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
       "subjectAltName=IP:127.0.0.1"},
      {.timeout_seconds = 60});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  DewuScenario phone(dir_.path() / "phone");
  CloudSim cloud(dir_.path() / "cloud", json::array(), {"--cert", cert.string(), "--key", key.string()});
  ASSERT_EQ(cloud.api().rfind("https://", 0), 0u);
  // What a user pastes: host, port and path, no scheme.
  const std::string bare = cloud.api().substr(std::string("https://").size());
  std::vector<std::string> args = agent_args(bare, bin("qox-phone-sim").string());
  args.push_back("--insecure");  // the test's own self-signed certificate
  Child agent(args, env(phone), dir_.path() / "agent.out", dir_.path() / "agent.err");
  EXPECT_TRUE(wait_until([&] { return !cloud.requests().empty(); }, kRunSeconds)) << agent.err();
  EXPECT_EQ(agent.stop(SIGTERM, 60), 0);
  ASSERT_FALSE(cloud.requests().empty());
  EXPECT_EQ(cloud.requests()[0]["endpoint"], "heartbeat");
}

TEST_F(NodeCoreE2e, ScrapesUseTheAdbTheNodeWasStartedWith) {
  DewuScenario phone(dir_.path() / "phone");
  CloudSim cloud(dir_.path() / "cloud", json::array({deeplink_task("run-adb")}));
  auto environment = env(phone);
  environment["ADB_PATH"] = (dir_.path() / "no-such-adb").string();  // a stale setting of the machine
  Child agent(agent_args(cloud.api(), bin("qox-phone-sim").string()), environment, dir_.path() / "agent.out",
              dir_.path() / "agent.err");
  const bool done =
      wait_until([&] { return cloud.has("results/1.json") || cloud.has("failures/1.json") || agent.poll(); },
                 kRunSeconds);
  EXPECT_TRUE(done);
  EXPECT_EQ(agent.stop(SIGTERM, 60), 0);
  EXPECT_TRUE(cloud.has("results/1.json")) << agent.err();
  EXPECT_FALSE(cloud.has("failures/1.json"));
}

TEST_F(NodeCoreE2e, AStopIsHonouredWhileTheCloudKeepsARequestWaiting) {
  DewuScenario phone(dir_.path() / "phone");
  const fs::path faults = dir_.path() / "cloud-faults.json";
  std::ofstream(faults) << R"([{"endpoint": "heartbeat", "count": -1, "delay_ms": 600000}])";
  CloudSim cloud(dir_.path() / "cloud", json::array(), {"--faults", faults.string()});
  Child agent(agent_args(cloud.api(), bin("qox-phone-sim").string()), env(phone), dir_.path() / "agent.out",
              dir_.path() / "agent.err");
  // Once the phone has been probed the heartbeat is on its way, and the cloud sits on it.
  ASSERT_TRUE(wait_until([&] { return !phone.commands_starting("settings get").empty(); }, kRunSeconds));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(agent.stop(SIGTERM, 60), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(agent.err().find("心跳失败"), std::string::npos) << agent.err();  // a stop, not a cloud error
}

TEST_F(NodeCoreE2e, ATaskCutShortByAKillIsReportedOnceAfterTheRestart) {
  // The phone hangs on the screenshot: the node is killed in the middle of the task.
  DewuScenario hanging(dir_.path() / "phone", [](json& scenario) {
    scenario["faults"] = json::array({{{"command", "screencap"}, {"kind", "hang"}, {"seconds", 3600}}});
  });
  CloudSim cloud(dir_.path() / "cloud", json::array({deeplink_task("killed")}));
  {
    Child agent(agent_args(cloud.api(), bin("qox-phone-sim").string()), env(hanging), dir_.path() / "a1.out",
                dir_.path() / "a1.err");
    ASSERT_TRUE(
        wait_until([&] { return fs::exists(dir_.path() / "data" / "runs" / "killed" / "task_running.json"); },
                   kRunSeconds));
    ::kill(agent.pid(), SIGKILL);
    agent.wait(30);
  }
  EXPECT_FALSE(cloud.has("failures/1.json"));
  DewuScenario healthy(dir_.path() / "phone2");
  for (int start = 0; start < 2; ++start) {
    Child agent(agent_args(cloud.api(), bin("qox-phone-sim").string()), env(healthy),
                dir_.path() / ("a2-" + std::to_string(start) + ".out"),
                dir_.path() / ("a2-" + std::to_string(start) + ".err"));
    EXPECT_TRUE(wait_until([&] { return cloud.has("failures/1.json"); }, kRunSeconds)) << agent.err();
    wait_until([&] { return agent.err().find("已连接") != std::string::npos; }, kRunSeconds);
    EXPECT_EQ(agent.stop(SIGTERM, 60), 0);
  }
  EXPECT_EQ(cloud.recorded("failures", 1)["run_id"], "killed");
  EXPECT_EQ(cloud.recorded("failures", 1)["body"]["error"], "采集中途节点退出，未完成");
  EXPECT_FALSE(cloud.has("failures/2.json"));  // once, not at every start
}

// A wrapper around the simulated adb that writes "<label> <arguments>" to a shared log before each
// command, so the commands of two nodes can be told apart.
fs::path labelled_adb(const fs::path& folder, const std::string& label, const fs::path& log) {
  const fs::path script = folder / ("adb-" + label);
  std::ofstream(script) << "#!/bin/sh\nprintf '%s %s\\n' '" << label << "' \"$*\" >> '" << log.string()
                        << "'\nexec '" << bin("qox-phone-sim").string() << "' \"$@\"\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// Each node has a data folder of its own (a desktop client and a command line, or two command
// lines): the phone's lease in this computer's lease folder still lets only one drive it.
TEST_F(NodeCoreE2e, TwoNodesOnOnePhoneTakeTurnsAndRunEachTaskOnce) {
  DewuScenario phone(dir_.path() / "phone");
  const json tasks =
      json::array({deeplink_task("t1"), deeplink_task("t2"), deeplink_task("t3"), deeplink_task("t4")});
  CloudSim cloud(dir_.path() / "cloud", tasks);
  const fs::path log = dir_.path() / "adb.log";
  Child a(agent_args(cloud.api(), labelled_adb(dir_.path(), "A", log).string(), "data-a"), env(phone),
          dir_.path() / "a.out", dir_.path() / "a.err");
  Child b(agent_args(cloud.api(), labelled_adb(dir_.path(), "B", log).string(), "data-b"), env(phone),
          dir_.path() / "b.out", dir_.path() / "b.err");
  const auto outcomes = [&] {
    std::size_t n = 0;
    for (const json& r : cloud.requests()) n += r["endpoint"] == "result" || r["endpoint"] == "failed";
    return n;
  };
  EXPECT_TRUE(wait_until([&] { return outcomes() >= tasks.size(); }, kRunSeconds * 2));
  EXPECT_EQ(a.stop(SIGTERM, 60), 0);
  EXPECT_EQ(b.stop(SIGTERM, 60), 0);

  // Every task's outcome reached the cloud exactly once.
  std::multiset<std::string> posted;
  for (const json& r : cloud.requests())
    if (r["endpoint"] == "result" || r["endpoint"] == "failed") posted.insert(r["run_id"].get<std::string>());
  EXPECT_EQ(posted, (std::multiset<std::string>{"t1", "t2", "t3", "t4"}));

  // The phone saw one driver at a time: whenever the commands switch from one node to the other,
  // the new one is starting a task (it wakes the phone first) or a probe (getprop comes first),
  // never joining the other's half-way.
  std::ifstream in(log);
  std::vector<std::pair<char, std::string>> commands;
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 2 || line.find(" devices") != std::string::npos) continue;
    commands.emplace_back(line[0], line.substr(2));
  }
  ASSERT_FALSE(commands.empty());
  std::set<char> drivers;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    drivers.insert(commands[i].first);
    if (i == 0 || commands[i].first == commands[i - 1].first) continue;
    const std::string& first = commands[i].second;
    EXPECT_TRUE(first.find("shell input keyevent WAKEUP") != std::string::npos ||
                first.find("shell getprop") != std::string::npos)
        << "command " << i << " of " << commands[i].first
        << " came in the middle of the other node's task: " << commands[i].second
        << "\n(previous: " << commands[i - 1].first << " " << commands[i - 1].second << ")";
  }
}

}  // namespace
}  // namespace qox::testing

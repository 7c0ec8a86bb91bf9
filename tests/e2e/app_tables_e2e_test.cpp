// An app update renames the capacity tiles' id. A real qox-agent process against the stand-in
// cloud and the simulated phone: the built-in tables read no capacity price (never a wrong one);
// the tables printed by --print-app-tables with that one id changed, put into the data folder
// while the node runs, read the true snapshot from the next task on; a broken edit after that
// keeps the tables in force. Each attempt folder names the tables that read it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/support/files.hpp"
#include "agent/support/process.hpp"
#include "e2e/dewu_scenario.hpp"
#include "e2e/e2e_support.hpp"

namespace qox::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr double kRunSeconds = 120;
constexpr const char* kRenamedId = "com.shizhuang.duapp:id/tvSkuName";

// Hands the running node one more task through the cloud's control endpoint.
void add_task(const CloudSim& cloud, const std::string& run_id) {
  std::string base = cloud.api();
  base.resize(base.size() - std::string("/api").size());
  httplib::Client client(base);
  const json body = {{"tasks", {{{"run_id", run_id}, {"entry_type", "deeplink"}, {"entry_value", "1001"}}}}};
  const auto answer = client.Post("/_control", body.dump(), "application/json");
  ASSERT_TRUE(answer && answer->status == 200) << run_id;
}

std::string attempt_tables(const fs::path& data, const std::string& run_id) {
  return support::read_file(data / "runs" / run_id / "attempt_01" / "app_tables.txt");
}

TEST(AppTablesE2e, AnOverrideWithTheRenamedIdCollectsTheTrueSnapshotFromTheNextTask) {
  TempDir dir;
  const DewuScenario phone(dir.path() / "phone");
  CloudSim cloud(dir.path() / "cloud",
                 json::array({{{"run_id", "run-1"}, {"entry_type", "deeplink"}, {"entry_value", "1001"}}}));
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  const std::map<std::string, std::optional<std::string>> env{
      {"ADB_PATH", bin("qox-phone-sim").string()},
      {"QOX_PHONE_SIM_SCENARIO", phone.path().string()},
      {"QOX_PHONE_SIM_STATE", phone.state().string()},
      {"QOX_PHONE_SIM_VARIANT", "sku_tile_id_renamed"},
      {"QOX_SLEEP_LOG", (dir.path() / "sleeps.log").string()},
      {"QOX_APP_TABLES", std::nullopt},
      {"QOX_SERVER", std::nullopt},
      {"QOX_AGENT_TOKEN", std::nullopt},
      {"LOG_LEVEL", std::nullopt}};
  Child agent({bin("qox-agent").string(), "--server", cloud.api(), "--token", "qox_e2e_token", "--adb",
               bin("qox-phone-sim").string(), "--data-dir", data.string()},
              env, dir.path() / "agent.out", dir.path() / "agent.err");
  const auto task_done = [&](int n) {
    const std::string name = std::to_string(n) + ".json";
    return wait_until(
        [&] { return cloud.has("results/" + name) || cloud.has("failures/" + name) || agent.poll(); },
        kRunSeconds);
  };

  // Built-in tables: the tiles are not recognised, so no capacity is quoted at all.
  ASSERT_TRUE(task_done(1) && !agent.poll()) << agent.err();
  if (cloud.has("results/1.json")) {
    json snapshot = cloud.recorded("results", 1)["body"]["snapshot"];
    snapshot.erase("raw");
    EXPECT_EQ(snapshot, dewu_snapshot_with({{"skus", json::array()}}));
  }
  EXPECT_EQ(attempt_tables(data, "run-1"), "builtin-3\n");

  // The override starts as the printed tables, with the one id changed.
  support::ProcessOptions quick;
  quick.timeout_seconds = 60;
  const auto printed = support::run_process(
      {bin("qox-agent").string(), "--print-app-tables", "--data-dir", data.string()}, quick);
  ASSERT_EQ(printed.exit_code, 0) << printed.err;
  json tables = json::parse(printed.out);
  tables["version"] = "renamed-tiles-1";
  tables["DEWU_SKU_ITEM_IDS"] = {kRenamedId};
  support::write_file(data / "target-app.json", tables.dump(2));
  add_task(cloud, "run-2");
  ASSERT_TRUE(task_done(2) && cloud.has("results/2.json")) << agent.err();
  json snapshot = cloud.recorded("results", 2)["body"]["snapshot"];
  snapshot.erase("raw");
  EXPECT_EQ(snapshot, kDewuTrueSnapshot);
  EXPECT_EQ(attempt_tables(data, "run-2"), "renamed-tiles-1\n");
  EXPECT_NE(agent.err().find("已换用新的目标应用表 · renamed-tiles-1"), std::string::npos) << agent.err();

  // A broken edit is refused with the key named; the tables in force keep reading the tiles.
  tables.erase("DEWU_SKU_PRICE_IDS");
  support::write_file(data / "target-app.json", tables.dump(2));
  add_task(cloud, "run-3");
  ASSERT_TRUE(task_done(3) && cloud.has("results/3.json")) << agent.err();
  snapshot = cloud.recorded("results", 3)["body"]["snapshot"];
  snapshot.erase("raw");
  EXPECT_EQ(snapshot, kDewuTrueSnapshot);
  EXPECT_EQ(attempt_tables(data, "run-3"), "renamed-tiles-1\n");
  EXPECT_NE(agent.err().find("目标应用表的改动不能用，继续用 renamed-tiles-1："), std::string::npos)
      << agent.err();
  EXPECT_NE(agent.err().find("DEWU_SKU_PRICE_IDS：缺少这一项"), std::string::npos) << agent.err();

  EXPECT_EQ(agent.stop(SIGTERM, 60), 0);
  // The start-up line named the tables it began with.
  EXPECT_NE(agent.err().find("| 目标应用表 builtin-3"), std::string::npos) << agent.err();
}

}  // namespace
}  // namespace qox::testing

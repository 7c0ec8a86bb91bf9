// The node as users run it: a real qox-agent process, the stand-in cloud and the simulated phone
// with the target app as its adb. A task goes in at the cloud; what the cloud records (results,
// failures, images) and what the agent leaves in its data folder come out. The scraper's sleeps
// are recorded to a file (QOX_SLEEP_LOG), never slept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "agent/scraper/attempt_files.hpp"
#include "agent/task_run.hpp"
#include "e2e/dewu_scenario.hpp"
#include "e2e/e2e_support.hpp"

namespace qox::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Generous bound for a whole run on a loaded 2-core machine; a passing run takes a few seconds.
constexpr double kRunSeconds = 120;

class AgentE2eTest : public ::testing::Test {
 protected:
  // Starts the cloud with `tasks`, the phone and the agent.
  void start(const json& tasks, const std::function<void(json&)>& edit = {}) {
    phone_.emplace(dir_.path() / "phone", edit);
    cloud_.emplace(dir_.path() / "cloud", tasks);
    agent_.emplace(
        std::vector<std::string>{bin("qox-agent").string(), "--server", cloud_->api(), "--token",
                                 "qox_e2e_token", "--adb", bin("qox-phone-sim").string(), "--data-dir",
                                 data().string()},
        std::map<std::string, std::optional<std::string>>{{"ADB_PATH", bin("qox-phone-sim").string()},
                                                          {"QOX_PHONE_SIM_SCENARIO", phone_->path().string()},
                                                          {"QOX_PHONE_SIM_STATE", phone_->state().string()},
                                                          {"QOX_SLEEP_LOG", sleep_log().string()},
                                                          {"QOX_SERVER", std::nullopt},
                                                          {"QOX_AGENT_TOKEN", std::nullopt},
                                                          {"LOG_LEVEL", std::nullopt}},
        dir_.path() / "agent.out", dir_.path() / "agent.err");
  }
  // Waits for the cloud to have recorded `relative`, then stops the agent with SIGTERM; its exit
  // status must be 0.
  void finish_when(const std::string& relative) {
    const bool seen = wait_until([&] { return cloud_->has(relative) || agent_->poll(); }, kRunSeconds);
    EXPECT_TRUE(seen && cloud_->has(relative)) << relative << " not recorded";
    EXPECT_EQ(agent_->stop(SIGTERM, 60), 0);
  }
  void TearDown() override {
    if (!HasFailure() || !agent_) return;
    std::printf("---- agent stderr\n%s\n---- agent stdout (tail)\n", agent_->err().c_str());
    const std::string out = agent_->out();
    std::printf("%s\n", out.substr(out.size() > 6000 ? out.size() - 6000 : 0).c_str());
  }

  fs::path data() const { return dir_.path() / "data"; }
  fs::path sleep_log() const { return dir_.path() / "sleeps.log"; }
  std::vector<double> sleeps() const {
    std::vector<double> out;
    if (!fs::exists(sleep_log())) return out;  // nothing was slept
    std::istringstream in(support::read_file(sleep_log()));
    for (double s; in >> s;) out.push_back(s);
    return out;
  }
  // The endpoints the cloud saw for one run, in order.
  std::vector<std::string> run_requests(const std::string& run_id) const {
    std::vector<std::string> out;
    for (const json& r : cloud_->requests()) {
      if (r["run_id"] == run_id) out.push_back(r["endpoint"]);
    }
    return out;
  }
  // What the run folder holds besides the lock its task held (RUN_LOCK_NAME).
  std::vector<std::string> attempts(const std::string& run_id) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(data() / "runs" / run_id))
      if (e.path().filename() != RUN_LOCK_NAME) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  std::optional<DewuScenario> phone_;
  std::optional<CloudSim> cloud_;
  std::optional<Child> agent_;
};

TEST_F(AgentE2eTest, DeepLinkAndSearchTasksBecomeSnapshotsWithThumbnails) {
  start(json::array(
      {{{"run_id", "run-deeplink"},
        {"entry_type", "deeplink"},
        {"entry_value", "1001"},
        {"title", "真我香水"}},
       {{"run_id", "run-search"}, {"entry_type", "search"}, {"entry_value", "Dior 真我香水 EDP"}}}));
  finish_when("images/run-search.jpg");

  const std::pair<const char*, int> runs[] = {{"run-deeplink", 1}, {"run-search", 2}};
  for (const auto& [run_id, n] : runs) {
    const json result = cloud_->recorded("results", n);
    EXPECT_EQ(result["run_id"], run_id);
    const json& body = result["body"];
    EXPECT_EQ(body["device_serial"], kDewuSerial) << run_id;
    const json& snap = body["snapshot"];
    EXPECT_EQ(snap["title"], "Dior迪奥 真我香水 女士浓香水 EDP 清新花香") << run_id;
    EXPECT_EQ(snap["price"], 30900) << run_id;
    EXPECT_EQ(snap["market_price"], 42900) << run_id;
    EXPECT_EQ(snap["sold_count"], 32000) << run_id;
    EXPECT_EQ(snap["article_number"], "C099600459") << run_id;
    EXPECT_EQ(snap["stock_status"], "in_stock") << run_id;
    EXPECT_EQ(snap["skus"], json::parse(R"([
      {"spec": "30ml", "price": 30900, "sku_id": null, "stock_status": "in_stock", "raw_text": "30ml"},
      {"spec": "50ml", "price": 45900, "sku_id": null, "stock_status": "in_stock", "raw_text": "50ml"},
      {"spec": "100ml", "price": 69900, "sku_id": null, "stock_status": "in_stock", "raw_text": "100ml"}])"))
        << run_id;
    EXPECT_EQ(snap["lowest_price"], 30900) << run_id;
    // Members in their fixed order, lowest_price last, as the node sent them.
    std::vector<std::string> keys;
    for (const json& r : cloud_->requests()) {
      if (r["endpoint"] != "result" || r["run_id"] != run_id) continue;
      const nlohmann::ordered_json sent = nlohmann::ordered_json::parse(r["body"].get<std::string>());
      for (const auto& item : sent["snapshot"].items()) keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"title", "spu_id", "article_number", "brand", "price",
                                              "market_price", "sold_count", "stock_status", "image_url",
                                              "seller", "skus", "raw", "lowest_price"}))
        << run_id;
    // The image follows the accepted result, and is a JPEG.
    EXPECT_EQ(run_requests(run_id), (std::vector<std::string>{"result", "image"})) << run_id;
    const std::string jpeg = support::read_file(cloud_->record() / "images" / (std::string(run_id) + ".jpg"));
    EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF") << run_id;
    EXPECT_EQ(attempts(run_id), std::vector<std::string>{"attempt_01"}) << run_id;
    EXPECT_TRUE(fs::exists(data() / "runs" / run_id / "attempt_01" / scraper::DETAIL_SCREENSHOT_FILE))
        << run_id;
  }
  EXPECT_FALSE(cloud_->has("failures"));
  EXPECT_TRUE(fs::exists(data() / "runs" / "run-search" / "attempt_01" / "search_results.xml"));

  const std::string out = agent_->out();
  EXPECT_NE(out.find("=== 第 1/3 次采集：deeplink=1001 ==="), std::string::npos);
  EXPECT_NE(out.find("[SIM8DEWU01] 采集完成：Dior迪奥 真我香水 女士浓香水 EDP 清新花香 价格=30900 规格数=3 "
                     "库存=in_stock"),
            std::string::npos);
  // The simulated phone shows every screen at once here: the flow looked, it never slept.
  EXPECT_EQ(sleeps(), std::vector<double>{});
}

TEST_F(AgentE2eTest, LoginWallFailsAfterOneAttempt) {
  start(json::array({{{"run_id", "run-login"}, {"entry_type", "deeplink"}, {"entry_value", "7001"}}}));
  finish_when("failures/1.json");
  const json failure = cloud_->recorded("failures", 1);
  EXPECT_EQ(failure["run_id"], "run-login");
  EXPECT_EQ(failure["body"]["error"], "得物要求登录，请在设备上重新登录采集账号");
  EXPECT_EQ(failure["body"]["device_serial"], kDewuSerial);
  EXPECT_EQ(attempts("run-login"), std::vector<std::string>{"attempt_01"});
  EXPECT_EQ(run_requests("run-login"), std::vector<std::string>{"failed"});
  EXPECT_FALSE(cloud_->has("results"));
  // No retry wait after a login wall.
  for (double s : sleeps()) EXPECT_LT(s, 10) << s;
  EXPECT_NE(agent_->out().find("[ERROR] 得物要求登录，请在设备上重新登录采集账号"), std::string::npos);
}

TEST_F(AgentE2eTest, RiskControlBacksOffAndFailsAfterThreeAttempts) {
  start(json::array({{{"run_id", "run-risk"}, {"entry_type", "deeplink"}, {"entry_value", "7002"}}}));
  finish_when("failures/1.json");
  const json failure = cloud_->recorded("failures", 1);
  EXPECT_EQ(failure["run_id"], "run-risk");
  EXPECT_EQ(failure["body"]["error"], "采集失败（重试 3 次）：命中得物风控，需要降低采集频率或人工过验证");
  EXPECT_EQ(attempts("run-risk"), (std::vector<std::string>{"attempt_01", "attempt_02", "attempt_03"}));
  // Back-off of 30 s and 120 s, recorded not waited; none after the last attempt.
  std::vector<double> long_waits;
  for (double s : sleeps()) {
    if (s >= 10) long_waits.push_back(s);
  }
  EXPECT_EQ(long_waits, (std::vector<double>{30, 120}));
  const std::string out = agent_->out();
  for (const char* line : {"[WARN] 命中得物风控，需要降低采集频率或人工过验证，退避 30s 后重试",
                           "[WARN] 命中得物风控，需要降低采集频率或人工过验证，退避 120s 后重试",
                           "[WARN] 命中得物风控，需要降低采集频率或人工过验证，退避 300s 后重试"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace qox::testing

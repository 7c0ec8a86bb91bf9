// The node as users run it, on a phone whose app misleads it: a real qox-agent process, the
// stand-in cloud and the simulated phone with one scenario variant switched on from the command
// line (QOX_PHONE_SIM_VARIANT). What the cloud records is the true snapshot or a failure that
// says what was missing, never a wrong value. The scraper's sleeps are recorded, never slept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/dewu_scenario.hpp"
#include "e2e/e2e_support.hpp"

namespace qox::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs a table of cases, each pairing a phone variant with the single outcome it must lead to. The
// test builds the phone, then the cloud, then the agent, since the agent's arguments and
// environment take the cloud's address and the phone's paths. It waits until the expected outcome
// is recorded or the agent exits, stops the agent and compares what the cloud holds. A second
// process then replays the run folder and must reach the same outcome. A separate test sends two
// awkward entry values through the same kind of set-up with no variant.
constexpr double kRunSeconds = 120;

// A null snapshot is what marks a failure case: the test picks the expected file, the checks and
// the replay's exit code by it. The error text counts only then.
struct E2eCase {
  std::string name;
  std::string variant;  // QOX_PHONE_SIM_VARIANT
  std::string entry_type;
  std::string entry_value;
  json snapshot;      // posted snapshot without "raw"; null: a failure is posted
  std::string error;  // the failure's text
};

// GoogleTest finds this by argument-dependent lookup, so a failing case is printed by name and not
// as a dump of the object's bytes.
std::ostream& operator<<(std::ostream& out, const E2eCase& c) { return out << c.name; }

// Builds a case that ends in a posted snapshot; error stays empty. Passing a null snapshot turns
// it into a failure case, which is how fails() uses it.
E2eCase posts(std::string name, std::string variant, std::string type, std::string value, json snapshot) {
  E2eCase c;
  c.name = std::move(name);
  c.variant = std::move(variant);
  c.entry_type = std::move(type);
  c.entry_value = std::move(value);
  c.snapshot = std::move(snapshot);
  return c;
}
E2eCase fails(std::string name, std::string variant, std::string type, std::string value, std::string error) {
  // The nullptr becomes a JSON null, which the test later asks for with is_null().
  E2eCase c = posts(std::move(name), std::move(variant), std::move(type), std::move(value), nullptr);
  c.error = std::move(error);
  return c;
}

// Names become part of the test names, so they must be unique and hold only letters, digits and
// underscores. A size with no price read expects null with "unknown", a sold-out one null with
// "out_of_stock". An ignored tap loses the 50ml price alone, while a tap that closes the panel
// loses 50ml and 100ml.
std::vector<E2eCase> cases() {
  return {
      fails("search_without_the_product", "search_without_product", "search", "Dior 真我香水 EDP",
            "采集失败（重试 3 次）：搜索结果里没有要采的商品：Dior 真我香水 EDP"),
      posts(
          "tile_tap_ignored", "tile_tap_ignored", "deeplink", "1001",
          dewu_snapshot_with({{"skus",
                               {dewu_quote("30ml", 30900, "in_stock"), dewu_quote("50ml", nullptr, "unknown"),
                                dewu_quote("100ml", 69900, "in_stock")}}})),
      posts(
          "tile_tap_closes_panel", "tile_tap_closes_panel", "deeplink", "1001",
          dewu_snapshot_with({{"skus",
                               {dewu_quote("30ml", 30900, "in_stock"), dewu_quote("50ml", nullptr, "unknown"),
                                dewu_quote("100ml", nullptr, "unknown")}}})),
      posts(
          "sold_out_tile", "sold_out_tile", "deeplink", "1001",
          dewu_snapshot_with({{"skus",
                               {dewu_quote("30ml", 30900, "in_stock"), dewu_quote("50ml", 45900, "in_stock"),
                                dewu_quote("100ml", nullptr, "out_of_stock")}}})),
      posts("no_main_price", "no_main_price", "deeplink", "1001", dewu_snapshot_with({{"market_price", nullptr}})),
      posts("main_price_placeholder", "main_price_placeholder", "deeplink", "1001",
            dewu_snapshot_with({{"market_price", nullptr}})),
      posts("panel_price_arrives_after_the_tap", "panel_price_late_line", "deeplink", "1001", kDewuTrueSnapshot),
      posts("results_move_before_the_tap", "results_shift", "search", "Dior 真我香水 EDP", kDewuTrueSnapshot),
      fails("logged_out", "logged_out", "deeplink", "1001", "得物要求登录，请在设备上重新登录采集账号"),
      fails("no_price_anywhere", "no_price_anywhere", "deeplink", "1001",
            "采集失败（重试 3 次）：没有读到价格：详情页没有主价，3 个规格也都没有价格"),
      posts("review_with_a_block_phrase", "review_block_phrase", "deeplink", "1001", kDewuTrueSnapshot),
      posts("screenshot_fails", "screencap_fails", "deeplink", "1001", kDewuTrueSnapshot),
      posts("article_number_search_on_a_720x1600_screen", "screen_720x1600", "search", "C099600459",
            kDewuTrueSnapshot),
      posts("screen_1440x3200_search", "screen_1440x3200", "search", " Dior  真我香水 EDP ",
            kDewuTrueSnapshot),
  };
}

class TrustE2eTest : public ::testing::TestWithParam<E2eCase> {
 protected:
  // Prints the agent's output only after a failure. agent_ is still empty when the test stopped
  // before starting it.
  void TearDown() override {
    if (!HasFailure() || !agent_) return;
    std::printf("---- agent stderr\n%s\n---- agent stdout (tail)\n", agent_->err().c_str());
    const std::string out = agent_->out();
    // Keeps the last 6000 characters: 7000 start at 1000, and 6000 or fewer start at 0. The size
    // test comes first because the unsigned subtraction would wrap.
    std::printf("%s\n", out.substr(out.size() > 6000 ? out.size() - 6000 : 0).c_str());
  }

  // Members are destroyed in reverse order, so agent_ goes before the cloud and phone it talks to,
  // and the folder that holds their paths goes last.
  TempDir dir_;
  std::optional<DewuScenario> phone_;
  std::optional<CloudSim> cloud_;
  std::optional<Child> agent_;
};

TEST_P(TrustE2eTest, TheCloudGetsTheTrueSnapshotOrAFailureSayingWhatWasMissing) {
  const E2eCase& c = GetParam();
  phone_.emplace(dir_.path() / "phone");
  // One task is queued, so its outcome is looked for under number 1.
  cloud_.emplace(
      dir_.path() / "cloud",
      json::array({{{"run_id", "run-1"}, {"entry_type", c.entry_type}, {"entry_value", c.entry_value}}}));
  const fs::path data = dir_.path() / "data";
  agent_.emplace(std::vector<std::string>{bin("qox-agent").string(), "--server", cloud_->api(), "--token",
                                          "qox_e2e_token", "--adb", bin("qox-phone-sim").string(),
                                          "--data-dir", data.string()},
                 std::map<std::string, std::optional<std::string>>{
                     {"ADB_PATH", bin("qox-phone-sim").string()},
                     {"QOX_PHONE_SIM_SCENARIO", phone_->path().string()},
                     {"QOX_PHONE_SIM_STATE", phone_->state().string()},
                     {"QOX_PHONE_SIM_VARIANT", c.variant},
                     {"QOX_SLEEP_LOG", (dir_.path() / "sleeps.log").string()},
                     {"QOX_SERVER", std::nullopt},
                     {"QOX_AGENT_TOKEN", std::nullopt},
                     {"LOG_LEVEL", std::nullopt}},
                 dir_.path() / "agent.out", dir_.path() / "agent.err");

  const std::string expected = c.snapshot.is_null() ? "failures/1.json" : "results/1.json";
  // An agent that exits early ends the wait too, so a crash does not use up the 120 seconds. That
  // makes a true result ambiguous, hence the second look at the file in the next check.
  const bool seen = wait_until([&] { return cloud_->has(expected) || agent_->poll(); }, kRunSeconds);
  ASSERT_TRUE(seen && cloud_->has(expected)) << expected << " not recorded";
  // A stop lets the task's pass end, the thumbnail's upload included.
  EXPECT_EQ(agent_->stop(SIGTERM, 60), 0);

  // Also checks the opposite: a failure case must have left no results at all, not merely a
  // failure beside them.
  EXPECT_EQ(cloud_->has("results"), !c.snapshot.is_null());
  if (c.snapshot.is_null()) {
    const json failure = cloud_->recorded("failures", 1);
    EXPECT_EQ(failure["body"]["error"], c.error);
  } else {
    json snapshot = cloud_->recorded("results", 1)["body"]["snapshot"];
    snapshot.erase("raw");
    EXPECT_EQ(snapshot, c.snapshot);
    // The thumbnail is a bonus: it is there exactly when the screenshot could be taken.
    EXPECT_EQ(cloud_->has("images/run-1.jpg"), c.variant != "screencap_fails");
  }

  // The run folder read again, without phone or cloud, gives what the cloud got.
  Child replay({bin("qox-agent").string(), "--replay", (data / "runs" / "run-1").string(), "--data-dir",
                data.string()},
               {{"ADB_PATH", std::nullopt}, {"QOX_APP_TABLES", std::nullopt}, {"LOG_LEVEL", std::nullopt}},
               dir_.path() / "replay.out", dir_.path() / "replay.err");
  // An empty optional means that the replay was still running after 60 seconds.
  const std::optional<int> code = replay.wait(60);
  ASSERT_TRUE(code) << "the replay did not end";
  // The replay's standard output must be one JSON document; other text printed there would make
  // the parse throw.
  const json replayed = json::parse(replay.out());
  if (c.snapshot.is_null()) {
    // A replayed failure still prints its JSON, but exits with 1. An optional equals 1 only when
    // it holds 1.
    EXPECT_EQ(code, 1);
    EXPECT_EQ(replayed["error"], c.error);
  } else {
    EXPECT_EQ(code, 0) << replay.err();
    // Compared whole, "raw" included, unlike the comparison with the case's snapshot above.
    EXPECT_EQ(replayed["snapshot"], cloud_->recorded("results", 1)["body"]["snapshot"]);
    EXPECT_EQ(replayed["evidence"]["outcome"]["snapshot"], replayed["snapshot"]);
  }
}

// The generator gives names such as Variants/TrustE2eTest.<test>/logged_out, so one variant can be
// run with a filter.
INSTANTIATE_TEST_SUITE_P(Variants, TrustE2eTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<E2eCase>& info) { return info.param.name; });

// What reaches the phone and the narration for values a task should not be able to abuse.
TEST(TrustE2eValues, LinkParametersStayInsideTheValueAndHugeValuesStayOutOfTheNarration) {
  TempDir dir;
  const DewuScenario phone(dir.path() / "phone");
  CloudSim cloud(
      dir.path() / "cloud",
      json::array(
          {{{"run_id", "run-link"}, {"entry_type", "deeplink"}, {"entry_value", "1001&foo=bar#x"}},
           {{"run_id", "run-huge"}, {"entry_type", "search"}, {"entry_value", std::string(1 << 20, 'x')}}}));
  Child agent({bin("qox-agent").string(), "--server", cloud.api(), "--token", "qox_e2e_token", "--adb",
               bin("qox-phone-sim").string(), "--data-dir", (dir.path() / "data").string()},
              {{"ADB_PATH", bin("qox-phone-sim").string()},
               {"QOX_PHONE_SIM_SCENARIO", phone.path().string()},
               {"QOX_PHONE_SIM_STATE", phone.state().string()},
               {"QOX_SLEEP_LOG", (dir.path() / "sleeps.log").string()},
               {"QOX_SERVER", std::nullopt},
               {"QOX_AGENT_TOKEN", std::nullopt},
               {"LOG_LEVEL", std::nullopt}},
              dir.path() / "agent.out", dir.path() / "agent.err");
  // The huge search is queued after the link, so its failure is the sign that both tasks are over.
  ASSERT_TRUE(wait_until([&] { return cloud.has("failures/1.json") || agent.poll(); }, kRunSeconds));
  EXPECT_EQ(agent.stop(SIGTERM, 60), 0);

  // The link carried the value as one encoded query value.
  const auto starts = phone.commands_starting("am start");
  // One link was opened for two tasks. This must stop the test on failure, as the next check
  // indexes starts[0].
  ASSERT_EQ(starts.size(), 1u);
  // With & as %26, = as %3D and # as %23, foo cannot become a parameter of its own, nor x a
  // fragment.
  EXPECT_NE(starts[0].find("?spuId=1001%26foo%3Dbar%23x"), std::string::npos) << starts[0];
  EXPECT_EQ(cloud.recorded("results", 1)["run_id"], "run-link");
  // The megabyte never reached the phone, no attempt was made, and the scraper's narration of it
  // is a few short lines, not a copy of it.
  EXPECT_EQ(cloud.recorded("failures", 1)["body"]["error"], "搜索词太长（1048576 个字符，最多 512 个）");
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "runs" / "run-huge" / "attempt_01"));
  // Gathered for the failure message alone. Each line is cut to 120 characters, so that a failure
  // does not itself print the megabyte.
  std::string scraper_lines;
  std::istringstream out(agent.out());
  for (std::string line; std::getline(out, line);) {
    if (line.find("xxxxxxxxxx") != std::string::npos) scraper_lines += line.substr(0, 120) + "\n";
  }
  // One full copy of the value is 1,048,576 characters, over five times this limit, so a single
  // echo of it fails the check.
  EXPECT_LT(agent.out().size(), 200'000u) << scraper_lines;
}

}  // namespace
}  // namespace qox::testing

// The node on phones that take their time: qox-agent, the stand-in cloud and the simulated phone
// with a clock (QOX_VIRTUAL_CLOCK) on each timing profile. Screens appear after a while, showing the
// screen before them, a loading page and a half-drawn page meanwhile; the node shares the phone's
// clock, so its waits' deadlines pass in phone time and nothing is slept for real. Whatever the
// phone's pace, every task gives the true snapshot, or the login wall's failure: nothing is read
// from a page that is still drawing.
#include <gtest/gtest.h>

#include <string>

#include "e2e/dewu_scenario.hpp"
#include "e2e/e2e_support.hpp"

namespace qox::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr double kRunSeconds = 120;

class PhoneTimingE2eTest : public ::testing::TestWithParam<const char*> {};

TEST_P(PhoneTimingE2eTest, EveryTaskGivesTheTrueSnapshotWhateverThePhonesPace) {
  TempDir dir;
  DewuScenario phone(dir.path() / "phone");
  CloudSim cloud(
      dir.path() / "cloud",
      json::array({{{"run_id", "r-1"}, {"entry_type", "deeplink"}, {"entry_value", "1001"}},
                   {{"run_id", "r-2"}, {"entry_type", "search"}, {"entry_value", "Dior 真我香水 EDP"}},
                   {{"run_id", "r-3"}, {"entry_type", "deeplink"}, {"entry_value", "7001"}}}));
  Child agent({bin("qox-agent").string(), "--server", cloud.api(), "--token", "qox_e2e_token", "--adb",
               bin("qox-phone-sim").string(), "--data-dir", (dir.path() / "data").string()},
              {{"ADB_PATH", bin("qox-phone-sim").string()},
               {"QOX_PHONE_SIM_SCENARIO", phone.path().string()},
               {"QOX_PHONE_SIM_STATE", phone.state().string()},
               {"QOX_VIRTUAL_CLOCK", (dir.path() / "clock").string()},
               {"QOX_PHONE_SIM_TIMING", GetParam()},
               {"QOX_LEASE_DIR", (dir.path() / "leases").string()},
               {"QOX_SLEEP_LOG", std::nullopt},
               {"QOX_SERVER", std::nullopt},
               {"QOX_AGENT_TOKEN", std::nullopt},
               {"LOG_LEVEL", std::nullopt}},
              dir.path() / "agent.out", dir.path() / "agent.err");
  const bool done = wait_until([&] { return cloud.has("failures/1.json") || agent.poll(); }, kRunSeconds);
  EXPECT_EQ(agent.stop(SIGTERM, 60), 0);
  ASSERT_TRUE(done && cloud.has("failures/1.json")) << agent.err() << agent.out();

  for (int n : {1, 2}) {
    json snapshot = cloud.recorded("results", n)["body"]["snapshot"];
    snapshot.erase("raw");
    EXPECT_EQ(snapshot, kDewuTrueSnapshot) << GetParam() << " result " << n;
  }
  const json failure = cloud.recorded("failures", 1);
  EXPECT_EQ(failure["run_id"], "r-3");
  EXPECT_EQ(failure["body"]["error"], "得物要求登录，请在设备上重新登录采集账号");
  // The phone's time went by (the clock is the node's as well as the phone's).
  EXPECT_GT(std::stod(support::read_file(dir.path() / "clock")), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Profiles, PhoneTimingE2eTest, ::testing::Values("fast", "typical", "slow"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace
}  // namespace qox::testing

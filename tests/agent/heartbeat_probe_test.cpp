// The heartbeat carries what the readiness probe learnt about each phone, and the device views
// show its problems, on phones simulated behind a stand-in adb.
#include <gtest/gtest.h>

#include "agent/runner.hpp"
#include "agent/support/log.hpp"
#include "fake_cloud.hpp"
#include "test_support.hpp"

namespace qox {
namespace {

using testing::FakeClock;
using testing::FakeCloud;

TEST(HeartbeatProbe, CarriesTheProbeMembersAndOmitsTheUndeterminedOnes) {
  support::LogCapture logs;
  testing::TempDir dir;
  testing::ScopedEnv scenario("QOX_PHONE_SIM_SCENARIO",
                              testing::fixture("phone_sim/readiness/phones.json").c_str());
  testing::ScopedEnv state("QOX_PHONE_SIM_STATE", (dir.path() / "phone").c_str());
  testing::ScopedEnv ime("ADB_KEYBOARD_IME", nullptr);
  auto clock = std::make_shared<FakeClock>();
  FakeCloud cloud{clock.get()};

  RunnerOptions options;
  options.server = cloud.url();
  options.token = "tok";
  options.adb_path = testing::bin("qox-phone-sim").string();
  options.output_root = dir.path();
  auto runner = Runner::create(options, clock);
  // One heartbeat is enough; the task half then finds no task and waits.
  clock->on_wait = [&](double) { runner->stop(); };
  runner->start();
  ASSERT_EQ(runner->wait(), 0);

  auto beats = cloud.requests("heartbeat");
  ASSERT_EQ(beats.size(), 1u);
  Json devices = beats[0].json()["devices"];
  ASSERT_EQ(devices.size(), 4u);

  // Fully probed: the seven properties (the model from getprop replaces adb's "SM_G9730"), the
  // packages and the enabled input method.
  EXPECT_EQ(devices[0], Json::parse(R"({
      "serial": "R58M40ABCDE", "connection_status": "online", "model": "SM-G9730", "is_emulator": false,
      "brand": "samsung", "manufacturer": "samsung", "product_name": "beyond1qltezc",
      "device_code": "beyond1q", "android_version": "12", "android_sdk": "31",
      "has_target_app": true, "has_ime": true, "ime_enabled": true})"));

  // ADBKeyBoard installed but not enabled; properties the phone did not report stay out.
  EXPECT_EQ(devices[1]["model"], "Pixel 5");
  EXPECT_EQ(devices[1]["has_target_app"], false);
  EXPECT_EQ(devices[1]["has_ime"], true);
  EXPECT_EQ(devices[1]["ime_enabled"], false);
  EXPECT_FALSE(devices[1].contains("manufacturer"));

  // The package listing failed: nothing is known about the apps, which is not the same as false.
  EXPECT_EQ(devices[2]["brand"], "HUAWEI");
  for (const char* key : {"has_target_app", "has_ime", "ime_enabled"})
    EXPECT_FALSE(devices[2].contains(key)) << key;

  // Emulators are listed but never probed.
  EXPECT_EQ(devices[3]["is_emulator"], true);
  EXPECT_FALSE(devices[3].contains("brand"));

  Json views = runner->snapshot()["devices"];
  ASSERT_EQ(views.size(), 4u);
  EXPECT_EQ(views[0]["problems"], Json::array());
  EXPECT_EQ(views[0]["fixable"], "");
  EXPECT_EQ(views[1]["label"], "Google Pixel 5");
  EXPECT_EQ(views[1]["problems"], Json::array({"没装目标 App", "ADBKeyboard 装了但没启用"}));
  EXPECT_EQ(views[1]["fixable"], "ime_disabled");
  EXPECT_EQ(views[2]["problems"], Json::array());
  EXPECT_TRUE(views[2]["has_target_app"].is_null());
  EXPECT_EQ(views[3]["state"], "skipped");
}

}  // namespace
}  // namespace qox

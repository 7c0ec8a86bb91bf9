// A Runner that does not stop in time (its task is held on the simulated phone) is replaced;
// the phone's lease keeps the old Runner and its replacement from driving the phone at once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>

#include "agent/fake_cloud.hpp"
#include "agent/gui/app.hpp"
#include "agent/support/files.hpp"
#include "e2e/dewu_scenario.hpp"
#include "e2e/e2e_support.hpp"
#include "gui/gui_support.hpp"
#include "test_support.hpp"

namespace qox::gui {
namespace {

namespace fs = std::filesystem;
using testing::wait_until;

// An adb for one Runner: logs "<name> <arguments>" to `log`, then runs the simulated phone.
fs::path driver(const fs::path& dir, const std::string& name, const fs::path& log) {
  const fs::path script = dir / ("adb-" + name);
  support::write_file(script, "#!/bin/sh\nprintf '%s %s\\n' '" + name + "' \"$*\" >> '" + log.string() +
                                  "'\nexec '" + testing::bin("qox-phone-sim").string() + "' \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

class ApiReplace : public testing::KeyringTest {};

TEST_F(ApiReplace, RunnerStillInATaskIsReplacedWithoutTwoDriversOnThePhone) {
  testing::TempDir dir;
  // The first launch of the app hangs for 6 s: the first Runner is inside its task then.
  testing::DewuScenario phone(dir.path() / "phone", [](nlohmann::json& scenario) {
    scenario["faults"] =
        nlohmann::json::array({{{"command", "monkey"}, {"kind", "hang"}, {"seconds", 6}, {"count", 1}}});
  });
  testing::ScopedEnv scenario_env("QOX_PHONE_SIM_SCENARIO", phone.path().c_str());
  testing::ScopedEnv state_env("QOX_PHONE_SIM_STATE", phone.state().c_str());
  testing::FakeCloud cloud;
  cloud.set_default("heartbeat", testing::json_reply(Json{{"poll_interval_seconds", 5}}));
  cloud.script(
      "next",
      {testing::json_reply(Json{{"run_id", "run-old"}, {"entry_type", "deeplink"}, {"entry_value", "1001"}}),
       testing::json_reply(
           Json{{"run_id", "run-new"}, {"entry_type", "deeplink"}, {"entry_value", "1001"}})});
  testing::ScopedEnv default_server("QOX_DEFAULT_SERVER", cloud.url().c_str());

  const fs::path log = dir.path() / "drivers.log";
  const fs::path adb_old = driver(dir.path(), "old", log), adb_new = driver(dir.path(), "new", log);
  std::atomic<bool> second{false};
  ApiOptions options;
  options.config = std::make_shared<ClientConfig>(dir.path() / "data", system_credential_store());
  options.data_dir = [d = dir.path() / "data"] {
    fs::create_directories(d);
    return d;
  };
  options.find_adb = [&]() -> std::optional<std::string> { return (second ? adb_new : adb_old).string(); };
  options.stop_seconds = 0.3;
  options.sleeper = std::make_shared<testing::RecordingSleeper>();
  Api api(options);

  ASSERT_EQ(api.connect("qoxn_abc")["ok"], true);
  const auto log_text = [&] {
    try {
      return support::read_file(log);
    } catch (const std::exception&) {
      return std::string();
    }
  };
  ASSERT_TRUE(wait_until(
      [&] { return log_text().find("; monkey -p com.shizhuang.duapp") != std::string::npos; }, 60));

  second = true;
  ASSERT_EQ(api.connect("qoxn_abc")["ok"], true);
  EXPECT_EQ(api.live_runners(), 2u) << "the old Runner was not kept to finish its task";
  EXPECT_TRUE(api.is_running());

  // The old Runner finishes its task (its result waits on disk: it was told to stop); the new one
  // takes the phone only then, and posts its own.
  const auto new_result_posted = [&] {
    for (const auto& r : cloud.requests("result"))
      if (r.target.find("/runs/run-new/") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(wait_until(new_result_posted, 120)) << log_text();
  EXPECT_TRUE(wait_until([&] { return api.live_runners() == 1; }, 30));
  api.shutdown();

  // Every command either Runner sent to the phone, in the order they started.
  std::vector<std::pair<std::string, std::string>> commands;
  std::istringstream lines(log_text());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("-s SIM8DEWU01 ") == std::string::npos) continue;
    const auto blank = line.find(' ');
    commands.emplace_back(line.substr(0, blank), line.substr(blank + 1));
  }
  std::size_t last_old = 0, first_new = commands.size();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (commands[i].first == "old") last_old = i;
    if (commands[i].first == "new" && first_new == commands.size()) first_new = i;
  }
  ASSERT_LT(first_new, commands.size()) << "the new Runner never drove the phone";
  EXPECT_LT(last_old, first_new) << "the new Runner's \"" << commands[first_new].second
                                 << "\" came before the old Runner's \"" << commands[last_old].second << "\"";
}

}  // namespace
}  // namespace qox::gui

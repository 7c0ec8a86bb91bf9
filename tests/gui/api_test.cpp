// The script API with the real Runner against the stand-in cloud and the simulated phone, the
// configuration in the private keyring session (a stand-in store only where saving must fail).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "agent/constants.hpp"
#include "agent/device_setup.hpp"
#include "agent/fake_cloud.hpp"
#include "agent/gui/app.hpp"
#include "agent/runner.hpp"
#include "agent/scraper/app_tables.hpp"
#include "agent/status_model.hpp"
#include "agent/support/base64.hpp"
#include "agent/support/files.hpp"
#include "agent/support/text.hpp"
#include "e2e/e2e_support.hpp"
#include "gui/gui_support.hpp"
#include "sim_phone.hpp"
#include "test_support.hpp"

namespace qox::gui {
namespace {

namespace fs = std::filesystem;
using testing::wait_until;

constexpr const char* SERIAL = "R58M40ABCDE";

Json phone_scenario() {
  const Json device = {{"serial", SERIAL},
                       {"state", "device"},
                       {"model", "SM-G9730"},
                       {"packages", Json::array({"com.shizhuang.duapp", "com.android.adbkeyboard"})},
                       {"enabled_input_methods", "com.sec.android.inputmethod/.SamsungKeypad"}};
  return Json{{"devices", Json::array({device})}};
}

class ApiTest : public testing::KeyringTest {
 protected:
  fs::path data() const { return dir_.path() / "data"; }
  ApiOptions options(std::shared_ptr<CredentialStore> store = system_credential_store()) {
    ApiOptions o;
    o.config = config_ = std::make_shared<ClientConfig>(data(), std::move(store));
    o.data_dir = [d = data()] {
      fs::create_directories(d);
      return d;
    };
    o.find_adb = [this]() -> std::optional<std::string> {
      if (!adb_present_) return std::nullopt;
      return phone_.adb();
    };
    o.opener = {opener_.string()};
    o.autostart = autostart_;
    o.download_dir = [d = dir_.path() / "Downloads"] { return d; };
    return o;
  }
  // A script that answers `status` for every target, as xdg-open does when nothing can open it.
  fs::path failing_opener(int status) {
    const fs::path script = dir_.path() / "failing-opener";
    support::write_file(script, "#!/bin/sh\necho 'xdg-open: no method available for opening' >&2\nexit " +
                                    std::to_string(status) + "\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
  // Every argument the opener was started with, one per line.
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::string text;
    try {
      text = support::read_file(dir_.path() / "opened");
    } catch (const std::exception&) {
      return lines;
    }
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(text.substr(start, end - start));
    return lines;
  }

  testing::TempDir dir_;
  testing::FakeCloud cloud_;
  testing::ScopedEnv default_server_{"QOX_DEFAULT_SERVER", cloud_.url().c_str()};
  testing::ScopedEnv ime_{"ADB_KEYBOARD_IME", nullptr};
  testing::SimulatedPhone phone_{phone_scenario()};
  std::atomic<bool> adb_present_{true};
  std::shared_ptr<ClientConfig> config_;
  std::shared_ptr<Autostart> autostart_ = system_autostart(
      "/opt/qox/bin/qox-desktop", [d = dir_.path()](const std::string& name) -> std::optional<std::string> {
        if (name == "XDG_CONFIG_HOME") return (d / "config").string();
        return std::nullopt;
      });
  fs::path opener_ = [this] {
    const fs::path script = dir_.path() / "opener";
    support::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                                    (dir_.path() / "opened").string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }();
};

TEST_F(ApiTest, ConnectValidatesInOrderAndSavesNothingOnRefusal) {
  const std::string prefix_error = "令牌格式不对，应该以 qoxn_ 开头";
  const std::string control_error = "令牌里有换行、制表符等控制字符，请重新复制令牌";
  const struct {
    std::string token;
    bool adb;
    std::string error;
  } cases[] = {
      {"", true, "请填写令牌"},
      {" \t\n", false, "请填写令牌"},
      {"abc_123", false, prefix_error},
      {"QOXN_123", true, prefix_error},
      // Tokens the credential store would keep cut short, or that no service issues: refused
      // before adb is even looked for.
      {"qoxn_12\n34", false, control_error},
      {std::string("qoxn_12\0"
                   "34",
                   9),
       true, control_error},
      {"qoxn_12\x1b[2J", true, control_error},
      {"qoxn_" + std::string(1024 * 1024, 'a'), true, "令牌太长（超过 512 个字符），请只粘贴令牌本身"},
      {"qoxn_123", false, ADB_MISSING_TEXT},
  };
  Api api(options());
  for (const auto& c : cases) {
    adb_present_ = c.adb;
    EXPECT_EQ(api.connect(c.token), Json({{"ok", false}, {"error", c.error}})) << c.token;
    EXPECT_FALSE(fs::exists(config_->config_path())) << c.token;
    EXPECT_FALSE(config_->load_fresh().token) << c.token;
    EXPECT_FALSE(api.is_running());
  }
  EXPECT_EQ(std::string(ADB_MISSING_TEXT),
            "没找到 adb。它是驱动安卓手机的工具，需要先装：\n"
            "macOS：终端里执行 brew install --cask android-platform-tools\n"
            "Windows：下载 Android Platform Tools，解压后把目录加进 PATH\n"
            "Linux（Debian/Ubuntu）：sudo apt install adb");
  EXPECT_EQ(api.get_state()["setup_error"], ADB_MISSING_TEXT);
}

TEST_F(ApiTest, ABrokenTablesOverrideInTheDataFolderIsShownAndNothingStarts) {
  Api api(options());
  fs::create_directories(data());
  support::write_file(data() / "target-app.json", "{\"version\": \"x\", \"DEWU_SKU_ITEM_ID\": []}");
  const Json answer = api.connect("qoxn_123");
  EXPECT_EQ(answer["ok"], false);
  const std::string error = answer["error"].get<std::string>();
  const std::string start =
      "目标应用表不能用：" + (data() / "target-app.json").string() + "：DEWU_PACKAGE：缺少这一项；";
  EXPECT_EQ(error.rfind(start, 0), 0u) << error;
  EXPECT_NE(error.find("DEWU_SKU_ITEM_ID：不认识这一项"), std::string::npos) << error;
  EXPECT_EQ(api.get_state()["setup_error"], error);
  EXPECT_FALSE(api.is_running());
  EXPECT_FALSE(config_->load_fresh().token);
}

// A FIFO in the file's place used to block connect for ever, and 1e400 to throw out of it.
TEST_F(ApiTest, ATablesFileThatCannotServeAtAllIsShownAndNothingStarts) {
  Api api(options());
  fs::create_directories(data());
  const fs::path file = data() / "target-app.json";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(
      api.connect("qoxn_123"),
      Json({{"ok", false},
            {"error", "目标应用表不能用：" + file.string() + "：这不是普通文件（是个管道），没有读它"}}));
  fs::remove(file);
  std::string text(scraper::builtin_app_tables_document());
  text.replace(text.find("0.35"), 4, "1e400");
  support::write_file(file, text);
  EXPECT_EQ(api.connect("qoxn_123"),
            Json({{"ok", false},
                  {"error", "目标应用表不能用：" + file.string() +
                                "：DEWU_HOME_SEARCH_TAP_RATIO：数太大，超出了能表示的范围"}}));
  EXPECT_FALSE(api.is_running());
  EXPECT_FALSE(config_->load_fresh().token);
}

TEST_F(ApiTest, ConnectSavesTheTokenAndStartsARunnerThatReachesTheCloud) {
  Api api(options());
  const Json idle = api.get_state();
  const Json expected_idle = {{"version", AGENT_VERSION},
                              {"configured", false},
                              {"default_server", cloud_.url()},
                              {"server_override", ""},
                              {"setup_error", ""},
                              {"connection", "idle"},
                              {"headline", "未连接"},
                              {"server", server_label(cloud_.url())},
                              {"devices", Json::array()},
                              {"events", Json::array()},
                              {"completed_today", 0},
                              {"last_error", ""},
                              {"problem", ""},
                              {"server_address", cloud_.url()},
                              {"close_pending", false},
                              {"autostart", {{"supported", true}, {"enabled", false}}},
                              {"installs", Json::object()},
                              {"paused", false},
                              {"finishing", false}};
  EXPECT_EQ(idle, expected_idle);
  EXPECT_EQ(idle.dump(), expected_idle.dump()) << "keys out of order";

  EXPECT_EQ(api.connect("  qoxn_abc \n", "  "), Json({{"ok", true}, {"error", ""}}));
  ASSERT_TRUE(cloud_.wait_for("heartbeat", 1, 30));
  EXPECT_EQ(cloud_.requests("heartbeat")[0].token, "qoxn_abc");
  EXPECT_TRUE(api.is_running());
  EXPECT_EQ(testing::secret_tool_lookup(), "qoxn_abc");
  EXPECT_EQ(support::read_file(config_->config_path()), "{}");

  ASSERT_TRUE(wait_until([&] { return api.get_state()["connection"] == "online"; }, 30));
  const Json state = api.get_state();
  EXPECT_EQ(state["configured"], true);
  EXPECT_EQ(state["server_override"], "");
  EXPECT_EQ(state["devices"][0]["serial"], SERIAL);
  EXPECT_FALSE(state["events"].empty());
  std::vector<std::string> keys;
  for (const auto& [key, value] : state.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"version", "configured", "default_server", "server_override",
                                      "setup_error", "connection", "headline", "server", "devices", "events",
                                      "completed_today", "last_error", "problem", "server_address",
                                      "close_pending", "autostart", "installs", "paused", "finishing"}));
  api.shutdown();
  EXPECT_FALSE(api.is_running());
}

TEST_F(ApiTest, ServerIsSavedOnlyWhenItDiffersFromTheDefault) {
  testing::FakeCloud other;
  Api api(options());
  ASSERT_EQ(api.connect("qoxn_abc", cloud_.url())["ok"], true);
  EXPECT_EQ(support::read_file(config_->config_path()), "{}");
  EXPECT_EQ(api.get_state()["server_override"], "");

  // Connecting elsewhere while a Runner runs replaces it; the state is the new Runner's.
  ASSERT_EQ(api.connect("qoxn_abc", other.url())["ok"], true);
  ASSERT_TRUE(other.wait_for("heartbeat", 1, 30));
  const Json state = api.get_state();
  EXPECT_EQ(state["server_override"], other.url());
  EXPECT_EQ(state["server"], server_label(other.url()));
  EXPECT_TRUE(api.is_running());

  api.disconnect();
  EXPECT_EQ(api.get_state()["server"], server_label(other.url())) << "idle label of the saved override";
  api.shutdown();
}

TEST_F(ApiTest, StorageErrorFailsTheCallAndLeavesRunnerAndSetupErrorAlone) {
  auto store = std::make_shared<testing::StandInStore>();
  Api api(options(store));
  ASSERT_EQ(api.connect("qoxn_first")["ok"], true);
  ASSERT_TRUE(cloud_.wait_for("heartbeat", 1, 30));
  adb_present_ = false;
  ASSERT_EQ(api.connect("qoxn_second")["ok"], false);
  adb_present_ = true;

  store->mode = testing::StandInStore::Mode::refuses_writes;
  EXPECT_THROW(api.connect("qoxn_second", "https://b.example"), StorageError);
  EXPECT_TRUE(api.is_running());
  const Json state = api.get_state();
  EXPECT_EQ(state["setup_error"], ADB_MISSING_TEXT);
  EXPECT_EQ(state["server"], server_label(cloud_.url()));
  EXPECT_EQ(store->secret, "qoxn_first");
  // Through the bridge the failure is a thrown error with the store's words.
  try {
    api.call("connect", Json::array({"qoxn_second"}));
    FAIL() << "call succeeded";
  } catch (const StorageError& e) {
    EXPECT_NE(std::string(e.what()).find("钥匙串拒绝了这次操作"), std::string::npos);
  }
  api.shutdown();
}

TEST_F(ApiTest, PauseResumeAndForget) {
  Api api(options());
  EXPECT_EQ(api.resume(), Json({{"ok", false}, {"error", "还没有保存的令牌"}}));
  EXPECT_EQ(api.disconnect(), Json({{"ok", true}}));
  api.shutdown();

  ASSERT_EQ(api.connect("qoxn_abc")["ok"], true);
  ASSERT_TRUE(cloud_.wait_for("heartbeat", 1, 30));
  EXPECT_EQ(api.disconnect(), Json({{"ok", true}}));
  EXPECT_FALSE(api.is_running());
  Json state = api.get_state();
  EXPECT_EQ(state["configured"], true) << "pausing keeps the token";
  EXPECT_EQ(state["connection"], "idle");

  EXPECT_EQ(api.resume(), Json({{"ok", true}, {"error", ""}}));
  EXPECT_TRUE(api.is_running());
  ASSERT_TRUE(cloud_.wait_for("heartbeat", 2, 30));
  EXPECT_EQ(cloud_.requests("heartbeat")[1].token, "qoxn_abc");

  adb_present_ = false;
  api.connect("qoxn_abc");  // leaves a setup error for forget to clear
  EXPECT_EQ(api.forget(), Json({{"ok", true}}));
  EXPECT_FALSE(api.is_running());
  state = api.get_state();
  EXPECT_EQ(state["configured"], false);
  EXPECT_EQ(state["setup_error"], "");
  EXPECT_EQ(state["headline"], "未连接");
  EXPECT_EQ(state["devices"], Json::array());
  EXPECT_FALSE(testing::secret_tool_lookup());
  EXPECT_FALSE(fs::exists(config_->config_path()));
}

TEST_F(ApiTest, RunnerRejectedByTheCloudIsShownUntilResumed) {
  cloud_.set_default("heartbeat", testing::Reply{401, R"({"detail":"bad token"})"});
  Api api(options());
  ASSERT_EQ(api.connect("qoxn_abc")["ok"], true);
  ASSERT_TRUE(wait_until([&] { return !api.is_running(); }, 30));
  EXPECT_EQ(api.get_state()["connection"], "error");

  cloud_.set_default("heartbeat", testing::json_reply(Json::object()));
  EXPECT_EQ(api.resume()["ok"], true);
  EXPECT_TRUE(api.is_running());
  api.shutdown();
}

TEST_F(ApiTest, StatePollsDuringConnectsAlwaysGetAWholeRecord) {
  Api api(options());
  std::atomic<bool> done{false};
  std::atomic<int> polls{0}, broken{0};
  std::vector<std::thread> pollers;
  for (int i = 0; i < 2; ++i)
    pollers.emplace_back([&] {
      while (!done) {
        const Json state = api.call("get_state", Json::array());
        if (state.size() != 19 || !state["events"].is_array()) ++broken;
        api.call("is_running", Json::array());
        ++polls;
      }
    });
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(api.connect("qoxn_abc")["ok"], true);
    if (i % 2) api.disconnect();
  }
  api.shutdown();
  done = true;
  for (auto& t : pollers) t.join();
  EXPECT_GT(polls, 0);
  EXPECT_EQ(broken, 0);
  EXPECT_FALSE(api.is_running());
}

TEST_F(ApiTest, OpenUrlOpensOnlyTheTwoAddressesAsOneArgument) {
  Api api(options());
  const std::string home = ADB_KEYBOARD_HOME, apk = ADB_KEYBOARD_APK;
  for (const std::string& url :
       {home + "/", home.substr(0, home.size() - 1), std::string("file:///etc/passwd"),
        std::string("javascript:alert(1)"), std::string(""), " " + home})
    EXPECT_EQ(api.open_url(url), Json({{"ok", false}, {"error", "不允许的地址"}})) << url;
  EXPECT_TRUE(opened().empty());

  EXPECT_EQ(api.open_url(home), Json({{"ok", true}}));
  EXPECT_EQ(api.call("open_url", Json::array({apk})), Json({{"ok", true}}));
  EXPECT_EQ(opened(), (std::vector<std::string>{home, apk}));

  EXPECT_EQ(api.open_data_dir(), Json({{"ok", true}}));
  EXPECT_EQ(opened().back(), data().string());
}

TEST_F(ApiTest, OpenerThatCannotStartIsReported) {
  ApiOptions o = options();
  o.opener = {(dir_.path() / "no-such-opener").string()};
  Api api(o);
  for (const Json& result : {api.open_url(ADB_KEYBOARD_HOME), api.open_data_dir()}) {
    EXPECT_EQ(result["ok"], false);
    EXPECT_FALSE(result["error"].get<std::string>().empty());
  }
}

TEST_F(ApiTest, ImeHelpers) {
  Api api(options());
  EXPECT_EQ(api.install_hint(), Json({{"text", install_hint()}, {"url", ADB_KEYBOARD_HOME}}));
  EXPECT_EQ(api.call("enable_ime", Json::array({SERIAL})), Json({{"ok", true}, {"error", ""}}));
  const std::vector<std::string> lines = phone_.shell_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("ime set ") + DEFAULT_IME), lines.end());
  adb_present_ = false;
  EXPECT_EQ(api.enable_ime(SERIAL), Json({{"ok", false}, {"error", "没找到 adb"}}));
}

TEST_F(ApiTest, CallDispatchesByNameAndRefusesTheRest) {
  Api api(options());
  EXPECT_EQ(api.call("is_running", Json::array()), false);
  EXPECT_EQ(api.call("shutdown", Json::array()), nullptr);
  EXPECT_EQ(api.call("connect", Json::array({nullptr})), Json({{"ok", false}, {"error", "请填写令牌"}}));
  EXPECT_EQ(api.call("parse_command", Json::array({"--token qoxn_a"}))["token"], "qoxn_a");
  EXPECT_THROW(api.call("delete_everything", Json::array()), std::invalid_argument);
  EXPECT_THROW(api.call("connect", Json::array({42})), std::invalid_argument);
  EXPECT_THROW(api.call("get_state", Json::object()), std::invalid_argument);
}

TEST_F(ApiTest, AFailingOpenerIsReportedWithTheFolderToOpenByHand) {
  ApiOptions o = options();
  o.opener = {failing_opener(3).string()};
  Api api(o);
  const Json folder = api.open_data_dir();
  EXPECT_EQ(folder["ok"], false);
  const std::string error = folder["error"];
  EXPECT_NE(error.find("退出码 3"), std::string::npos) << error;
  EXPECT_NE(error.find("no method available"), std::string::npos) << error;
  EXPECT_NE(error.find("文件夹在：" + data().string()), std::string::npos) << error;
  EXPECT_EQ(folder["path"], data().string());
  const Json url = api.open_url(ADB_KEYBOARD_HOME);
  EXPECT_EQ(url["ok"], false);
  EXPECT_NE(url["error"].get<std::string>().find("退出码 3"), std::string::npos);
}

TEST_F(ApiTest, PausedShowsTheDayAndTheFeedWhichOutliveRunnersAndRestarts) {
  {
    Api api(options());
    ASSERT_EQ(api.connect("qoxn_abc")["ok"], true);
    ASSERT_TRUE(wait_until([&] { return api.get_state()["connection"] == "online"; }, 30));
    EXPECT_EQ(api.disconnect(), Json({{"ok", true}}));
    const Json paused = api.get_state();
    EXPECT_EQ(paused["paused"], true);
    EXPECT_EQ(paused["headline"], "已暂停");
    EXPECT_EQ(paused["finishing"], false);
    ASSERT_FALSE(paused["events"].empty());
    EXPECT_EQ(paused["events"][0]["message"], "已连接 · 1 台手机就绪");
    ASSERT_EQ(api.resume()["ok"], true);
    ASSERT_TRUE(wait_until([&] { return api.get_state()["events"].size() >= 2; }, 30));
    api.shutdown();
  }
  Api restarted(options());  // the client started again
  const Json state = restarted.get_state();
  EXPECT_EQ(state["events"].size(), 2u) << state["events"].dump();
  EXPECT_TRUE(fs::exists(data() / "activity.json"));
}

TEST_F(ApiTest, AFailedHeartbeatStillListsThePhoneAndSaysWhatIsWrong) {
  struct Case {
    testing::Reply reply;
    const char* problem;
  } cases[] = {
      {testing::Reply{404, R"({"detail":"Not Found"})"}, "server_wrong"},
      {testing::Reply{503, R"({"detail":"maintenance"})"}, "server_failing"},
      {testing::Reply{401, R"({"detail":"bad token"})"}, "token_rejected"},
  };
  for (const Case& c : cases) {
    cloud_.set_default("heartbeat", c.reply);
    Api api(options());
    ASSERT_EQ(api.connect("qoxn_abc")["ok"], true);
    ASSERT_TRUE(wait_until([&] { return api.get_state()["problem"] == c.problem; }, 30)) << c.problem;
    const Json state = api.get_state();
    EXPECT_EQ(state["connection"], "error");
    ASSERT_EQ(state["devices"].size(), 1u) << c.problem << ": the listing is local";
    EXPECT_EQ(state["devices"][0]["serial"], SERIAL);
    EXPECT_EQ(state["server_address"], cloud_.url());
    api.shutdown();
  }
  cloud_.set_default("heartbeat", testing::json_reply(Json::object()));
}

TEST_F(ApiTest, ChangeServerKeepsTheSavedToken) {
  Api api(options());
  EXPECT_EQ(api.change_server("https://other.example/api"),
            Json({{"ok", false}, {"error", "还没有保存的令牌"}}));
  ASSERT_EQ(api.connect("qoxn_abc")["ok"], true);
  ASSERT_EQ(api.call("change_server", Json::array({cloud_.url() + "/"}))["ok"], true);
  const ConfigRecord saved = config_->load_fresh();
  EXPECT_EQ(saved.token, "qoxn_abc");
  EXPECT_EQ(saved.server, cloud_.url() + "/");
  api.shutdown();
}

TEST_F(ApiTest, InstallsAdbKeyboardFromTheDownloadFolderOrAPickedFile) {
  testing::SimulatedPhone bare(Json{
      {"devices",
       Json::array({Json{
           {"serial", SERIAL}, {"state", "device"}, {"packages", Json::array({"com.shizhuang.duapp"})}}})}});
  ApiOptions o = options();
  o.find_adb = [&bare]() -> std::optional<std::string> { return bare.adb(); };
  Api api(o);
  const fs::path downloads = dir_.path() / "Downloads";

  // Nothing downloaded yet: the folder is named.
  Json result = api.install_ime(SERIAL, "");
  EXPECT_EQ(result["ok"], false);
  EXPECT_NE(result["error"].get<std::string>().find(downloads.string()), std::string::npos) << result.dump();
  EXPECT_EQ(api.get_state()["installs"][SERIAL]["running"], false);

  // A picked file that is not an APK: the message names the user's file, not our copy.
  result =
      api.call("install_ime_file", Json::array({SERIAL, "我的下载.apk", support::base64_encode("<html>")}));
  EXPECT_EQ(result["ok"], false);
  EXPECT_NE(result["error"].get<std::string>().find("我的下载.apk"), std::string::npos) << result.dump();
  EXPECT_EQ(result["error"].get<std::string>().find(data().string()), std::string::npos) << result.dump();
  EXPECT_TRUE(fs::is_empty(data() / "tmp")) << "the copy is removed";
  EXPECT_EQ(api.install_ime_file(SERIAL, "x.apk", "!!!")["ok"], false);

  fs::create_directories(downloads);
  support::write_file(downloads / "ADBKeyboard.apk", std::string("PK\x03\x04", 4) + "archive");
  result = api.call("install_ime", Json::array({SERIAL}));
  EXPECT_EQ(result, Json({{"ok", true}, {"error", ""}}));
  const Json progress = api.get_state()["installs"][SERIAL];
  EXPECT_EQ(progress["ok"], true);
  EXPECT_EQ(progress["step"], 4);
  EXPECT_EQ(progress["steps"], 4);
  const std::vector<std::string> lines = bare.shell_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("ime set ") + DEFAULT_IME), lines.end());
}

TEST_F(ApiTest, ClosingAsksOnceWhileAPhoneCollects) {
  ApiOptions o = options();
  std::shared_ptr<Runner> made;
  o.make_runner = [&made](RunnerOptions r) { return made = Runner::create(std::move(r)); };
  Api api(o);
  int quits = 0;
  api.set_quit([&quits] { ++quits; });
  EXPECT_TRUE(api.request_close()) << "nothing runs";
  ASSERT_EQ(api.connect("qoxn_abc")["ok"], true);
  ASSERT_TRUE(wait_until([&] { return api.get_state()["connection"] == "online"; }, 30));
  EXPECT_TRUE(api.request_close()) << "running, but no task in hand";

  made->TEST_sync_devices(
      Json::array({Json{{"serial", SERIAL}, {"connection_status", "online"}, {"is_emulator", false}}}),
      std::string(SERIAL), "迪奥真我香水");
  EXPECT_FALSE(api.request_close());
  EXPECT_EQ(api.get_state()["close_pending"], true);
  EXPECT_EQ(api.call("cancel_close", Json::array()), Json({{"ok", true}}));
  EXPECT_EQ(api.get_state()["close_pending"], false);
  EXPECT_FALSE(api.request_close()) << "asked again after a cancel";
  EXPECT_TRUE(api.request_close()) << "a second close while asking closes";
  EXPECT_FALSE(api.request_close());
  EXPECT_EQ(api.call("close_window", Json::array()), Json({{"ok", true}}));
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(api.get_state()["close_pending"], false);
  api.shutdown();
}

TEST_F(ApiTest, AutostartSwitchWritesAndRemovesTheEntry) {
  Api api(options());
  const fs::path entry = dir_.path() / "config" / "autostart" / "quillmere-orvex-agent.desktop";
  EXPECT_EQ(api.get_state()["autostart"], Json({{"supported", true}, {"enabled", false}}));
  EXPECT_EQ(api.call("set_autostart", Json::array({true})), Json({{"ok", true}, {"error", ""}}));
  EXPECT_EQ(api.get_state()["autostart"]["enabled"], true);
  const std::string text = support::read_file(entry);
  EXPECT_NE(text.find("\nExec=/opt/qox/bin/qox-desktop\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=quillmere-orvex-agent\n"), std::string::npos) << text;
  EXPECT_EQ(api.set_autostart(false), Json({{"ok", true}, {"error", ""}}));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_THROW(api.call("set_autostart", Json::array({"yes"})), std::invalid_argument);
}

TEST(Autostart, DesktopEntryFollowsTheXdgRules) {
  testing::TempDir dir;
  const auto env = [&](std::optional<std::string> config) {
    return [config,
            home = (dir.path() / "home").string()](const std::string& name) -> std::optional<std::string> {
      if (name == "XDG_CONFIG_HOME") return config;
      if (name == "HOME") return home;
      return std::nullopt;
    };
  };
  // A relative XDG_CONFIG_HOME does not count: the home folder's .config does.
  EXPECT_EQ(system_autostart("/usr/bin/qox-desktop", env("relative/config"))->where(),
            (dir.path() / "home/.config/autostart/quillmere-orvex-agent.desktop").string());
  EXPECT_EQ(system_autostart("/usr/bin/qox-desktop", env(std::nullopt))->where(),
            (dir.path() / "home/.config/autostart/quillmere-orvex-agent.desktop").string());
  // A path with blanks, quotes and a percent sign is quoted and escaped for Exec.
  auto odd = system_autostart("/home/店 员/My \"Apps\"/100%/qox-desktop", env((dir.path() / "cfg").string()));
  ASSERT_TRUE(odd->supported());
  odd->set(true);
  const std::string text = support::read_file(odd->where());
  EXPECT_NE(text.find("\nExec=\"/home/店 员/My \\\\\"Apps\\\\\"/100%%/qox-desktop\"\n"), std::string::npos)
      << text;
  EXPECT_TRUE(odd->enabled());
  // An entry the desktop's own settings switched off reads as off.
  support::write_file(odd->where(), text + "Hidden=true\n");
  EXPECT_FALSE(odd->enabled());
  // Read on every state poll: a FIFO, a device or a gigabyte in its place is no entry, read at once.
  fs::remove(odd->where());
  ASSERT_EQ(::mkfifo(odd->where().c_str(), 0600), 0);
  testing::ends_within(10, "a FIFO as the autostart entry", [&] { EXPECT_FALSE(odd->enabled()); });
  fs::remove(odd->where());
  fs::create_symlink("/dev/zero", odd->where());
  testing::ends_within(10, "/dev/zero as the autostart entry", [&] { EXPECT_FALSE(odd->enabled()); });
  fs::remove(odd->where());
  support::write_file(odd->where(), text);
  fs::resize_file(odd->where(), 1ull << 30);
  EXPECT_FALSE(odd->enabled());
}

TEST(ParseCommand, FindsServerAndToken) {
  const struct {
    const char* text;
    const char* server;
    const char* token;
  } cases[] = {
      {"qox-agent --server https://a.example/api --token qoxn_abc", "https://a.example/api", "qoxn_abc"},
      {"run qoxn_bare now", "", "qoxn_bare"},
      {"qoxn_first qoxn_second", "", "qoxn_first"},
      {"qoxn_bare --token qoxn_given", "", "qoxn_given"},
      {"--token qoxn_one --token qoxn_two", "", "qoxn_two"},
      {"--server https://a.example --token", "https://a.example", ""},
      {"--server \"https://a b.example\" --token 'qoxn_x y'", "https://a b.example", "qoxn_x y"},
      {"--server https://a\\ b --token qoxn_x", "https://a b", "qoxn_x"},
      {"--token \"qoxn_a\\\"b\\\\c\\n\"", "", "qoxn_a\"b\\c\\n"},
      {"--server '' --token qoxn_x", "", "qoxn_x"},
      {"--server --token qoxn_x", "--token", "qoxn_x"},
      {"--token=qoxn_x", "", ""},
      {"--token \"qoxn_open --server https://a", "https://a", "\"qoxn_open"},
      {"qoxn_tail \\", "", "qoxn_tail"},
      {"qox-agent\t--server\nhttps://a.example\r\n--token  qoxn_abc", "https://a.example", "qoxn_abc"},
      {"", "", ""},
      {"hello world", "", ""},
  };
  ApiOptions options;
  options.config = std::make_shared<ClientConfig>("/nonexistent", std::make_shared<testing::StandInStore>());
  Api api(options);
  for (const auto& c : cases)
    EXPECT_EQ(api.parse_command(c.text), Json({{"server", c.server}, {"token", c.token}})) << c.text;
}

}  // namespace
}  // namespace qox::gui

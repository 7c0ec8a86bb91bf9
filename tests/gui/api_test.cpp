// The script API with the real Runner against the stand-in cloud and the simulated phone, the
// configuration in the private keyring session (a stand-in store only where saving must fail).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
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
#include "agent/support/log.hpp"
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

// The keyboard package is installed but is not among the enabled input methods, so enabling it
// still has work to do on this phone.
Json phone_scenario() {
  const Json device = {{"serial", SERIAL},
                       {"state", "device"},
                       {"model", "SM-G9730"},
                       {"packages", Json::array({"com.shizhuang.duapp", "com.android.adbkeyboard"})},
                       {"enabled_input_methods", "com.sec.android.inputmethod/.SamsungKeypad"}};
  return Json{{"devices", Json::array({device})}};
}

// Gives each test its own folder, cloud and phone. An Api built here borrows the fixture through
// lambdas that capture it, so it must not outlive the test body.
class ApiTest : public testing::KeyringTest {
 protected:
  fs::path data() const { return dir_.path() / "data"; }
  // Also keeps the new ClientConfig in config_, so that a test can read what was saved. A second
  // call stands for a restart: a fresh config object over the same data folder, with config_ now
  // pointing at the newer one.
  ApiOptions options(std::shared_ptr<CredentialStore> store = system_credential_store()) {
    ApiOptions o;
    o.config = config_ = std::make_shared<ClientConfig>(data(), std::move(store));
    // The folder appears when the client first asks for it; tests that put a file there beforehand
    // create it themselves.
    o.data_dir = [d = data()] {
      fs::create_directories(d);
      return d;
    };
    // adb_present_ is looked up on each call, so a test can take adb away and give it back while
    // the same Api lives.
    o.find_adb = [this]() -> std::optional<std::string> {
      if (!adb_present_) return std::nullopt;
      return phone_.adb();
    };
    o.opener = {opener_.string()};
    o.autostart = autostart_;
    // The path is handed out without creating the folder, which lets a test start from a computer
    // with no downloads.
    o.download_dir = [d = dir_.path() / "Downloads"] { return d; };
    return o;
  }
  // A script that answers `status` for every target, as xdg-open does when nothing can open it.
  fs::path failing_opener(int status) {
    const fs::path script = dir_.path() / "failing-opener";
    support::write_file(script, "#!/bin/sh\necho 'xdg-open: no method available for opening' >&2\nexit " +
                                    std::to_string(status) + "\n");
    // The opener is started as a program, so the script needs its execute bit.
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
  // Every argument the opener was started with, one per line.
  std::vector<std::string> opened() const {
    // No record file means that the opener never ran, which reads as an empty list and not as an
    // error.
    std::vector<std::string> lines;
    std::string text;
    try {
      text = support::read_file(dir_.path() / "opened");
    } catch (const std::exception&) {
      return lines;
    }
    // Takes the text up to each line break: "a\nb\n" gives a and b. Text after the last break
    // would be dropped, but the opener script ends each argument with one.
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(text.substr(start, end - start));
    return lines;
  }

  // Members are initialised in this order, and later ones use earlier ones: default_server_ needs
  // the cloud's address, and autostart_ and opener_ need the folder. Moving dir_ or cloud_ down
  // would read them before they exist.
  testing::TempDir dir_;
  testing::FakeCloud cloud_;
  testing::ScopedEnv default_server_{"QOX_DEFAULT_SERVER", cloud_.url().c_str()};
  testing::ScopedEnv ime_{"ADB_KEYBOARD_IME", nullptr};
  testing::SimulatedPhone phone_{phone_scenario()};
  std::atomic<bool> adb_present_{true};
  std::shared_ptr<ClientConfig> config_;
  // The lookup answers only XDG_CONFIG_HOME, with a path in the test folder, so switching
  // autostart on never touches the login entries of whoever runs the tests.
  std::shared_ptr<Autostart> autostart_ = system_autostart(
      "/opt/qox/bin/qox-desktop", [d = dir_.path()](const std::string& name) -> std::optional<std::string> {
        if (name == "XDG_CONFIG_HOME") return (d / "config").string();
        return std::nullopt;
      });
  // Appends one line per argument. An address split in two would therefore show up as two entries
  // in opened().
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
  // Rows with adb absent but a token error show the order: the token is judged before adb is
  // looked for. The row with a NUL passes an explicit length, since the string would otherwise end
  // at that byte, and its literal is split so that the digits do not join the escape. QOXN_123
  // shows that the prefix is case-sensitive.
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
  // One Api serves all the rows, so a refused row that left something behind would show up in the
  // rows after it.
  Api api(options());
  for (const auto& c : cases) {
    adb_present_ = c.adb;
    EXPECT_EQ(api.connect(c.token), Json({{"ok", false}, {"error", c.error}})) << c.token;
    // The config file must not even be created; an empty one would fail here too.
    EXPECT_FALSE(fs::exists(config_->config_path())) << c.token;
    EXPECT_FALSE(config_->load_fresh().token) << c.token;
    EXPECT_FALSE(api.is_running());
  }
  EXPECT_EQ(std::string(ADB_MISSING_TEXT),
            "没找到 adb。它是驱动安卓手机的工具，需要先装：\n"
            "macOS：终端里执行 brew install --cask android-platform-tools\n"
            "Windows：下载 Android Platform Tools，解压后把目录加进 PATH\n"
            "Linux（Debian/Ubuntu）：sudo apt install adb");
  // The last row was refused for want of adb, and that refusal stays in the state for the page to
  // show.
  EXPECT_EQ(api.get_state()["setup_error"], ADB_MISSING_TEXT);
}

// The override lacks required items and holds one that is not known. Both complaints come back in
// one message, and the same text is kept as the setup error.
TEST_F(ApiTest, ABrokenTablesOverrideInTheDataFolderIsShownAndNothingStarts) {
  Api api(options());
  fs::create_directories(data());
  support::write_file(data() / "target-app.json", "{\"version\": \"x\", \"DEWU_SKU_ITEM_ID\": []}");
  const Json answer = api.connect("qoxn_123");
  EXPECT_EQ(answer["ok"], false);
  const std::string error = answer["error"].get<std::string>();
  // Only the start is pinned, as further missing items follow it; rfind with position 0 makes the
  // next check a prefix test.
  const std::string start =
      "目标应用表不能用：" + (data() / "target-app.json").string() + "：DEWU_PACKAGE：缺少这一项；";
  EXPECT_EQ(error.rfind(start, 0), 0u) << error;
  EXPECT_NE(error.find("DEWU_SKU_ITEM_ID：不认识这一项"), std::string::npos) << error;
  EXPECT_EQ(api.get_state()["setup_error"], error);
  EXPECT_FALSE(api.is_running());
  // The token was well formed, yet it is not saved: the tables are checked before anything is
  // stored.
  EXPECT_FALSE(config_->load_fresh().token);
}

// A FIFO in the file's place must not block connect, nor 1e400 throw out of it.
TEST_F(ApiTest, ATablesFileThatCannotServeAtAllIsShownAndNothingStarts) {
  Api api(options());
  fs::create_directories(data());
  const fs::path file = data() / "target-app.json";
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so the
  // file's kind has to be checked before it is read.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(
      api.connect("qoxn_123"),
      Json({{"ok", false},
            {"error", "目标应用表不能用：" + file.string() + "：这不是普通文件（是个管道），没有读它"}}));
  // The FIFO has to go before a regular file can take its name.
  fs::remove(file);
  std::string text(scraper::builtin_app_tables_document());
  // Swaps the first 0.35 in the built-in tables for a number beyond a double's range of about
  // 1.8e308. If the tables no longer held 0.35, find would give npos and replace would throw, so a
  // change there shows up at this line.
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
  // Taken before the first connect, so this is the record of a client that has no token, Runner or
  // history.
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
                              {"last_error_words", ""},
                              {"problem", ""},
                              {"server_answered_at", nullptr},
                              {"server_address", cloud_.url()},
                              {"token_prefix", "qoxn_"},
                              {"close_pending", false},
                              {"close_kind", ""},
                              {"background", false},
                              {"autostart", {{"supported", true}, {"enabled", false}}},
                              {"blocked", false},
                              {"paused", false},
                              {"finishing", false},
                              {"installs", Json::object()}};
  EXPECT_EQ(idle, expected_idle);
  // Comparing the serialised text pins the order of the keys as well as their values.
  EXPECT_EQ(idle.dump(), expected_idle.dump()) << "keys out of order";

  // Blanks around the token are trimmed, and a server field of blanks counts as not filled in, so
  // the default server is used.
  EXPECT_EQ(api.connect("  qoxn_abc \n", "  "), Json({{"ok", true}, {"error", ""}}));
  ASSERT_TRUE(cloud_.wait_for("heartbeat", 1, 30));
  EXPECT_EQ(cloud_.requests("heartbeat")[0].token, "qoxn_abc");
  EXPECT_TRUE(api.is_running());
  EXPECT_EQ(testing::secret_tool_lookup(), "qoxn_abc");
  // An empty object shows two things at once: the token went to the keyring and not to this file,
  // and the default server is not written down.
  EXPECT_EQ(support::read_file(config_->config_path()), "{}");

  // The cloud sees a heartbeat before the client has handled the answer, so the state needs a wait
  // of its own.
  ASSERT_TRUE(wait_until([&] { return api.get_state()["connection"] == "online"; }, 30));
  const Json state = api.get_state();
  EXPECT_EQ(state["configured"], true);
  EXPECT_EQ(state["server_override"], "");
  EXPECT_EQ(state["devices"][0]["serial"], SERIAL);
  EXPECT_FALSE(state["events"].empty());
  // The running state must have the same 25 keys in the same order as the idle one; just the
  // values may differ.
  std::vector<std::string> keys;
  for (const auto& [key, value] : state.items()) keys.push_back(key);
  EXPECT_EQ(
      keys,
      (std::vector<std::string>{
          "version",         "configured",   "default_server",   "server_override", "setup_error",
          "connection",      "headline",     "server",           "devices",         "events",
          "completed_today", "last_error",   "last_error_words", "problem",         "server_answered_at",
          "server_address",  "token_prefix", "close_pending",    "close_kind",      "background",
          "autostart",       "blocked",      "paused",           "finishing",       "installs"}));
  api.shutdown();
  EXPECT_FALSE(api.is_running());
}

// Saving the default would tie the client to today's address, so the config file stays empty until
// a different one is given.
TEST_F(ApiTest, ServerIsSavedOnlyWhenItDiffersFromTheDefault) {
  testing::FakeCloud other;
  Api api(options());
  // The default is passed explicitly here, which must be treated like leaving the field blank.
  ASSERT_EQ(api.connect("qoxn_abc", cloud_.url())["ok"], true);
  EXPECT_EQ(support::read_file(config_->config_path()), "{}");
  EXPECT_EQ(api.get_state()["server_override"], "");

  // Connecting elsewhere while a Runner runs replaces it; the state is the new Runner's.
  ASSERT_EQ(api.connect("qoxn_abc", other.url())["ok"], true);
  // A heartbeat at the second cloud proves that the replacement Runner works there, not merely
  // that the label changed.
  ASSERT_TRUE(other.wait_for("heartbeat", 1, 30));
  const Json state = api.get_state();
  EXPECT_EQ(state["server_override"], other.url());
  EXPECT_EQ(state["server"], server_label(other.url()));
  EXPECT_TRUE(api.is_running());

  // With no Runner left, the server label has to come from the saved config.
  api.disconnect();
  EXPECT_EQ(api.get_state()["server"], server_label(other.url())) << "idle label of the saved override";
  api.shutdown();
}

// A failed save must change nothing: the first Runner keeps running, with its server and token.
// The test first plants a setup error, so that it can also show that the failure does not clear or
// replace it.
TEST_F(ApiTest, StorageErrorFailsTheCallAndLeavesRunnerAndSetupErrorAlone) {
  auto store = std::make_shared<testing::StandInStore>();
  Api api(options(store));
  ASSERT_EQ(api.connect("qoxn_first")["ok"], true);
  ASSERT_TRUE(cloud_.wait_for("heartbeat", 1, 30));
  // Adb goes missing for one connect and then returns. The refusal leaves the setup error that is
  // checked after the failed save, while the first Runner goes on.
  adb_present_ = false;
  ASSERT_EQ(api.connect("qoxn_second")["ok"], false);
  adb_present_ = true;

  store->mode = testing::StandInStore::Mode::refuses_writes;
  // A store that refuses is reported by an exception, not by the {"ok": false} answer used for
  // input the user can correct.
  EXPECT_THROW(api.connect("qoxn_second", "https://b.example"), StorageError);
  EXPECT_TRUE(api.is_running());
  const Json state = api.get_state();
  EXPECT_EQ(state["setup_error"], ADB_MISSING_TEXT);
  // The label still names the first cloud, so the refused address did not reach the state.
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
  // Before the first connect, resuming is refused, while pausing succeeds because there is nothing
  // to stop.
  EXPECT_EQ(api.resume(), Json({{"ok", false}, {"error", "还没有保存的令牌"}}));
  EXPECT_EQ(api.disconnect(), Json({{"ok", true}}));
  // A shutdown is not final: the same Api connects again right after it.
  api.shutdown();

  ASSERT_EQ(api.connect("qoxn_abc")["ok"], true);
  ASSERT_TRUE(cloud_.wait_for("heartbeat", 1, 30));
  EXPECT_EQ(api.disconnect(), Json({{"ok", true}}));
  EXPECT_FALSE(api.is_running());
  Json state = api.get_state();
  EXPECT_EQ(state["configured"], true) << "pausing keeps the token";
  EXPECT_EQ(state["connection"], "idle");

  // Resume takes no arguments; it starts from the token and server that pausing left saved.
  EXPECT_EQ(api.resume(), Json({{"ok", true}, {"error", ""}}));
  EXPECT_TRUE(api.is_running());
  ASSERT_TRUE(cloud_.wait_for("heartbeat", 2, 30));
  EXPECT_EQ(cloud_.requests("heartbeat")[1].token, "qoxn_abc");

  adb_present_ = false;
  api.connect("qoxn_abc");  // leaves a setup error for forget to clear
  // Unlike a pause, forget removes the saved token and the config file, and it also clears the
  // setup error and stops the Runner.
  EXPECT_EQ(api.forget(), Json({{"ok", true}}));
  EXPECT_FALSE(api.is_running());
  state = api.get_state();
  EXPECT_EQ(state["configured"], false);
  EXPECT_EQ(state["setup_error"], "");
  // The headline is that of a client never connected, not the paused one, because no token is left
  // to resume with.
  EXPECT_EQ(state["headline"], "未连接");
  EXPECT_EQ(state["devices"], Json::array());
  EXPECT_FALSE(testing::secret_tool_lookup());
  EXPECT_FALSE(fs::exists(config_->config_path()));
}

// A 401 ends the Runner without a call from the page. The error must outlast it, or the page would
// look merely idle.
TEST_F(ApiTest, RunnerRejectedByTheCloudIsShownUntilResumed) {
  cloud_.set_default("heartbeat", testing::Reply{401, R"({"detail":"bad token"})"});
  Api api(options());
  ASSERT_EQ(api.connect("qoxn_abc")["ok"], true);
  ASSERT_TRUE(wait_until([&] { return !api.is_running(); }, 30));
  EXPECT_EQ(api.get_state()["connection"], "error");

  // The cloud accepts again and resume works without a new token, so a rejection does not delete
  // the saved one.
  cloud_.set_default("heartbeat", testing::json_reply(Json::object()));
  EXPECT_EQ(api.resume()["ok"], true);
  EXPECT_TRUE(api.is_running());
  api.shutdown();
}

// Two threads read the state without pause while this thread starts, replaces and stops Runners. A
// record caught halfway through a change would miss keys or hold no event list.
TEST_F(ApiTest, StatePollsDuringConnectsAlwaysGetAWholeRecord) {
  Api api(options());
  std::atomic<bool> done{false};
  std::atomic<int> polls{0}, broken{0};
  std::vector<std::thread> pollers;
  for (int i = 0; i < 2; ++i)
    pollers.emplace_back([&] {
      while (!done) {
        const Json state = api.call("get_state", Json::array());
        // 25 is the full number of keys in the state record; adding a key means changing this
        // number and the key list in the connect test.
        if (state.size() != 25 || !state["events"].is_array()) ++broken;
        api.call("is_running", Json::array());
        ++polls;
      }
    });
  // Rounds 0 and 2 start a Runner where none runs, as round 1 ended with a disconnect. Rounds 1
  // and 3 replace a running one and then stop it, so both kinds of change happen under the polls.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(api.connect("qoxn_abc")["ok"], true);
    if (i % 2) api.disconnect();
  }
  // Shut down before done is set, so the polls also run across the shutdown.
  api.shutdown();
  done = true;
  // The threads use api and the counters by reference, so they must be joined before those go out
  // of scope; destroying a joinable thread would also end the program.
  for (auto& t : pollers) t.join();
  EXPECT_GT(polls, 0);
  EXPECT_EQ(broken, 0);
  EXPECT_FALSE(api.is_running());
}

// The address must match one of the two exactly. A trailing slash, a missing last character and a
// leading blank are refused just like a file or script address.
TEST_F(ApiTest, OpenUrlOpensOnlyTheTwoAddressesAsOneArgument) {
  Api api(options());
  const std::string home = ADB_KEYBOARD_HOME, apk = ADB_KEYBOARD_APK;
  for (const std::string& url :
       {home + "/", home.substr(0, home.size() - 1), std::string("file:///etc/passwd"),
        std::string("javascript:alert(1)"), std::string(""), " " + home})
    EXPECT_EQ(api.open_url(url), Json({{"ok", false}, {"error", "不允许的地址"}})) << url;
  // A refused address must not reach the opener at all, whatever the answer said.
  EXPECT_TRUE(opened().empty());

  EXPECT_EQ(api.open_url(home), Json({{"ok", true}}));
  EXPECT_EQ(api.call("open_url", Json::array({apk})), Json({{"ok", true}}));
  // The script writes one line per argument, so two lines for two calls mean that each address was
  // passed whole and alone.
  EXPECT_EQ(opened(), (std::vector<std::string>{home, apk}));

  // The data folder is not on the list of addresses; it has its own method, which takes no path
  // from the caller.
  EXPECT_EQ(api.open_data_dir(), Json({{"ok", true}}));
  EXPECT_EQ(opened().back(), data().string());
}

// Here the opener cannot be started at all, which gets a different sentence from one that starts
// and then fails.
TEST_F(ApiTest, OpenerThatCannotStartIsReported) {
  ApiOptions o = options();
  o.opener = {(dir_.path() / "no-such-opener").string()};
  Api api(o);
  EXPECT_EQ(api.open_url(ADB_KEYBOARD_HOME)["error"], "这台电脑上找不到打开网址的程序");
  const Json folder = api.open_data_dir();
  // The folder's path is part of the sentence, so the user can still open it by hand.
  EXPECT_EQ(folder["error"], "这台电脑上找不到打开文件夹的程序。文件夹在：" + data().string());
  EXPECT_FALSE(folder["detail"].get<std::string>().empty());
}

TEST_F(ApiTest, ImeHelpers) {
  Api api(options());
  EXPECT_EQ(api.install_hint(),
            Json({{"text", install_hint()}, {"url", ADB_KEYBOARD_HOME}, {"apk", ADB_KEYBOARD_APK}}));
  EXPECT_EQ(api.call("enable_ime", Json::array({SERIAL})), Json({{"ok", true}, {"error", ""}}));
  // The answer alone would not prove the change, so the phone's own record of shell commands is
  // searched.
  const std::vector<std::string> lines = phone_.shell_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("ime set ") + DEFAULT_IME), lines.end());
  adb_present_ = false;
  // This answer uses a short text, not the installation guide that connect gives when adb is
  // missing.
  EXPECT_EQ(api.enable_ime(SERIAL), Json({{"ok", false}, {"error", "没找到 adb"}}));
}

TEST_F(ApiTest, CallDispatchesByNameAndRefusesTheRest) {
  Api api(options());
  EXPECT_EQ(api.call("is_running", Json::array()), false);
  // A method that returns nothing answers null through call().
  EXPECT_EQ(api.call("shutdown", Json::array()), nullptr);
  // A null argument reads as an empty string, so it gets the ordinary refusal for a blank token.
  EXPECT_EQ(api.call("connect", Json::array({nullptr})), Json({{"ok", false}, {"error", "请填写令牌"}}));
  EXPECT_EQ(api.call("parse_command", Json::array({"--token qoxn_a"}))["token"], "qoxn_a");
  // Misuse by the caller throws: an unknown name, an argument of the wrong type, or arguments that
  // are not an array. Bad user input gets an answer instead.
  EXPECT_THROW(api.call("delete_everything", Json::array()), std::invalid_argument);
  EXPECT_THROW(api.call("connect", Json::array({42})), std::invalid_argument);
  EXPECT_THROW(api.call("get_state", Json::object()), std::invalid_argument);
}

TEST_F(ApiTest, AFailingOpenerIsReportedWithTheFolderToOpenByHand) {
  ApiOptions o = options();
  // The opener starts, writes a message to standard error and exits with 3; both the status and
  // the message must turn up in the detail.
  o.opener = {failing_opener(3).string()};
  Api api(o);
  const Json folder = api.open_data_dir();
  EXPECT_EQ(folder["ok"], false);
  // Staff read a sentence in Chinese and where the folder is; the opener's own words are the detail.
  EXPECT_EQ(folder["error"], "这台电脑没有设置用哪个程序打开文件夹。文件夹在：" + data().string());
  const std::string detail = folder["detail"];
  EXPECT_NE(detail.find("退出码 3"), std::string::npos) << detail;
  EXPECT_NE(detail.find("no method available"), std::string::npos) << detail;
  // The folder also comes as a field of its own, so that it need not be cut out of the sentence.
  EXPECT_EQ(folder["path"], data().string());
  const Json url = api.open_url(ADB_KEYBOARD_HOME);
  EXPECT_EQ(url["ok"], false);
  EXPECT_EQ(url["error"], "这台电脑没有设置用哪个程序打开网址");
  EXPECT_NE(url["detail"].get<std::string>().find("退出码 3"), std::string::npos);
}

TEST_F(ApiTest, PausedShowsTheDayAndTheFeedWhichOutliveRunnersAndRestarts) {
  {
    // The block ends the first client before the second one is built, as a real restart would.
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
    // The first Runner left one event and the resumed one adds its own, so two events show that
    // the feed carries over from one Runner to the next.
    ASSERT_TRUE(wait_until([&] { return api.get_state()["events"].size() >= 2; }, 30));
    api.shutdown();
  }
  Api restarted(options());  // the client started again
  // No connect has been made on this Api, so both events must have been read from the data folder.
  const Json state = restarted.get_state();
  EXPECT_EQ(state["events"].size(), 2u) << state["events"].dump();
  EXPECT_TRUE(fs::exists(data() / "activity.json"));
}

TEST_F(ApiTest, AFailedHeartbeatStillListsThePhoneAndSaysWhatIsWrong) {
  // Each status stands for a different remedy, so each needs its own problem word: 404 points at
  // the address, 503 at a server in trouble, 401 at the token.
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
    // The task pulls get through (only the heartbeat fails): that answer is remembered, and an
    // address that answered is not blamed. Each case starts as a client that never got one.
    fs::remove(data() / "activity.json");
    Api api(options());
    ASSERT_EQ(api.connect("qoxn_abc")["ok"], true);
    ASSERT_TRUE(wait_until([&] { return api.get_state()["problem"] == c.problem; }, 30)) << c.problem;
    const Json state = api.get_state();
    EXPECT_EQ(state["connection"], "error");
    // The phone is found through adb, so a cloud that answers with errors must not empty the list.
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
  // A trailing slash is enough to differ from the default, so the address is saved, and saved as
  // typed.
  ASSERT_EQ(api.call("change_server", Json::array({cloud_.url() + "/"}))["ok"], true);
  const ConfigRecord saved = config_->load_fresh();
  EXPECT_EQ(saved.token, "qoxn_abc");
  EXPECT_EQ(saved.server, cloud_.url() + "/");
  api.shutdown();
}

// Every file under `root` whose bytes hold `secret`.
std::vector<std::string> files_holding(const fs::path& root, const std::string& secret) {
  // Looks for the plain bytes of the secret. A file that cannot be read is passed over, and with
  // the error_code overloads a folder that is missing or fails midway ends the walk without
  // throwing.
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Pipes and other special files are skipped, as reading them could block or never end.
    if (!it->is_regular_file(ec)) continue;
    std::string bytes;
    try {
      bytes = support::read_file(it->path());
    } catch (const std::exception&) {
      continue;
    }
    if (bytes.find(secret) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

TEST_F(ApiTest, EveryFieldTakesTheWholeCommandAndKeepsTheValueItStandsFor) {
  const std::string other = "https://other.example/api";
  const std::string command = "qox-agent --server " + other + " --token qoxn_from_command";
  Api api(options());
  // 分开填写: the whole command in the token field gives both; in the server field, both too.
  EXPECT_EQ(api.connect(command, ""), Json({{"ok", true}, {"error", ""}}));
  EXPECT_EQ(config_->load_fresh().token, "qoxn_from_command");
  EXPECT_EQ(config_->load_fresh().server, other);
  EXPECT_EQ(api.connect("", command)["ok"], true);
  EXPECT_EQ(config_->load_fresh().server, other);
  // A typed token wins over one in a command pasted into the server field.
  EXPECT_EQ(api.connect("qoxn_typed", command)["ok"], true);
  EXPECT_EQ(config_->load_fresh().token, "qoxn_typed");
  // A typed server wins over one in a command pasted into the token field.
  EXPECT_EQ(api.connect(command, cloud_.url())["ok"], true);
  // The typed address equals the default, so the override saved by the earlier connects is
  // removed, not merely left alone.
  EXPECT_EQ(config_->load_fresh().server, std::nullopt) << "the default is not saved";
  // 换一个令牌 keeps the server; 修改服务器地址 keeps the token.
  EXPECT_EQ(api.change_server(command), Json({{"ok", true}, {"error", ""}}));
  EXPECT_EQ(config_->load_fresh().server, other);
  EXPECT_EQ(config_->load_fresh().token, "qoxn_from_command");
  EXPECT_EQ(
      api.call("change_token", Json::array({"qox-agent --server https://third.example --token qoxn_new"})),
      Json({{"ok", true}, {"error", ""}}));
  EXPECT_EQ(config_->load_fresh().token, "qoxn_new");
  // third.example came with the pasted command, but changing the token takes only the token from
  // it.
  EXPECT_EQ(config_->load_fresh().server, other);

  // What is no address or no token is refused, and nothing changes.
  const struct {
    // A std::function lets one table mix calls to connect, change_server and change_token, each
    // with its own arguments. Nothing runs until the loop calls it.
    std::function<Json()> call;
    const char* error;
  } refused[] = {
      {[&] { return api.connect("qoxn_x", "qoxn_x"); }, "这一栏只填服务器地址，里面不能有令牌"},
      {[&] { return api.connect("qoxn_x", "https://cloud.example/a b"); },
       "这不像服务器地址。请填 https:// 开头的地址，或者粘贴管理后台的整条启动命令"},
      {[&] { return api.connect("qoxn_x", "qox-agent --token qoxn_x"); },
       "粘贴的内容里没有服务器地址（--server 后面的那段）"},
      {[&] { return api.connect("qoxn_x", "ftp://cloud.example"); },
       "服务器地址要以 https:// 或 http:// 开头"},
      {[&] { return api.connect("qox-agent --server " + other, ""); },
       "粘贴的内容里没有令牌（以 qoxn_ 开头的那段）"},
      {[&] { return api.change_server("qox-agent --token qoxn_x"); },
       "粘贴的内容里没有服务器地址（--server 后面的那段）"},
      {[&] { return api.change_server("qoxn_x"); }, "这一栏只填服务器地址，里面不能有令牌"},
      {[&] { return api.change_server("https://admin:pw@cloud.example"); }, "服务器地址里不要带用户名和密码"},
      {[&] { return api.change_server(" "); }, "请填写服务器地址"},
      {[&] { return api.change_token("qox-agent --server " + other); },
       "粘贴的内容里没有令牌（以 qoxn_ 开头的那段）"},
      {[&] { return api.change_token("nonsense"); }, "令牌格式不对，应该以 qoxn_ 开头"},
  };
  for (const auto& r : refused) {
    const Json answer = r.call();
    EXPECT_EQ(answer, Json({{"ok", false}, {"error", r.error}})) << r.error;
    // Checked after each row, so that the row which let a change through is the one named in the
    // failure.
    EXPECT_EQ(config_->load_fresh().token, "qoxn_new") << r.error;
    EXPECT_EQ(config_->load_fresh().server, other) << r.error;
  }
  api.shutdown();
}

// Whatever staff type or paste into whichever field, no file the client writes holds the token,
// the state never carries it, and the log never names it.
TEST_F(ApiTest, NoTokenInAnyFileWhateverIsTypedInAnyField) {
  const std::string token = "qoxn_9d8c7b6a5f4e3d2c1b0a";
  const std::string url = cloud_.url();
  // The texts mix whole commands, the bare token, and the token hidden in a query, path, fragment,
  // user part, JSON or an unclosed quote, so whichever way the parser reads them the token has a
  // chance to slip into the server address.
  const std::vector<std::string> typed = {
      "qox-agent --server " + url + " --token " + token,
      "  qox-agent \\\n  --server '" + url + "' \\\n  --token \"" + token + "\"\n",
      "qox-agent --server=" + url + " --token=" + token,
      token,
      " " + token + "\n",
      url + "?token=" + token,
      url + "/" + token,
      url + " " + token,
      token + " " + url,
      "服务器：" + url + "\n令牌：" + token,
      "{\"server\": \"" + url + "\", \"token\": \"" + token + "\"}",
      "--server " + token,
      "https://" + token + "@cloud.example/api",
      "https://cloud.example/" + token + "?x#" + token,
      token + "\t" + token,
      "qox-agent --server \"" + url + " --token " + token,  // an open quote
  };
  // Set up before the Api so that lines logged while it is built are captured too.
  support::LogCapture log;
  Api api(options());
  // Run after each call and not once at the end, since a later save could overwrite a file that
  // held the token for a while.
  const auto check = [&](const std::string& where, const std::string& text) {
    EXPECT_EQ(files_holding(dir_.path(), token), std::vector<std::string>{}) << where << ": " << text;
    EXPECT_EQ(api.get_state().dump().find(token), std::string::npos) << where << ": " << text;
  };
  for (const auto& text : typed) {
    // The answers are ignored on purpose: some texts are accepted and others refused, and the rule
    // has to hold in both cases.
    api.connect(text, "");
    check("the token field", text);
    api.connect("", text);
    check("the server field", text);
    api.connect(token, text);
    check("the server field beside the token", text);
    api.connect(text, text);
    check("both fields", text);
    api.change_server(text);
    check("修改服务器地址", text);
    api.change_token(text);
    check("换一个令牌", text);
    api.resume();
    check("继续采集", text);
  }
  api.shutdown();
  // Shows that the token really was saved during the run; without this, a client that refused all
  // the texts would pass.
  EXPECT_EQ(testing::secret_tool_lookup(), token) << "it lives in the keyring";
  EXPECT_EQ(log.text().find(token), std::string::npos) << log.text();
}

TEST_F(ApiTest, AMissingAdbIsNotAPause) {
  Api api(options());
  ASSERT_EQ(api.connect("qoxn_abc")["ok"], true);
  // A real pause comes first, so the later check shows that the failed resume clears the paused
  // state, not that it was never set.
  api.disconnect();
  EXPECT_EQ(api.get_state()["paused"], true);
  adb_present_ = false;
  EXPECT_EQ(api.resume()["ok"], false);
  const Json state = api.get_state();
  EXPECT_EQ(state["paused"], false) << "staff never paused";
  // Blocked and paused exclude each other here: a missing adb needs fixing, while a pause needs
  // nothing but resume.
  EXPECT_EQ(state["blocked"], true);
  EXPECT_EQ(state["headline"], "还不能采集");
  EXPECT_EQ(state["setup_error"], ADB_MISSING_TEXT);
  adb_present_ = true;
  ASSERT_EQ(api.resume()["ok"], true);
  EXPECT_EQ(api.get_state()["blocked"], false);
  api.shutdown();
}

TEST_F(ApiTest, AnInstallsOutcomeBelongsToThePhoneAsItWasThen) {
  // This phone lacks the keyboard package, unlike the fixture's, so installing it is a real
  // change.
  testing::SimulatedPhone bare(Json{
      {"devices",
       Json::array({Json{
           {"serial", SERIAL}, {"state", "device"}, {"packages", Json::array({"com.shizhuang.duapp"})}}})}});
  ApiOptions o = options();
  o.find_adb = [&bare]() -> std::optional<std::string> { return bare.adb(); };
  std::shared_ptr<Runner> made;
  // The Runner lists no phone of its own: the test says what its listing holds.
  o.make_runner = [&made](RunnerOptions r) {
    r.adb_path = "/nonexistent/adb";
    return made = Runner::create(std::move(r));
  };
  Api api(o);
  ASSERT_EQ(api.connect("qoxn_abc")["ok"], true);
  ASSERT_TRUE(cloud_.wait_for("heartbeat", 1, 30));
  // Replaces the Runner's device list with this one phone, keyboard present and enabled or
  // neither.
  const auto listing = [&](bool has_ime) {
    qox::testing::sync_devices(*made, Json::array({Json{{"serial", SERIAL},
                                                        {"connection_status", "online"},
                                                        {"is_emulator", false},
                                                        {"has_ime", has_ime},
                                                        {"ime_enabled", has_ime}}}));
  };
  listing(false);
  fs::create_directories(dir_.path() / "Downloads");
  // An APK is a ZIP archive, so the file starts with that signature; the rest is filler.
  support::write_file(dir_.path() / "Downloads" / "ADBKeyboard.apk",
                      std::string("PK\x03\x04", 4) + "archive");
  ASSERT_EQ(api.install_ime(SERIAL, "")["ok"], true);
  EXPECT_EQ(api.get_state()["installs"][SERIAL]["ok"], true) << "shown while the listing is the old one";
  listing(true);  // the next listing: installed and on
  EXPECT_EQ(api.get_state()["installs"], Json::object());
  // The phone again looks as it did when the install succeeded. Comparing with the listing of that
  // time alone would bring the old outcome back, so it has to be dropped for good at the first
  // change.
  listing(false);  // later ADBKeyBoard is gone again: the old green words do not come back
  EXPECT_EQ(api.get_state()["installs"], Json::object());

  // A failure stays beside the phone while it is as it was.
  fs::remove(dir_.path() / "Downloads" / "ADBKeyboard.apk");
  ASSERT_EQ(api.install_ime(SERIAL, "")["ok"], false);
  const std::string error = api.get_state()["installs"][SERIAL]["error"];
  EXPECT_NE(error.find("先点「下载 ADBKeyboard」"), std::string::npos) << error;
  EXPECT_EQ(error.find("上面"), std::string::npos) << "the steps are named, not placed";
  EXPECT_EQ(api.get_state()["installs"][SERIAL]["ok"], false);
  // With the phone gone from the list its failure goes too, or it would greet the next phone
  // plugged in under that serial.
  qox::testing::sync_devices(*made, Json::array());  // unplugged
  EXPECT_EQ(api.get_state()["installs"], Json::object());
  api.shutdown();
}

// Both ways in are covered: the APK found in the download folder, and file contents sent as
// base64. The failures come first, on the same Api, so the last install also shows that they do
// not stand in its way.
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
  // A failed install must end its progress entry, or the page would show it as still going on.
  EXPECT_EQ(api.get_state()["installs"][SERIAL]["running"], false);

  // A picked file that is not an APK: the message names the user's file, not our copy.
  result =
      api.call("install_ime_file", Json::array({SERIAL, "我的下载.apk", support::base64_encode("<html>")}));
  EXPECT_EQ(result["ok"], false);
  EXPECT_NE(result["error"].get<std::string>().find("我的下载.apk"), std::string::npos) << result.dump();
  // The contents are first written to a file under the data folder, and that path would mean
  // nothing to the person who picked the file.
  EXPECT_EQ(result["error"].get<std::string>().find(data().string()), std::string::npos) << result.dump();
  // is_empty throws on a missing folder, so this also requires that the tmp folder itself stays.
  EXPECT_TRUE(fs::is_empty(data() / "tmp")) << "the copy is removed";
  // These characters are not base64, so the call must fail on decoding, before there is a file to
  // install.
  EXPECT_EQ(api.install_ime_file(SERIAL, "x.apk", "!!!")["ok"], false);

  fs::create_directories(downloads);
  support::write_file(downloads / "ADBKeyboard.apk", std::string("PK\x03\x04", 4) + "archive");
  // The second argument may be left out through call(); the direct calls pass it as an empty
  // string.
  result = api.call("install_ime", Json::array({SERIAL}));
  EXPECT_EQ(result, Json({{"ok", true}, {"error", ""}}));
  const Json progress = api.get_state()["installs"][SERIAL];
  EXPECT_EQ(progress["ok"], true);
  EXPECT_EQ(progress["step"], 4);
  EXPECT_EQ(progress["steps"], 4);
  // An installed package is not yet in use, so the last thing looked for is the command that makes
  // it the phone's input method.
  const std::vector<std::string> lines = bare.shell_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("ime set ") + DEFAULT_IME), lines.end());
}

TEST_F(ApiTest, ClosingAsksOnceWhileAPhoneCollects) {
  ApiOptions o = options();
  std::shared_ptr<Runner> made;
  // Keeps a handle on the Runner that the Api creates, so the test can put a task in its hands
  // without a real collection.
  o.make_runner = [&made](RunnerOptions r) { return made = Runner::create(std::move(r)); };
  Api api(o);
  int quits = 0;
  api.set_quit([&quits] { ++quits; });
  EXPECT_EQ(api.request_close(), CloseAnswer::close) << "nothing runs";
  ASSERT_EQ(api.connect("qoxn_abc")["ok"], true);
  ASSERT_TRUE(wait_until([&] { return api.get_state()["connection"] == "online"; }, 30));
  EXPECT_EQ(api.request_close(), CloseAnswer::close) << "running, but no task in hand";

  // Lists the phone as busy with a named product, which is what makes the next close a question.
  qox::testing::sync_devices(
      *made, Json::array({Json{{"serial", SERIAL}, {"connection_status", "online"}, {"is_emulator", false}}}),
      std::string(SERIAL), "迪奥真我香水");
  EXPECT_EQ(api.request_close(), CloseAnswer::stay);
  EXPECT_EQ(api.get_state()["close_pending"], true);
  EXPECT_EQ(api.get_state()["close_kind"], "collecting");
  EXPECT_EQ(api.call("cancel_close", Json::array()), Json({{"ok", true}}));
  EXPECT_EQ(api.get_state()["close_pending"], false);
  // Cancelling clears the question, so the next close asks afresh. The close after that, made
  // while the question is open, counts as a yes and clears it too, which is why the third one asks
  // again.
  EXPECT_EQ(api.request_close(), CloseAnswer::stay) << "asked again after a cancel";
  EXPECT_EQ(api.request_close(), CloseAnswer::close) << "a second close while asking closes";
  EXPECT_EQ(api.request_close(), CloseAnswer::stay);
  EXPECT_EQ(api.call("close_window", Json::array()), Json({{"ok", true}}));
  // One quit after all these closes: request_close just answers and leaves closing to the window,
  // while close_window calls the quit callback itself.
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(api.get_state()["close_pending"], false);
  api.shutdown();
}

TEST_F(ApiTest, WithTheStatusIconAClosedWindowKeepsCollectingAndStaffAreToldOnce) {
  ApiOptions o = options();
  std::shared_ptr<Runner> made;
  o.make_runner = [&made](RunnerOptions r) { return made = Runner::create(std::move(r)); };
  Api api(o);
  int quits = 0, hides = 0;
  api.set_quit([&quits] { ++quits; });
  // Hiding is counted apart from quitting, because close_window does one or the other depending on
  // whether the status icon is there.
  api.set_hide([&hides] { ++hides; });
  ASSERT_EQ(api.connect("qoxn_abc")["ok"], true);
  ASSERT_TRUE(wait_until([&] { return api.get_state()["connection"] == "online"; }, 30));
  qox::testing::sync_devices(
      *made, Json::array({Json{{"serial", SERIAL}, {"connection_status", "online"}, {"is_emulator", false}}}),
      std::string(SERIAL), "迪奥真我香水");

  api.set_background(true);
  EXPECT_EQ(api.get_state()["background"], true);
  // The first close: the page says that collecting goes on, even mid-task; nothing is interrupted.
  EXPECT_EQ(api.request_close(), CloseAnswer::stay);
  EXPECT_EQ(api.get_state()["close_kind"], "background");
  EXPECT_EQ(api.call("close_window", Json::array()), Json({{"ok", true}}));
  EXPECT_EQ(hides, 1);
  EXPECT_EQ(quits, 0);
  EXPECT_TRUE(api.is_running());
  EXPECT_TRUE(fs::exists(data() / BACKGROUND_NOTICE_FILE)) << "remembered in the data folder";
  // The notice has been acknowledged, so from now on the window hides at once and no question is
  // left pending.
  EXPECT_EQ(api.request_close(), CloseAnswer::hide) << "said once";
  EXPECT_EQ(api.get_state()["close_pending"], false);

  {
    Api restarted(options());  // a new start remembers it was said
    restarted.set_background(true);
    EXPECT_EQ(restarted.request_close(), CloseAnswer::hide);
  }
  // Without the file a new client knows of no earlier notice, even though the first Api is still
  // alive and remembers it.
  fs::remove(data() / BACKGROUND_NOTICE_FILE);
  {
    Api fresh(options());
    fresh.set_background(true);
    EXPECT_EQ(fresh.request_close(), CloseAnswer::stay);
    EXPECT_EQ(fresh.request_close(), CloseAnswer::hide) << "a second close while told is an OK";
    // Closing again while the notice is open is taken as having read it, so it is written down as
    // close_window does.
    EXPECT_TRUE(fs::exists(data() / BACKGROUND_NOTICE_FILE));
  }

  // Without the icon (the status area went away) closing ends the client again, asking first
  // while a phone collects.
  api.set_background(false);
  // The task set above is still in hand, so without the icon the close puts the same question as
  // in a client that never had one.
  EXPECT_EQ(api.request_close(), CloseAnswer::stay);
  EXPECT_EQ(api.get_state()["close_kind"], "collecting");
  EXPECT_EQ(api.call("cancel_close", Json::array()), Json({{"ok", true}}));

  // Quitting from the page stops collecting and closes the window.
  EXPECT_EQ(api.call("quit", Json::array()), Json({{"ok", true}}));
  EXPECT_EQ(quits, 1);
  EXPECT_FALSE(api.is_running());
}

TEST_F(ApiTest, AutostartSwitchWritesAndRemovesTheEntry) {
  Api api(options());
  // The entry lands below the folder that the fixture's environment lookup gives for
  // XDG_CONFIG_HOME.
  const fs::path entry = dir_.path() / "config" / "autostart" / "quillmere-orvex-agent.desktop";
  EXPECT_EQ(api.get_state()["autostart"], Json({{"supported", true}, {"enabled", false}}));
  EXPECT_EQ(api.call("set_autostart", Json::array({true})), Json({{"ok", true}, {"error", ""}}));
  EXPECT_EQ(api.get_state()["autostart"]["enabled"], true);
  const std::string text = support::read_file(entry);
  EXPECT_NE(text.find("\nExec=/opt/qox/bin/qox-desktop\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=quillmere-orvex-agent\n"), std::string::npos) << text;
  EXPECT_EQ(api.set_autostart(false), Json({{"ok", true}, {"error", ""}}));
  EXPECT_FALSE(fs::exists(entry));
  // A string is refused instead of being read as true.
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
  // Two layers of escaping meet here: the quoted argument needs a backslash before each inner
  // quote, and the entry's string value doubles that backslash, so the file holds two backslashes
  // and a quote. A lone percent sign would start a field code, hence %%.
  EXPECT_NE(text.find("\nExec=\"/home/店 员/My \\\\\"Apps\\\\\"/100%%/qox-desktop\"\n"), std::string::npos)
      << text;
  EXPECT_TRUE(odd->enabled());
  // An entry the desktop's own settings switched off reads as off.
  support::write_file(odd->where(), text + "Hidden=true\n");
  EXPECT_FALSE(odd->enabled());
  // Read on every state poll: a FIFO, a device or a gigabyte in its place is no entry, read at once.
  fs::remove(odd->where());
  ASSERT_EQ(::mkfifo(odd->where().c_str(), 0600), 0);
  // The time limit turns a read that blocks into a failure instead of a test run that hangs.
  testing::ends_within(10, "a FIFO as the autostart entry", [&] { EXPECT_FALSE(odd->enabled()); });
  fs::remove(odd->where());
  // A link to a device that never ends: reading until the end of the file would not finish.
  fs::create_symlink("/dev/zero", odd->where());
  testing::ends_within(10, "/dev/zero as the autostart entry", [&] { EXPECT_FALSE(odd->enabled()); });
  fs::remove(odd->where());
  support::write_file(odd->where(), text);
  // The file still begins with the valid entry and is stretched to 1 GiB, so it must be turned
  // down for its size and not for its text.
  fs::resize_file(odd->where(), 1ull << 30);
  EXPECT_FALSE(odd->enabled());
}

// Pins how pasted text is split and read. The last --token wins over earlier ones and over a bare
// qoxn_ word, while among bare words the first wins. A flag takes the next word whatever it is, so
// "--server --token qoxn_x" gives --token as server and finds the token as a bare word. An empty
// quoted word still counts as a word. With an unclosed quote the text is split at blanks and the
// quote stays in the word.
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
  // Parsing needs neither adb, a Runner nor the data folder, so the other options stay at their
  // defaults and the config points at a folder that does not exist.
  ApiOptions options;
  options.config = std::make_shared<ClientConfig>("/nonexistent", std::make_shared<testing::StandInStore>());
  Api api(options);
  for (const auto& c : cases)
    EXPECT_EQ(api.parse_command(c.text), Json({{"server", c.server}, {"token", c.token}})) << c.text;
}

}  // namespace
}  // namespace qox::gui

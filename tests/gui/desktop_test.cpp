// The desktop entry end to end without a display: a stand-in window whose event loop blocks
// until it is destroyed, the real keyring session, the stand-in cloud, the simulated phone, and
// the real qox-desktop program as the second copy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/constants.hpp"
#include "agent/fake_cloud.hpp"
#include "agent/gui/app.hpp"
#include "agent/gui/single_instance.hpp"
#include "agent/platform_support.hpp"
#include "agent/support/files.hpp"
#include "e2e/e2e_support.hpp"
#include "gui/gui_support.hpp"
#include "sim_phone.hpp"
#include "test_support.hpp"

namespace qox::gui {
namespace {

namespace fs = std::filesystem;
using testing::wait_until;

// What the entry did with its window.
struct WindowProbe {
  std::mutex mutex;
  std::condition_variable cv;
  bool created = false, destroyed = false;
  int shows = 0, trays = 0;
  WindowSpec spec;
  ScriptHandler handler;

  // Calls done with the mutex held, so done must not lock it again. Returns done's final value,
  // which is false if the time runs out first.
  template <class F>
  bool wait(F done, double seconds = 30) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done(); });
  }
  // destroyed is never reset, so a run that starts after close returns at once instead of missing
  // the notification.
  void close() {
    std::lock_guard lock(mutex);
    destroyed = true;
    cv.notify_all();
  }
};

class StandInWindow final : public WebWindow {
 public:
  // Shares ownership of the probe, so the test can still use it after desktop_main has destroyed
  // the window.
  explicit StandInWindow(std::shared_ptr<WindowProbe> probe) : probe_(std::move(probe)) {}
  void show() override {
    std::lock_guard lock(probe_->mutex);
    ++probe_->shows;
    probe_->cv.notify_all();
  }
  void destroy() override { probe_->close(); }
  void on_shown(std::function<void()>) override {}
  // Stands in for the event loop by blocking until close. The limit of 1e6 seconds is more than
  // eleven days, so in practice only close ends it.
  void run() override {
    probe_->wait([this] { return probe_->destroyed; }, 1e6);
  }

 private:
  std::shared_ptr<WindowProbe> probe_;
};

// Options for a desktop_main whose window and tray only record into the probe. The lambdas hold
// the shared pointer by value and so keep the probe alive as long as the options.
DesktopOptions stand_in_options(const std::shared_ptr<WindowProbe>& probe, const fs::path& web_dir) {
  DesktopOptions options;
  options.create_window = [probe](const WindowSpec& spec, ScriptHandler handler) {
    // The lock covers all the assignments, so a test woken by created also sees the spec and can
    // call the handler straight away.
    std::lock_guard lock(probe->mutex);
    probe->created = true;
    probe->spec = spec;
    probe->handler = std::move(handler);
    probe->cv.notify_all();
    return std::make_unique<StandInWindow>(probe);
  };
  options.install_tray = [probe](WebWindow&, Api&) {
    std::lock_guard lock(probe->mutex);
    ++probe->trays;
  };
  options.web_dir = web_dir;
  options.watch_interval_seconds = 0.02;
  return options;
}

class DesktopTest : public testing::KeyringTest {
 protected:
  // Member order matters here: each ScopedEnv takes its value from a member declared before it, so
  // dir_, cloud_ and phone_ must come before the variables that point at them.
  testing::TempDir dir_;
  testing::ScopedEnv xdg_{"XDG_DATA_HOME", (dir_.path() / "xdg").c_str()};
  testing::FakeCloud cloud_;
  testing::ScopedEnv default_server_{"QOX_DEFAULT_SERVER", cloud_.url().c_str()};
  // The phone starts with an empty device list; these tests need only the connection, not a
  // device.
  testing::SimulatedPhone phone_{Json{{"devices", Json::array()}}};
  testing::ScopedEnv adb_{"ADB_PATH", phone_.adb().c_str()};
};

TEST_F(DesktopTest, ConnectsWithTheSavedTokenHandsOverToASecondCopyAndEndsCleanly) {
  // Saved through a separate ClientConfig before the entry starts, so desktop_main has to find the
  // token in the keyring by itself.
  ClientConfig(data_dir(), system_credential_store()).save("qoxn_saved");
  auto probe = std::make_shared<WindowProbe>();
  int status = -1;
  // desktop_main blocks in the window's run, so it gets its own thread. status is written there
  // and read only after join.
  std::thread entry([&] { status = desktop_main({}, stand_in_options(probe, dir_.path() / "web")); });

  ASSERT_TRUE(probe->wait([&] { return probe->created; }));
  EXPECT_EQ(probe->spec.title, "Quillmere Orvex 采集节点");
  EXPECT_EQ(probe->spec.page, dir_.path() / "web" / "index.html");
  EXPECT_EQ(probe->spec.width, 420);
  EXPECT_EQ(probe->spec.min_height, 520);
  EXPECT_TRUE(probe->wait([&] { return probe->trays == 1; })) << "the tray was not installed once";
  // No call has been made through the handler yet, so this heartbeat shows that the entry connects
  // by itself with the saved token.
  ASSERT_TRUE(cloud_.wait_for("heartbeat", 1, 30));
  EXPECT_EQ(cloud_.requests("heartbeat")[0].token, "qoxn_saved");
  EXPECT_EQ(probe->handler("get_state", Json::array())["configured"], true);
  EXPECT_EQ(probe->handler("is_running", Json::array()), true);
  // The lock file holds the owner's process id as decimal text. desktop_main runs on a thread of
  // this process, so the id is the test's own.
  EXPECT_EQ(support::read_file(data_dir() / LOCK_NAME), std::to_string(::getpid()));

  // A real second process is needed here to meet the lock held by this one. It is expected to ask
  // the first copy to show its window, then exit with 0.
  testing::Child second({testing::bin("qox-desktop").string()}, {}, dir_.path() / "second.out",
                        dir_.path() / "second.err");
  EXPECT_EQ(second.wait(60), 0) << second.err();
  EXPECT_NE(second.err().find("INFO  [qox.gui] 已经有一个客户端在运行，把它带到前面来"), std::string::npos)
      << second.err();
  EXPECT_TRUE(probe->wait([&] { return probe->shows == 1; })) << "the first window was not shown";
  // The flag file is the second copy's request to be shown. It must disappear once handled, and it
  // is polled because that happens on another thread.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(data_dir() / SHOW_FLAG_NAME); }, 10));
  EXPECT_EQ(support::read_file(data_dir() / LOCK_NAME), std::to_string(::getpid()))
      << "second copy touched it";

  // Closing ends run and lets desktop_main return. Only after join is it fair to expect the lock
  // to be free for acquire.
  probe->close();
  entry.join();
  EXPECT_EQ(status, 0);
  auto again = acquire(data_dir());
  ASSERT_TRUE(again) << "the lock was not released";
  EXPECT_TRUE(again->holds_lock());
}

// A keyring that answers only when the test lets it, like one that is slow to wake up.
class HeldStore final : public CredentialStore {
 public:
  explicit HeldStore(std::string secret) : secret_(std::move(secret)) {}
  // Blocks without a time limit until release is called; from then on released_ stays true and
  // later calls return at once.
  std::optional<std::string> get() override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return released_; });
    return secret_;
  }
  // Does not hang while get is waiting, because the condition variable gives up the mutex during
  // the wait.
  void set(const std::string& secret) override {
    std::lock_guard lock(mutex_);
    secret_ = secret;
  }
  void remove() override {}
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::string secret_;
};

TEST_F(DesktopTest, TheWindowStartsWhileTheKeyringIsReadAndItsCallsWaitForTheSavedSetup) {
  auto store = std::make_shared<HeldStore>("qoxn_saved");
  auto probe = std::make_shared<WindowProbe>();
  DesktopOptions options = stand_in_options(probe, dir_.path() / "web");
  // Hands desktop_main a configuration backed by the held store, so the test decides when reading
  // the token can finish.
  options.api.config = std::make_shared<ClientConfig>(dir_.path() / "data", store);
  int status = -1;
  std::thread entry([&] { status = desktop_main({}, std::move(options)); });

  // The result is kept and asserted only after release, because until then the entry may be
  // blocked in the store. A window that appears here did so while get could not yet answer.
  const bool created = probe->wait([&] { return probe->created; });
  Json running;
  std::thread first_call;
  // The call runs on its own thread because it is expected to block until the saved setup is
  // known; made here directly, it would keep the test from reaching release.
  if (created) first_call = std::thread([&] { running = probe->handler("is_running", Json::array()); });
  store->release();
  ASSERT_TRUE(created) << "the window waited for the keyring";
  first_call.join();
  // An answer given too early would be false, as nothing runs before the token is used. The check
  // holds whether the call reached the handler before or after release.
  EXPECT_EQ(running, true) << "the page's first call was answered before the saved token was used";

  probe->close();
  entry.join();
  EXPECT_EQ(status, 0);
}

TEST_F(DesktopTest, WithoutASavedTokenNothingConnects) {
  auto probe = std::make_shared<WindowProbe>();
  int status = -1;
  std::thread entry([&] { status = desktop_main({}, stand_in_options(probe, dir_.path() / "web")); });
  ASSERT_TRUE(probe->wait([&] { return probe->created; }));
  const Json state = probe->handler("get_state", Json::array());
  EXPECT_EQ(state["configured"], false);
  EXPECT_EQ(state["connection"], "idle");
  probe->close();
  entry.join();
  EXPECT_EQ(status, 0);
  // Counted after desktop_main has returned, so a heartbeat sent at any point of its run would be
  // included.
  EXPECT_EQ(cloud_.count("heartbeat"), 0u);
}

TEST_F(DesktopTest, WindowThatCannotBeCreatedEndsWithStatusOneAndNoLock) {
  DesktopOptions options;
  // Fails in the way a machine without a display might. desktop_main must turn the exception into
  // status 1 rather than let it escape.
  options.create_window = [](const WindowSpec&, ScriptHandler) -> std::unique_ptr<WebWindow> {
    throw std::runtime_error("no display");
  };
  options.web_dir = dir_.path() / "web";
  // Needs no thread, since without a window there is no event loop to block in.
  EXPECT_EQ(desktop_main({}, options), 1);
  // Taking the lock afresh shows that the failed start did not leave it held.
  auto again = acquire(data_dir());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->holds_lock());
}

// Standard output and error of one self-test run.
struct SelftestRun {
  int status;
  std::string out, err;
};

SelftestRun run_selftest(const DesktopOptions& options, std::vector<std::string> args = {"--selftest"}) {
  std::ostringstream out, err;
  // desktop_main writes to the process-wide streams, so their buffers are swapped for the run.
  // They must be put back before the local string streams are destroyed.
  auto* old_out = std::cout.rdbuf(out.rdbuf());
  auto* old_err = std::cerr.rdbuf(err.rdbuf());
  const int status = desktop_main(args, options);
  std::cout.rdbuf(old_out);
  std::cerr.rdbuf(old_err);
  return {status, out.str(), err.str()};
}

// Gives every listed asset one byte of content, because the self-test reports an empty file as a
// problem just as it does a missing one.
void write_assets(const fs::path& web) {
  for (const char* asset : WEB_ASSETS) {
    fs::create_directories((web / asset).parent_path());
    support::write_file(web / asset, "x");
  }
}

TEST(Selftest, ReportsEachProblemOrOneSuccessLine) {
  testing::TempDir dir;
  const fs::path web = dir.path() / "web";
  write_assets(web);
  DesktopOptions options;
  options.web_dir = web;
  // Does nothing, so the successful run does not depend on a web view being installed on the
  // machine.
  options.load_web_view = [] {};

  SelftestRun run = run_selftest(options, {"--version", "--selftest"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "自检通过 | 界面资源 " + web.string() + " | 默认服务器 " + default_server() + "\n");
  EXPECT_EQ(run.err, "");

  // Sets up four problems at once: an empty asset, a missing one and two loaders that throw. The
  // self-test must carry on past each and report all four on standard error in this order, with
  // nothing on standard output.
  support::write_file(web / "main.js", "");
  fs::remove(web / "app-icons" / "adbkeyboard-64.png");
  options.load_web_view = [] { throw std::runtime_error("libwebkit missing"); };
  options.load_collection_loop = [] { throw std::runtime_error("broken"); };
  run = run_selftest(options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "自检失败：界面资源是空的：" + (web / "main.js").string() + "\n" +
                         "自检失败：缺少界面资源：" + (web / "app-icons" / "adbkeyboard-64.png").string() +
                         "\n" + "自检失败：webview 导入失败：libwebkit missing\n" +
                         "自检失败：采集循环导入失败：broken\n");
}

TEST(DesktopProgram, VersionAndSelftestSwitches) {
  testing::TempDir dir;
  testing::Child version({testing::bin("qox-desktop").string(), "--version"}, {}, dir.path() / "v.out",
                         dir.path() / "v.err");
  EXPECT_EQ(version.wait(60), 0);
  EXPECT_EQ(version.out(), std::string(AGENT_VERSION) + "\n");

  // --selftest wins over --version wherever it stands. What it finds depends on the build (the
  // window and the page's assets), so only its form is checked.
  testing::Child selftest({testing::bin("qox-desktop").string(), "--version", "--selftest"}, {},
                          dir.path() / "s.out", dir.path() / "s.err");
  const auto status = selftest.wait(60);
  ASSERT_TRUE(status);
  if (*status == 0)
    EXPECT_EQ(selftest.out().rfind("自检通过 | 界面资源 ", 0), 0u) << selftest.out();
  else
    EXPECT_EQ(selftest.err().rfind("自检失败：", 0), 0u) << selftest.err();
  // The version line must be absent, which shows that --version had no effect even though it came
  // first.
  EXPECT_EQ(selftest.out().find(AGENT_VERSION + std::string("\n")), std::string::npos);
}

TEST(WebDir, BesideTheProgramOrInTheInstalledShareFolder) {
  testing::TempDir dir;
  const fs::path build_bin = dir.path() / "build" / "bin";
  fs::create_directories(build_bin / "web");
  EXPECT_EQ(find_web_dir(build_bin / "qox-desktop"), build_bin / "web");

  const fs::path prefix = dir.path() / "usr";
  fs::create_directories(prefix / "bin");
  // With neither folder present, the result is still the path beside the program, so the caller
  // gets a path that does not exist rather than an empty one.
  EXPECT_EQ(find_web_dir(prefix / "bin" / "qox-desktop"), prefix / "bin" / "web") << "nothing installed yet";
  fs::create_directories(prefix / "share" / "quillmere-orvex-agent" / "web");
  // Once the share folder exists and bin has no web folder, the lookup goes from bin up to the
  // prefix and down into share.
  EXPECT_EQ(find_web_dir(prefix / "bin" / "qox-desktop"), prefix / "share" / "quillmere-orvex-agent" / "web");
}

}  // namespace
}  // namespace qox::gui

// The tray's platform-neutral part against stand-ins for the window, the client and the platform:
// the menu, its actions, the install rules and log lines, the icon file and the placeholder.
#include "agent/gui/tray.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/support/log.hpp"
#include "test_support.hpp"

namespace qox::gui {
namespace {

// Everything the tray did, in order, to the window and the client.
struct Journal {
  // The window and the client write to this one list, so a test can compare the order of calls
  // across both. No lock guards it: calls have to arrive on the test's own thread.
  std::vector<std::string> calls;
};

class FakeWindow : public WebWindow {
 public:
  explicit FakeWindow(Journal& j) : j_(j) {}
  void show() override { j_.calls.push_back("window.show"); }
  void destroy() override { j_.calls.push_back("window.destroy"); }
  // Keeps the callback without running it, so a test can tell whether anything asked to hear of
  // the window's first showing.
  void on_shown(std::function<void()> callback) override { shown.push_back(std::move(callback)); }
  void run() override {}
  std::vector<std::function<void()>> shown;

 private:
  Journal& j_;
};

// A client whose state follows its calls: disconnect and shutdown clear `running_`, resume sets
// it, so a second toggle meets the state the first one left.
class FakeActions : public TrayActions {
 public:
  FakeActions(Journal& j, bool running) : j_(j), running_(running) {}
  // The question is recorded too, which is why the expected lists hold "api.is_running" before
  // each pause or resume.
  bool is_running() override {
    j_.calls.push_back("api.is_running");
    return running_;
  }
  void disconnect() override {
    j_.calls.push_back("api.disconnect");
    running_ = false;
  }
  void resume() override {
    j_.calls.push_back("api.resume");
    running_ = true;
  }
  void shutdown() override {
    j_.calls.push_back("api.shutdown");
    running_ = false;
  }

 private:
  Journal& j_;
  bool running_;
};

// A platform that keeps the menu it was given, so a test can click its entries.
class FakeBackend : public TrayBackend {
 public:
  explicit FakeBackend(bool fail = false) : fail_(fail) {}
  // The failure comes before the menu is stored, so after a throw `menu` is still null. Otherwise
  // the backend shares ownership of the menu, which works on the caller's window: the window has
  // to outlive any click.
  void install(WebWindow&, std::shared_ptr<TrayMenu> m) override {
    if (fail_) throw std::runtime_error("Shell_NotifyIcon failed");
    menu = std::move(m);
  }
  std::shared_ptr<TrayMenu> menu;

 private:
  bool fail_;
};

TEST(TrayMenu, EntriesTextsAndOrderAreTheSameOnEveryPlatform) {
  const auto& menu = tray_menu();
  // Fatal on purpose: the lines below index up to 3.
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_EQ(menu[0].command, TrayCommand::show_window);
  EXPECT_EQ(menu[0].title, "显示窗口");
  EXPECT_TRUE(menu[0].is_default) << "a click on the Windows icon shows the window";
  EXPECT_EQ(menu[1].command, TrayCommand::toggle_run);
  EXPECT_EQ(menu[1].title, "暂停 / 继续采集");
  EXPECT_EQ(menu[2].command, TrayCommand::separator);
  EXPECT_EQ(menu[3].command, TrayCommand::quit);
  EXPECT_EQ(menu[3].title, "退出");
  EXPECT_EQ(menu[3].key, "q");
  // Starts at 1 because entry 0 is the default one, checked above; no second entry may claim the
  // click on the icon.
  for (std::size_t i = 1; i < menu.size(); ++i) EXPECT_FALSE(menu[i].is_default) << i;
}

TEST(StatusMenu, ShowsTheStateAndNamesWhatTheToggleDoes) {
  // Flattens an item to one string: its id, its label or "-" when that is empty, and "(off)" when
  // disabled. Item 4 with the label 继续采集 and enabled false becomes "4 继续采集 (off)".
  const auto labels = [](const TrayStatus& status) {
    std::vector<std::string> out;
    for (const auto& item : status_menu(status))
      out.push_back(std::to_string(item.id) + " " + (item.label.empty() ? "-" : item.label) +
                    (item.enabled ? "" : " (off)"));
    return out;
  };
  EXPECT_EQ(labels({"在线 · 正在采集", true, true}),
            (std::vector<std::string>{"1 在线 · 正在采集 (off)", "2 -", "3 打开窗口", "4 暂停采集", "5 -",
                                      "6 退出"}));
  EXPECT_EQ(labels({"已暂停", false, true}),
            (std::vector<std::string>{"1 已暂停 (off)", "2 -", "3 打开窗口", "4 继续采集", "5 -", "6 退出"}));
  // Ids start at 1 and positions at 0, so [3] is the item with id 4. The last false is what turns
  // it off: the paused case above differs in that flag and keeps the item enabled.
  EXPECT_EQ(labels({"还没接入采集服务，请在窗口里填写", false, false})[3], "4 继续采集 (off)")
      << "nothing to continue without a token";
  const auto items = status_menu({"x", true, true});
  EXPECT_TRUE(items[0].is_state);
  EXPECT_EQ(items[2].command, TrayCommand::show_window);
  EXPECT_EQ(items[3].command, TrayCommand::toggle_run);
  EXPECT_EQ(items[5].command, TrayCommand::quit);
}

TEST(StatusMenu, TheStateLineSaysWhatTheWindowSays) {
  // Begins with a configured, idle client and overwrites just the keys given, so each case below
  // names only what differs from that.
  const auto state = [](Json extra) {
    Json s = {{"configured", true}, {"blocked", false},     {"paused", false},
              {"finishing", false}, {"connection", "idle"}, {"headline", "未连接"}};
    s.update(extra);
    return s;
  };
  // The paused cases keep the headline 未连接 yet expect 已暂停, so a pause goes before the connection's
  // text. Online and error put a word before the headline ("在线 · " with 正在采集), while connecting
  // and idle show the headline alone. A state that is no object gives an empty text.
  const struct {
    Json state;
    const char* text;
  } cases[] = {
      {state({{"configured", false}}), "还没接入采集服务，请在窗口里填写"},
      {state({{"blocked", true}}), "还不能采集，请打开窗口看说明"},
      {state({{"paused", true}}), "已暂停"},
      {state({{"paused", true}, {"finishing", true}}), "已暂停 · 手上的任务做完就停"},
      {state({{"connection", "online"}, {"headline", "正在采集"}}), "在线 · 正在采集"},
      {state({{"connection", "connecting"}, {"headline", "正在连接…"}}), "正在连接…"},
      {state({{"connection", "error"}, {"headline", "连不上服务器"}}), "出错 · 连不上服务器"},
      {state({{"connection", "idle"}, {"headline", "已停止"}}), "已停止"},
      {Json::array(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_status_text(c.state), c.text) << c.state.dump();
}

struct ActionCase {
  // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  TrayCommand command;
  bool running;
  // The complete list, compared for equality: an extra call fails the case as much as a lacking
  // one, and the separator's empty list means that nothing may happen.
  std::vector<std::string> calls;
};

class TrayAction : public ::testing::TestWithParam<ActionCase> {};

TEST_P(TrayAction, CallsTheClientAndTheWindowInOrder) {
  Journal j;
  FakeWindow window(j);
  TrayMenu menu(window, std::make_shared<FakeActions>(j, GetParam().running));
  menu.perform(GetParam().command);
  EXPECT_EQ(j.calls, GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, TrayAction,
    ::testing::Values(
        ActionCase{"show", TrayCommand::show_window, true, {"window.show"}},
        ActionCase{
            "pause_while_collecting", TrayCommand::toggle_run, true, {"api.is_running", "api.disconnect"}},
        // Also after the cloud rejected the token: the Runner ended by itself, so it resumes.
        ActionCase{"continue_when_stopped", TrayCommand::toggle_run, false, {"api.is_running", "api.resume"}},
        ActionCase{"quit", TrayCommand::quit, true, {"api.shutdown", "window.destroy"}},
        ActionCase{"separator", TrayCommand::separator, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The first toggle finds the client running and disconnects it, the second finds it stopped and
// resumes it. The two "api.is_running" entries show that the menu asks anew each time.
TEST(TrayMenu, PauseThenContinueStartsAgain) {
  Journal j;
  FakeWindow window(j);
  TrayMenu menu(window, std::make_shared<FakeActions>(j, true));
  menu.toggle_run();
  menu.toggle_run();
  EXPECT_EQ(j.calls,
            (std::vector<std::string>{"api.is_running", "api.disconnect", "api.is_running", "api.resume"}));
}

TEST(TrayMenu, WindowsQuitTakesTheIconAwayBeforeStopping) {
  Journal j;
  FakeWindow window(j);
  TrayMenu menu(window, std::make_shared<FakeActions>(j, true));
  // The callback stands in for removing the platform's icon. It writes to the same journal, so its
  // place before "api.shutdown" can be checked.
  menu.quit([&] { j.calls.push_back("icon.stop"); });
  EXPECT_EQ(j.calls, (std::vector<std::string>{"icon.stop", "api.shutdown", "window.destroy"}));
}

TEST(InstallTray, WithoutATrayOnThePlatformOnlySaysSo) {
  Journal j;
  FakeWindow window(j);
  support::LogCapture log;
  install_tray_with(window, std::make_shared<FakeActions>(j, true), nullptr, "linux");
  EXPECT_NE(log.text().find("INFO  [qox.gui.tray] 当前平台不装托盘图标：linux\n"), std::string::npos)
      << log.text();
  EXPECT_TRUE(j.calls.empty());
  EXPECT_TRUE(window.shown.empty());
}

TEST(InstallTray, ThePlatformGetsAMenuThatDrivesTheClient) {
  Journal j;
  FakeWindow window(j);
  FakeBackend backend;
  install_tray_with(window, std::make_shared<FakeActions>(j, true), &backend, "win32");
  ASSERT_NE(backend.menu, nullptr);
  // Four entries give five calls: the toggle makes two (the question and the disconnect), the
  // separator none, show one and quit two.
  for (const auto& entry : tray_menu()) backend.menu->perform(entry.command);
  EXPECT_EQ(j.calls, (std::vector<std::string>{"window.show", "api.is_running", "api.disconnect",
                                               "api.shutdown", "window.destroy"}));
}

TEST(InstallTray, AFailingPlatformIsLoggedAndTheClientGoesOn) {
  Journal j;
  FakeWindow window(j);
  FakeBackend backend(/*fail=*/true);
  support::LogCapture log;
  EXPECT_NO_THROW(install_tray_with(window, std::make_shared<FakeActions>(j, true), &backend, "win32"));
  // One log line, the cause after the sentence.
  const std::string text = log.text();
  // The three positions must rise: sentence, cause, then the first line break after the sentence,
  // which puts the cause on the same line. If the cause were absent, its find would return npos,
  // and no line break can be greater than that, so the last check would fail.
  const auto at = text.find("ERROR [qox.gui.tray] 托盘图标装载失败，客户端继续运行 | ");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_LT(at, text.find("Shell_NotifyIcon failed")) << text;
  EXPECT_GT(text.find('\n', at), text.find("Shell_NotifyIcon failed")) << text;
  EXPECT_TRUE(j.calls.empty());
}

TEST(TrayKeepAlive, HoldsEveryObjectForTheRestOfTheProcess) {
  // Counted as a difference, because objects kept by earlier tests in the same process stay in the
  // count.
  const auto before = qox::testing::keep_alive_count();
  auto object = std::make_shared<int>(7);
  std::weak_ptr<int> watch = object;
  keep_alive(object);
  keep_alive(std::make_shared<std::string>("status item"));
  // Drops the test's own reference; from here the weak pointer stays valid only if keep_alive
  // still holds the object.
  object.reset();
  EXPECT_EQ(qox::testing::keep_alive_count(), before + 2);
  EXPECT_FALSE(watch.expired()) << "released while still shown";
}

class TrayIconPath : public ::testing::Test {
 protected:
  // The test's name keeps the folders of the two tests apart, and the removal clears what a run
  // that never reached TearDown left behind.
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("qox-tray-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // Creates a small icon file under `folder`, which must be relative: an absolute path would
  // replace `root_` in the join. The stream is a temporary, so the file is written and closed
  // before the path is returned.
  std::filesystem::path put(const std::filesystem::path& folder) {
    auto path = root_ / folder / "assets/icons/tray_32.png";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "png";
    return path;
  }
  std::filesystem::path root_;
};

// All four files exist at once, so each expectation also proves precedence over the source folder.
// The program's place decides: bin leads to ../share, MacOS to ../Resources, and otherwise the
// program's own folder is tried. build/bin has none of these and falls back to the source.
TEST_F(TrayIconPath, PackagedResourcesComeBeforeTheSourceFolder) {
  const auto source = put("src");
  const auto installed = put("prefix/share/quillmere-orvex-agent");
  const auto bundle = put("Orvex.app/Contents/Resources");
  const auto beside = put("Program Files/Orvex");
  EXPECT_EQ(tray_icon_path_for(root_ / "prefix/bin/qox-desktop", root_ / "src"), installed);
  EXPECT_EQ(tray_icon_path_for(root_ / "Orvex.app/Contents/MacOS/qox-desktop", root_ / "src"), bundle);
  EXPECT_EQ(tray_icon_path_for(root_ / "Program Files/Orvex/qox-desktop.exe", root_ / "src"), beside);
  EXPECT_EQ(tray_icon_path_for(root_ / "build/bin/qox-desktop", root_ / "src"), source)
      << "a program in the build tree uses the project's own file";
}

TEST_F(TrayIconPath, NothingWhenTheFileIsMissing) {
  EXPECT_EQ(tray_icon_path_for(root_ / "build/bin/qox-desktop", root_ / "src"), std::nullopt);
  // Makes a directory with the icon's exact name, so a check for mere existence would wrongly
  // accept it.
  std::filesystem::create_directories(root_ / "src/assets/icons/tray_32.png");
  EXPECT_EQ(tray_icon_path_for(root_ / "build/bin/qox-desktop", root_ / "src"), std::nullopt)
      << "a folder is no icon";
}

TEST(TrayIcon, TheProjectShipsItsIcon) {
  auto path = tray_icon_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(std::filesystem::path(QOX_SOURCE_DIR) / "assets/icons/tray_32.png", *path);
  EXPECT_GT(std::filesystem::file_size(*path), 0u);
}

TEST(TrayIcon, PlaceholderIsADarkGreySquare) {
  const RgbaImage image = placeholder_tray_image();
  EXPECT_EQ(image.width, 64);
  EXPECT_EQ(image.height, 64);
  // Fatal, as the loop reads up to i + 3: with 16384 bytes the last pixel starts at 16380 and ends
  // at 16383.
  ASSERT_EQ(image.pixels.size(), 64u * 64u * 4u);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    // Fatal checks stop at the first wrong pixel instead of reporting up to 4096 of them.
    ASSERT_EQ(image.pixels[i], 23) << i;
    ASSERT_EQ(image.pixels[i + 1], 23) << i;
    ASSERT_EQ(image.pixels[i + 2], 23) << i;
    ASSERT_EQ(image.pixels[i + 3], 255) << i;
  }
}

}  // namespace
}  // namespace qox::gui

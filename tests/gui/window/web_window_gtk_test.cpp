// The real window: WebKitGTK under a private Xvfb, a small page that calls every script-API
// method through the page's own transport (main.js), against a stand-in handler.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/gui/web_window.hpp"
#include "agent/support/log.hpp"
#include "gui/window/bridge_page.hpp"
#include "gui/window/scratch.hpp"
#include "gui/window/x11_close.hpp"
#include "gui/window/xvfb.hpp"

namespace qox::gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const kTitle = "Quillmere Orvex 采集节点";

// How many of this process's WebKit sandbox folders (webkit-<pid>-<n>) `folder` holds.
int own_sandbox_folders(const fs::path& folder) {
  const std::string own = "webkit-" + std::to_string(::getpid()) + "-";
  int n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().filename().string().rfind(own, 0) == 0) ++n;
  return n;
}

// A folder for one test's own folders, gone when the test ends however it ends.
struct TempParent {
  fs::path path;
  TempParent() {
    std::string name = (fs::temp_directory_path() / "qox-scratch-test-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = name;
  }
  ~TempParent() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A process id that no running process has: a child that has ended and been reaped.
pid_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(WindowScratch, ANewStartRemovesOnlyTheFoldersOfProcessesThatEnded) {
  TempParent parent;
  long pid_max = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  ASSERT_GT(pid_max, 0);
  const std::string prefix = testing::kScratchPrefix;
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {prefix + std::to_string(ended_process()), true},
      {prefix + std::to_string(pid_max + 1), true},  // beyond any process id
      {prefix + std::to_string(::getppid()), false},
      {prefix + "1", false},
      {prefix + "0", false},
      {prefix + "HasItsTitleAndSizesAndClosingItEndsRun", false},
      {prefix + "12x", false},
      {prefix + "-12", false},
      {prefix, false},
      {prefix + "99999999999999999999", false},
      {"qox-page-" + std::to_string(pid_max + 1), false},
      {"webkit-" + std::to_string(pid_max + 1) + "-1", false},
  };
  for (const auto& c : cases) fs::create_directories(parent.path / c.name / "run");

  testing::WindowScratch scratch(parent.path);

  for (const auto& c : cases) EXPECT_EQ(fs::exists(parent.path / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(scratch.root())) << "its own folder";
}

TEST(WindowScratch, IsTheRuntimeFolderOnlyItsOwnerReadsAndGoesWithTheObject) {
  TempParent parent;
  const char* before = std::getenv("XDG_RUNTIME_DIR");
  const std::string previous = before ? before : "";
  fs::path root;
  {
    testing::WindowScratch scratch(parent.path);
    root = scratch.root();
    EXPECT_EQ(root, parent.path / (testing::kScratchPrefix + std::to_string(::getpid())));
    EXPECT_EQ(fs::status(scratch.runtime_dir()).permissions(), fs::perms::owner_all);
    ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr);
    EXPECT_EQ(fs::path(std::getenv("XDG_RUNTIME_DIR")), scratch.runtime_dir());
    std::ofstream(scratch.runtime_dir() / "left-by-webkit") << "x";
  }
  EXPECT_FALSE(fs::exists(root));
  // No WebKit thread runs in this test, so the variable can be put back safely.
  if (before)
    ::setenv("XDG_RUNTIME_DIR", previous.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
}

class WebWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new testing::Xvfb();
    scratch_ = new testing::WindowScratch();
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
    delete xvfb_;
    xvfb_ = nullptr;
  }

  // The bridge page with the page's own main.js beside it, in a folder of this test.
  fs::path page_folder() {
    return testing::bridge_page_folder(scratch_->root() /
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  WindowSpec spec(const fs::path& page) {
    WindowSpec s;
    s.title = kTitle;
    s.page = page;
    return s;
  }

  static testing::Xvfb* xvfb_;
  static testing::WindowScratch* scratch_;
};
testing::Xvfb* WebWindowTest::xvfb_ = nullptr;
testing::WindowScratch* WebWindowTest::scratch_ = nullptr;

// What the stand-in client saw, and a bounded wait for the page's report.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> methods;
  std::set<std::thread::id> threads;
  Json report;
  bool reported = false;
  bool released = false;

  void wait_released() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 30s, [&] { return released; });
  }
};

Json state_record() {
  return Json{
      {"version", "0.2.2"},
      {"configured", true},
      {"default_server", "https://orvex.example/api"},
      {"server_override", ""},
      {"setup_error", ""},
      {"connection", "online"},
      {"headline", "正在待命"},
      {"server", "orvex.example"},
      {"devices",
       Json::array({Json{{"serial", "SIM8DEWU01"}, {"label", "SM-S9180"}, {"progress", nullptr}}})},
      {"events", Json::array({Json{{"at", "09:30"}, {"level", "ok"}, {"message", "已连接 · 1 台手机就绪"}}})},
      {"completed_today", 3},
      {"last_error", ""}};
}

TEST_F(WebWindowTest, ThePageCallsEveryMethodAndGetsJsonOrARejectionOffTheMainThread) {
  const fs::path dir = page_folder();
  Seen seen;
  std::unique_ptr<WebWindow> window;
  const Json ok = Json{{"ok", true}, {"error", ""}};

  ScriptHandler handler = [&](const std::string& method, const Json& args) -> Json {
    {
      std::lock_guard lock(seen.mutex);
      seen.methods.push_back(method);
      seen.threads.insert(std::this_thread::get_id());
    }
    if (method == "get_state") return state_record();
    if (method == "disconnect" || method == "forget") return Json{{"ok", true}};
    if (method == "install_hint")
      return Json{{"text", "这台手机没装 ADBKeyboard。"}, {"url", "https://example.invalid/"}};
    if (method == "parse_command") return Json{{"server", ""}, {"token", "qoxn_abc"}};
    if (method == "is_running") return true;
    if (method == "shutdown") return nullptr;
    if (method == "hold") {
      seen.wait_released();
      return "held";
    }
    if (method == "release") {
      window->show();  // from a bridge thread, as the show-request watcher does from its own
      std::lock_guard lock(seen.mutex);
      seen.released = true;
      seen.changed.notify_all();
      return "released";
    }
    if (method == "fail") throw std::runtime_error("模拟的失败：" + args.at(0).get<std::string>());
    if (method == "report") {
      {
        std::lock_guard lock(seen.mutex);
        seen.report = args.at(0);
        seen.reported = true;
        seen.changed.notify_all();
      }
      window->destroy();  // from a bridge thread, as the tray does from its own
      return nullptr;
    }
    if (method == "ping" || method == "navigated") return Json::object();
    Json answer = ok;
    answer["args"] = args;
    return answer;
  };

  support::LogCapture log;
  window = create_web_window(spec(dir / "index.html"), handler);
  int shown = 0;
  window->on_shown([&] { ++shown; });
  // A broken bridge must fail the test, not hang it.
  std::thread watchdog([&] {
    std::unique_lock lock(seen.mutex);
    if (!seen.changed.wait_for(lock, 90s, [&] { return seen.reported; })) window->destroy();
  });
  const auto main_thread = std::this_thread::get_id();
  window->run();
  watchdog.join();

  ASSERT_TRUE(seen.reported) << "the page never reported; calls seen: " << seen.methods.size();
  const Json& r = seen.report;
  ASSERT_FALSE(r.contains("crash")) << r["crash"];
  EXPECT_EQ(r["types"],
            Json::parse(R"(["object","object","object","object","object","object","object","object",
                                        "object","object","boolean","null"])"));
  EXPECT_EQ(r["answers"][0], state_record()) << "the state record arrives whole";
  EXPECT_EQ(r["answers"][1]["args"], Json::parse(R"(["qoxn_abc",""])"));
  EXPECT_EQ(r["answers"][5]["args"], Json::parse(R"(["SERIAL1"])"));
  EXPECT_EQ(r["answers"][8], Json::parse(R"({"server":"","token":"qoxn_abc"})"));
  EXPECT_EQ(r["release"], "released");
  EXPECT_EQ(r["held"], "held") << "a call waiting in the client did not block the next one";
  EXPECT_EQ(r["failure"], Json::parse(R"({"isError":true,"message":"模拟的失败：bad"})"));
  EXPECT_EQ(r["still_here"], true);

  std::lock_guard lock(seen.mutex);
  for (const char* method :
       {"get_state", "connect", "resume", "disconnect", "forget", "enable_ime", "install_hint", "open_url",
        "parse_command", "open_data_dir", "is_running", "shutdown"}) {
    EXPECT_NE(std::find(seen.methods.begin(), seen.methods.end(), method), seen.methods.end()) << method;
  }
  EXPECT_EQ(std::find(seen.methods.begin(), seen.methods.end(), "navigated"), seen.methods.end())
      << "the window showed another page";
  EXPECT_EQ(seen.threads.count(main_thread), 0u) << "a call ran on the main thread";
  EXPECT_GE(shown, 1) << "the shown event";
  EXPECT_NE(log.text().find("页面想打开 file://"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("页面想打开 https://example.invalid/"), std::string::npos) << log.text();
}

TEST_F(WebWindowTest, HasItsTitleAndSizesAndClosingItEndsRun) {
  const fs::path dir = page_folder();
  std::unique_ptr<WebWindow> window =
      create_web_window(spec(dir / "away.html"), [](const std::string&, const Json&) {
        return Json::object();  // away.html calls once; nothing else here needs an answer
      });
  struct Geometry {
    int width = 0, height = 0, min_width = 0, min_height = 0;
    bool found = false;
  } geometry;
  std::thread closer;
  window->on_shown([&] {
    closer = std::thread([&] {
      // Read the window as X sees it, then close it as a window manager would for the user.
      // Xvfb lists the window soon after GTK maps it, but on a busy machine "soon" is not a
      // fixed number of tries: look for up to 10 s.
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      while (!geometry.found && std::chrono::steady_clock::now() < give_up) {
        Display* display = XOpenDisplay(nullptr);
        Window w = display ? testing::x11::find(display, DefaultRootWindow(display), kTitle) : 0;
        if (w) {
          XWindowAttributes attributes;
          XGetWindowAttributes(display, w, &attributes);
          XSizeHints hints{};
          long supplied = 0;
          // GTK sets the size hints a moment after the window is listed: until the minimum size is
          // among them, the window is not fully there yet.
          if (XGetWMNormalHints(display, w, &hints, &supplied) && (hints.flags & PMinSize) != 0)
            geometry = {attributes.width, attributes.height, hints.min_width, hints.min_height, true};
        }
        if (display) XCloseDisplay(display);
        if (!geometry.found) std::this_thread::yield();
      }
      testing::close_window_titled(kTitle);
    });
  });
  // A window that does not close must fail the test, not hang it.
  std::mutex mutex;
  std::condition_variable done;
  bool returned = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, 90s, [&] { return returned; })) window->destroy();
  });
  window->run();
  {
    std::lock_guard lock(mutex);
    returned = true;
    done.notify_all();
  }
  watchdog.join();
  if (closer.joinable()) closer.join();
  EXPECT_TRUE(geometry.found) << "no window titled " << kTitle;
  EXPECT_EQ(geometry.width, 420);
  EXPECT_EQ(geometry.height, 640);
  EXPECT_EQ(geometry.min_width, 380);
  EXPECT_EQ(geometry.min_height, 520);
  // After the window is gone, show and destroy are harmless from any thread.
  std::thread([&] {
    window->show();
    window->destroy();
  }).join();
  window.reset();
}

TEST_F(WebWindowTest, WebKitsSandboxFoldersStayInTheTestsOwnFolder) {
  if (std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS")) GTEST_SKIP() << "WebKit's sandbox is off";
  const fs::path dir = page_folder();
  std::mutex mutex;
  std::condition_variable changed;
  bool called = false;
  std::unique_ptr<WebWindow> window;
  window = create_web_window(spec(dir / "away.html"), [&](const std::string&, const Json&) {
    // The page runs, so its web process does, and that process's sandbox folder exists.
    window->destroy();
    std::lock_guard lock(mutex);
    called = true;
    changed.notify_all();
    return Json::object();
  });
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, 90s, [&] { return called; })) window->destroy();
  });
  window->run();
  watchdog.join();
  ASSERT_TRUE(called) << "the page never ran";

  EXPECT_GE(own_sandbox_folders(scratch_->runtime_dir() / ".flatpak"), 1)
      << "WebKit made its sandbox folder outside the test's own folder";
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  const fs::path user_cache = cache && *cache ? fs::path(cache) : fs::path(home ? home : "/") / ".cache";
  EXPECT_EQ(own_sandbox_folders(user_cache / ".flatpak"), 0) << user_cache;
  window.reset();
}

}  // namespace
}  // namespace qox::gui

// Under LeakSanitizer: GTK, GLib, fontconfig and WebKit keep process-wide caches they never free;
// only leaks from our own code count. Those libraries are built without frame pointers, so the
// fast unwinder stops inside them (or in code WebKit generated at run time) and a suppression
// cannot see which library allocated: the slow unwinder walks the whole stack.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-4.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
         "leak:libfontconfig.so\nleak:libwebkitgtk-6.0.so\nleak:libjavascriptcoregtk-6.0.so\n"
         "leak:libpango\nleak:libharfbuzz.so\nleak:libEGL\nleak:libepoxy.so\nleak:libX11.so\nleak:libgdk_"
         "pixbuf\n";
}

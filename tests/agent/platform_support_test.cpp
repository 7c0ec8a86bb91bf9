// Host helpers: every platform branch's lookup order and paths (run here through HostEnv),
// the real Linux answers, and the stop signals.
#include "agent/platform_support.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/utsname.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "test_support.hpp"

namespace qox {
namespace {

using platform::HostEnv;

// Describes an imagined computer as plain tables. `env()` turns them into the callbacks the lookup
// code asks, so the Windows and macOS branches can run on a Linux machine without reading its real
// variables or disk.
struct FakeHost {
  // The defaults let a case stop at the last table it needs: `{"linux", "/home/u"}` is a host with
  // no variables and no files.
  FakeHost(std::string p, std::string h, std::map<std::string, std::string> v = {},
           std::set<std::string> f = {}, std::set<std::string> x = {})
      : platform(std::move(p)),
        home(std::move(h)),
        vars(std::move(v)),
        files(std::move(f)),
        executables(std::move(x)) {}
  std::string platform;
  std::string home;
  std::map<std::string, std::string> vars;
  std::set<std::string> files;        // exist
  std::set<std::string> executables;  // exist and may be run
  // Each callback owns a copy of its table, so the returned HostEnv stays usable after the
  // FakeHost that made it is gone.
  HostEnv env() const {
    HostEnv e;
    e.platform = platform;
    e.home = home;
    e.getenv = [vars = vars](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      // Unset gives nullopt, while a variable set to "" gives an empty string. The cases with an
      // empty ADB_PATH or XDG_DATA_HOME rely on being able to express that difference.
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    // A path listed under `executables` exists too, so a case need not name it twice.
    e.exists = [files = files, executables = executables](const std::string& p) {
      return files.count(p) > 0 || executables.count(p) > 0;
    };
    // A path found just in `files` exists but cannot be run. That is how `/a/adb` gets passed over
    // for `/b/adb` further down.
    e.is_executable = [executables = executables](const std::string& p) { return executables.count(p) > 0; };
    return e;
  }
};

// The order is ADB_PATH, then the search path, then the default locations. Many cases plant a
// lower-ranked hit as well, so a wrong order gives a wrong path: with both `/opt/adb` and
// `/usr/bin/adb` present, ADB_PATH must win. ADB_PATH and the default locations need to exist, not
// to be executable. For the empty search-path entry, PATH `:/x` splits into "" and "/x", and both
// `adb` and `./adb` are planted so that either way of joining the empty part would show up as a
// hit.
TEST(AdbLookup, FirstHitWinsOnEverySystem) {
  struct Case {
    const char* name;
    FakeHost host;
    std::optional<std::string> expected;
  } cases[] = {
      {"ADB_PATH naming a file",
       {"linux", "/home/u", {{"ADB_PATH", "/opt/adb"}, {"PATH", "/usr/bin"}}, {"/opt/adb"}, {"/usr/bin/adb"}},
       "/opt/adb"},
      {"ADB_PATH naming a directory counts as existing",
       {"linux", "/home/u", {{"ADB_PATH", "/opt/pt"}}, {"/opt/pt"}, {}},
       "/opt/pt"},
      {"ADB_PATH missing: the search path",
       {"linux", "/home/u", {{"ADB_PATH", "/gone/adb"}, {"PATH", "/a:/b"}}, {}, {"/b/adb"}},
       "/b/adb"},
      {"empty ADB_PATH is skipped",
       {"linux", "/home/u", {{"ADB_PATH", ""}, {"PATH", "/b"}}, {}, {"/b/adb"}},
       "/b/adb"},
      {"a file on the search path that cannot run is skipped",
       {"linux", "/home/u", {{"PATH", "/a:/b"}}, {"/a/adb"}, {"/b/adb"}},
       "/b/adb"},
      {"an empty search-path entry is not the working directory",
       {"linux", "/home/u", {{"PATH", ":/x"}}, {}, {"adb", "./adb"}},
       std::nullopt},
      {"SDK under the home folder",
       {"linux", "/home/u", {{"PATH", "/x"}}, {"/home/u/Android/Sdk/platform-tools/adb", "/usr/bin/adb"}, {}},
       "/home/u/Android/Sdk/platform-tools/adb"},
      {"system location",
       {"linux", "/home/u", {{"PATH", "/x"}}, {"/usr/local/bin/adb", "/usr/bin/adb"}, {}},
       "/usr/bin/adb"},
      {"nothing anywhere", {"linux", "/home/u", {{"PATH", "/x"}}, {}, {}}, std::nullopt},
      {"macOS SDK is lower-case sdk",
       {"darwin",
        "/Users/u",
        {{"PATH", "/x"}},
        {"/Users/u/Library/Android/sdk/platform-tools/adb", "/opt/homebrew/bin/adb"},
        {}},
       "/Users/u/Library/Android/sdk/platform-tools/adb"},
      {"macOS Homebrew before /usr/local",
       {"darwin", "/Users/u", {}, {"/opt/homebrew/bin/adb", "/usr/local/bin/adb"}, {}},
       "/opt/homebrew/bin/adb"},
      {"Windows search path with PATHEXT",
       {"win32", "C:\\Users\\u", {{"PATH", "C:\\tools;D:\\pt"}}, {"D:\\pt\\adb.exe"}, {}},
       "D:\\pt\\adb.exe"},
      {"Windows SDK under LOCALAPPDATA",
       {"win32",
        "C:\\Users\\u",
        {{"LOCALAPPDATA", "E:\\Local"}},
        {"E:\\Local\\Android\\Sdk\\platform-tools\\adb.exe"},
        {}},
       "E:\\Local\\Android\\Sdk\\platform-tools\\adb.exe"},
      {"Windows SDK without LOCALAPPDATA",
       {"win32",
        "C:\\Users\\u",
        {},
        {"C:\\Users\\u\\AppData\\Local\\Android\\Sdk\\platform-tools\\adb.exe"},
        {}},
       "C:\\Users\\u\\AppData\\Local\\Android\\Sdk\\platform-tools\\adb.exe"},
      {"Windows fixed folders",
       {"win32", "C:\\Users\\u", {}, {"C:/platform-tools/adb.exe"}, {}},
       "C:/platform-tools/adb.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::find_adb(c.host.env()), c.expected) << c.name;
}

// The order inside each list matters as much as its content, because the lookup takes the first
// location that exists.
TEST(AdbLookup, DefaultLocationsPerSystem) {
  EXPECT_EQ(platform::default_adb_locations(FakeHost{"linux", "/home/u"}.env()),
            (std::vector<std::string>{"/home/u/Android/Sdk/platform-tools/adb", "/usr/bin/adb",
                                      "/usr/local/bin/adb"}));
  // A system without a branch of its own gets the Linux layout.
  EXPECT_EQ(platform::default_adb_locations(FakeHost{"freebsd", "/home/u"}.env())[0],
            "/home/u/Android/Sdk/platform-tools/adb");
  EXPECT_EQ(platform::default_adb_locations(FakeHost{"darwin", "/Users/u"}.env()),
            (std::vector<std::string>{"/Users/u/Library/Android/sdk/platform-tools/adb",
                                      "/opt/homebrew/bin/adb", "/usr/local/bin/adb"}));
  // The paths are compared as text, so the separators count: the SDK path is built with
  // backslashes, the fixed folders use forward slashes.
  EXPECT_EQ(
      platform::default_adb_locations(FakeHost{"win32", "C:\\Users\\u", {{"LOCALAPPDATA", "C:\\L"}}}.env()),
      (std::vector<std::string>{"C:\\L\\Android\\Sdk\\platform-tools\\adb.exe",
                                "C:/Android/platform-tools/adb.exe", "C:/platform-tools/adb.exe"}));
}

// Each system has its own variable and a fallback built from the home folder. The darwin case sets
// XDG_DATA_HOME to show that it is ignored there, and the last case shows that an empty value
// counts as unset.
TEST(DataDir, BaseFolderPerSystem) {
  struct Case {
    FakeHost host;
    std::string expected;
  } cases[] = {
      {{"win32", "C:\\Users\\u", {{"APPDATA", "C:\\Users\\u\\AppData\\Roaming"}}},
       "C:\\Users\\u\\AppData\\Roaming"},
      {{"win32", "C:\\Users\\u", {}}, "C:\\Users\\u\\AppData\\Roaming"},
      {{"darwin", "/Users/u", {{"XDG_DATA_HOME", "/x"}}}, "/Users/u/Library/Application Support"},
      {{"linux", "/home/u", {{"XDG_DATA_HOME", "/data/xdg"}}}, "/data/xdg"},
      {{"linux", "/home/u", {}}, "/home/u/.local/share"},
      {{"linux", "/home/u", {{"XDG_DATA_HOME", ""}}}, "/home/u/.local/share"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::data_base_dir(c.host.env()), c.expected) << c.host.platform;
}

TEST(DataDir, CreatedWithItsParentsAndStableAcrossCalls) {
  testing::TempDir dir;
  // Points the real `data_dir()` into the temporary folder. Neither `deep` nor `share` exists yet,
  // so the call has to create the parents too.
  testing::ScopedEnv xdg("XDG_DATA_HOME", (dir.path() / "deep" / "share").c_str());
  auto first = data_dir();
  EXPECT_EQ(first, dir.path() / "deep" / "share" / "quillmere-orvex-agent");
  EXPECT_TRUE(std::filesystem::is_directory(first));
  // The second call finds the folder already there and must return the same path instead of
  // failing.
  EXPECT_EQ(data_dir(), first);
  EXPECT_EQ(data_dir("other-app"), dir.path() / "deep" / "share" / "other-app");
}

// These calls ask the real machine, so the expected release is read from `uname` at run time
// rather than written down.
TEST(HostHelpers, LinuxAnswers) {
  struct utsname uts {};
  ASSERT_EQ(::uname(&uts), 0);
  EXPECT_EQ(platform_name(), "linux");
  EXPECT_EQ(platform_release(), std::string("Linux ") + uts.release);
  EXPECT_EQ(platform::release_text("win32", "Windows", "11"), "Windows 11");
  EXPECT_EQ(platform::release_text("darwin", "Darwin", "23.1.0"), "Darwin 23.1.0");
  EXPECT_TRUE(platform::is_windows("win32"));
  EXPECT_FALSE(platform::is_windows("darwin"));
}

// The inner blocks end one override before the next begins, so each check sees a single setting of
// the variable.
TEST(HostHelpers, DefaultServer) {
  {
    testing::ScopedEnv unset("QOX_DEFAULT_SERVER", nullptr);
    EXPECT_EQ(default_server(), DEFAULT_SERVER);
  }
  {
    testing::ScopedEnv empty("QOX_DEFAULT_SERVER", "");
    EXPECT_EQ(default_server(), DEFAULT_SERVER);
  }
  testing::ScopedEnv set("QOX_DEFAULT_SERVER", "https://private.example/api");
  EXPECT_EQ(default_server(), "https://private.example/api");
}

// A usable name must stay one entry directly below its parent, which rules out the empty name,
// `.`, `..` and both kinds of slash, the backslash on Linux as well. A colon is refused on Windows
// alone, where `C:escape` is a path relative to a drive and `run:1` names a stream of the file
// `run`.
TEST(FolderNames, OneEntryInsideItsFolderOnEverySystem) {
  struct Case {
    // A std::string rather than a char pointer, so that one case can carry a NUL in the middle; a
    // pointer would end at "a", a harmless name.
    std::string name;
    bool on_linux;
    bool on_windows;
  } cases[] = {
      {"run-1", true, true},
      {"任务 42", true, true},
      {"...", true, true},
      {".hidden", true, true},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"a/b", false, false},
      {"..\\x", false, false},
      {"/abs", false, false},
      {std::string("a\0b", 3), false, false},
      {"C:escape", true, false},
      {"run:1", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::usable_folder_name("linux", c.name), c.on_linux) << c.name;
    EXPECT_EQ(platform::usable_folder_name("darwin", c.name), c.on_linux) << c.name;
    EXPECT_EQ(platform::usable_folder_name("win32", c.name), c.on_windows) << c.name;
  }
}

// The recorded callback locks a mutex and allocates memory, neither of which is allowed inside a
// signal handler itself. The thread name stored with each call proves that it ran on the dedicated
// thread instead.
TEST(StopSignals, HandlerRunsOnItsOwnThreadForEachSignal) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> calls;
  auto record = [&](const std::string& who) {
    // `who` is copied because it is a parameter of `record` and is gone by the time a signal
    // arrives; the other locals are shared by reference.
    return [&, who] {
      char name[32] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      std::lock_guard lock(m);
      calls.push_back(who + "@" + name);
      cv.notify_all();
    };
  };
  auto wait_calls = [&](std::size_t n) {
    std::unique_lock lock(m);
    // The count is checked before sleeping, so a call that arrived earlier is not missed, and a
    // lost signal fails the test after ten seconds instead of hanging it.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() >= n; });
  };

  install_signal_handlers(record("first"));
  // Each signal is awaited before the next is raised, which keeps the order of `calls` fixed.
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_TRUE(wait_calls(1));
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_TRUE(wait_calls(2));
  install_signal_handlers(record("second"));  // replaces the first
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_TRUE(wait_calls(3));
  install_signal_handlers([] {});  // nothing may point at this test's locals afterwards
  std::lock_guard lock(m);
  // Three signals, three entries: one call per signal, and none to the first handler once the
  // second has replaced it.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"first@qox-signals", "first@qox-signals", "second@qox-signals"}));
}

}  // namespace
}  // namespace qox

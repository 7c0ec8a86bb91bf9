// The single-instance guard between real processes: this test program starts itself as the
// second copy (LockHelper), so the lock is contended the way two clients contend it.
#include "agent/gui/single_instance.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "agent/support/files.hpp"
#include "agent/support/log.hpp"
#include "e2e/e2e_support.hpp"
#include "test_support.hpp"

namespace qox::gui {
namespace {

namespace fs = std::filesystem;

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

// Runs this program as a second process that tries the lock in `dir` and reports "locked" (it
// then releases the lock at once) or "busy".
std::string second_process_tries(const fs::path& dir) {
  testing::TempDir out;
  testing::Child child({self_path(), "--gtest_filter=LockHelper.TryLock"},
                       {{"QOX_TEST_LOCK_DIR", dir.string()}}, out.path() / "out", out.path() / "err");
  EXPECT_EQ(child.wait(60), 0) << child.err();
  const std::string text = child.out();
  if (text.find("result=locked") != std::string::npos) return "locked";
  if (text.find("result=busy") != std::string::npos) return "busy";
  return "helper said: " + text;
}

TEST(LockHelper, TryLock) {
  const char* dir = std::getenv("QOX_TEST_LOCK_DIR");
  if (!dir) GTEST_SKIP() << "helper of SingleInstance";
  auto handle = acquire(dir);
  std::printf("result=%s\n", handle ? "locked" : "busy");
}

std::string lock_text(const fs::path& dir) { return support::read_file(dir / LOCK_NAME); }

TEST(SingleInstance, SecondProcessIsRefusedUntilTheFirstReleases) {
  testing::TempDir dir;
  support::write_file(dir.path() / LOCK_NAME, "99999");  // left by an ended client
  auto handle = acquire(dir.path());
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->holds_lock());
  EXPECT_EQ(lock_text(dir.path()), std::to_string(::getpid()));

  EXPECT_EQ(second_process_tries(dir.path()), "busy");
  EXPECT_EQ(lock_text(dir.path()), std::to_string(::getpid())) << "the refused copy touched the file";

  handle->release();
  EXPECT_EQ(second_process_tries(dir.path()), "locked");
}

TEST(SingleInstance, ChildProcessesDoNotKeepTheLock) {
  // adb leaves a server process running; a lock it inherited would block every later start.
  testing::TempDir dir;
  auto handle = acquire(dir.path());
  ASSERT_TRUE(handle);
  testing::Child lingering({"/bin/sleep", "60"}, {}, dir.path() / "sleep.out", dir.path() / "sleep.err");
  handle->release();
  EXPECT_EQ(second_process_tries(dir.path()), "locked");
}

TEST(SingleInstance, UnopenableLockFileGivesAPlaceholderAndAWarning) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / LOCK_NAME);  // a folder where the file belongs
  support::LogCapture log;
  auto handle = acquire(dir.path());
  ASSERT_TRUE(handle);
  EXPECT_FALSE(handle->holds_lock());
  EXPECT_NE(log.text().find("WARNING [qox.gui.single] 无法创建锁文件，跳过单实例检查："), std::string::npos)
      << log.text();
}

TEST(SingleInstance, RequestShowWritesTheTimeAndReportsFailures) {
  testing::TempDir dir;
  const auto before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  request_show(dir.path() / "made");
  const std::string text = support::read_file(dir.path() / "made" / SHOW_FLAG_NAME);
  EXPECT_NE(text.find('.'), std::string::npos) << text;
  EXPECT_NEAR(std::stod(text), before, 60) << text;

  fs::create_directories(dir.path() / "blocked" / SHOW_FLAG_NAME);
  support::LogCapture log;
  request_show(dir.path() / "blocked");
  EXPECT_NE(log.text().find("WARNING [qox.gui.single] 无法写显示请求："), std::string::npos) << log.text();
}

// The watcher over a flag file with a given age: shown or not, and the file gone either way.
class ShowWatch : public ::testing::Test {
 protected:
  // The flag appears with its age already set: the watcher may take it the moment it exists.
  void write_flag(double age_seconds) {
    const auto staged = dir_.path() / "staged.request";
    support::write_file(staged, "0");
    fs::last_write_time(
        staged, fs::file_time_type::clock::now() - std::chrono::duration_cast<fs::file_time_type::duration>(
                                                       std::chrono::duration<double>(age_seconds)));
    fs::rename(staged, dir_.path() / SHOW_FLAG_NAME);
  }
  ShowWatcher start() {
    WatchOptions options;
    options.dir = dir_.path();
    options.interval_seconds = 0.01;
    return watch_show_requests([this] { ++shown_; }, stop_, options);
  }
  bool flag_gone() {
    return testing::wait_until([&] { return !fs::exists(dir_.path() / SHOW_FLAG_NAME); }, 10);
  }

  testing::TempDir dir_;
  std::atomic<int> shown_{0};
  std::shared_ptr<support::StopFlag> stop_ = std::make_shared<support::StopFlag>();
};

TEST_F(ShowWatch, FreshRequestsShowAndStaleOnesAreOnlyDeleted) {
  const struct {
    double age;
    int shown;
  } cases[] = {{9.0, 1}, {10.0, 0}, {60.0, 0}, {-30.0, 1} /* modified in the future */};
  auto watcher = start();
  for (const auto& c : cases) {
    shown_ = 0;
    write_flag(c.age);
    ASSERT_TRUE(flag_gone()) << c.age;
    EXPECT_EQ(shown_, c.shown) << "age " << c.age;
  }
  stop_->set();
  EXPECT_TRUE(watcher.wait_ended(10));
}

TEST_F(ShowWatch, LeftoverRequestIsDeletedAtStartWithoutShowing) {
  write_flag(0);
  auto watcher = start();
  EXPECT_FALSE(fs::exists(dir_.path() / SHOW_FLAG_NAME));
  stop_->set();
  ASSERT_TRUE(watcher.wait_ended(10));
  EXPECT_EQ(shown_, 0);
}

TEST_F(ShowWatch, RunsOnAThreadNamedQoxShowWatch) {
  auto watcher = start();
  bool found = testing::wait_until(
      [] {
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
          std::ifstream comm(task.path() / "comm");
          std::string name;
          std::getline(comm, name);
          if (name == "qox-show-watch") return true;
        }
        return false;
      },
      10);
  EXPECT_TRUE(found);
  stop_->set();
  EXPECT_TRUE(watcher.wait_ended(10));
}

}  // namespace
}  // namespace qox::gui

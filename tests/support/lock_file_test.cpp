// The lock-file primitive between holders in one process and between real processes, the
// file it leaves, and a file that cannot be opened.
#include "agent/support/lock_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "agent/support/files.hpp"
#include "agent/support/process.hpp"
#include "e2e/e2e_support.hpp"
#include "test_support.hpp"

namespace qox::support {
namespace {

namespace fs = std::filesystem;
constexpr fs::perms OWNER_ONLY = fs::perms::owner_read | fs::perms::owner_write;

// `flock -n` from util-linux on the same file, in another process: 0 when it got the lock.
int other_process_locks(const fs::path& file) {
  return run_process({"flock", "-n", file.string(), "sh", "-c", "exit 0"}).exit_code;
}

TEST(LockFile, OneHolderAtATimeInThisProcessUntilReleased) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "a.lock";
  auto first = LockFile::try_lock(file, OWNER_ONLY);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->held());
  EXPECT_FALSE(LockFile::try_lock(file, OWNER_ONLY));
  EXPECT_TRUE(LockFile::try_lock(dir.path() / "b.lock", OWNER_ONLY)) << "another file is another lock";

  LockFile moved = std::move(*first);
  EXPECT_FALSE(first->held());
  first.reset();  // the moved-from lock gives back nothing
  EXPECT_FALSE(LockFile::try_lock(file, OWNER_ONLY));
  moved.release();
  EXPECT_FALSE(moved.held());
  moved.release();  // twice is harmless
  auto again = LockFile::try_lock(file, OWNER_ONLY);
  ASSERT_TRUE(again);

  // Moving a lock onto a held one gives the latter back.
  auto other = LockFile::try_lock(dir.path() / "b.lock", OWNER_ONLY);
  ASSERT_TRUE(other);
  *other = std::move(*again);
  EXPECT_TRUE(LockFile::try_lock(dir.path() / "b.lock", OWNER_ONLY));
  EXPECT_FALSE(LockFile::try_lock(file, OWNER_ONLY));
}

// Run by the test below as another process: tries the lock on QOX_TEST_LOCK_FILE and says how it went.
TEST(LockFileHelper, TryLock) {
  const char* file = std::getenv("QOX_TEST_LOCK_FILE");
  if (!file) GTEST_SKIP() << "helper of LockFile.ExcludesAndIsExcludedByOtherProcesses";
  auto lock = LockFile::try_lock(file, OWNER_ONLY);
  std::printf("result=%s\n", lock ? "locked" : "busy");
}

TEST(LockFile, ExcludesAndIsExcludedByOtherProcesses) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "a.lock";
  auto lock = LockFile::try_lock(file, OWNER_ONLY);
  ASSERT_TRUE(lock);
  EXPECT_NE(other_process_locks(file), 0) << "another process took a held lock";
  lock->release();
  EXPECT_EQ(other_process_locks(file), 0) << "a released lock could not be taken by another process";

  // The other way round: while util-linux's flock holds the file, this program started as a
  // helper cannot take it; once flock has ended, it can.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::vector<std::string> helper{"env", "QOX_TEST_LOCK_FILE=" + file.string(), self,
                                        "--gtest_filter=LockFileHelper.TryLock"};
  std::vector<std::string> held{"flock", "-n", file.string()};
  held.insert(held.end(), helper.begin(), helper.end());
  const ProcessResult while_held = run_process(held);
  EXPECT_EQ(while_held.exit_code, 0) << while_held.err;
  EXPECT_NE(while_held.out.find("result=busy"), std::string::npos) << while_held.out;
  const ProcessResult after = run_process(helper);
  EXPECT_NE(after.out.find("result=locked"), std::string::npos) << after.out;
}

TEST(LockFile, ChildProcessesDoNotInheritTheLock) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "a.lock";
  auto lock = LockFile::try_lock(file, OWNER_ONLY);
  ASSERT_TRUE(lock);
  testing::Child lingering({"/bin/sleep", "60"}, {}, dir.path() / "out", dir.path() / "err");
  lock->release();
  EXPECT_EQ(other_process_locks(file), 0) << "a child kept the lock after its parent released it";
}

TEST(LockFile, CreatesTheFileWithItsModeAndKeepsItsContentUntilAskedToReplaceIt) {
  testing::TempDir dir;
  const mode_t old_mask = ::umask(022);
  struct Case {
    const char* name;
    fs::perms permissions;
    unsigned mode;
  } cases[] = {
      {"owner.lock", OWNER_ONLY, 0600},
      {"everyone.lock", OWNER_ONLY | fs::perms::group_read | fs::perms::others_read, 0644},
  };
  for (const auto& c : cases) {
    auto lock = LockFile::try_lock(dir.path() / c.name, c.permissions);
    ASSERT_TRUE(lock) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / c.name).c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 0777, c.mode) << c.name;
  }
  ::umask(old_mask);

  const fs::path file = dir.path() / "left.lock";
  write_file(file, "99999 and more");  // left by an ended holder
  auto lock = LockFile::try_lock(file, OWNER_ONLY);
  ASSERT_TRUE(lock);
  EXPECT_EQ(read_file(file), "99999 and more");
  EXPECT_EQ(lock->write_process_id(), std::nullopt);
  EXPECT_EQ(read_file(file), std::to_string(::getpid()));
}

TEST(LockFile, AFileThatCannotBeOpenedIsAnErrorWithTheSystemsReason) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    fs::path path;
  } cases[] = {
      {"a folder in its place", dir.path()},
      {"no such folder", dir.path() / "missing" / "a.lock"},
  };
  for (const auto& c : cases) {
    try {
      LockFile::try_lock(c.path, OWNER_ONLY);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const LockFileError& e) {
      EXPECT_STRNE(e.what(), "") << c.name;
    }
  }
}

}  // namespace
}  // namespace qox::support

// Phone leases: one driver per phone, across Runners in one process and across processes.
#include "agent/phone_lease.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "agent/support/files.hpp"
#include "agent/support/process.hpp"
#include "test_support.hpp"

namespace qox {
namespace {

TEST(PhoneLease, OneHolderAtATimeUntilReleased) {
  testing::TempDir dir;
  auto first = PhoneLease::try_acquire(dir.path(), "R58M40ABCDE");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->serial(), "R58M40ABCDE");
  EXPECT_FALSE(PhoneLease::try_acquire(dir.path(), "R58M40ABCDE"));  // a second holder in this process
  EXPECT_TRUE(PhoneLease::held_elsewhere(dir.path(), "R58M40ABCDE"));
  auto other_phone = PhoneLease::try_acquire(dir.path(), "OTHER");
  EXPECT_TRUE(other_phone);

  PhoneLease moved = std::move(*first);
  first.reset();  // the moved-from lease holds nothing
  EXPECT_TRUE(PhoneLease::held_elsewhere(dir.path(), "R58M40ABCDE"));
  moved.release();
  EXPECT_FALSE(PhoneLease::held_elsewhere(dir.path(), "R58M40ABCDE"));
  EXPECT_TRUE(PhoneLease::try_acquire(dir.path(), "R58M40ABCDE"));
}

TEST(PhoneLease, AnotherProcessHoldingItKeepsUsOut) {
  testing::TempDir dir;
  // Create the lock file the way a lease does, then let util-linux's flock hold it for a while.
  PhoneLease::try_acquire(dir.path(), "SERIAL1").reset();
  const auto file = dir.path() / LEASE_FOLDER / PhoneLease::file_name("SERIAL1");
  // The holder checks for the lease while it holds it: `flock -n` on the same file fails then.
  const auto held = support::run_process({"flock", "-n", file.string(), "sh", "-c", "exit 0"});
  EXPECT_EQ(held.exit_code, 0) << "free lease could not be taken by another process";
  auto lease = PhoneLease::try_acquire(dir.path(), "SERIAL1");
  ASSERT_TRUE(lease);
  const auto refused = support::run_process({"flock", "-n", file.string(), "sh", "-c", "exit 0"});
  EXPECT_NE(refused.exit_code, 0) << "another process took a held lease";
}

TEST(PhoneLease, TwoDataFoldersNeverDriveOnePhoneTogether) {
  testing::TempDir first_data, second_data;
  auto lease = PhoneLease::try_acquire(first_data.path(), "R58M40ABCDE");
  ASSERT_TRUE(lease);
  EXPECT_FALSE(PhoneLease::try_acquire(second_data.path(), "R58M40ABCDE"));
  EXPECT_TRUE(PhoneLease::held_elsewhere(second_data.path(), "R58M40ABCDE"));
  EXPECT_TRUE(PhoneLease::try_acquire(second_data.path(), "OTHER"));
  // The refused node let go of its own data folder's lock again.
  const auto own = second_data.path() / LEASE_FOLDER / PhoneLease::file_name("R58M40ABCDE");
  EXPECT_EQ(support::run_process({"flock", "-n", own.string(), "true"}).exit_code, 0);
  lease->release();
  EXPECT_TRUE(PhoneLease::try_acquire(second_data.path(), "R58M40ABCDE"));
}

TEST(PhoneLease, ComputerWideFolderMustBeAPrivateFolderOfOurs) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, dir.path() / "planted-link");
  support::write_file(dir.path() / "a-file", "x");
  fs::create_directories(dir.path() / "theirs");
  ASSERT_EQ(::chown((dir.path() / "theirs").c_str(), 65534, 65534), 0);
  fs::create_directories(dir.path() / "open");
  fs::permissions(dir.path() / "open", fs::perms::all);
  struct Case {
    std::string folder;
    bool usable;
    std::string why;  // part of the reason when refused
  };
  const std::vector<Case> cases = {
      {(dir.path() / "new").string(), true, ""},
      {(dir.path() / "open").string(), true, ""},  // ours: tightened to 0700
      {(dir.path() / "planted-link").string(), false, "符号链接"},
      {(dir.path() / "a-file").string(), false, "不是目录"},
      {(dir.path() / "theirs").string(), false, "属于别的用户"},
      {"relative/leases", false, "不是绝对路径"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env(LEASE_DIR_VARIABLE, c.folder.c_str());
    if (c.usable) {
      const fs::path folder = machine_lease_folder();
      EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << c.folder;
    } else {
      try {
        machine_lease_folder();
        ADD_FAILURE() << c.folder << " was taken";
      } catch (const LeaseFolderError& e) {
        EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << c.folder << ": " << e.what();
      }
    }
    // The data folder's lease still guards the phone.
    testing::TempDir data;
    EXPECT_TRUE(PhoneLease::try_acquire(data.path(), "S1")) << c.folder;
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));  // nothing was made through the planted link
}

// The default folder comes from the user the node runs as, never from the environment: a node
// started by cron or `sudo -u` (no XDG_RUNTIME_DIR, another HOME) and the desktop client find the
// same folder, so they never drive one phone at once.
TEST(PhoneLease, ComputerWideFolderDoesNotDependOnTheEnvironment) {
  namespace fs = std::filesystem;
  testing::ScopedEnv no_override(LEASE_DIR_VARIABLE, nullptr);
  const struct passwd* user = ::getpwuid(::geteuid());
  ASSERT_NE(user, nullptr);
  const fs::path home(user->pw_dir);
  const fs::path expected = home / ".local" / "state" / "quillmere-orvex-agent" / "leases";
  // What of it this test makes goes again afterwards (only what was not there, and only while empty).
  std::vector<fs::path> made;
  for (fs::path part = expected; part != home; part = part.parent_path())
    if (!fs::exists(fs::symlink_status(part))) made.push_back(part);
  testing::TempDir elsewhere;
  {
    testing::ScopedEnv runtime("XDG_RUNTIME_DIR", elsewhere.path().c_str());
    testing::ScopedEnv home_env("HOME", elsewhere.path().c_str());
    testing::ScopedEnv data("XDG_STATE_HOME", elsewhere.path().c_str());
    EXPECT_EQ(machine_lease_folder(), expected);
  }
  {
    testing::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    testing::ScopedEnv home_env("HOME", nullptr);
    EXPECT_EQ(machine_lease_folder(), expected);
  }
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_EQ(fs::status(expected).permissions() & fs::perms::all, fs::perms::owner_all);
  std::error_code ec;
  for (const fs::path& part : made) fs::remove(part, ec);
}

// The default for a user's home, and for a user without one: a folder of the user's id in /tmp,
// which another user may have made first (then it is refused, and the data folder's lock alone
// guards the phone).
TEST(PhoneLease, DefaultFolderIsInTheUsersHomeElseOneOfTheUsersOwnInTmp) {
  namespace fs = std::filesystem;
  testing::TempDir home;
  EXPECT_EQ(detail::default_lease_folder(home.path()),
            home.path() / ".local" / "state" / "quillmere-orvex-agent" / "leases");
  EXPECT_EQ(fs::status(home.path() / ".local" / "state").permissions() & fs::perms::all,
            fs::perms::owner_all);

  const fs::path in_tmp = fs::path("/tmp") / ("qox-agent-leases-" + std::to_string(::geteuid()));
  const bool was_there = fs::exists(fs::symlink_status(in_tmp));
  EXPECT_EQ(detail::default_lease_folder(std::nullopt), in_tmp);
  std::error_code ec;
  if (!was_there) fs::remove(in_tmp, ec);  // one this test made goes again
}

// A data folder whose lock cannot be made (read-only, or a file in the way) does not leave the
// phone unguarded: the computer-wide lock still keeps a second driver off it.
TEST(PhoneLease, TheComputerWideLockIsTakenWhenTheDataFoldersCannotBe) {
  testing::TempDir dir;
  support::write_file(dir.path() / "a-file", "x");
  const auto unusable = dir.path() / "a-file" / "data";  // its leases/ can never be made
  auto lease = PhoneLease::try_acquire(unusable, "R58M40ABCDE");
  ASSERT_TRUE(lease);
  testing::TempDir other_data;
  EXPECT_FALSE(PhoneLease::try_acquire(other_data.path(), "R58M40ABCDE"));
  EXPECT_TRUE(PhoneLease::held_elsewhere(other_data.path(), "R58M40ABCDE"));
  EXPECT_FALSE(PhoneLease::try_acquire(unusable, "R58M40ABCDE"));
  lease->release();
  EXPECT_TRUE(PhoneLease::try_acquire(other_data.path(), "R58M40ABCDE"));
  // Neither lock can be made: the caller hears so (and drives the phone unguarded, as it says).
  testing::ScopedEnv nowhere(LEASE_DIR_VARIABLE, (dir.path() / "a-file" / "leases").c_str());
  EXPECT_THROW(PhoneLease::try_acquire(unusable, "R58M40ABCDE"), std::runtime_error);
}

TEST(PhoneLease, SerialsBecomeSafeFileNames) {
  struct Case {
    const char* serial;
    const char* name;
  } cases[] = {
      {"R58M40ABCDE", "R58M40ABCDE.lock"},
      {"192.168.1.5:5555", "192.168.1.5%3A5555.lock"},
      {"../../etc", "%2E.%2F..%2Fetc.lock"},
      {"a b/c\\d", "a%20b%2Fc%5Cd.lock"},
      {"", ".lock"},
  };
  for (const auto& c : cases) EXPECT_EQ(PhoneLease::file_name(c.serial), c.name) << c.serial;
  testing::TempDir dir;
  EXPECT_TRUE(PhoneLease::try_acquire(dir.path(), "../../escape"));
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escape.lock"));
}

}  // namespace
}  // namespace qox

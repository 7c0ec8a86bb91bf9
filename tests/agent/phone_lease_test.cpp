// Phone leases: one driver per phone, across Runners in one process and across processes.
#include "agent/phone_lease.hpp"

#include <gtest/gtest.h>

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

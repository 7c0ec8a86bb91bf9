// The support helpers that stand in for system calls which differ between platforms: the
// environment, thread names, exception type names and calendar time.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <thread>

#include "agent/support/clock.hpp"
#include "agent/support/env.hpp"
#include "agent/support/process.hpp"
#include "agent/support/thread_name.hpp"
#include "agent/support/type_name.hpp"

namespace qox::support {
namespace {

// The Env tests share this variable and leave it unset, so none of them depends on what another
// stored.
constexpr const char* VAR = "QOX_HOST_CALLS_TEST_VAR";

TEST(Env, SetsReadsAndRemovesVariablesThatChildrenInherit) {
  unset_env(VAR);
  EXPECT_EQ(get_env(VAR), std::nullopt);
  set_env(VAR, "得物 value=with=equals");
  EXPECT_EQ(get_env(VAR), "得物 value=with=equals");
  EXPECT_STREQ(std::getenv(VAR), "得物 value=with=equals");
  // A child process sees the value only if it reached the real process environment. The trailing
  // newline expected below is added by printenv.
  const auto child = run_process({"printenv", VAR}, {.timeout_seconds = 30});
  EXPECT_EQ(child.out, "得物 value=with=equals\n");

  set_env(VAR, "");  // an empty value is a value, not an absence
  EXPECT_EQ(get_env(VAR), "");
  unset_env(VAR);
  EXPECT_EQ(get_env(VAR), std::nullopt);
  EXPECT_NO_THROW(unset_env(VAR));
}

TEST(Env, RefusesNamesAndValuesTheSystemCannotHold) {
  struct Case {
    const char* name;
    std::string var;
    std::string value;
  } cases[] = {
      {"empty name", "", "x"},
      {"equals sign in name", "A=B", "x"},
      {"NUL in name", std::string("A\0B", 3), "x"},
      {"NUL in value", VAR, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_THROW(set_env(c.var, c.value), std::invalid_argument) << c.name;
  EXPECT_THROW(unset_env("A=B"), std::invalid_argument);
  // The refused value "a\0b" must not have been stored cut down to "a".
  EXPECT_EQ(get_env(VAR), std::nullopt);
}

// Runs on a thread of its own so that the test's thread keeps its name; the join makes `seen`
// complete before it is returned. The 64-byte buffer exceeds the system's limit, so any cut comes
// from setting the name, not from reading it.
std::string name_given(const std::string& name) {
  std::string seen;
  std::thread([&] {
    set_current_thread_name(name);
    char buf[64] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    seen = buf;
  }).join();
  return seen;
}

// Linux holds 15 bytes and a NUL. In the last case "qox-采集-线" takes 4 + 6 + 1 + 3 = 14 bytes, and
// the three bytes of "程" no longer fit.
TEST(ThreadName, NamesTheCallingThreadCutToTheSystemsLimit) {
  struct Case {
    std::string name;
    std::string seen;
  } cases[] = {
      {"qox-runner", "qox-runner"},           {"qox-show-watch", "qox-show-watch"},
      {"fifteen-bytes-x", "fifteen-bytes-x"}, {"a-name-longer-than-fifteen-bytes", "a-name-longer-t"},
      {"qox-采集-线程", "qox-采集-线"},  // byte 15 is inside "程": the cut goes before it
  };
  for (const auto& c : cases) EXPECT_EQ(name_given(c.name), c.seen) << c.name;
}

namespace named {
struct OddError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
}  // namespace named

TEST(TypeName, GivesTheDynamicTypeReadably) {
  const named::OddError odd("x");
  // Through this reference the static type is std::exception, so the expected name can come only
  // from the object's runtime type.
  const std::exception& as_base = odd;
  EXPECT_EQ(type_name(as_base), "qox::support::(anonymous namespace)::named::OddError");
  EXPECT_EQ(type_name(std::out_of_range("x")), "std::out_of_range");
}

TEST(CalendarTime, BreaksDownUtcAndLocalTime) {
  const std::tm leap = utc_tm(951825600);  // 2000-02-29 12:00:00 UTC
  EXPECT_EQ(leap.tm_year + 1900, 2000);
  EXPECT_EQ(leap.tm_mon + 1, 2);
  EXPECT_EQ(leap.tm_mday, 29);
  EXPECT_EQ(leap.tm_hour, 12);
  // With a 64-bit time_t this lies so far ahead that the year does not fit the int in std::tm.
  EXPECT_THROW(utc_tm(std::numeric_limits<std::time_t>::max()), std::range_error);

  const auto old_tz = get_env("TZ");
  // POSIX TZ strings count hours west of UTC as positive, so -8 means eight hours east.
  set_env("TZ", "CST-8");  // China Standard Time, UTC+8, no daylight saving
  ::tzset();
  const std::tm local = local_tm(951825600);
  EXPECT_EQ(local.tm_mday, 29);
  EXPECT_EQ(local.tm_hour, 20);
  // 20:00 plus 6 hours is 02:00 on 1 March in local time, while UTC is still at 18:00 on 29
  // February.
  const std::tm next_day = local_tm(951825600 + 6 * 3600);
  EXPECT_EQ(next_day.tm_mon + 1, 3);
  EXPECT_EQ(next_day.tm_mday, 1);
  // TZ belongs to the whole process, so it is put back for later tests. If it was unset it is
  // removed, since an empty TZ would mean UTC instead of the system's zone.
  old_tz ? set_env("TZ", *old_tz) : unset_env("TZ");
  ::tzset();
}

}  // namespace
}  // namespace qox::support

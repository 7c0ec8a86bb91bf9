// The override file watched between tasks: a change that validates replaces the tables in force,
// a broken one or a removal keeps them, and each change is announced once.
#include "agent/app_tables_source.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "agent/support/files.hpp"
#include "test_support.hpp"

namespace qox {
namespace {

namespace fs = std::filesystem;

std::string tables_text(const std::string& version) {
  Json document = scraper::app_tables_json(*scraper::builtin_app_tables());
  document["version"] = version;
  return document.dump(2);
}

// Writes the file with a modification time of its own, as a later save would have.
void save(const fs::path& path, const std::string& text, int second) {
  support::write_file(path, text);
  fs::last_write_time(path, fs::file_time_type(std::chrono::seconds(1'700'000'000 + second)));
}

class AppTablesSourceTest : public ::testing::Test {
 protected:
  std::optional<AppTablesSource::Notice> notice;
  testing::TempDir dir;
  const fs::path path = dir.path() / APP_TABLES_FILE_NAME;

  std::string next_version(AppTablesSource& source) { return source.refresh(notice)->version; }
};

TEST_F(AppTablesSourceTest, AChangeTakesEffectAtTheNextTaskAndABrokenOneKeepsTheTablesInForce) {
  save(path, tables_text("v1"), 0);
  AppTablesSource source(path, true);
  EXPECT_EQ(source.current()->version, "v1");
  EXPECT_EQ(next_version(source), "v1");
  EXPECT_FALSE(notice);

  save(path, tables_text("v2"), 10);
  EXPECT_EQ(next_version(source), "v2");
  ASSERT_TRUE(notice);
  EXPECT_FALSE(notice->warning);
  EXPECT_EQ(notice->message, "已换用新的目标应用表 · v2");

  save(path, "{\"version\": \"v3\"}", 20);
  EXPECT_EQ(next_version(source), "v2");
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->warning);
  EXPECT_EQ(notice->message.rfind(
                "目标应用表的改动不能用，继续用 v2：" + path.string() + "：DEWU_PACKAGE：缺少这一项；", 0),
            0u)
      << notice->message;
  // Said once per change, not at every task.
  EXPECT_EQ(next_version(source), "v2");
  EXPECT_FALSE(notice);

  // Same size, new time: still looked at (a fixed file of the same length).
  save(path, tables_text("v4"), 30);
  EXPECT_EQ(next_version(source), "v4");
  ASSERT_TRUE(notice);

  fs::remove(path);
  EXPECT_EQ(next_version(source), "v4");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->message, "目标应用表文件不见了，继续用 v4：" + path.string());
  EXPECT_EQ(next_version(source), "v4");
  EXPECT_FALSE(notice);
}

TEST_F(AppTablesSourceTest, TheDataFolderFileIsOptionalAndPickedUpWhenItAppears) {
  const auto source = AppTablesSource::open("", dir.path());
  EXPECT_EQ(source->path(), path);
  EXPECT_EQ(next_version(*source), "builtin-3");
  EXPECT_FALSE(notice);
  save(path, tables_text("later"), 5);
  EXPECT_EQ(next_version(*source), "later");
  ASSERT_TRUE(notice);
}

// A file that cannot serve put in place while the node runs: the next task goes on with the
// tables in force and the change is announced as a warning, never an exception or a wait.
TEST_F(AppTablesSourceTest, AFileThatCannotServeAtAllKeepsTheTablesInForceWithAWarning) {
  const struct Case {
    const char* name;
    std::function<void()> put;
    std::string problem;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "这不是普通文件（是个管道），没有读它"},
      {"dev_zero_link", [&] { fs::create_symlink("/dev/zero", path); },
       "这不是普通文件（是个设备），没有读它"},
      {"number_beyond_a_double",
       [&] {
         std::string text = tables_text("big");
         text.replace(text.find("0.35"), 4, "1e400");
         save(path, text, 50);
       },
       "DEWU_HOME_SEARCH_TAP_RATIO：数太大，超出了能表示的范围"},
  };
  for (const Case& c : cases) {
    save(path, tables_text("good"), 0);
    AppTablesSource source(path, true);
    fs::remove(path);
    c.put();
    EXPECT_EQ(next_version(source), "good") << c.name;
    ASSERT_TRUE(notice) << c.name;
    EXPECT_TRUE(notice->warning) << c.name;
    EXPECT_EQ(notice->message, "目标应用表的改动不能用，继续用 good：" + path.string() + "：" + c.problem)
        << c.name;
    // At start-up the same file is refused with the same words.
    try {
      AppTablesSource::open("", dir.path());
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const scraper::AppTablesError& e) {
      EXPECT_EQ(e.problems(), std::vector<std::string>{c.problem}) << c.name;
    }
    fs::remove(path);
  }
}

TEST_F(AppTablesSourceTest, AnOverrideThatCannotBeUsedAtStartIsRefused) {
  // Named by the user but missing.
  EXPECT_THROW(AppTablesSource::open((dir.path() / "missing.json").string(), dir.path()),
               scraper::AppTablesError);
  // Present in the data folder but broken: the user put it there to be used.
  save(path, "{\"version\": \"x\"}", 0);
  try {
    AppTablesSource::open("", dir.path());
    ADD_FAILURE() << "accepted";
  } catch (const scraper::AppTablesError& e) {
    EXPECT_EQ(e.where(), path.string());
    EXPECT_EQ(e.problems().front(), "DEWU_PACKAGE：缺少这一项");
  }
  // Without an override the built-in tables never change.
  AppTablesSource builtin;
  EXPECT_EQ(next_version(builtin), "builtin-3");
  EXPECT_FALSE(notice);
}

}  // namespace
}  // namespace qox

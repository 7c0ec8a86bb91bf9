/*
 * Checks the text that loggers produce, read back through a LogCapture: line layout, escaping, the
 * length limit and the level filter. The last tests cover the recorders for sleeps and narration,
 * and the stop flag. Tests that change the log level set it back to INFO as their last step, so
 * that later ones start from it.
 */
#include "agent/support/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "agent/support/narrate.hpp"
#include "agent/support/sleep.hpp"
#include "agent/support/stop_flag.hpp"
#include "agent/support/text.hpp"
#include "test_support.hpp"

namespace qox::support {
namespace {

// DEBUG is needed for the third line to appear. INFO is padded to five characters, while the
// longer WARNING is written whole. The match spans the full text, so an extra line would fail too.
TEST(Log, LinesFollowTheNodeFormat) {
  init_logging("DEBUG");
  LogCapture capture;
  get_logger("qox.agent")->info("节点启动 v{}", "0.2.2");
  get_logger("qox.runner")->warn("心跳失败");
  get_logger("qox.agent.probe")->debug("x");
  Regex line(
      "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} INFO  \\[qox.agent\\] 节点启动 v0.2.2\\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} WARNING \\[qox.runner\\] 心跳失败\\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} DEBUG \\[qox.agent.probe\\] x\\n$");
  EXPECT_TRUE(line.full_match(capture.text())) << capture.text();
  init_logging("INFO");
}

TEST(Log, OutsideTextCannotSplitOrForgeALine) {
  LogCapture capture;
  // A run id from the cloud that tries to start a line of its own, colour the terminal, and hide
  // behind C1 and Unicode line breaks.
  const std::string run_id =
      "r1\n2026-01-01 00:00:00,000 ERROR [qox.agent] forged\r\x1b[31m\t\x7f\xc2\x85\xe2\x80\xa8\\n 价格";
  get_logger("qox.runner")->warn("运行 {} 的记录", run_id);
  const std::string text = capture.text();
  // The one line break left is the record's own ending.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  // The run id also holds a backslash followed by "n" as plain text; it comes out unchanged and so
  // looks the same as an escaped line break.
  EXPECT_NE(text.find("运行 r1\\n2026-01-01 00:00:00,000 ERROR [qox.agent] forged\\r\\x1b[31m\\t\\x7f\\u0085"
                      "\\u2028\\n 价格 的记录\n"),
            std::string::npos)
      << text;
  // Text without control characters is written as it is.
  EXPECT_EQ(escape_log_text("¥309 · a\\b"), "¥309 · a\\b");
}

// Outside text of any length (a task's title of megabytes) makes a line of bounded length.
TEST(Log, LongMessagesAreCutAtACharacter) {
  LogCapture capture;
  // One character below the limit plus four makes limit + 3, the total reported in the cut line.
  // Only the first "香" still fits; it takes three bytes, so a limit counted in bytes would split
  // it.
  const std::string title = std::string(MAX_LOG_MESSAGE_CHARS - 1, 'x') + "香水香水";
  get_logger("qox.runner")->info("{}", title);
  get_logger("qox.runner")->info("{}", std::string(MAX_LOG_MESSAGE_CHARS, 'y'));  // at the limit: whole
  const std::string text = capture.text();
  EXPECT_NE(text.find(" " + std::string(MAX_LOG_MESSAGE_CHARS - 1, 'x') + "香…（共 " +
                      std::to_string(MAX_LOG_MESSAGE_CHARS + 3) + " 字）\n"),
            std::string::npos)
      << text.substr(text.size() - 100);
  // The blank before and the line break after show that nothing was cut or added.
  EXPECT_NE(text.find(" " + std::string(MAX_LOG_MESSAGE_CHARS, 'y') + "\n"), std::string::npos);
}

// Names are matched exactly: lower case, the short "WARN" and the empty string all throw.
TEST(Log, LevelNamesAreTheUpperCaseOnes) {
  for (const char* ok : {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"})
    EXPECT_NO_THROW(init_logging(ok)) << ok;
  for (const char* bad : {"nonsense", "info", "WARN", ""})
    EXPECT_THROW(init_logging(bad), std::invalid_argument) << bad;
  init_logging("WARNING");
  LogCapture capture;
  get_logger("qox.agent")->info("hidden");
  EXPECT_EQ(capture.text(), "");
  init_logging("INFO");
}

// The sleeps are made through the Sleeper interface and listed in call order. narrate is handed no
// recorder, so the capture has to exist before the call.
TEST(Seams, SleepAndNarrationCanBeRecorded) {
  testing::RecordingSleeper sleeps;
  testing::NarrationCapture narration;
  Sleeper& sleeper = sleeps;
  sleeper.sleep(300);
  sleeper.sleep(1.5);
  narrate("[ADB] adb devices -l");
  EXPECT_EQ(sleeps.sleeps(), (std::vector<double>{300, 1.5}));
  EXPECT_EQ(narration.lines(), (std::vector<std::string>{"[ADB] adb devices -l"}));
}

TEST(StopFlag, WaitReportsTheFlag) {
  StopFlag flag;
  // Nobody has set the flag, so the wait runs out and returns false.
  EXPECT_FALSE(flag.wait_for(0.01));
  flag.set();
  EXPECT_TRUE(flag.wait_for(100));  // at once: already set
  flag.clear();
  EXPECT_FALSE(flag.is_set());
}

}  // namespace
}  // namespace qox::support

// The scrape driver against a scripted price source: attempt folders, retry waits, risk-control
// back-off, the login wall and the printed lines. No phone is needed: constructing the
// controller runs nothing and the scripted source never calls it.
#include "agent/scraper/scrape_driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/scraper/adb/controller.hpp"
#include "agent/scraper/registry.hpp"
#include "test_support.hpp"

namespace qox::scraper {
namespace {

namespace fs = std::filesystem;

// What one attempt of the scripted source does.
enum class Step {
  kPriced,          // opens, collects a snapshot with a price
  kNullQuoteOnly,   // opens, collects a snapshot without a price but with one unpriced quote
  kNotOpened,       // open_product answers false
  kUnreadable,      // collect answers nothing
  kNoPrice,         // collect answers a snapshot without price and quotes
  kSoldOutNoPrice,  // collect answers a snapshot without price, sold out, with a sold-out quote
  kCommandError,    // open_product fails like a checked adb command
  kRiskControl,     // collect meets the risk-control wall
  kLogin,           // open_product meets the login wall
};

constexpr const char* kSourceName = "scripted";
// The message spans two lines on purpose: the expected failure line carries it whole, so a driver
// that cut it at the line break would fail the case.
constexpr const char* kCommandError = "命令执行失败: adb shell input tap 540 1200\nerror: device offline";
constexpr const char* kRiskMessage = "触发风控：请求过于频繁";
constexpr const char* kLoginMessage = "需要登录后才能查看价格";

// Plays one step per attempt and records what the driver passed in. The attempt is counted by
// calls of open_product, so collect plays the step of the latest open.
class ScriptedSource : public PriceSource {
 public:
  explicit ScriptedSource(std::vector<Step> steps) : steps_(std::move(steps)) {}

  std::string source_name() const override { return kSourceName; }

  bool open_product(ADBController& adb, const std::string& entry_type, const std::string& entry_value,
                    const fs::path& output_dir) override {
    controllers.push_back(&adb);
    // Overwritten on each open, so it describes the controller of the last attempt. It is kept as
    // text because the controller cannot be asked once the scrape has ended.
    seen_controller = adb.device_id().value_or("<none>") + " " + adb.adb_keyboard_ime() +
                      (adb.verbose() ? " verbose" : " quiet");
    // Must come before current(), which takes its index from the size of open_dirs. The first open
    // makes the size 1 and so selects step 0.
    open_dirs.push_back(output_dir);
    entries.push_back(entry_type + "=" + entry_value);
    switch (current()) {
      case Step::kNotOpened:
        return false;
      case Step::kCommandError:
        throw AdbCommandError(kCommandError);
      case Step::kLogin:
        throw LoginRequired(kLoginMessage);
      default:
        return true;
    }
  }

  std::optional<ProductSnapshot> collect(ADBController& adb, const fs::path& output_dir,
                                         bool /*collect_skus*/) override {
    controllers.push_back(&adb);
    collect_dirs.push_back(output_dir);
    const Step step = current();
    ProductSnapshot snapshot;
    // The title names the folder, for example "attempt attempt_02", which lets a test tell which
    // attempt's snapshot came back.
    snapshot.title = "attempt " + output_dir.filename().string();
    switch (step) {
      case Step::kUnreadable:
        return std::nullopt;
      case Step::kRiskControl:
        throw RiskControlTriggered(kRiskMessage);
      case Step::kNoPrice:
        return snapshot;
      case Step::kNullQuoteOnly:
        // The quote counts as a spec without a price, so the expected message speaks of 1 spec,
        // whereas kNoPrice with no quotes gets a different message.
        snapshot.skus.push_back(SkuQuote{"50ml", std::nullopt, std::nullopt, "unknown", "50ml"});
        return snapshot;
      case Step::kSoldOutNoPrice:
        snapshot.stock_status = "out_of_stock";
        snapshot.skus.push_back(SkuQuote{"50ml", std::nullopt, std::nullopt, "out_of_stock", "50ml"});
        return snapshot;
      // Meant for kPriced. If the driver collected after open_product answered false, kNotOpened
      // would also land here and come back priced, and its cases would fail.
      default:
        snapshot.price = 30900;
        return snapshot;
    }
  }

  std::vector<ADBController*> controllers;  // identity only: the controller is gone after the scrape
  std::string seen_controller;              // its serial, input method and narration switch
  std::vector<fs::path> open_dirs;
  std::vector<fs::path> collect_dirs;
  std::vector<std::string> entries;

 private:
  // Throws std::out_of_range when the driver makes more attempts than there are steps. Before the
  // first open the subtraction wraps round to a huge index, which throws as well.
  Step current() const { return steps_.at(open_dirs.size() - 1); }
  std::vector<Step> steps_;
};

// How a scrape ended: "ok", or the error kind and its message.
struct Outcome {
  std::string kind;
  std::string message;
  std::optional<ProductSnapshot> snapshot;
};

// Turns the ending into plain data so that one table can hold successes and failures. The specific
// errors are caught ahead of std::runtime_error, so that one derived from it keeps its own kind.
// Exceptions outside these three handlers pass through and fail the test.
Outcome run(const ScrapeRequest& request) {
  try {
    return {"ok", "", run_scrape(request)};
  } catch (const LoginRequired& exc) {
    return {"LoginRequired", exc.what(), std::nullopt};
  } catch (const ScrapeFailed& exc) {
    return {"ScrapeFailed", exc.what(), std::nullopt};
  } catch (const std::runtime_error& exc) {
    return {"runtime_error", exc.what(), std::nullopt};
  }
}

// A folder that does not exist gives the same empty list as an empty one. Plain files are listed
// too, so a stray file beside the attempt folders breaks the comparison. Sorting is needed because
// directory iteration has no fixed order.
std::vector<std::string> attempt_folders(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The entry text is fixed to what request() fills in, so this suits tests that keep that entry.
std::string heading(int attempt, int attempts) {
  return "=== 第 " + std::to_string(attempt) + "/" + std::to_string(attempts) +
         " 次采集：deeplink=1008611 ===";
}

// The line announces a wait but does not prove one: after the last attempt, and in fast mode, it
// is printed and no sleep follows.
std::string risk_line(int wait) {
  return std::string("[WARN] ") + kRiskMessage + "，退避 " + std::to_string(wait) + "s 后重试";
}
std::string failure_line(int attempt, const std::string& message) {
  return "[WARN] 第 " + std::to_string(attempt) + " 次采集失败：" + message;
}

// One scripted scrape and all it should leave behind. There may be more steps than attempts made:
// the login case ends with a kPriced step that must not be reached.
struct DriverCase {
  const char* name;
  std::vector<Step> steps;
  int attempts;
  bool fast_mode;
  std::string kind;     // expected outcome kind
  std::string message;  // expected error message ("" for success)
  // Seconds, in order. Waits fall between attempts, so three attempts give at most two entries.
  std::vector<double> sleeps;
  // The whole narration in order; an extra or missing line fails the case.
  std::vector<std::string> lines;
  // Sorted, so index i belongs to attempt i + 1.
  std::vector<std::string> folders;
};

// The risk-control wait follows the attempt number, not the number of risk-control hits. In the
// fast-mode case attempt 1 fails on a command and attempt 2 is the first to meet risk control, yet
// its line says 120 s, the second value of 30, 120, 300. The sleeps there are just {2}, since the
// 120 s are announced and not waited.
std::vector<DriverCase> driver_cases() {
  const std::vector<std::string> three = {"attempt_01", "attempt_02", "attempt_03"};
  return {
      {"first attempt priced", {Step::kPriced}, 3, false, "ok", "", {}, {heading(1, 3)}, {"attempt_01"}},
      {"no price anywhere, not even in a quote, is a failure",
       {Step::kNullQuoteOnly, Step::kNullQuoteOnly, Step::kNullQuoteOnly},
       3,
       false,
       "ScrapeFailed",
       "采集失败（重试 3 次）：没有读到价格：详情页没有主价，1 个规格也都没有价格",
       {10, 10},
       {heading(1, 3), failure_line(1, "没有读到价格：详情页没有主价，1 个规格也都没有价格"), heading(2, 3),
        failure_line(2, "没有读到价格：详情页没有主价，1 个规格也都没有价格"), heading(3, 3),
        failure_line(3, "没有读到价格：详情页没有主价，1 个规格也都没有价格")},
       three},
      {"a sold-out product without any price is a result",
       {Step::kSoldOutNoPrice},
       3,
       false,
       "ok",
       "",
       {},
       {heading(1, 3)},
       {"attempt_01"}},
      {"command error then success waits 10 s",
       {Step::kCommandError, Step::kPriced},
       3,
       false,
       "ok",
       "",
       {10},
       {heading(1, 3), failure_line(1, kCommandError), heading(2, 3)},
       {"attempt_01", "attempt_02"}},
      {"risk control in every attempt backs off 30 s then 120 s",
       {Step::kRiskControl, Step::kRiskControl, Step::kRiskControl},
       3,
       false,
       "ScrapeFailed",
       std::string("采集失败（重试 3 次）：") + kRiskMessage,
       {30, 120},
       {heading(1, 3), risk_line(30), heading(2, 3), risk_line(120), heading(3, 3), risk_line(300)},
       three},
      {"risk control beyond the third attempt stays at 300 s",
       {Step::kRiskControl, Step::kRiskControl, Step::kRiskControl, Step::kRiskControl},
       4,
       false,
       "ScrapeFailed",
       std::string("采集失败（重试 4 次）：") + kRiskMessage,
       {30, 120, 300},
       {heading(1, 4), risk_line(30), heading(2, 4), risk_line(120), heading(3, 4), risk_line(300),
        heading(4, 4), risk_line(300)},
       {"attempt_01", "attempt_02", "attempt_03", "attempt_04"}},
      {"the three ordinary failures, last message wins",
       {Step::kNotOpened, Step::kUnreadable, Step::kNoPrice},
       3,
       false,
       "ScrapeFailed",
       "采集失败（重试 3 次）：未解析到任何价格",
       {10, 10},
       {heading(1, 3), failure_line(1, "未能打开商品详情页"), heading(2, 3),
        failure_line(2, "详情页解析为空"), heading(3, 3), failure_line(3, "未解析到任何价格")},
       three},
      {"login wall in attempt 2 stops at once",
       {Step::kNotOpened, Step::kLogin, Step::kPriced},
       3,
       false,
       "LoginRequired",
       kLoginMessage,
       {10},
       {heading(1, 3), failure_line(1, "未能打开商品详情页"), heading(2, 3),
        std::string("[ERROR] ") + kLoginMessage},
       {"attempt_01", "attempt_02"}},
      {"fast mode waits 2 s after a failure and not at all after risk control",
       {Step::kCommandError, Step::kRiskControl, Step::kPriced},
       3,
       true,
       "ok",
       "",
       {2},
       {heading(1, 3), failure_line(1, kCommandError), heading(2, 3), risk_line(120), heading(3, 3)},
       three},
      {"a count below one makes one attempt",
       {Step::kNotOpened},
       0,
       false,
       "ScrapeFailed",
       "采集失败（重试 1 次）：未能打开商品详情页",
       {},
       {heading(1, 1), failure_line(1, "未能打开商品详情页")},
       {"attempt_01"}},
  };
}

class ScrapeRunnerTest : public ::testing::Test {
 protected:
  // The registry outlives a test, so a source left in it would leak into the next one. TearDown
  // also runs after a failed ASSERT, and after tests that registered nothing.
  void TearDown() override { testing::unregister_source(kSourceName); }

  // A valid request on which the tests change single fields. It names the source instead of
  // holding it, so a test must register its ScriptedSource before running.
  ScrapeRequest request(int attempts, bool fast_mode) const {
    ScrapeRequest req;
    req.entry_type = "deeplink";
    req.entry_value = "1008611";
    // Neither "runs" nor "run-1" is created here; making them is left to the driver.
    req.output_dir = temp_.path() / "runs" / "run-1";
    req.device_id = "SERIAL-A";
    req.adb_keyboard_ime = "com.example.ime/.Ime";
    req.source_name = kSourceName;
    req.fast_mode = fast_mode;
    req.attempts = attempts;
    // Shared with the fixture, so the waits can be read back after the scrape.
    req.sleeper = sleeps_;
    return req;
  }

  qox::testing::TempDir temp_;
  std::shared_ptr<qox::testing::RecordingSleeper> sleeps_ =
      std::make_shared<qox::testing::RecordingSleeper>();
  qox::testing::NarrationCapture narration_;
};

TEST_F(ScrapeRunnerTest, AttemptsRetriesAndBackOff) {
  for (const DriverCase& c : driver_cases()) {
    SCOPED_TRACE(c.name);
    // Folder, sleeper and narration are new for each case, since leftovers from an earlier case
    // would show up in the exact comparisons below.
    qox::testing::TempDir temp;
    const auto sleeps = std::make_shared<qox::testing::RecordingSleeper>();
    qox::testing::NarrationCapture narration;
    auto source = std::make_shared<ScriptedSource>(c.steps);
    // Registering under the same name replaces the previous case's source, so nothing is
    // unregistered between cases.
    testing::register_source(source);

    ScrapeRequest req = request(c.attempts, c.fast_mode);
    // request() points at the fixture's folder and sleeper. Both must be redirected before the
    // run, or the checks would look at the wrong ones.
    req.output_dir = temp.path() / "runs" / "run-1";
    req.sleeper = sleeps;
    const Outcome outcome = run(req);

    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(sleeps->sleeps(), c.sleeps);
    EXPECT_EQ(narration.lines(), c.lines);
    EXPECT_EQ(attempt_folders(req.output_dir), c.folders);

    // Every call of an attempt works in that attempt's folder, through one shared controller.
    for (std::size_t i = 0; i < source->open_dirs.size(); ++i) {
      // Using at() makes an open beyond the expected folders throw instead of reading past the
      // end.
      EXPECT_EQ(source->open_dirs[i], req.output_dir / c.folders.at(i));
      EXPECT_EQ(source->entries[i], "deeplink=1008611");
    }
    // Attempts that failed to open have no collect call, so index i here need not be attempt i +
    // 1; just the parent folder is compared.
    for (const auto& dir : source->collect_dirs) EXPECT_EQ(dir.parent_path(), req.output_dir);
    // Fatal, because front() on an empty vector is undefined. It also keeps the loop below from
    // passing with nothing to compare.
    ASSERT_FALSE(source->controllers.empty());
    for (ADBController* adb : source->controllers) EXPECT_EQ(adb, source->controllers.front());
    if (outcome.snapshot) {
      // The snapshot returned is the one collected in the last attempt folder.
      EXPECT_EQ(outcome.snapshot->title, "attempt " + c.folders.back());
    }
  }
}

// Compares the text open_product built from the controller: serial, input method, then the
// narration switch. The request sets the first two; "verbose" shows that the driver's controller
// has narration on.
TEST_F(ScrapeRunnerTest, ControllerTakesTheSerialAndInputMethod) {
  auto source = std::make_shared<ScriptedSource>(std::vector<Step>{Step::kPriced});
  testing::register_source(source);
  ASSERT_EQ(run(request(3, false)).kind, "ok");
  EXPECT_EQ(source->seen_controller, "SERIAL-A com.example.ime/.Ime verbose");
}

// The name is looked up after the run folder is made but before the first attempt folder.
TEST_F(ScrapeRunnerTest, UnknownSourceFailsBeforeAnyAttempt) {
  ScrapeRequest req = request(3, false);
  req.source_name = "taobao";
  const Outcome outcome = run(req);
  EXPECT_EQ(outcome.kind, "runtime_error");
  EXPECT_EQ(outcome.message, "不支持的采集源: taobao");
  EXPECT_TRUE(fs::is_directory(req.output_dir));  // the run folder is made first
  EXPECT_TRUE(attempt_folders(req.output_dir).empty());
  // This error reaches the caller without a printed line, unlike the rejected entry values in the
  // next test, which print an [ERROR] line.
  EXPECT_TRUE(narration_.lines().empty());
  EXPECT_TRUE(sleeps_->sleeps().empty());
}

// The lengths sit one past each limit: 513 against 512 for a search, 2049 against 2048 for a link.
// The blank search mixes ordinary spaces, a tab and the ideographic space U+3000, so trimming
// ASCII blanks alone would not make it empty.
TEST_F(ScrapeRunnerTest, EntryValuesThatCannotBeScrapedFailBeforeAnyAttempt) {
  const struct {
    const char* name;
    std::string entry_type;
    std::string entry_value;
    std::string message;
  } cases[] = {
      {"search of 513 characters", "search", std::string(513, 'a'), "搜索词太长（513 个字符，最多 512 个）"},
      {"search of 1 MB", "search", std::string(1 << 20, 'x'), "搜索词太长（1048576 个字符，最多 512 个）"},
      {"link of 2049 characters", "deeplink", std::string(2049, '1'),
       "商品编号或链接太长（2049 个字符，最多 2048 个）"},
      {"search of blanks only", "search", " \u3000\t ", "搜索词为空"},
      {"empty deep link", "deeplink", "", "商品编号或链接为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qox::testing::TempDir temp;
    const auto sleeps = std::make_shared<qox::testing::RecordingSleeper>();
    qox::testing::NarrationCapture narration;
    // A source that would succeed is registered, so the failure can come from nothing but the
    // entry value.
    auto source = std::make_shared<ScriptedSource>(std::vector<Step>{Step::kPriced});
    testing::register_source(source);
    ScrapeRequest req = request(3, false);
    req.output_dir = temp.path() / "runs" / "run-1";
    req.sleeper = sleeps;
    req.entry_type = c.entry_type;
    req.entry_value = c.entry_value;
    const Outcome outcome = run(req);
    EXPECT_EQ(outcome.kind, "ScrapeFailed");
    // The message stands without the retry prefix that failures after attempts carry.
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_TRUE(source->entries.empty());
    // Holds whether or not the run folder was made, because attempt_folders answers an empty list
    // in both cases.
    EXPECT_TRUE(attempt_folders(req.output_dir).empty());
    EXPECT_TRUE(sleeps->sleeps().empty());
    EXPECT_EQ(narration.lines(), std::vector<std::string>{"[ERROR] " + c.message});
  }
}

TEST_F(ScrapeRunnerTest, LongValuesAreCutInTheHeading) {
  auto source = std::make_shared<ScriptedSource>(std::vector<Step>{Step::kPriced});
  testing::register_source(source);
  ScrapeRequest req = request(3, false);
  req.entry_type = "search";
  // The last character takes three bytes in UTF-8, so the value has 103 bytes. The heading's count
  // of 101 shows that characters are counted. It keeps the first 80 of them, the 70 a's and 10 of
  // the b's, and then gives the full length.
  req.entry_value = std::string(70, 'a') + std::string(30, 'b') + "香";  // 101 characters, within the limit
  ASSERT_EQ(run(req).kind, "ok");
  EXPECT_EQ(narration_.lines(), std::vector<std::string>{"=== 第 1/3 次采集：search=" + std::string(70, 'a') +
                                                         std::string(10, 'b') + "…（共 101 字） ==="});
  EXPECT_EQ(source->entries,
            std::vector<std::string>{"search=" + req.entry_value});  // the value itself is whole
}

// Members that were not set, such as the main price, still appear as keys. The order is part of
// the check, so a JSON type that sorts its keys would fail.
TEST_F(ScrapeRunnerTest, SnapshotToDictKeepsMemberOrderWithLowestPriceLast) {
  ProductSnapshot snapshot;
  snapshot.title = "香水";
  snapshot.skus.push_back(SkuQuote{"50ml", 35900, std::nullopt, "in_stock", "50ml"});
  const Json dict = snapshot_json(snapshot);
  std::vector<std::string> keys;
  for (const auto& item : dict.items()) keys.push_back(item.key());
  const std::vector<std::string> expected = {
      "title",        "spu_id",    "article_number", "brand", "price", "market_price", "sold_count",
      "stock_status", "image_url", "seller",         "skus",  "raw",   "lowest_price"};
  EXPECT_EQ(keys, expected);
  // The snapshot has no main price, so the value comes from its single quote of 35900.
  EXPECT_EQ(dict["lowest_price"], 35900);
}

}  // namespace
}  // namespace qox::scraper

// ADBController against the simulated phone: the command lines that reach the phone (quoting
// included), checked and unchecked failures, time limits, the dump and typing retries with their
// sleeps and warnings.
#include "agent/scraper/adb/controller.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "agent/scraper/dump_reader.hpp"
#include "agent/support/base64.hpp"
#include "agent/support/files.hpp"
#include "agent/support/process.hpp"
#include "test_support.hpp"

namespace qox::scraper {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qox::testing::NarrationCapture;
using qox::testing::RecordingSleeper;
using qox::testing::ScopedEnv;
using qox::testing::TempDir;

// The simulator keeps each device's state under this serial, so remote() and device_state() find
// the right folder only while ctl_ addresses the same one.
const char* const kSerial = "SIM001";
const char* const kIme = "com.android.adbkeyboard/.AdbIME";
const char* const kSearchId = "com.shizhuang.duapp:id/etSearch";

// One simulated phone per test: the controller fixture scenario, optionally with faults or another
// first screen, written into a fresh state folder.
class PhoneTest : public ::testing::Test {
 protected:
  // Can be called again inside a test: each call raises phone_, so the new phone gets its own
  // scenario file and state folder and its journal starts empty. out() and the recorded sleeps are
  // shared by all phones of a test. Faults are matched by command; one without a count applies to
  // every match.
  void SetUpPhone(const json& faults = json::array(), const std::string& screen = "search") {
    const fs::path base = qox::testing::fixture("phone_sim/controller/phone.json");
    // Parsed anew on each call, so screens and faults changed for one phone don't carry over to
    // the next.
    json scenario = json::parse(support::read_file(base));
    // The copy lives in the temporary folder, so file names must not depend on its location.
    for (auto& [name, def] : scenario["screens"].items()) {
      for (const char* key : {"dump", "screenshot"}) {
        // A screen may lack either file, and indexing a missing key would insert a null entry,
        // hence the contains check.
        if (def.contains(key)) def[key] = (base.parent_path() / def[key].get<std::string>()).string();
      }
    }
    scenario["initial_screen"] = screen;
    scenario["faults"] = faults;
    // Must come before the scenario path and state() are formed, since both take their number from
    // it. SetUp makes phone 1, and the first extra call in a test makes phone 2.
    ++phone_;
    scenario_ = dir_.path() / ("scenario" + std::to_string(phone_) + ".json");
    support::write_file(scenario_, scenario.dump());
    // Old overrides go first, so that they cannot restore their values over the new ones.
    state_env_.reset();
    scenario_env_.reset();
    adb_.reset();
    // A plain assignment over a live override would build the new one first and then destroy the
    // old one, whose destructor would put the earlier value back. The resets above prevent that.
    adb_ = std::make_unique<ScopedEnv>("ADB_PATH", qox::testing::bin("qox-phone-sim").c_str());
    scenario_env_ = std::make_unique<ScopedEnv>("QOX_PHONE_SIM_SCENARIO", scenario_.c_str());
    state_env_ = std::make_unique<ScopedEnv>("QOX_PHONE_SIM_STATE", state().c_str());
  }
  // Every test begins on the default phone. A test that needs faults or another screen calls
  // SetUpPhone again and leaves this one behind.
  void SetUp() override { SetUpPhone(); }

  fs::path state() const { return dir_.path() / ("state" + std::to_string(phone_)); }
  // The fixture doesn't create this folder, so a test that finds files here also shows that the
  // controller makes missing folders.
  fs::path out() const { return dir_.path() / "out"; }
  // Maps an absolute phone path to the simulator's file on the host: on phone 1, /sdcard/a.png
  // becomes state1/devices/SIM001/fs/sdcard/a.png. The leading slash has to go, because joining an
  // absolute path with operator/ would discard everything on the left. An empty path makes substr
  // throw.
  fs::path remote(const std::string& path) const {
    return state() / "devices" / kSerial / "fs" / path.substr(1);
  }
  std::string adb() const { return qox::testing::bin("qox-phone-sim").string(); }

  // Reads the whole file again on each call, so the result covers the commands run so far. With no
  // journal file the stream fails to open and the list is empty, so back() may only be used after
  // a command has reached the phone.
  std::vector<json> journal() const {
    std::vector<json> lines;
    std::ifstream in(state() / "journal.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
  // The phone-side words of every command, one string per command of a shell line, in order;
  // a command adb runs itself (pull, exec-out's line as a whole) as its arguments.
  std::vector<std::string> shell_commands() const {
    std::vector<std::string> cmds;
    for (const auto& j : journal()) {
      if (j["command"] == "shell") {
        // A shell line holding several commands is journalled with one word list per command in
        // "segments". A line with a single command has only "words", which is wrapped here so that
        // one loop serves both.
        const json commands = j.contains("segments") ? j["segments"] : json::array({j["words"]});
        for (const json& words : commands) {
          std::string s;
          for (const auto& w : words) s += (s.empty() ? "" : " ") + w.get<std::string>();
          cmds.push_back(s);
        }
      } else {
        std::string s;
        for (const auto& w : j["argv"]) s += (s.empty() ? "" : " ") + w.get<std::string>();
        cmds.push_back(s);
      }
    }
    return cmds;
  }
  // rfind with start 0 can match only at position 0, so this is a prefix test whose true adds one.
  // "uiautomator dump" therefore counts dumps sent as a plain shell command but not streamed ones,
  // which begin with "-s SIM001 exec-out".
  std::size_t count_lines(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& c : shell_commands()) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  json device_state() const {
    return json::parse(support::read_file(state() / "state.json"))["devices"][kSerial];
  }

  // Declared first and so destroyed last, after the environment overrides that point into the
  // folder have been undone.
  TempDir dir_;
  int phone_ = 0;
  fs::path scenario_;
  std::unique_ptr<ScopedEnv> adb_, scenario_env_, state_env_;
  // Shared with extra controllers that some tests build, so their delays are appended to the same
  // list. It must stand before ctl_, whose initializer copies the pointer.
  std::shared_ptr<RecordingSleeper> sleeps_ = std::make_shared<RecordingSleeper>();
  NarrationCapture narration_;
  // Built before SetUp has set ADB_PATH. That works, and ctl_ survives a change of phone, because
  // the program is looked up for each command and not at construction. What the controller
  // remembers, such as its transfer mode, outlives the phone too.
  ADBController ctl_{kIme, std::string(kSerial), true, std::nullopt, {}, sleeps_};
};

// --- command lines -------------------------------------------------------------------------

TEST(ShellQuote, SafeWordsPassAndEverythingElseIsSingleQuoted) {
  // An empty word becomes '' because it would otherwise vanish from the shell line. An apostrophe
  // can't be escaped inside single quotes, so it's becomes 'it' followed by a double-quoted
  // apostrophe and 's', which the shell joins back into one word.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"com.shizhuang.duapp", "com.shizhuang.duapp"},
      {"a_b@c%d+e=f:g,h.i/j-k", "a_b@c%d+e=f:g,h.i/j-k"},
      {"", "''"},
      {"dewu://m.dewu.com/x?spuId=1", "'dewu://m.dewu.com/x?spuId=1'"},
      {"it's", "'it'\"'\"'s'"},
      {"a b", "'a b'"},
      {"价格", "'价格'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.out) << c.in;
}

// Runs each operation on the same controller and compares the exact arguments in the newest
// journal entry. The swipe row also pins the default duration: four coordinates go in and 300 is
// added as the last word.
TEST_F(PhoneTest, EachOperationSendsItsCommandLine) {
  struct Case {
    const char* name;
    std::function<void(ADBController&)> op;
    std::vector<std::string> argv;  // after the program
  } cases[] = {
      {"tap",
       [](ADBController& c) { c.tap(380, 189); },
       {"-s", kSerial, "shell", "input", "tap", "380", "189"}},
      {"swipe",
       [](ADBController& c) { c.swipe(1, 2, 3, 4); },
       {"-s", kSerial, "shell", "input", "swipe", "1", "2", "3", "4", "300"}},
      {"keyevent",
       [](ADBController& c) {
         // Key names and numeric codes may be mixed, and several keys go out in a single command.
         c.keyevent({"WAKEUP", "82"});
       },
       {"-s", kSerial, "shell", "input", "keyevent", "WAKEUP", "82"}},
      {"keycombination",
       [](ADBController& c) {
         c.keycombination({"113", "29"});
       },
       {"-s", kSerial, "shell", "input", "keycombination", "113", "29"}},
      {"back", [](ADBController& c) { c.back(); }, {"-s", kSerial, "shell", "input", "keyevent", "BACK"}},
      {"force_stop",
       [](ADBController& c) { c.force_stop("com.shizhuang.duapp"); },
       {"-s", kSerial, "shell", "am", "force-stop", "com.shizhuang.duapp"}},
      {"rm",
       [](ADBController& c) { c.remove_remote_file(REMOTE_UI_DUMP); },
       {"-s", kSerial, "shell", "rm", "-f", "/sdcard/__qox_ui.xml"}},
      {"ls",
       [](ADBController& c) { EXPECT_FALSE(c.remote_file_exists(REMOTE_SCREENSHOT)); },
       {"-s", kSerial, "shell", "ls", "/sdcard/__qox_screen.png"}},
  };
  for (const auto& c : cases) {
    c.op(ctl_);
    // The journal is read after the operation, so its last entry is the command just sent. An
    // operation that sent a further command afterwards would fail here.
    const json last = journal().back();
    EXPECT_EQ(last["argv"].get<std::vector<std::string>>(), c.argv) << c.name;
    EXPECT_TRUE(
        narration_.contains("[ADB] " + support::join_command({adb()}) + " " + support::join_command(c.argv)))
        << c.name;
  }
}

// The URLs contain &, ;, $(), backticks and both kinds of quotes, each of which the phone's shell
// would act on if it were left bare. An empty "unquoted_meta" and the absence of "segments" show
// that the shell saw one command with nothing to interpret.
TEST_F(PhoneTest, DeepLinkArrivesAsOneLiteralWord) {
  const std::vector<std::string> urls = {
      "dewu://m.dewu.com/router/product/ProductDetailPage?spuId=1001",
      "dewu://m.dewu.com/router/product/ProductDetailPage?spuId=1&x=2;reboot",
      "dewu://m.dewu.com/router/product/ProductDetailPage?spuId=it's $(rm -rf /sdcard) `id` \"q\"",
      "",
  };
  for (const auto& url : urls) {
    ctl_.open_deeplink(url);
    const json last = journal().back();
    const std::vector<std::string> words = last["words"];
    // The words are am, start, -W, -a, the action, -d and the URL, which makes seven with the URL
    // at index 6. The assertion ends the test before a shorter list could be indexed out of range.
    // The empty URL still counts as a word because it is sent as ''.
    ASSERT_EQ(words.size(), 7u) << url;
    EXPECT_EQ(words[6], url);
    EXPECT_EQ(last["unquoted_meta"], "") << url;
    EXPECT_FALSE(last.contains("segments")) << url;
  }
  // The narration shows the quoted form.
  EXPECT_TRUE(
      narration_.contains("[ADB] " + adb() +
                          " -s SIM001 shell am start -W -a android.intent.action.VIEW -d "
                          "'dewu://m.dewu.com/router/product/ProductDetailPage?spuId=it'\"'\"'s $(rm -rf "
                          "/sdcard) `id` \"q\"'"));
}

TEST_F(PhoneTest, WithoutSerialNoDashSAndEmptyAdbPathMeansAdbOnThePath) {
  ADBController bare(kIme);
  bare.tap(1, 2);
  EXPECT_EQ(journal().back()["argv"], json({"shell", "input", "tap", "1", "2"}));

  // An empty serial is treated like a missing one; passing it on would give adb a -s with an empty
  // name.
  ADBController empty_serial(kIme, std::string());
  empty_serial.back();
  EXPECT_EQ(journal().back()["argv"], json({"shell", "input", "keyevent", "BACK"}));

  // ADB_PATH empty: the bare name "adb", looked up on a PATH that holds none.
  TempDir empty_path;
  ScopedEnv no_adb("ADB_PATH", "");
  ScopedEnv path("PATH", empty_path.path().c_str());
  // A program that can't be started raises its own error type, not AdbCommandError, which stands
  // for a command that ran and failed or timed out. The command line is narrated before the start,
  // so it is still the last line printed.
  EXPECT_THROW(bare.tap(1, 2), support::ProcessStartError);
  EXPECT_EQ(narration_.lines().back(), "[ADB] adb shell input tap 1 2");
}

// narration_ captures from before the controller exists, so an empty list means that neither the
// command nor its output was printed.
TEST_F(PhoneTest, VerboseOffPrintsNothing) {
  ADBController quiet(kIme, std::string(kSerial), false);
  quiet.run({"shell", "echo", "hello"});
  EXPECT_TRUE(narration_.lines().empty());
}

// --- run: outputs, failures, time-outs -------------------------------------------------------

TEST_F(PhoneTest, RunTrimsOutputAndNarratesIt) {
  // run passes arguments on as given, without quoting them. The inner single quotes are meant for
  // the phone's shell: they keep the two spaces on each side through echo, and run then trims them
  // from the result.
  const CommandResult r = ctl_.run({"shell", "echo", "'  spaced out  '"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "spaced out");
  EXPECT_EQ(r.stderr_text, "");
  // Comparing the whole list also shows that an empty error output gets no [STDERR] line.
  EXPECT_EQ(narration_.lines(),
            (std::vector<std::string>{"[ADB] " + adb() + " -s SIM001 shell echo '  spaced out  '",
                                      "[STDOUT] spaced out"}));
}

TEST_F(PhoneTest, NonZeroExitRaisesOnlyWhenChecked) {
  SetUpPhone(json::array({{{"command", "pm"},
                           {"kind", "fail"},
                           {"exit", 3},
                           {"stdout", "partial\n"},
                           {"stderr", "\n  Error: could not access the Package Manager  \n"}}}));
  // The false turns the check off: the exit code and both outputs, trimmed at each end, come back
  // to the caller. The fault has no count, so the checked call below meets the same failure.
  const CommandResult r = ctl_.run({"shell", "pm", "list", "packages"}, false);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.stdout_text, "partial");
  EXPECT_EQ(r.stderr_text, "Error: could not access the Package Manager");
  EXPECT_TRUE(narration_.contains("[STDERR] Error: could not access the Package Manager"));

  try {
    ctl_.run({"shell", "pm", "list", "packages"});
    FAIL() << "no error";
  } catch (const AdbCommandError& e) {
    // The exception text is the full command line, a newline and the trimmed error output, so
    // callers that log only what() still see the phone's reason.
    EXPECT_EQ(std::string(e.what()),
              "命令执行失败: " + adb() +
                  " -s SIM001 shell pm list packages\nError: could not access the Package Manager");
  }
  // A checked operation built on run throws the same way.
  SetUpPhone(json::array({{{"command", "input"}, {"kind", "fail"}, {"stderr", "injected"}}}));
  EXPECT_THROW(ctl_.tap(1, 1), AdbCommandError);
}

TEST_F(PhoneTest, TimeOutKillsTheCommandAndNotesIt) {
  SetUpPhone(json::array({{{"command", "echo"}, {"kind", "hang"}, {"seconds", 60}}}));
  // A command that is cut off has no exit status of its own, so the result carries -1, and the
  // note about the limit takes the place of the error output. The limit is printed in seconds as
  // passed, 0.3 giving "0.3s".
  const CommandResult r = ctl_.run({"shell", "echo", "late"}, false, 0.3);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, "Timed out after 0.3s");
  EXPECT_TRUE(narration_.contains("[STDERR] Timed out after 0.3s"));
  // Checked, the time-out is a failure like any other.
  try {
    ctl_.run({"shell", "echo", "late"}, true, 0.2);
    FAIL() << "no error";
  } catch (const AdbCommandError& e) {
    EXPECT_EQ(std::string(e.what()),
              "命令执行失败: " + adb() + " -s SIM001 shell echo late\nTimed out after 0.2s");
  }
}

// Makes one kind of command hang for 60 s per case and runs the matching operation under a limit
// of 0.3 s. The throws column records which operations are checked: a tap or a screenshot raises,
// while a swipe, deep link, force stop or dump only leaves the note in the narration.
TEST_F(PhoneTest, EveryCommandHasATimeLimit) {
  // Short limits stand in for the real ones (30 s for a command, 8 s for a dump, 60 s for a pull).
  AdbTimeouts limits;
  limits.command = 0.3;
  limits.ui_dump = 0.3;
  limits.pull = 0.4;
  const struct {
    const char* name;
    // Names just the command to hit; the loop adds the hang. Tap and swipe both go through
    // "input", and force stop and deep link through "am", so "match" picks one of the two.
    json fault;
    std::function<void(ADBController&, const fs::path&)> op;
    bool throws;  // a checked command throws the command error; an unchecked one just fails
    const char* note;
  } cases[] = {
      {"tap",
       {{"command", "input"}, {"match", "tap"}},
       [](ADBController& c, const fs::path&) { c.tap(1, 2); },
       true,
       "Timed out after 0.3s"},
      {"swipe",
       {{"command", "input"}, {"match", "swipe"}},
       [](ADBController& c, const fs::path&) { c.swipe(1, 2, 3, 4); },
       false,
       "Timed out after 0.3s"},
      {"deep link",
       {{"command", "am"}, {"match", "start"}},
       [](ADBController& c, const fs::path&) { c.open_deeplink("dewu://x"); },
       false,
       "Timed out after 0.3s"},
      {"force stop",
       {{"command", "am"}, {"match", "force-stop"}},
       [](ADBController& c, const fs::path&) { c.force_stop("p"); },
       false,
       "Timed out after 0.3s"},
      {"screenshot",
       {{"command", "screencap"}},
       [](ADBController& c, const fs::path& dir) { c.screencap(dir / "shot.png"); },
       true,
       "Timed out after 0.3s"},
      {"UI dump",
       {{"command", "uiautomator"}},
       [](ADBController& c, const fs::path& dir) { EXPECT_FALSE(c.dump_ui(dir / "ui.xml", 1)); },
       false,
       "Timed out after 0.3s"},
  };
  for (const auto& c : cases) {
    json fault = c.fault;
    fault["kind"] = "hang";
    fault["seconds"] = 60;
    SetUpPhone(json::array({fault}));
    // A fresh capture for each case is needed because all cases expect the same note, so a line
    // left by an earlier case would satisfy the check.
    NarrationCapture narration;
    ADBController ctl(kIme, std::string(kSerial), true, std::nullopt, limits, sleeps_);
    if (c.throws) {
      try {
        c.op(ctl, out());
        ADD_FAILURE() << c.name << ": no error";
      } catch (const AdbCommandError& e) {
        EXPECT_NE(std::string(e.what()).find(c.note), std::string::npos) << c.name << ": " << e.what();
      }
    } else {
      EXPECT_NO_THROW(c.op(ctl, out())) << c.name;
    }
    EXPECT_TRUE(narration.contains(std::string("[STDERR] ") + c.note)) << c.name;
  }
  // Without limits of its own a controller waits 30 s for a command, 8 s for a dump, 60 s for a pull.
  EXPECT_EQ(ctl_.timeouts().command, 30.0);
  EXPECT_EQ(ctl_.timeouts().ui_dump, 8.0);
  EXPECT_EQ(ctl_.timeouts().pull, 60.0);
}

// Covers output that isn't valid UTF-8 and output far larger than a pipe holds. The foreign bytes
// are given in base64 because the scenario is written as JSON, and dumping a string with invalid
// UTF-8 would throw.
TEST_F(PhoneTest, ForeignBytesAndFloodsAreSurvived) {
  SetUpPhone(json::array({
      {{"command", "getprop"},
       {"kind", "output"},
       {"stdout_base64", support::base64_encode("[ro.x]: [\xff\xfe ok]\r\n")}},
      {{"command", "cat"}, {"kind", "output"}, {"flood_bytes", 10'000'000}},
  }));
  const CommandResult props = ctl_.run({"shell", "getprop"});
  // Each of the two bad bytes is replaced by its own U+FFFD, which is EF BF BD in UTF-8, and the
  // trailing carriage return and newline are trimmed.
  EXPECT_EQ(props.stdout_text, "[ro.x]: [\xEF\xBF\xBD\xEF\xBF\xBD ok]");

  ADBController quiet(kIme, std::string(kSerial), false);
  // A child process blocks once its pipe is full, so this returns only if the output is read while
  // the command runs. The quiet controller keeps the ten million bytes out of the narration.
  const CommandResult flood = quiet.run({"shell", "cat", "/dev/zero"});
  EXPECT_EQ(flood.exit_code, 0);
  EXPECT_GT(flood.stdout_text.size(), 9'900'000u);
}

// --- display size, wake-up, typing ------------------------------------------------------------

TEST_F(PhoneTest, DisplaySizeIsAskedOnceAndFallsBack) {
  // The screen size is what the app is drawn at: the override when the phone has one.
  struct Case {
    const char* name;
    json fault;
    // The expected physical size. When the answer can't be read, as with a failed command, text
    // without numbers or a number too large for an int, it is 1080x2400.
    std::pair<int, int> size;
    // The expected override size, or the physical size when there is no override or it is 0x0.
    std::pair<int, int> screen;
  } cases[] = {
      {"override line",
       {{"command", "wm"},
        {"kind", "output"},
        {"stdout", "Physical size: 1080x2340\nOverride size: 720x1560"}},
       {1080, 2340},
       {720, 1560}},
      {"physical only",
       {{"command", "wm"}, {"kind", "output"}, {"stdout", "Physical size: 1440x3200"}},
       {1440, 3200},
       {1440, 3200}},
      {"unparsable",
       {{"command", "wm"}, {"kind", "output"}, {"stdout", "Physical size: unknown"}},
       {1080, 2400},
       {1080, 2400}},
      {"failing",
       {{"command", "wm"}, {"kind", "fail"}, {"stderr", "cmd: Can't find service: window"}},
       {1080, 2400},
       {1080, 2400}},
      {"absurd number",
       {{"command", "wm"}, {"kind", "output"}, {"stdout", "Physical size: 99999999999999x2"}},
       {1080, 2400},
       {1080, 2400}},
      {"zero override",
       {{"command", "wm"}, {"kind", "output"}, {"stdout", "Physical size: 1080x2400\nOverride size: 0x0"}},
       {1080, 2400},
       {1080, 2400}},
  };
  for (const auto& c : cases) {
    SetUpPhone(json::array({c.fault}));
    // The controller remembers the size, so each case needs a new one; a shared one would keep
    // giving the first case's answer.
    ADBController ctl(kIme, std::string(kSerial));
    EXPECT_EQ(ctl.get_screen_size(), c.screen) << c.name;
    EXPECT_EQ(ctl.get_display_size(), c.size) << c.name;
    EXPECT_EQ(ctl.get_display_size(), c.size) << c.name;
    // Three calls to two getters cost one query, so both sizes come from the same answer. The
    // count is also 1 in the failing case: the fallback is remembered and the phone isn't asked
    // again.
    EXPECT_EQ(count_lines("wm size"), 1u) << c.name;
  }
}

// The swipe follows from the screen size: on a 1080x2400 screen, x is 1080 / 2 = 540, and y runs
// from 2160, nine tenths of the height, up to 480, one fifth of it.
TEST_F(PhoneTest, WakeAndUnlockSwipesUpTheMiddleInOneLine) {
  ctl_.wake_and_unlock();
  EXPECT_EQ(shell_commands(),
            (std::vector<std::string>{"wm size", "input keyevent WAKEUP", "input keyevent 82",
                                      "input swipe 540 2160 540 480 300"}));
  // Four commands but two journal entries: the size query runs alone because its answer is needed
  // to build the other three, which then share one shell line.
  EXPECT_EQ(journal().size(), 2u);
}

// A shell line returns the status of the last command it ran, so the launch has to come after the
// force stop. That is what lets the missing package below surface as an error.
TEST_F(PhoneTest, AColdStartIsOneLineWhoseStatusIsTheLaunchs) {
  ctl_.restart_package("com.shizhuang.duapp");
  EXPECT_EQ(shell_commands(), (std::vector<std::string>{"am force-stop com.shizhuang.duapp",
                                                        "monkey -p com.shizhuang.duapp -c "
                                                        "android.intent.category.LAUNCHER 1"}));
  EXPECT_THROW(ctl_.restart_package("com.not.installed"), AdbCommandError);
}

// --- screencap -----------------------------------------------------------------------------

TEST_F(PhoneTest, ScreencapStreamsThePngInOneCommand) {
  const fs::path png = out() / "nested" / "detail_snapshot.png";
  ctl_.screencap(png);
  // The bytes must match exactly, since a PNG is ruined by any newline translation or trimming of
  // the kind run applies to text.
  EXPECT_EQ(support::read_file(png),
            support::read_file(qox::testing::fixture("phone_sim/controller/screen.png")));
  EXPECT_EQ(shell_commands(), (std::vector<std::string>{"-s SIM001 exec-out screencap -p"}));
  EXPECT_EQ(ctl_.transfer_mode(), TransferMode::streamed);
}

TEST_F(PhoneTest, AScreenshotThatDoesNotStreamGoesThroughAFileFromThenOn) {
  // The first screenshot's streamed command fails; the phone's file way works.
  SetUpPhone(json::array({{{"command", "screencap"}, {"kind", "fail"}, {"stderr", "closed"}, {"count", 1}}}));
  const fs::path png = out() / "a.png";
  ctl_.screencap(png);
  // The fault had a count of 1 and is used up, so streaming would work again by now. The
  // controller has remembered the failure, though, and goes straight to the file.
  ctl_.screencap(out() / "b.png");
  EXPECT_EQ(support::read_file(png),
            support::read_file(qox::testing::fixture("phone_sim/controller/screen.png")));
  // One failed streamed command, then four commands per screenshot: remove, capture, pull, remove.
  // The first removal ensures that a capture that writes nothing can't lead to an old picture
  // being pulled.
  EXPECT_EQ(shell_commands(),
            (std::vector<std::string>{"-s SIM001 exec-out screencap -p", "rm -f /sdcard/__qox_screen.png",
                                      "screencap -p /sdcard/__qox_screen.png",
                                      "-s SIM001 pull /sdcard/__qox_screen.png " + png.string(),
                                      "rm -f /sdcard/__qox_screen.png", "rm -f /sdcard/__qox_screen.png",
                                      "screencap -p /sdcard/__qox_screen.png",
                                      "-s SIM001 pull /sdcard/__qox_screen.png " + (out() / "b.png").string(),
                                      "rm -f /sdcard/__qox_screen.png"}));
  EXPECT_FALSE(fs::exists(remote(REMOTE_SCREENSHOT)));
}

TEST_F(PhoneTest, ScreencapCleansUpAfterAFailureAndRaises) {
  // The screenshot itself fails (streamed, then through the file), or the file cannot be pulled.
  const json screencap_fails = {{"command", "screencap"}, {"kind", "fail"}, {"stderr", "boom"}};
  // The count limits this fault to one screencap, whereas screencap_fails has none and hits every
  // attempt.
  const json streaming_fails = {
      {"command", "screencap"}, {"kind", "fail"}, {"stderr", "closed"}, {"count", 1}};
  const json pull_fails = {{"command", "pull"}, {"kind", "fail"}, {"stderr", "boom"}};
  for (const json& faults : {json::array({screencap_fails}), json::array({streaming_fails, pull_fails})}) {
    SetUpPhone(faults);
    EXPECT_THROW(ctl_.screencap(out() / "x.png"), AdbCommandError) << faults;
    // The removal is the last command even though the call throws, so the cleanup runs before the
    // exception leaves screencap.
    EXPECT_EQ(shell_commands().back(), "rm -f /sdcard/__qox_screen.png") << faults;
    EXPECT_FALSE(fs::exists(remote(REMOTE_SCREENSHOT))) << faults;
  }
}

// --- dump_ui -------------------------------------------------------------------------------

TEST_F(PhoneTest, DumpSucceedsAtOnce) {
  const fs::path file = out() / "home_01.xml";
  // The streamed output holds the dumper's message as well as the XML, and the controller has to
  // separate them before the file is valid. Since cat's errors are discarded, a missing file adds
  // nothing to the error output.
  EXPECT_TRUE(ctl_.dump_ui(file));
  EXPECT_TRUE(is_valid_ui_xml(file));
  EXPECT_FALSE(fs::exists(remote(REMOTE_UI_DUMP)));
  // One command: remove a stale file, dump, print, remove.
  EXPECT_EQ(shell_commands(),
            (std::vector<std::string>{"-s SIM001 exec-out rm -f /sdcard/__qox_ui.xml; uiautomator dump "
                                      "/sdcard/__qox_ui.xml; cat /sdcard/__qox_ui.xml 2>/dev/null; rm -f "
                                      "/sdcard/__qox_ui.xml"}));
  EXPECT_TRUE(sleeps_->sleeps().empty());
  const auto lines = narration_.lines();
  // Only the start of the line is compared: the dumper's message followed by a short note on the
  // XML.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("[STDOUT] UI hierchary dumped to: /sdcard/__qox_ui.xml（UI XML ");
  }));
}

TEST_F(PhoneTest, APhoneThatCannotStreamADumpGetsTheFileWayFromThenOn) {
  // An old adbd answers the streamed command with an error of its own, not the dumper's.
  SetUpPhone(json::array(
      {{{"command", "rm"}, {"match", "uiautomator dump"}, {"kind", "fail"}, {"stderr", "error: closed"}}}));
  // The fault is tied to "rm" because the streamed line begins with that word, and its match on
  // "uiautomator dump" spares the plain removals of the file way, which would otherwise fail too.
  const fs::path file = out() / "home_01.xml";
  EXPECT_TRUE(ctl_.dump_ui(file));
  EXPECT_TRUE(is_valid_ui_xml(file));
  EXPECT_EQ(ctl_.transfer_mode(), TransferMode::file);
  EXPECT_TRUE(ctl_.dump_ui(out() / "home_02.xml"));
  // The first call tries streaming and then succeeds through the file within the same call; the
  // second doesn't try streaming at all. So there is one streamed command against two plain dumps
  // and two pulls.
  EXPECT_EQ(count_lines("-s SIM001 exec-out"), 1u);
  EXPECT_EQ(count_lines("uiautomator dump"), 2u);
  EXPECT_EQ(count_lines("-s SIM001 pull /sdcard/__qox_ui.xml"), 2u);
  EXPECT_FALSE(fs::exists(remote(REMOTE_UI_DUMP)));
}

TEST_F(PhoneTest, DumpNeverCreatedGivesUpAfterThreeTries) {
  SetUpPhone(json::array({{{"command", "uiautomator"}, {"kind", "no_dump"}}}));
  const fs::path file = out() / "home_03.xml";
  EXPECT_FALSE(ctl_.dump_ui(file));
  // The wait is the delay times the number of the try just failed, 1.0 x 1 and 1.0 x 2. Nothing
  // follows the third try, so giving up costs no extra wait.
  EXPECT_EQ(sleeps_->sleeps(), (std::vector<double>{1.0, 2.0}));
  // All three tries stay streamed: an error from the dumper itself doesn't count as a phone that
  // can't stream. The warnings show return code 0 because the line ends with rm -f, so failure is
  // judged by the missing XML and not by the status.
  EXPECT_EQ(count_lines("-s SIM001 exec-out rm -f /sdcard/__qox_ui.xml; uiautomator dump"), 3u);
  EXPECT_EQ(count_lines("-s SIM001 pull"), 0u);
  // What the dumper said is the warning's reason.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(narration_.contains("[WARN] uiautomator dump 失败 " + std::to_string(i) +
                                    "/3: returncode=0, stderr=ERROR: could not get idle state."));
  }
  EXPECT_EQ(support::read_file(out() / "home_03.error.txt"),
            "uiautomator dump 多次重试后仍失败，远端 XML 未生成。\n");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(remote(REMOTE_UI_DUMP)));

  // Custom delay: delay x attempt between tries.
  ADBController ctl(kIme, std::string(kSerial), true, std::nullopt, {}, sleeps_);
  // Four tries with a delay of 0.5 wait 0.5, 1.0 and 1.5. The recorder is shared with ctl_, so
  // these follow the two waits from before.
  EXPECT_FALSE(ctl.dump_ui(out() / "a.xml", 4, 0.5));
  EXPECT_EQ(sleeps_->sleeps(), (std::vector<double>{1.0, 2.0, 0.5, 1.0, 1.5}));
}

TEST_F(PhoneTest, InvalidDumpWarnsTwiceAndTriesAgain) {
  SetUpPhone(json::array({{{"command", "uiautomator"}, {"kind", "malformed_dump"}, {"count", 1}}}));
  const fs::path file = out() / "detail_open_01.xml";
  EXPECT_TRUE(ctl_.dump_ui(file));
  EXPECT_TRUE(is_valid_ui_xml(file));
  const auto lines = narration_.lines();
  const auto invalid =
      std::find(lines.begin(), lines.end(), "[WARN] 拉到的 UI XML 不合法 1/3: " + file.string());
  ASSERT_NE(invalid, lines.end());
  // Guards the dereference below, which needs a line after the one found. The two warnings must be
  // adjacent: the first names the bad file, the second reports the failed try with the dumper's
  // output.
  ASSERT_NE(invalid + 1, lines.end());
  EXPECT_EQ(
      *(invalid + 1),
      "[WARN] uiautomator dump 失败 1/3: returncode=0, stderr=UI hierchary dumped to: /sdcard/__qox_ui.xml");
  EXPECT_EQ(sleeps_->sleeps(), (std::vector<double>{1.0}));
}

// Unlike a dump that was never created, a malformed one leaves its XML on disk beside the error
// note. Callers must therefore go by the return value and not by the file's existence.
TEST_F(PhoneTest, InvalidDumpStaysAtTheLocalPathWhenEveryTryFails) {
  SetUpPhone(json::array({{{"command", "uiautomator"}, {"kind", "malformed_dump"}}}));
  const fs::path file = out() / "x.xml";
  EXPECT_FALSE(ctl_.dump_ui(file));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(is_valid_ui_xml(file));
  EXPECT_TRUE(fs::exists(out() / "x.error.txt"));
}

// XML that isn't valid UTF-8 raises DumpError instead of counting as a failed try: one streamed
// command is sent and no retry follows.
TEST_F(PhoneTest, DumpErrorsThatRaise) {
  SetUpPhone(json::array({{{"command", "uiautomator"}, {"kind", "invalid_utf8_dump"}}}));
  EXPECT_THROW(ctl_.dump_ui(out() / "u.xml"), DumpError);
  EXPECT_EQ(count_lines("-s SIM001 exec-out"), 1u);
}

// --- fill_text_field -------------------------------------------------------------------------

TEST_F(PhoneTest, FillTextFieldTypesAndReadsBack) {
  // Each attempt dumps the screen to find the field, taps it if needed, clears it, types, then
  // dumps again to compare the text. The query mixes Chinese with &, < and >, so it has to survive
  // both the shell and the XML escaping of the read-back.
  EXPECT_TRUE(ctl_.fill_text_field("Dior 迪奥 & <999>", out(), {kSearchId}));
  EXPECT_TRUE(fs::exists(out() / "search_input_attempt_01.xml"));
  EXPECT_TRUE(fs::exists(out() / "search_input_verify_01.xml"));
  EXPECT_FALSE(fs::exists(out() / "search_input_attempt_02.xml"));
  // The field had no focus: a pause for the keyboard after its tap, and none for the text (the
  // read-back looks).
  EXPECT_EQ(sleeps_->sleeps(), (std::vector<double>{0.5}));
  const auto cmds = shell_commands();
  // The field [150,141][850,237] is tapped at its centre, then cleared and typed into in one line.
  ASSERT_GE(cmds.size(), 7u);
  // Entry 0 is the dump that locates the field, and the six commands after it are compared. The
  // text travels as base64, which has no spaces or quotes that the phone's shell could split on.
  const std::vector<std::string> middle(cmds.begin() + 1, cmds.begin() + 7);
  EXPECT_EQ(middle,
            (std::vector<std::string>{
                "input tap 500 189", "input keycombination 113 29", "input keyevent DEL",
                "ime enable " + std::string(kIme), "ime set " + std::string(kIme),
                "am broadcast -a ADB_INPUT_B64 --es msg " + support::base64_encode("Dior 迪奥 & <999>")}));
}

TEST_F(PhoneTest, AFieldThatHasTheFocusIsTypedIntoWithoutATap) {
  SetUpPhone(json::array(), "focused");
  EXPECT_TRUE(ctl_.fill_text_field("abc", out(), {kSearchId}));
  // With the focus already in place, both the tap and the 0.5 s keyboard pause that goes with it
  // are left out.
  EXPECT_EQ(count_lines("input tap"), 0u);
  EXPECT_TRUE(sleeps_->sleeps().empty());
}

TEST_F(PhoneTest, FillTextFieldTapsTheFirstIdWithACentreButReadsTheFirstThatExists) {
  SetUpPhone(json::array(), "two_fields");
  // The fourth argument replaces "search_input" at the start of the dump file names, which is why
  // the read-back file is called field_verify_01.xml.
  EXPECT_TRUE(ctl_.fill_text_field("abc", out(), {kSearchId, "com.shizhuang.duapp:id/etSearchB"}, "field"));
  EXPECT_EQ(count_lines("input tap 400 350"), 1u);
  EXPECT_TRUE(fs::exists(out() / "field_verify_01.xml"));
}

// The text comes back as 'Dior 999', without the outer spaces and with the double space reduced to
// one, but it is compared with the query exactly as passed. No attempt can match, so all three are
// used up and the call returns false.
TEST_F(PhoneTest, FillTextFieldWithDoubledSpacesNeverVerifies) {
  EXPECT_FALSE(ctl_.fill_text_field(" Dior  999 ", out(), {kSearchId}));
  for (const char* n : {"1", "2", "3"}) {
    EXPECT_TRUE(narration_.contains("[WARN] 输入校验失败 " + std::string(n) +
                                    "/3：期望 ' Dior  999 '，实际 'Dior 999'"))
        << n;
    EXPECT_TRUE(fs::exists(out() / ("search_input_attempt_0" + std::string(n) + ".xml"))) << n;
    EXPECT_TRUE(fs::exists(out() / ("search_input_verify_0" + std::string(n) + ".xml"))) << n;
  }
  EXPECT_FALSE(fs::exists(out() / "search_input_attempt_04.xml"));
  // One keyboard pause per attempt and no additional wait between attempts.
  EXPECT_NEAR(sleeps_->total(), 3 * 0.5, 1e-9);
}

TEST_F(PhoneTest, FillTextFieldWarningQuotesLikeALiteral) {
  // The field never takes text on this screen, so the read-back is always empty.
  SetUpPhone(json::array(), "no_focus");
  struct Case {
    // Picks the quoting style: single quotes by default, double quotes when the text has an
    // apostrophe but no double quote, and single quotes with an escaped apostrophe when it has
    // both. Backslashes are doubled, and control characters are written as \t, \n or \x01.
    std::string query;
    std::string warning;
  } cases[] = {
      {"it's", "[WARN] 输入校验失败 1/1：期望 \"it's\"，实际 ''"},
      {"say \"hi\"", "[WARN] 输入校验失败 1/1：期望 'say \"hi\"'，实际 ''"},
      {"a'b\"c\\d\te\n\x01", "[WARN] 输入校验失败 1/1：期望 'a\\'b\"c\\\\d\\te\\n\\x01'，实际 ''"},
  };
  for (const auto& c : cases) {
    // The last argument allows a single attempt, so the counter reads 1/1 and the warning is the
    // last line narrated.
    EXPECT_FALSE(ctl_.fill_text_field(c.query, out(), {kSearchId}, "q", 1)) << c.query;
    EXPECT_EQ(narration_.lines().back(), c.warning) << c.query;
  }
}

TEST_F(PhoneTest, FillTextFieldSkipsAnAttemptWhoseDumpFails) {
  // The first attempt's dump fails all three tries; the second attempt works.
  SetUpPhone(json::array({{{"command", "uiautomator"}, {"kind", "no_dump"}, {"count", 3}}}));
  EXPECT_TRUE(ctl_.fill_text_field("abc", out(), {kSearchId}));
  EXPECT_TRUE(fs::exists(out() / "search_input_attempt_01.error.txt"));
  EXPECT_TRUE(fs::exists(out() / "search_input_verify_02.xml"));
  // The 1.0 and 2.0 are waits between the three dump tries of the first attempt, and 0.5 is the
  // keyboard pause of the second. The failed attempt types nothing yet still uses up its number,
  // so the read-back file is number 02.
  EXPECT_EQ(sleeps_->sleeps(), (std::vector<double>{1.0, 2.0, 0.5}));
}

}  // namespace
}  // namespace qox::scraper

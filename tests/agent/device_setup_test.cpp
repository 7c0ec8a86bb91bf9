// Input-method setup: enable_ime and the APK install against the simulated phone, and the install hint.
#include "agent/device_setup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "agent/constants.hpp"
#include "agent/device_probe.hpp"
#include "agent/support/files.hpp"
#include "agent/support/log.hpp"
#include "agent/support/text.hpp"
#include "sim_phone.hpp"
#include "test_support.hpp"

namespace qox {
namespace {

using testing::TempDir;

constexpr const char* SERIAL = "R58M40ABCDE";
constexpr const char* TARGET = "com.shizhuang.duapp";
// The error returned by enable_ime is one of these two prefixes, which names the step that failed,
// followed by at most 200 characters of adb's output.
constexpr const char* ENABLE_FAILED = "启用输入法失败：";
constexpr const char* SET_FAILED = "切换输入法失败：";

// One simulated phone with ADBKeyBoard installed but not enabled, plus the given faults.
class SimPhone : public testing::SimulatedPhone {
 public:
  explicit SimPhone(const Json& faults = Json::array()) : SimulatedPhone(scenario(faults)) {}

 private:
  // Static because it runs to build the base class's argument, before this object's own part
  // exists.
  static Json scenario(const Json& faults) {
    // Another keyboard is enabled, so a probe finds a readable list without ADBKeyBoard and
    // reports false, not an undetermined state.
    const Json device = {{"serial", SERIAL},
                         {"state", "device"},
                         {"packages", Json::array({TARGET, ADB_KEYBOARD_PACKAGE})},
                         {"enabled_input_methods", "com.sec.android.inputmethod/.SamsungKeypad"}};
    return Json{{"devices", Json::array({device})}, {"faults", faults}};
  }
};

// The text a setup step failed with, or "" when it went through.
std::string failure_of(const std::function<void()>& step) {
  try {
    step();
  } catch (const SetupFailed& e) {
    return e.what();
  }
  return "";
}

// The journal lines of the two steps of enable_ime; enable comes first, and set follows only if it
// succeeded.
const std::string ENABLE_LINE = std::string("ime enable ") + DEFAULT_IME;
const std::string SET_LINE = std::string("ime set ") + DEFAULT_IME;

TEST(EnableIme, EnablesAndSelectsSoTheNextProbeSeesItEnabled) {
  SimPhone sim;
  EXPECT_EQ(probe(*adb::process_adb(sim.adb()), SERIAL, TARGET, DEFAULT_IME).value("ime_enabled", true),
            false);

  support::LogCapture log;
  EXPECT_EQ(failure_of([&] { enable_ime(*adb::process_adb(sim.adb()), SERIAL, DEFAULT_IME); }), "");
  EXPECT_NE(log.text().find("INFO  [qox.agent.setup] 设备 R58M40ABCDE 的 ADBKeyboard 已启用并设为当前输入法"),
            std::string::npos)
      << log.text();

  const Json after = probe(*adb::process_adb(sim.adb()), SERIAL, TARGET, DEFAULT_IME);
  EXPECT_EQ(after.value("ime_enabled", false), true) << after.dump();
  EXPECT_TRUE(readiness_problems(after).empty());
}

// 300 characters of adb's complaint, non-ASCII so that a byte count would cut elsewhere, with
// blank lines around it that must go before the cut.
const std::string LONG_COMPLAINT = [] {
  std::string text;
  // Each round adds three characters but five bytes, since the Chinese one takes three bytes in
  // UTF-8.
  for (int i = 0; i < 100; ++i) text += "错a]";
  return text;
}();

struct FailureCase {
  const char* name;
  // A single fault object; the test wraps it in the array that the scenario expects.
  Json fault;
  std::string expected_error;
  std::vector<std::string> shell_lines;
};

std::vector<FailureCase> failure_cases() {
  // 200 characters are 66 full rounds plus two characters, which makes 334 bytes. A cut at 200
  // bytes would stop after 40 rounds, or 120 characters, and fail the comparison.
  const std::string first_200 = support::char_prefix(LONG_COMPLAINT, 200);
  // Blank space in front of the output is removed before the cut, so it does not use up any of the
  // 200 characters. Standard output comes first, so a long one pushes standard error out of the
  // message entirely. A silent refusal leaves the bare prefix. The journal shows that set is not
  // attempted once enable is refused.
  return {
      {"enable refused with long output; set is not tried",
       {{"command", "ime"},
        {"match", "ime enable"},
        {"kind", "fail"},
        {"stdout", "\n\n" + LONG_COMPLAINT},
        {"stderr", "tail that is cut off"}},
       ENABLE_FAILED + first_200,
       {ENABLE_LINE}},
      {"set refused with long output",
       {{"command", "ime"},
        {"match", "ime set"},
        {"kind", "fail"},
        {"stdout", ""},
        {"stderr", "  \n" + LONG_COMPLAINT}},
       SET_FAILED + first_200,
       {ENABLE_LINE, SET_LINE}},
      {"enable refused silently",
       {{"command", "ime"}, {"match", "ime enable"}, {"kind", "fail"}, {"stderr", ""}},
       ENABLE_FAILED,
       {ENABLE_LINE}},
      {"set refused silently",
       {{"command", "ime"}, {"match", "ime set"}, {"kind", "fail"}, {"stderr", ""}},
       SET_FAILED,
       {ENABLE_LINE, SET_LINE}},
      {"stdout comes before stderr, with nothing in between",
       {{"command", "ime"}, {"match", "ime enable"}, {"kind", "fail"}, {"stdout", "out"}, {"stderr", "err"}},
       std::string(ENABLE_FAILED) + "out\nerr",  // the simulator ends each stream with a line feed
       {ENABLE_LINE}},
  };
}

TEST(EnableIme, FailureMessages) {
  for (const auto& c : failure_cases()) {
    SimPhone sim(Json::array({c.fault}));
    EXPECT_EQ(failure_of([&] { enable_ime(*adb::process_adb(sim.adb()), SERIAL, DEFAULT_IME); }),
              c.expected_error)
        << c.name;
    EXPECT_EQ(sim.shell_lines(), c.shell_lines) << c.name;
  }
}

TEST(EnableIme, AdbMissing) {
  TempDir dir;
  const std::string error =
      failure_of([&] { enable_ime(*adb::process_adb((dir.path() / "adb").string()), SERIAL, DEFAULT_IME); });
  ASSERT_TRUE(error.starts_with(ENABLE_FAILED)) << error;
  EXPECT_GT(error.size(), std::string(ENABLE_FAILED).size()) << "the start error's text follows";
  EXPECT_LE(support::char_count(error), support::char_count(ENABLE_FAILED) + 200);
}

TEST(EnableIme, AFailureShowsBothOfAdbsStreams) {
  SimPhone sim(Json::array({{{"command", "ime"},
                             {"kind", "fail"},
                             {"stdout", "\n  partly  "},
                             {"stderr", "Unknown input method\n\n"},
                             {"exit", 1}}}));
  EXPECT_EQ(failure_of([&] { enable_ime(*adb::process_adb(sim.adb()), SERIAL, DEFAULT_IME); }),
            std::string(ENABLE_FAILED) + "partly\nUnknown input method");
}

TEST(InstallHint, TenLinesWithTheDownloadAddressInTheFirstStep) {
  const std::string hint = install_hint();
  std::vector<std::string> lines;
  std::istringstream in(hint);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 10u) << hint;
  EXPECT_FALSE(hint.ends_with("\n"));
  EXPECT_EQ(lines[0], "这台手机没装 ADBKeyboard。");
  EXPECT_EQ(lines[5], std::string("  1. 下载 ") + ADB_KEYBOARD_APK);
  EXPECT_TRUE(std::string(ADB_KEYBOARD_HOME).starts_with("https://"));
  EXPECT_TRUE(std::string(ADB_KEYBOARD_APK).starts_with("https://"));
}

// ---- Installing ADBKeyBoard from a downloaded APK.

const std::string ZIP_HEAD("PK\x03\x04", 4);

// A phone with the target app and no ADBKeyBoard.
class BarePhone : public testing::SimulatedPhone {
 public:
  // No list of enabled input methods is given either, so both keyboard flags seen after an install
  // must result from that install.
  explicit BarePhone(const Json& faults = Json::array())
      : SimulatedPhone(Json{
            {"devices", Json::array({Json{
                            {"serial", SERIAL}, {"state", "device"}, {"packages", Json::array({TARGET})}}})},
            {"faults", faults}}) {}
};

TEST(InstallImeApk, ApkChecksSayWhatIsWrongWithTheFile) {
  TempDir dir;
  const auto file = [&](const char* name, const std::string& bytes) {
    support::write_file(dir.path() / name, bytes);
    return dir.path() / name;
  };
  const auto big = dir.path() / "big.apk";
  { std::ofstream(big) << ZIP_HEAD; }
  std::filesystem::resize_file(big, MAX_APK_BYTES);  // sparse: nothing written
  struct Case {
    std::filesystem::path path;
    const char* expected;  // the start of the message; "" for a good APK
  } cases[] = {
      {file("ok.apk", ZIP_HEAD + "rest of the archive"), ""},
      {dir.path() / "missing.apk", "找不到安装包："},
      {file("empty.apk", ""), "安装包是空的："},
      {big, "这个文件太大（20 MB 以上）"},
      {file("page.apk", "<html>404</html>"), "这个文件不是安卓安装包（APK）"},
      {file("short.apk", "PK"), "这个文件不是安卓安装包（APK）"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> problem = apk_problem(c.path);
    if (std::string(c.expected).empty()) {
      EXPECT_EQ(problem, std::nullopt) << c.path;
    } else {
      ASSERT_TRUE(problem) << c.path;
      EXPECT_TRUE(problem->starts_with(c.expected)) << c.path << ": " << *problem;
      EXPECT_NE(problem->find(c.path.string()), std::string::npos) << "names the file: " << *problem;
    }
  }
}

TEST(InstallImeApk, FindsTheNewestAdbKeyboardApkInTheFolder) {
  TempDir dir;
  // A folder that does not exist gives an empty result, just like an existing folder without a
  // matching file.
  EXPECT_FALSE(newest_adb_keyboard_apk(dir.path() / "no-such-folder"));
  EXPECT_FALSE(newest_adb_keyboard_apk(dir.path()));
  // Read once, so the ages given below are relative to the same moment and do not depend on how
  // fast the files are written.
  const auto now = std::filesystem::file_time_type::clock::now();
  const auto put = [&](const char* name, int minutes_ago) {
    support::write_file(dir.path() / name, ZIP_HEAD);
    // Has to come after the write, which sets the time to the present.
    std::filesystem::last_write_time(dir.path() / name, now - std::chrono::minutes(minutes_ago));
  };
  // Only the first two names qualify, and of these the one 5 minutes old beats the one 60 minutes
  // old. The match ignores case and allows text before the extension. The two newer files drop out
  // by name alone.
  put("ADBKeyboard.apk", 60);
  put("adbkeyboard (1).apk", 5);   // the browser's name for a second download
  put("ADBKeyboard.apk.part", 1);  // still downloading
  put("Other.apk", 0);
  // The name fits and it is the latest entry, so it would win if directories were not passed over.
  std::filesystem::create_directory(dir.path() / "ADBKeyboard-dir.apk");
  EXPECT_EQ(newest_adb_keyboard_apk(dir.path()), dir.path() / "adbkeyboard (1).apk");
}

TEST(InstallImeApk, InstallsChecksEnablesAndReportsEachStep) {
  BarePhone sim;
  TempDir dir;
  const auto apk = dir.path() / "ADBKeyboard v1.apk";  // a blank in the name stays one argument
  support::write_file(apk, ZIP_HEAD + "archive");
  EXPECT_EQ(probe(*adb::process_adb(sim.adb()), SERIAL, TARGET, DEFAULT_IME).value("has_ime", true), false);

  std::vector<int> steps;
  EXPECT_EQ(failure_of([&] {
              install_ime_apk(*adb::process_adb(sim.adb()), SERIAL, apk, DEFAULT_IME,
                              [&](const InstallStep& s) { steps.push_back(s.number); });
            }),
            "");
  EXPECT_EQ(steps, (std::vector<int>{1, 2, 3, 4}));
  const std::vector<std::string> lines = sim.shell_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "pm list packages com.android.adbkeyboard"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), SET_LINE), lines.end());
  const Json after = probe(*adb::process_adb(sim.adb()), SERIAL, TARGET, DEFAULT_IME);
  EXPECT_EQ(after.value("has_ime", false), true);
  EXPECT_EQ(after.value("ime_enabled", false), true);
}

TEST(InstallImeApk, EachFailingStepIsSaidAndStopsTheRest) {
  TempDir dir;
  const auto apk = dir.path() / "ADBKeyboard.apk";
  support::write_file(apk, ZIP_HEAD + "archive");
  const auto not_apk = dir.path() / "ADBKeyboard (2).apk";
  support::write_file(not_apk, "<html>");
  struct Case {
    const char* name;
    Json faults;
    std::filesystem::path file;
    const char* expected;
    int last_step;
  } cases[] = {
      {"not an APK", Json::array(), not_apk, "这个文件不是安卓安装包（APK）", 1},
      {"adb install refused",
       Json::array({{{"command", "install"},
                     {"kind", "fail"},
                     {"stderr", "adb: failed to install: INSTALL_FAILED_USER_RESTRICTED"},
                     {"exit", 1}}}),
       apk, "安装失败：adb: failed to install: INSTALL_FAILED_USER_RESTRICTED", 2},
      {"package not there afterwards",
       Json::array({{{"command", "install"}, {"kind", "output"}, {"stdout", "Success"}}}), apk,
       "adb 说装好了，但手机上找不到 com.android.adbkeyboard", 3},
      {"pm fails",
       Json::array({{{"command", "pm"},
                     {"kind", "fail"},
                     {"stderr", "cmd: Failure calling service package"},
                     {"exit", 1}}}),
       apk, "查不到手机上装了什么：cmd: Failure calling service package", 3},
      {"enable refused",
       Json::array({{{"command", "ime"}, {"kind", "fail"}, {"stderr", "Unknown input method"}, {"exit", 1}}}),
       apk, "启用输入法失败：Unknown input method", 4},
  };
  for (const Case& c : cases) {
    BarePhone sim(c.faults);
    int last = 0;
    const std::string error = failure_of([&] {
      install_ime_apk(*adb::process_adb(sim.adb()), SERIAL, c.file, DEFAULT_IME,
                      [&](const InstallStep& s) { last = s.number; });
    });
    EXPECT_TRUE(error.starts_with(c.expected)) << c.name << ": " << error;
    EXPECT_EQ(last, c.last_step) << c.name;
  }
}

}  // namespace
}  // namespace qox

// Input-method setup: enable_ime and _run against the simulated phone, and the install hint.
#include "agent/device_setup.hpp"

#include <gtest/gtest.h>


#include "agent/constants.hpp"
#include "agent/device_probe.hpp"
#include "agent/support/log.hpp"
#include "agent/support/text.hpp"
#include "sim_phone.hpp"
#include "test_support.hpp"

namespace qox {
namespace {

using testing::TempDir;

constexpr const char* SERIAL = "R58M40ABCDE";
constexpr const char* TARGET = "com.shizhuang.duapp";
constexpr const char* ENABLE_FAILED = "启用输入法失败：";
constexpr const char* SET_FAILED = "切换输入法失败：";

// One simulated phone with ADBKeyBoard installed but not enabled, plus the given faults.
class SimPhone : public testing::SimulatedPhone {
 public:
  explicit SimPhone(const Json& faults = Json::array()) : SimulatedPhone(scenario(faults)) {}

 private:
  static Json scenario(const Json& faults) {
    const Json device = {{"serial", SERIAL},
                         {"state", "device"},
                         {"packages", Json::array({TARGET, ADB_KEYBOARD_PACKAGE})},
                         {"enabled_input_methods", "com.sec.android.inputmethod/.SamsungKeypad"}};
    return Json{{"devices", Json::array({device})}, {"faults", faults}};
  }
};

const std::string ENABLE_LINE = std::string("ime enable ") + DEFAULT_IME;
const std::string SET_LINE = std::string("ime set ") + DEFAULT_IME;

TEST(EnableIme, EnablesAndSelectsSoTheNextProbeSeesItEnabled) {
  SimPhone sim;
  EXPECT_EQ(probe(sim.adb(), SERIAL, TARGET, DEFAULT_IME).value("ime_enabled", true), false);

  support::LogCapture log;
  const EnableImeResult result = enable_ime(sim.adb(), SERIAL, DEFAULT_IME);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.to_json(), Json({{"ok", true}, {"error", ""}}));
  EXPECT_NE(log.text().find("INFO  [qox.agent.setup] 设备 R58M40ABCDE 的 ADBKeyboard 已启用并设为当前输入法"),
            std::string::npos)
      << log.text();

  const Json after = probe(sim.adb(), SERIAL, TARGET, DEFAULT_IME);
  EXPECT_EQ(after.value("ime_enabled", false), true) << after.dump();
  EXPECT_TRUE(readiness_problems(after).empty());
}

// 300 characters of adb's complaint, non-ASCII so that a byte count would cut elsewhere, with
// blank lines around it that must go before the cut.
const std::string LONG_COMPLAINT = [] {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "错a]";
  return text;
}();

struct FailureCase {
  const char* name;
  Json fault;
  std::string expected_error;
  std::vector<std::string> shell_lines;
};

std::vector<FailureCase> failure_cases() {
  const std::string first_200 = support::char_prefix(LONG_COMPLAINT, 200);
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
    const EnableImeResult result = enable_ime(sim.adb(), SERIAL, DEFAULT_IME);
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_EQ(result.error, c.expected_error) << c.name;
    EXPECT_EQ(sim.shell_lines(), c.shell_lines) << c.name;
  }
}

TEST(EnableIme, AdbMissing) {
  TempDir dir;
  const EnableImeResult result = enable_ime((dir.path() / "adb").string(), SERIAL, DEFAULT_IME);
  EXPECT_FALSE(result.ok);
  ASSERT_TRUE(result.error.starts_with(ENABLE_FAILED)) << result.error;
  EXPECT_GT(result.error.size(), std::string(ENABLE_FAILED).size()) << "the start error's text follows";
  EXPECT_LE(support::char_count(result.error), support::char_count(ENABLE_FAILED) + 200);
}

TEST(Run, JudgesByExitStatusAndJoinsStreams) {
  SimPhone sim(Json::array(
      {{{"command", "echo"}, {"kind", "output"}, {"stdout", "\n  fine  "}, {"stderr", "warn\n\n"}}}));
  EXPECT_EQ(_run(sim.adb(), SERIAL, {"shell", "echo"}), std::make_pair(true, std::string("fine  \nwarn")));
  EXPECT_EQ(_run(sim.adb(), SERIAL, {"shell", "no-such-tool"}),
            std::make_pair(false, std::string("/system/bin/sh: no-such-tool: inaccessible or not found")));
}

TEST(InstallHint, TenLinesWithTheDownloadAddress) {
  const std::string expected =
      "这台手机没装 ADBKeyboard。\n"
      "\n"
      "采集时要往搜索框输入中文，而中文只能通过它来发送——系统自带输入法收不到我们发的指令，没有它搜索框会一直"
      "是空的。\n"
      "\n"
      "装法（在这台电脑上执行）：\n"
      "  1. 下载 " +
      std::string(build::ADB_KEYBOARD_APK) +
      "\n"
      "  2. adb install ADBKeyboard.apk\n"
      "  3. 回到这里点「启用输入法」\n"
      "\n"
      "它是个开源小工具（GPL-2.0），只有 17KB，只做一件事：接收电脑发来的文字并填进输入框。";
  EXPECT_EQ(install_hint(), expected);
  EXPECT_STREQ(ADB_KEYBOARD_APK, build::ADB_KEYBOARD_APK);
  EXPECT_STREQ(ADB_KEYBOARD_HOME, build::ADB_KEYBOARD_HOME);
  EXPECT_TRUE(std::string(ADB_KEYBOARD_HOME).starts_with("https://"));
  EXPECT_TRUE(std::string(ADB_KEYBOARD_APK).starts_with("https://"));
}

}  // namespace
}  // namespace qox

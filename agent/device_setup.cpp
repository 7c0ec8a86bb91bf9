/*
 * Puts ADBKeyBoard on a phone and makes it the current input method, and finds and checks the APK
 * file for that. The adb steps go through run_adb, which turns a failed command into SetupFailed,
 * so a sequence stops where it broke without checking return values. Nothing is rolled back: steps
 * finished before a failure stay in effect on the phone. install_ime_apk ends by calling
 * enable_ime, which also works alone when the package is already installed.
 */
#include "agent/device_setup.hpp"

#include <spdlog/fmt/fmt.h>

#include <system_error>

#include "agent/support/files.hpp"
#include "agent/support/log.hpp"
#include "agent/support/process.hpp"
#include "agent/support/text.hpp"

namespace qox {

namespace {

constexpr const char* LOGGER = "qox.agent.setup";
// These prefixes tell the user which of enable_ime's two commands failed.
constexpr const char* ENABLE_FAILED = "启用输入法失败：";
constexpr const char* SET_FAILED = "切换输入法失败：";
// Enough of adb's output to say what went wrong without flooding the window.
constexpr std::size_t MESSAGE_CHARS = 200;

}  // namespace

namespace {

// adb -s serial words...: standard output followed directly by standard error (adb's output is
// shown to the user inside a message, so stray bytes are U+FFFD). A non-zero exit, a program that
// cannot be started or one that outlives `timeout` seconds throws SetupFailed: `failed` and the
// first MESSAGE_CHARS characters of the output or of the failure's text.
std::string run_adb(adb::Adb& adb, const std::string& serial, const std::vector<std::string>& words,
                    const std::string& failed, int timeout = 20) {
  std::string output;
  // Stays false unless adb finishes in time with status 0, so a timeout, a failed start and a bad
  // exit all reach the one throw below. Exceptions other than ProcessStartError pass straight to
  // the caller.
  bool ok = false;
  try {
    const adb::CommandResult result = adb.run(serial, adb::Command{words, static_cast<double>(timeout)});
    if (result.timed_out) {
      output = fmt::format("timed out after {} seconds", timeout);
    } else {
      output = result.stdout_text;
      if (!output.empty() && !result.stderr_text.empty()) output += "\n";
      output += result.stderr_text;
      ok = result.exit_code == 0;
    }
  } catch (const support::ProcessStartError& e) {
    output = support::replace_invalid_utf8(e.what());
  }
  // Only the error message is shortened; on success the whole output is returned, because
  // install_ime_apk searches it for the package.
  if (!ok) throw SetupFailed(failed + support::char_prefix(output, MESSAGE_CHARS));
  return output;
}

}  // namespace

// The order matters: Android selects only an input method that is already enabled. If the second
// command fails, the first one's effect remains.
void enable_ime(adb::Adb& adb, const std::string& serial, const std::string& ime) {
  run_adb(adb, serial, {"shell", "ime", "enable", ime}, ENABLE_FAILED);
  run_adb(adb, serial, {"shell", "ime", "set", ime}, SET_FAILED);
  support::get_logger(LOGGER)->info("设备 {} 的 ADBKeyboard 已启用并设为当前输入法", serial);
}

std::optional<std::filesystem::path> newest_adb_keyboard_apk(const std::filesystem::path& folder) {
  std::optional<std::filesystem::path> best;
  std::filesystem::file_time_type best_time;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // An unreadable folder skips the loop and gives nothing; an error midway ends it and keeps the
  // best file found so far.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    for (auto& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // "ADBKeyboard (1).apk" passes, while an unfinished "ADBKeyboard.apk.part" fails the suffix
    // test. The length check keeps `size() - 4` from wrapping.
    if (name.rfind("adbkeyboard", 0) != 0 || name.size() < 4 || name.compare(name.size() - 4, 4, ".apk") != 0)
      continue;
    std::error_code file_ec;
    if (!it->is_regular_file(file_ec)) continue;
    const auto time = it->last_write_time(file_ec);
    if (file_ec) continue;
    // On equal times the file met first stays; `best_time` is read only once `best` is set.
    if (!best || time > best_time) {
      best = it->path();
      best_time = time;
    }
  }
  return best;
}

std::optional<std::string> apk_problem(const std::filesystem::path& path) {
  std::string bytes;
  try {
    // The limit is one byte under MAX_APK_BYTES, 20971519, since a file of exactly 20 MB is
    // already refused.
    bytes = support::read_regular_file(path, static_cast<std::size_t>(MAX_APK_BYTES - 1));
  } catch (const support::FileRefused& e) {
    using Reason = support::FileRefused::Reason;
    if (e.reason() == Reason::missing) return "找不到安装包：" + path.string();
    if (e.reason() == Reason::too_large)
      return "这个文件太大（20 MB 以上），不像 ADBKeyboard 的安装包：" + path.string();
    return "读不了安装包：" + std::string(e.what());
  }
  if (bytes.empty()) return "安装包是空的：" + path.string();
  if (!bytes.starts_with(std::string_view("PK\x03\x04", 4)))
    return "这个文件不是安卓安装包（APK），可能没下载完整：" + path.string();
  return std::nullopt;
}

void install_ime_apk(adb::Adb& adb, const std::string& serial, const std::filesystem::path& apk,
                     const std::string& ime, const std::function<void(const InstallStep&)>& progress) {
  const auto report = [&](int number, std::string text) {
    if (progress) progress(InstallStep{number, std::move(text)});
  };
  report(1, "检查安装包 " + apk.filename().string());
  // Checked before the first adb command, so a bad file leaves the phone untouched.
  if (auto problem = apk_problem(apk)) throw SetupFailed(*problem);

  report(2, "正在把 ADBKeyboard 装到手机上，手机上如有提示请点允许…");
  // `-r` replaces an installed copy, so the install can be repeated after a later step failed.
  run_adb(adb, serial, {"install", "-r", apk.string()}, "安装失败：", INSTALL_SECONDS);

  report(3, "确认手机上已经有 ADBKeyboard");
  // "com.android.adbkeyboard/.AdbIME" gives "com.android.adbkeyboard"; without a slash the whole
  // text is the package.
  const std::string package = ime.substr(0, ime.find('/'));
  const std::string packages =
      run_adb(adb, serial, {"shell", "pm", "list", "packages", package}, "查不到手机上装了什么：");
  bool found = false;
  // `pm list packages` filters by substring, so a longer package name could be listed too; only an
  // exact word counts.
  for (const auto& word : support::split_whitespace(packages))
    if (word == "package:" + package) found = true;
  if (!found) throw SetupFailed("adb 说装好了，但手机上找不到 " + package + "。请拔插手机后再试一次。");

  report(4, "正在启用并切换到 ADBKeyboard 输入法");
  enable_ime(adb, serial, ime);
  support::get_logger(LOGGER)->info("设备 {} 已从 {} 装好 ADBKeyboard", serial, apk.string());
}

// The text is a format string with one placeholder for the APK's address; a literal brace added to
// it must be doubled.
std::string install_hint() {
  return fmt::format(
      "这台手机没装 ADBKeyboard。\n"
      "\n"
      "采集时要往搜索框输入中文，而中文只能通过它来发送——系统自带输入法收不到我们发的指令，没有它搜索框会一直"
      "是空的。\n"
      "\n"
      "装法（在这台电脑上执行）：\n"
      "  1. 下载 {}\n"
      "  2. adb install ADBKeyboard.apk\n"
      "  3. 回到这里点「启用输入法」\n"
      "\n"
      "它是个开源小工具（GPL-2.0），只有 17KB，只做一件事：接收电脑发来的文字并填进输入框。",
      ADB_KEYBOARD_APK);
}

}  // namespace qox
